#include "server/terminal_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json_reader.h"
#include "http/http_body.h"

namespace agent {
namespace {

struct BodyCase {
  const char* name;
  const char* content_type;
  std::string body;
  bool ok;
  int cols = 0, rows = 0;  // when ok
};

std::string multipart(const std::string& boundary, const std::string& parts) {
  return parts + "--" + boundary + "--\r\n";
}

std::string part(const std::string& boundary, const std::string& disposition,
                 const std::string& value) {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
}

TEST(SpawnRequest, ReadsEveryContentTypeAndRefusesBadBodies) {
  const std::string b = "XyZ-bound";
  const std::string mpType = "multipart/form-data; boundary=" + b;
  const BodyCase cases[] = {
      // JSON: names without regard to case, null leaves 0, strict integers.
      {"json", "application/json", R"({"cols":120,"rows":40})", true, 120, 40},
      {"json charset", "Application/JSON; charset=utf-8", R"({"cols":120})", true, 120, 0},
      {"json vendor suffix", "application/vnd.term+json", R"({"COLS":120,"Rows":40})", true, 120,
       40},
      {"json null and others", "application/json", R"({"cols":null,"rows":7,"x":[1]})", true, 0, 7},
      {"json top-level null", "application/json", "null", true, 0, 0},
      {"json max", "application/json", R"({"cols":65535,"rows":0})", true, 65535, 0},
      {"json above range", "application/json", R"({"rows":40,"cols":65536})", false},
      {"json negative", "application/json", R"({"rows":40,"cols":-1})", false},
      {"json digit string", "application/json", R"({"rows":40,"cols":"120"})", false},
      {"json fraction", "application/json", R"({"rows":40,"cols":1.5})", false},
      {"json exponent", "application/json", R"({"rows":40,"cols":1e2})", false},
      {"json trailing text", "application/json", R"({"cols":1} x)", false},
      {"json array", "application/json", "[1,2]", false},
      {"json empty", "application/json", "", false},
      // A repeated member: every value is checked, the last valid one stands.
      {"json negative first", "application/json", R"({"cols":-1,"cols":100,"rows":30})", false},
      {"json string first", "application/json", R"({"cols":"100","cols":100,"rows":30})", false},
      {"json bad last", "application/json", R"({"cols":100,"rows":30,"COLS":65536})", false},
      {"json both valid", "application/json", R"({"cols":120,"cols":100})", true, 100, 0},
      {"json null after value", "application/json", R"({"cols":120,"rows":40,"cols":null})", true,
       120, 40},
      // Forms: names without regard to case, empty value leaves 0.
      {"form", "application/x-www-form-urlencoded", "cols=100&rows=30", true, 100, 30},
      {"form escapes", "application/x-www-form-urlencoded", "%43ols=1%30%30&ROWS=&x=%zz", true, 100,
       0},
      {"form long s", "application/x-www-form-urlencoded", "cols=100&row%C5%BF=30", true, 100, 30},
      {"form bad number", "application/x-www-form-urlencoded", "rows=30&cols=1x", false},
      {"form sign", "application/x-www-form-urlencoded", "cols=+5", false},
      {"form above range", "application/x-www-form-urlencoded", "cols=65536", false},
      {"multipart", mpType.c_str(),
       multipart(b,
                 part(b, "form-data; name=\"cols\"", "90") + part(b, "form-data; name=ROWS", "33")),
       true, 90, 33},
      {"multipart file part ignored", mpType.c_str(),
       multipart(b, part(b, "form-data; name=\"cols\"; filename=\"a\"", "90") +
                        part(b, "form-data; name=\"rows\"", "")),
       true, 0, 0},
      {"multipart preamble", mpType.c_str(),
       "ignored\r\n" + multipart(b, part(b, "form-data; name=\"rows\"", "12")), true, 0, 12},
      {"multipart unterminated", mpType.c_str(), part(b, "form-data; name=\"cols\"", "90"), false},
      {"multipart no boundary", "multipart/form-data",
       multipart(b, part(b, "form-data; name=\"cols\"", "90")), false},
      // XML: any root, children Cols and Rows exactly as written.
      {"xml", "application/xml", "<req><Cols>132</Cols><Rows> 50 </Rows></req>", true, 132, 50},
      {"xml text type and suffix", "application/atom+xml",
       "<?xml version=\"1.0\"?><x a=\"1\"><Cols>1</Cols><cols>9</cols><y><Rows>9</Rows></y></x>",
       true, 1, 0},
      {"xml predefined entity", "text/xml", "<r><Cols>1&#48;</Cols><Rows>&#x32;</Rows></r>", true,
       10, 2},
      {"xml bad number", "text/xml", "<r><Cols>a</Cols></r>", false},
      {"xml malformed", "text/xml", "<r><Cols>1</Cols>", false},
      {"xml declared entity", "text/xml", "<!DOCTYPE r [<!ENTITY n \"5\">]><r><Cols>&n;</Cols></r>",
       false},
      {"xml external entity", "text/xml",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><r><Cols>&x;</Cols></r>", false},
      {"xml external dtd entity", "text/xml",
       "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r><Cols>&x;</Cols></r>", false},
      // Nothing else is read.
      {"text plain", "text/plain", R"({"cols":120,"rows":40})", false},
      {"no content type", "", R"({"cols":120,"rows":40})", false},
      {"form prefix only", "application/x-www-form-urlencodedx", "cols=1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    spawnRequest req;
    Status st = ReadSpawnRequest(tc.content_type, tc.body, req);
    ASSERT_EQ(st.ok(), tc.ok) << (st.ok() ? "" : st.error().message());
    if (tc.ok) {
      EXPECT_EQ(req.Cols, tc.cols);
      EXPECT_EQ(req.Rows, tc.rows);
    }
  }
}

TEST(SpawnRequest, BillionLaughsIsRefusedAtOnce) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j)
      doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    doc += "\">";
  }
  doc += "]><lolz><Cols>&lol9;</Cols></lolz>";
  const auto start = std::chrono::steady_clock::now();
  spawnRequest req;
  EXPECT_FALSE(ReadSpawnRequest("application/xml", doc, req));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ResizeMsg, ReadsStrictJSON) {
  struct Case {
    const char* text;
    bool ok;
    const char* type = "";
    int cols = 0, rows = 0;
  } cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", true, "resize", 120, 40},
      {R"({"TYPE":"Resize","Cols":1,"ROWS":2,"extra":{}})", true, "Resize", 1, 2},
      {R"({"type":"resize","cols":0,"rows":40})", true, "resize", 0, 40},
      {R"({"type":"resize","rows":40})", true, "resize", 0, 40},
      {R"({"type":"resize","cols":65536,"rows":40})", false},
      {R"({"type":"resize","cols":-1,"rows":40})", false},
      {R"({"type":"resize","cols":"120","rows":40})", false},
      {R"({"type":7,"cols":1,"rows":1})", false},
      {R"({"type":"resize","cols":-1,"cols":100,"rows":30})", false},
      {R"({"type":"resize","cols":"1","cols":101,"rows":31})", false},
      {R"({"type":"resize","type":"x","type":"resize","cols":9,"rows":9})", true, "resize", 9, 9},
      {"not json", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    resizeMsg m;
    Status st = ReadResizeMsg(tc.text, m);
    ASSERT_EQ(st.ok(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(m.Type, tc.type);
      EXPECT_EQ(m.Cols, tc.cols);
      EXPECT_EQ(m.Rows, tc.rows);
    }
  }
}

// The strict tree reader over the whole text: what the reader in pieces must
// agree with.
Status readWhole(std::string_view text, resizeMsg& out) {
  auto size = [](std::uint16_t& field) {
    return [&field](const json::Node& v) -> Status {
      std::int64_t n = field;
      if (Status st = json::ReadJson(v, n); !st) return st;
      if (n < 0 || n > 65535) return Error("out of range");
      field = static_cast<std::uint16_t>(n);
      return OK();
    };
  };
  auto v = json::ParseTree(text);
  if (!v) return v.error();
  return json::ReadObject(
      *v, {{"type", json::Into(out.Type)}, {"cols", size(out.Cols)}, {"rows", size(out.Rows)}});
}

// Every text read in two pieces cut at each byte, and byte by byte, gives the
// outcome of the table and of the strict reader over the whole text.
TEST(ResizeMsgReader, InPiecesAsTheStrictReaderReadsTheWhole) {
  const std::string long_key(300, 'k');
  const std::string long_type = "resize" + std::string(100, ' ');
  struct Case {
    std::string text;
    bool ok;
    std::string type = "";
    int cols = 0, rows = 0;
  } cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", true, "resize", 120, 40},
      // Repeated members: every one is read, the last value stays, null
      // leaves what was there, and a bad one fails even when a good follows.
      {R"({"cols":5,"cols":null,"rows":1,"rows":2})", true, "", 5, 2},
      {R"({"type":"resize","cols":-1,"cols":100,"rows":30})", false},
      // Names by case folding, escapes included; other members ignored,
      // whatever they hold and however deep.
      {R"({"TyPe":"resize","c\u006fls":3,"ROWS":4})", true, "resize", 3, 4},
      {"{\"col\xc5\xbf\":7,\"rows\":8}", true, "", 7, 8},  // U+017F folds to s
      {R"({"x":{"cols":"bad","rows":[1,{"type":2}]},"cols":3,"y":[[[]]],"rows":4})", true, "", 3,
       4},
      {"{\"" + long_key + "\":1,\"cols\":2}", true, "", 2, 0},
      {R"({"colsx":"bad","xcols":[],"rows":1})", true, "", 0, 1},
      // Wrong kinds of a wanted member.
      {R"({"cols":[1]})", false},
      {R"({"cols":{}})", false},
      {R"({"cols":"1"})", false},
      {R"({"cols":true})", false},
      {R"({"cols":1.0})", false},
      {R"({"cols":1e2})", false},
      {R"({"cols":18446744073709551615})", false},
      {R"({"cols":65536})", false},
      {R"({"type":["resize"]})", false},
      {R"({"type":7})", false},
      // The document: null reads nothing; any other kind, trailing text or
      // an end too early fails.
      {"null", true},
      {" {} \r\n\t", true},
      {"[]", false},
      {R"("resize")", false},
      {"12", false},
      {"{} x", false},
      {"{}{}", false},
      {R"({"type":"resize")", false},
      {"", false},
      {"{\"type\":\"resize\",}", false},
      // Lone surrogate escapes read as U+FFFD; pairs and escaped
      // backslashes stay as they are.
      {R"({"x":"\ud800","type":"\udc00","cols":1})", true, "\xef\xbf\xbd", 1},
      {R"({"x":"\ud83d\ude00\\ud800","type":"\ud800\ud83d\ude00"})", true,
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"({"type":"a\ud800)", false},
      // A long type is cut, and still no known type.
      {"{\"type\":\"" + long_type + "\",\"cols\":1,\"rows\":1}", true, long_type.substr(0, 64), 1,
       1},
  };
  auto check = [](const Case& c, const ResizeMsgReader& r, const Status& st) {
    ASSERT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    if (!c.ok) return;
    EXPECT_EQ(r.msg().Type, c.type);
    EXPECT_EQ(r.msg().Cols, c.cols);
    EXPECT_EQ(r.msg().Rows, c.rows);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    resizeMsg whole;
    const Status want = readWhole(c.text, whole);
    ASSERT_EQ(want.ok(), c.ok);
    if (c.ok && whole.Type.size() <= 64) {
      EXPECT_EQ(whole.Type, c.type);
    }
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      ResizeMsgReader r;
      r.Feed(std::string_view(c.text).substr(0, cut));
      r.Feed(std::string_view(c.text).substr(cut));
      check(c, r, r.Finish());
    }
    ResizeMsgReader bytes;
    for (char ch : c.text) bytes.Feed(std::string_view(&ch, 1));
    check(c, bytes, bytes.Finish());
  }
}

}  // namespace
}  // namespace agent
