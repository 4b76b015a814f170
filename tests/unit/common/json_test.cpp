#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace agent::json {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, NumberForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {100, "100"},
      {12.5, "12.5"},
      {0.07, "0.07"},
      {0, "0"},
      {-0.0, "-0"},
      {33.33, "33.33"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e22, "-2.5e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-10, "1e-10"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Status s = AppendDouble(out, bad);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("unsupported value"), std::string::npos);
    EXPECT_EQ(out, "");
  }
}

TEST(JsonWriter, CompactDocumentAndFailure) {
  Writer w;
  w.begin_object().key("a").int64(-3).key("b").begin_array().string("x").boolean(true).null();
  w.end_array().key("c").begin_object().end_object().key("d").string_list({}).end_object();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(w.str(), R"({"a":-3,"b":["x",true,null],"c":{},"d":[]})");

  Writer bad;
  bad.begin_object().key("p").number(std::nan("")).end_object();
  EXPECT_FALSE(bad.status());
}

struct Rec {
  std::int64_t port = 0;
  std::string proto;
  std::vector<std::string> keys;
};

Status ReadJson(const Node& v, Rec& r) {
  return ReadObject(v, {{"port", Into(r.port)}, {"proto", Into(r.proto)}, {"keys", Into(r.keys)}});
}

TEST(JsonReader, BindsByNameThenCaseInsensitively) {
  Rec r;
  ASSERT_TRUE(Decode(R"({"PORT":22,"Proto":"tcp","extra":{"x":[1]},"keys":["a","b"]})", r));
  EXPECT_EQ(r.port, 22);
  EXPECT_EQ(r.proto, "tcp");
  EXPECT_EQ(r.keys, (std::vector<std::string>{"a", "b"}));

  // Simple case folding beyond ASCII: the Kelvin sign and the long s.
  Rec k;
  ASSERT_TRUE(Decode("{\"\u212Aey\u017F\":[\"a\"]}", k));
  EXPECT_EQ(k.keys, (std::vector<std::string>{"a"}));

  Rec n;
  n.proto = "kept";
  ASSERT_TRUE(Decode(R"({"port":null,"proto":null,"keys":null})", n));
  EXPECT_EQ(n.port, 0);
  EXPECT_EQ(n.proto, "kept");
  EXPECT_TRUE(n.keys.empty());
}

TEST(JsonReader, RefusesWrongKindsAndNumbers) {
  for (const char* text : {
           R"({"port":"22"})",
           R"({"port":22.0})",
           R"({"port":2e1})",
           R"({"port":9223372036854775808})",
           R"({"port":1e400})",
           R"({"proto":5})",
           R"({"keys":"a"})",
           R"({"keys":[1]})",
           R"([])",
           "",
           "{",
           R"({} x)",
       }) {
    Rec r;
    EXPECT_FALSE(Decode(text, r)) << text;
  }
  Rec r;
  ASSERT_TRUE(Decode(R"({"port":-9223372036854775808})", r));
  EXPECT_EQ(r.port, std::numeric_limits<std::int64_t>::min());
}

struct Outer {
  Rec inner;
  std::int64_t n = 0;
};

Status ReadJson(const Node& v, Outer& o) {
  return ReadObject(v, {{"inner", Into(o.inner)}, {"n", Into(o.n)}});
}

// A repeated member is read every time, in document order: each value must be
// valid, and of valid ones the last stands (a record merges, as a later
// member reads into the same record).
TEST(JsonReader, RepeatedMembersAreEachReadInOrder) {
  const struct {
    const char* json;
    bool ok;
    std::int64_t port = 0;
    const char* proto = "";
    std::int64_t n = 0;
  } cases[] = {
      {R"({"inner":{"port":"1","port":2}})", false},
      {R"({"inner":{"port":2,"port":"1"}})", false},
      {R"({"inner":{"port":2,"PORT":1e0}})", false},
      {R"({"inner":{"port":2,"Port":3}})", true, 3},
      {R"({"inner":{"port":2,"proto":"tcp","port":null}})", true, 2, "tcp"},
      {R"({"inner":{"port":2},"inner":{"proto":"udp"}})", true, 2, "udp"},
      {R"({"inner":{"port":2},"inner":null})", true, 2},
      {R"({"inner":{"port":2},"inner":{"port":true}})", false},
      {R"({"inner":{"keys":[1]},"inner":{"keys":["a"]}})", false},
      {R"({"x":1,"x":"a","x":{"y":[1,{"y":2}]},"n":4})", true, 0, "", 4},
      {R"({"n":1,"n":2,"n":3})", true, 0, "", 3},
  };
  for (const auto& c : cases) {
    Outer o;
    Status s = Decode(c.json, o);
    ASSERT_EQ(static_cast<bool>(s), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(o.inner.port, c.port) << c.json;
    EXPECT_EQ(o.inner.proto, c.proto) << c.json;
    EXPECT_EQ(o.n, c.n) << c.json;
  }
  // An array member replaces the earlier one whole.
  Rec r;
  ASSERT_TRUE(Decode(R"({"keys":["a","b"],"keys":["c"]})", r));
  EXPECT_EQ(r.keys, (std::vector<std::string>{"c"}));
}

// Members without a field are ignored whatever valid JSON they hold.
TEST(JsonReader, IgnoredMembersMayHoldAnyValidJson) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const std::string& text : {
           R"({"x":)" + nested(32) + R"(,"port":22})",
           R"({"x":)" + nested(5000) + R"(,"port":22})",
           std::string(R"({"x":"\udc00","port":22})"),
           std::string(R"({"x":["\ud800x"],"port":22})"),
           std::string(R"({"\udc00":1,"port":22})"),
       }) {
    Rec r;
    ASSERT_TRUE(Decode(text, r)) << text.substr(0, 40);
    EXPECT_EQ(r.port, 22);
  }
  // A 16 MiB body of nothing but nesting fails cleanly instead of exhausting the stack.
  Result<Value> deep = Parse(nested(8 << 20));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: too deep");
  Result<Node> deep_tree = ParseTree(nested(8 << 20));
  ASSERT_FALSE(deep_tree);
  EXPECT_EQ(deep_tree.error().message(), "json: too deep");
}

TEST(JsonReader, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const struct {
    const char* json;
    std::string want;
  } cases[] = {
      {R"("a\ud800b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\\udc00")", "\\udc00"},  // an escaped backslash, then plain text
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(Decode(std::string(R"({"proto":)") + c.json + "}", r)) << c.json;
    EXPECT_EQ(r.proto, c.want) << c.json;
  }
}

// IsObject answers as Parse would, without building the value.
TEST(JsonReader, IsObjectAgreesWithParse) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const std::string& text : {
           std::string("{}"), std::string(R"( {"alg":"RS256","typ":"JWT"} )"),
           std::string(R"({"a":[1,{"b":null}],"c":{"d":true}})"),
           std::string(R"({"a":"\ud800"})"),  // a lone surrogate reads as U+FFFD
           std::string("{\"a\":\"\xff\"}"),   // invalid UTF-8 too
           std::string("[]"), std::string("[{}]"), std::string(R"("{}")"), std::string("1"),
           std::string("null"), std::string(""), std::string("{"), std::string("{}}"),
           std::string("{} {}"), std::string(R"({"a":1,})"),
           std::string(R"({"a":)" + nested(5000) + "}"),
           std::string(R"({"a":)" + nested(20000) + "}"),  // too deep
       }) {
    Result<Value> v = Parse(text);
    EXPECT_EQ(IsObject(text), v && v->is_object()) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace agent::json
