#include <gtest/gtest.h>

#include <string>

#include "http/detail/text.h"
#include "http/http_router.h"

namespace agent::http {
namespace {

namespace bh = boost::beast::http;

// The API's table shape: an open route, a prefix step standing in for the
// authentication, action routes, and parameterised terminal routes.
Router apiLikeRouter() {
  Router r;
  r.Add(kGet, "/healthz", [](Ctx& c) { return c.SendStatus(200); });
  r.Use("/v1", [](Ctx& c) -> Status {
    if (c.Get("X-Auth") != "ok") {
      c.SetStatus(401);
      c.SetBody("denied");
      return OK();
    }
    return c.Next();
  });
  r.Add(kPost, "/v1/reboot", [](Ctx& c) { return c.SendStatus(202); });
  r.Add(kPost, "/v1/trigger-reconcile", [](Ctx& c) { return c.SendStatus(202); });
  r.Add(kGet, "/v1/stats", [](Ctx& c) {
    c.SetBody("{}", kApplicationJSON);
    return OK();
  });
  r.Add(kDelete, "/v1/terminals/:id", [](Ctx& c) {
    c.SetBody("kill " + std::string(c.Param("id")));
    return OK();
  });
  r.Use("/v1/terminals/:id/ws", [](Ctx& c) -> Status {
    if (c.Get("Upgrade") != "websocket") return Error("Upgrade Required", 426);
    return c.Next();
  });
  r.Add(kGet, "/v1/terminals/:id/ws", [](Ctx& c) {
    c.SetBody("ws " + std::string(c.Param("id")));
    return OK();
  });
  r.Add(kGet, "/fail", [](Ctx& c) -> Status {
    c.SetBody("half-built", kApplicationJSON);
    c.response().set("X-Extra", "1");
    return Error("boom");
  });
  r.Add(kGet, "/teapot", [](Ctx& c) {
    c.SetBody("already");
    return c.SendStatus(418);
  });
  return r;
}

struct Case {
  const char* name;
  const char* method;
  const char* target;
  bool auth;
  int status;
  const char* body;
  const char* content_type;  // "" when the reply has none
  const char* allow;         // "" when the reply has none
};

class RouterTable : public ::testing::TestWithParam<Case> {};

TEST_P(RouterTable, Reply) {
  const Case& tc = GetParam();
  Request req;
  req.method_string(tc.method);
  req.target(tc.target);
  req.version(11);
  if (tc.auth) req.set("X-Auth", "ok");
  if (std::string(tc.name).find("upgrade") != std::string::npos) req.set("Upgrade", "websocket");
  Router r = apiLikeRouter();
  Response res = r.Handle(req);
  EXPECT_EQ(res.result_int(), tc.status);
  EXPECT_EQ(res.body(), tc.body);
  EXPECT_EQ(std::string(res[bh::field::content_type]), tc.content_type);
  EXPECT_EQ(std::string(res[bh::field::allow]), tc.allow);
  EXPECT_EQ(res[bh::field::content_length], std::to_string(res.body().size()));
  EXPECT_EQ(res.count(bh::field::allow), std::string(tc.allow).empty() ? 0u : 1u);
}

constexpr char kText[] = "text/plain; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Dispatch, RouterTable,
    ::testing::Values(
        Case{"unknown_method", "FOO", "/healthz", false, 400, "Invalid http method", kText, ""},
        Case{"method_case_matters", "get", "/healthz", false, 400, "Invalid http method", kText,
             ""},
        Case{"unknown_method_before_auth", "FOO", "/v1/stats", false, 400, "Invalid http method",
             kText, ""},
        Case{"health", "GET", "/healthz", false, 200, "OK", kText, ""},
        Case{"case_and_slashes", "GET", "/HealthZ//", false, 200, "OK", kText, ""},
        Case{"query_ignored", "GET", "/healthz?x=1", false, 200, "OK", kText, ""},
        Case{"root_404", "GET", "/", false, 404, "Cannot GET /", kText, ""},
        Case{"post_health_405", "POST", "/healthz", false, 405, "Method Not Allowed", kText,
             "GET, HEAD"},
        Case{"auth_before_404", "GET", "/v1/nothing", false, 401, "denied", kText, ""},
        Case{"auth_before_405", "GET", "/v1/reboot", false, 401, "denied", kText, ""},
        Case{"prefix_letter_for_letter", "GET", "/v1x", false, 401, "denied", kText, ""},
        Case{"options_needs_auth", "OPTIONS", "/V1/stats", false, 401, "denied", kText, ""},
        Case{"not_found_as_sent", "GET", "/v1/Nothing/?q=<b>", true, 404, "Cannot GET /v1/Nothing/",
             kText, ""},
        Case{"not_found_escaped", "PUT", "/x/<a>&'\"", false, 404,
             "Cannot PUT /x/&lt;a&gt;&amp;&#39;&#34;", kText, ""},
        Case{"reboot_get_405", "GET", "/v1/reboot", true, 405, "Method Not Allowed", kText, "POST"},
        Case{"stats_post_405", "POST", "/v1/stats/", true, 405, "Method Not Allowed", kText,
             "GET, HEAD"},
        Case{"trigger_case_slash", "POST", "/V1/Trigger-Reconcile/", true, 202, "Accepted", kText,
             ""},
        Case{"stats_json", "GET", "/v1/stats", true, 200, "{}", "application/json", ""},
        Case{"param_keeps_letters", "DELETE", "/V1/Terminals/AbC/", true, 200, "kill AbC", kText,
             ""},
        Case{"param_not_empty", "DELETE", "/v1/terminals//", true, 404,
             "Cannot DELETE /v1/terminals//", kText, ""},
        Case{"param_one_segment", "DELETE", "/v1/terminals/a/b", true, 404,
             "Cannot DELETE /v1/terminals/a/b", kText, ""},
        Case{"ws_check_error", "GET", "/v1/terminals/Xy/ws", true, 426, "Upgrade Required", kText,
             ""},
        Case{"ws_check_prefix", "POST", "/v1/terminals/Xy/wsx", true, 426, "Upgrade Required",
             kText, ""},
        Case{"upgrade_passes", "GET", "/v1/terminals/Xy/ws", true, 200, "ws Xy", kText, ""},
        // The absolute form routes and authenticates on its path, as the origin form.
        Case{"absolute_health", "GET", "http://127.0.0.1:8080/healthz?x=1", false, 200, "OK", kText,
             ""},
        Case{"absolute_auth_first", "GET", "HTTP://h/v1/stats", false, 401, "denied", kText, ""},
        Case{"absolute_stats", "GET", "http://h/v1/stats", true, 200, "{}", "application/json", ""},
        Case{"absolute_param", "DELETE", "https://u@h/V1/Terminals/AbC", true, 200, "kill AbC",
             kText, ""},
        Case{"absolute_empty_path", "GET", "http://h?q=1", false, 404, "Cannot GET /", kText, ""},
        Case{"absolute_not_found", "GET", "http://h/a<b", false, 404, "Cannot GET /a&lt;b", kText,
             ""},
        Case{"asterisk_as_sent", "OPTIONS", "*", false, 404, "Cannot OPTIONS *", kText, ""},
        Case{"no_scheme_as_sent", "GET", "h:80/healthz", false, 404, "Cannot GET h:80/healthz",
             kText, ""},
        Case{"error_replaces_reply", "GET", "/fail", false, 500, "boom", kText, ""},
        Case{"status_keeps_body", "GET", "/teapot", false, 418, "already", kText, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Router, HeadAnswersWithGetHeadersAndNoBody) {
  Router r = apiLikeRouter();
  Request get, head;
  get.method_string("GET");
  head.method_string("HEAD");
  get.target("/healthz");
  head.target("/healthz");
  Response g = r.Handle(get), h = r.Handle(head);
  EXPECT_EQ(h.result_int(), g.result_int());
  EXPECT_EQ(h[bh::field::content_type], g[bh::field::content_type]);
  EXPECT_EQ(h[bh::field::content_length], "2");
  EXPECT_TRUE(h.body().empty());
  // Framework replies lose their body too.
  head.target("/nowhere");
  h = r.Handle(head);
  EXPECT_EQ(h.result_int(), 404);
  EXPECT_EQ(h[bh::field::content_length], "20");  // "Cannot HEAD /nowhere"
  EXPECT_TRUE(h.body().empty());
}

TEST(Router, ErrorReplyDropsHandlerHeaders) {
  Router r = apiLikeRouter();
  Request req;
  req.method_string("GET");
  req.target("/fail");
  Response res = r.Handle(req);
  EXPECT_EQ(res.count("X-Extra"), 0u);
}

TEST(Router, KeepAliveFollowsRequest) {
  Router r = apiLikeRouter();
  Request req;
  req.method_string("GET");
  req.target("/healthz");
  req.version(11);
  EXPECT_TRUE(r.Handle(req).keep_alive());
  req.set(bh::field::connection, "close");
  EXPECT_FALSE(r.Handle(req).keep_alive());
}

}  // namespace
}  // namespace agent::http

namespace agent::http {
namespace {

TEST(RawHeaderValue, FirstOccurrenceAnyCaseTrailingBlanksKept) {
  const std::string raw =
      "GET /x HTTP/1.1\r\nHost: a\r\nauthorization:   Bearer \r\nAuthorization: second\r\n\r\n";
  EXPECT_EQ(RawHeaderValue(raw, "Authorization"), "Bearer ");
  EXPECT_EQ(RawHeaderValue(raw, "host"), "a");
  EXPECT_EQ(RawHeaderValue(raw, "Missing"), "");
  EXPECT_EQ(RawHeaderValue(raw, "Autho"), "");
}

}  // namespace
}  // namespace agent::http
