#include "server/helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "http/http_router.h"

namespace agent {
namespace {

namespace bh = boost::beast::http;

// One reply built by a helper on a fresh request context.
struct Reply {
  http::Router router;
  http::Request req;
  http::Response res;
  http::Ctx ctx{router, req, res};
};

TEST(Envelope, Bytes) {
  const std::vector<std::string> never_filled;
  struct Case {
    const char* name;
    std::function<Status(http::Ctx&)> call;
    int status;
    const char* body;
  } cases[] = {
      {"success_string", [](http::Ctx& c) { return JSONSuccess(c, 202, "reboot scheduled"); }, 202,
       R"({"status":"success","data":"reboot scheduled"})"},
      {"fail_string", [](http::Ctx& c) { return JSONFail(c, 401, "unauthorized"); }, 401,
       R"({"status":"fail","data":"unauthorized"})"},
      {"fail_empty_string_kept", [](http::Ctx& c) { return JSONFail(c, 404, ""); }, 404,
       R"({"status":"fail","data":""})"},
      {"error", [](http::Ctx& c) { return JSONError(c, 500, "failed to reboot machine"); }, 500,
       R"({"status":"error","message":"failed to reboot machine","code":500})"},
      {"error_empty_message", [](http::Ctx& c) { return JSONError(c, 500, ""); }, 500,
       R"({"status":"error","code":500})"},
      {"error_code_zero", [](http::Ctx& c) { return JSONError(c, 0, ""); }, 0,
       R"({"status":"error"})"},
      {"escapes", [](http::Ctx& c) { return JSONError(c, 500, "<a> & \"b\"\n\u2028"); }, 500,
       R"({"status":"error","message":"\u003ca\u003e \u0026 \"b\"\n\u2028","code":500})"},
      {"empty_list",
       [](http::Ctx& c) { return JSONSuccess(c, 200, [](json::Writer& w) { w.string_list({}); }); },
       200, R"({"status":"success","data":[]})"},
      {"list_never_filled",
       [](http::Ctx& c) { return JSONSuccess(c, 200, [](json::Writer& w) { w.null(); }); }, 200,
       R"({"status":"success","data":null})"},
      {"record",
       [](http::Ctx& c) {
         return JSONSuccess(c, 201, [](json::Writer& w) {
           w.begin_object().key("id").string("x").key("pct").number(12.5).end_object();
         });
       },
       201, R"({"status":"success","data":{"id":"x","pct":12.5}})"},
  };
  for (const auto& tc : cases) {
    Reply r;
    r.ctx.SetBody("earlier body", "text/html");
    ASSERT_TRUE(tc.call(r.ctx).ok()) << tc.name;
    EXPECT_EQ(r.res.result_int(), tc.status) << tc.name;
    EXPECT_EQ(r.res.body(), tc.body) << tc.name;
    EXPECT_EQ(r.res[bh::field::content_type], "application/json") << tc.name;
  }
}

TEST(Envelope, NotANumberLeavesReplyAndReturnsWriterError) {
  Reply r;
  r.ctx.SetBody("earlier", "text/html");
  Status st = JSONSuccess(r.ctx, 200, [](json::Writer& w) {
    w.begin_object().key("memPercent").number(std::nan("")).end_object();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(r.res.body(), "earlier");
  EXPECT_EQ(r.res[bh::field::content_type], "text/html");
}

TEST(Envelope, NotANumberBecomesPlainText500) {
  http::Router router;
  router.Add(http::kGet, "/stats", [](http::Ctx& c) {
    return JSONSuccess(c, 200,
                       [](json::Writer& w) { w.number(std::numeric_limits<double>::infinity()); });
  });
  http::Request req;
  req.method_string("GET");
  req.target("/stats");
  http::Response res = router.Handle(req);
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res[bh::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res.body(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace agent
