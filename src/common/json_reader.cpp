#include "common/json_reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "common/text.h"

namespace agent::json {
namespace {

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error WrongKind(const Value& v, const char* want) {
  return Error(std::string("cannot read ") + KindName(v) + " as " + want);
}

// Invalid UTF-8 in received strings becomes U+FFFD, one per bad byte.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    if (DecodeRune(s, i, w) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

// Far beyond any real document, far below the millions of levels at which
// destroying the parsed value would exhaust a thread's stack.
constexpr std::size_t kMaxDepth = 10'000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at s[i], or -1.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// A \u escape of a surrogate that is not the first half of a pair followed by
// its second half is valid JSON, but the parser refuses it; it is rewritten as
// \ufffd, the character it reads as. A backslash only occurs inside strings in
// valid JSON, so a scan from escape to escape needs no string tracking.
// Returns an empty string when there is nothing to rewrite.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    long unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, including an escaped backslash
      continue;
    }
    if (unit <= 0xDBFF) {
      long next = EscapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    i += 6;
    copied = i;
  }
  if (copied == 0) return {};
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = kMaxDepth;
  std::string rewritten = ReplaceLoneSurrogates(text);
  if (!rewritten.empty()) text = rewritten;
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Error("json: " + ec.message());
  return v;
}

Status ReadJson(const Value& v, std::string& out) {
  if (v.is_null()) return OK();
  if (!v.is_string()) return WrongKind(v, "string");
  out = ValidUtf8(v.get_string());
  return OK();
}

Status ReadJson(const Value& v, std::int64_t& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return OK();
    case boost::json::kind::int64:
      out = v.get_int64();
      return OK();
    case boost::json::kind::uint64:
      return Error("number " + std::to_string(v.get_uint64()) + " out of range for int64");
    case boost::json::kind::double_:
      return Error("number " + boost::json::serialize(v) + " is not an int64");
    default:
      return WrongKind(v, "int64");
  }
}

Status ReadJson(const Value& v, bool& out) {
  if (v.is_null()) return OK();
  if (!v.is_bool()) return WrongKind(v, "boolean");
  out = v.get_bool();
  return OK();
}

Status ExpectArray(const Value& v) {
  if (!v.is_array()) return WrongKind(v, "array");
  return OK();
}

Status ReadObject(const Value& v, std::initializer_list<Field> fields) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return WrongKind(v, "object");
  for (const auto& member : v.get_object()) {
    std::string_view name = member.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == name) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const Field& f : fields) {
        if (EqualFold(f.name, name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (Status s = match->read(member.value()); !s) {
      return s.error().wrap("field " + std::string(match->name));
    }
  }
  return OK();
}

}  // namespace agent::json
