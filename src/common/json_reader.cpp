#include "common/json_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <utility>

#include "common/text.h"

namespace agent::json {
namespace {

const char* KindName(const Node& v) {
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

Error WrongKind(const Node& v, const char* want) {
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

// How far a scan steps over the escape at s[i]: 2 for one that is not a
// surrogate (an escaped backslash included), 12 for a surrogate pair, 0 for a
// lone surrogate (6 bytes), which is to be rewritten.
std::size_t EscapeStep(std::string_view s, std::size_t i) {
  long unit = EscapedUnit(s, i);
  if (unit < 0xD800 || unit > 0xDFFF) return 2;
  if (unit <= 0xDBFF) {
    long next = EscapedUnit(s, i + 6);
    if (next >= 0xDC00 && next <= 0xDFFF) return 12;
  }
  return 0;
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
    if (std::size_t step = EscapeStep(text, i)) {
      i += step;
      continue;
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

boost::json::parse_options Options() {
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = kMaxDepth;
  return opts;
}

Error ParseError(const boost::system::error_code& ec) { return Error("json: " + ec.message()); }

// What basic_parser asks of every handler: size limits (none here beyond the
// document's and the depth limit), and the names its callbacks use.
struct HandlerBase {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;
};

}  // namespace

// Builds a Node as the parser reports the document. Containers under
// construction stay on a stack of their own, so that nesting costs no
// recursion here. The parser recurses once per level of nesting and inlines
// the handler, so the work with locals stays out of line: it would otherwise
// grow every level's frame (a lot, under the address sanitizer).
class TreeBuilder : public HandlerBase {
 public:
  Node take() { return std::move(root_); }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return open(boost::json::kind::object); }
  bool on_object_end(std::size_t, ec_t&) { return close(); }
  bool on_array_begin(ec_t&) { return open(boost::json::kind::array); }
  bool on_array_end(std::size_t, ec_t&) { return close(); }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    Node& n = place(boost::json::kind::string);
    n.string_ = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t i, sv, ec_t&) {
    place(boost::json::kind::int64).int64_ = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec_t&) {
    place(boost::json::kind::uint64).uint64_ = u;
    return true;
  }
  bool on_double(double d, sv, ec_t&) {
    place(boost::json::kind::double_).double_ = d;
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    place(boost::json::kind::bool_).bool_ = b;
    return true;
  }
  bool on_null(ec_t&) {
    place(boost::json::kind::null);
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

 private:
  // A new value where the document is: the root, the next array item, or the
  // member whose key was just read.
  [[gnu::noinline]] Node& place(boost::json::kind kind) {
    Node* n;
    if (open_.empty()) {
      n = &root_;
    } else if (open_.back().kind_ == boost::json::kind::array) {
      n = &open_.back().items_.emplace_back();
    } else {
      n = &open_.back().members_.emplace_back(Node::Member{std::move(key_), Node()}).value;
      key_.clear();
    }
    n->kind_ = kind;
    return *n;
  }
  [[gnu::noinline]] bool open(boost::json::kind kind) {
    // The container is built apart and moved into place when it closes, so
    // that no reference into a growing vector is kept.
    Node n;
    n.kind_ = kind;
    open_.push_back(std::move(n));
    pending_keys_.push_back(std::move(key_));
    key_.clear();
    return true;
  }
  [[gnu::noinline]] bool close() {
    Node done = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(pending_keys_.back());
    pending_keys_.pop_back();
    Node& slot = place(done.kind_);
    slot = std::move(done);
    return true;
  }

  Node root_;
  std::vector<Node> open_;
  // The key each open container is the value of.
  std::vector<std::string> pending_keys_;
  std::string key_;
  std::string text_;
};

// Follows a document and keeps nothing of it but whether its top value is
// an object.
class ObjectProbe : public HandlerBase {
 public:
  bool object() const { return object_; }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    if (depth_++ == 0) object_ = true;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  bool on_array_begin(ec_t&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

 private:
  std::size_t depth_ = 0;
  bool object_ = false;
};

namespace {

// The text to parse: as given, or with lone surrogate escapes rewritten into
// `rewritten`, which then holds it.
std::string_view Prepared(std::string_view text, std::string& rewritten) {
  rewritten = ReplaceLoneSurrogates(text);
  return rewritten.empty() ? text : std::string_view(rewritten);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  std::string rewritten;
  text = Prepared(text, rewritten);
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec, {}, Options());
  if (ec) return ParseError(ec);
  return v;
}

bool IsObject(std::string_view text) {
  std::string rewritten;
  text = Prepared(text, rewritten);
  boost::json::basic_parser<ObjectProbe> p(Options());
  boost::system::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size() && p.done() && p.handler().object();
}

Result<Node> ParseTree(std::string_view text) {
  std::string rewritten;
  text = Prepared(text, rewritten);
  boost::json::basic_parser<TreeBuilder> p(Options());
  boost::system::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (!ec && !p.done()) ec = boost::json::error::incomplete;
  if (ec) return ParseError(ec);
  return p.handler().take();
}

Status ReadJson(const Node& v, std::string& out) {
  if (v.is_null()) return OK();
  if (!v.is_string()) return WrongKind(v, "string");
  out = ValidUtf8(v.get_string());
  return OK();
}

Status ReadJson(const Node& v, std::int64_t& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return OK();
    case boost::json::kind::int64:
      out = v.get_int64();
      return OK();
    case boost::json::kind::uint64:
      return Error("number " + std::to_string(v.get_uint64()) + " out of range for int64");
    case boost::json::kind::double_:
      return Error("number " + boost::json::serialize(Value(v.get_double())) + " is not an int64");
    default:
      return WrongKind(v, "int64");
  }
}

Status ReadJson(const Node& v, bool& out) {
  if (v.is_null()) return OK();
  if (!v.is_bool()) return WrongKind(v, "boolean");
  out = v.get_bool();
  return OK();
}

Status ExpectArray(const Node& v) {
  if (!v.is_array()) return WrongKind(v, "array");
  return OK();
}

Status ReadObject(const Node& v, std::initializer_list<Field> fields) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return WrongKind(v, "object");
  for (const Node::Member& member : v.get_object()) {
    std::string_view name = member.key;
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
    if (Status s = match->read(member.value); !s) {
      return s.error().wrap("field " + std::string(match->name));
    }
  }
  return OK();
}

}  // namespace agent::json

namespace agent::json {
namespace {

// ReplaceLoneSurrogates for text that arrives in pieces: a backslash near the
// end of a piece may start an escape that the next piece completes, so the
// text from it waits (at most 11 bytes) until more arrives or the text ends.
class SurrogateFilter {
 public:
  template <class Out>
  void Feed(std::string_view piece, bool end, Out&& out) {
    std::string joined;
    std::string_view text = piece;
    if (!held_.empty()) {
      joined = std::move(held_);
      held_.clear();
      joined.append(piece);
      text = joined;
    }
    std::size_t copied = 0;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
      if (!end && i + 12 > text.size()) {
        held_.assign(text.substr(i));
        text = text.substr(0, i);
        break;
      }
      if (std::size_t step = EscapeStep(text, i)) {
        i += step;
        continue;
      }
      out(text.substr(copied, i - copied));
      out(std::string_view("\\ufffd"));
      i += 6;
      copied = i;
    }
    if (copied < text.size()) out(text.substr(copied));
  }

 private:
  std::string held_;
};

bool AllBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The handler behind ObjectStream: follows the document's nesting and keeps a
// member's name (up to the length that could still match a field) and its
// value only at the top level of the object, and only for wanted members.
class MemberPicker : public HandlerBase {
 public:
  MemberPicker(std::initializer_list<Field> fields, std::size_t max_string)
      : fields_(fields), max_string_(max_string) {
    // A name that folds to a field's has as many code points, each of at
    // most four bytes (an invalid byte counts as one code point).
    for (const Field& f : fields_) max_key_ = std::max(max_key_, 4 * f.name.size());
  }

  // The failure of a field or of the document's kind; empty when the parser
  // stopped on its own.
  const Status& failure() const { return failure_; }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t& ec) {
    if (depth_ == 1 && !container(boost::json::kind::object, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  bool on_array_begin(ec_t& ec) {
    if (depth_ <= 1 && !container(boost::json::kind::array, ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth_ == 1) keepKey(s);
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (depth_ != 1) return true;
    keepKey(s);
    wanted_ = key_long_ ? nullptr : match(key_);
    key_.clear();
    key_long_ = false;
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (depth_ == 1 && wanted_) keepText(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t& ec) {
    if (depth_ == 1 && wanted_) keepText(s);
    Node n;
    n.kind_ = boost::json::kind::string;
    n.string_ = std::move(text_);
    text_.clear();
    return value(n, ec);
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t i, sv, ec_t& ec) {
    Node n;
    n.kind_ = boost::json::kind::int64;
    n.int64_ = i;
    return value(n, ec);
  }
  bool on_uint64(std::uint64_t u, sv, ec_t& ec) {
    Node n;
    n.kind_ = boost::json::kind::uint64;
    n.uint64_ = u;
    return value(n, ec);
  }
  bool on_double(double d, sv, ec_t& ec) {
    Node n;
    n.kind_ = boost::json::kind::double_;
    n.double_ = d;
    return value(n, ec);
  }
  bool on_bool(bool b, ec_t& ec) {
    Node n;
    n.kind_ = boost::json::kind::bool_;
    n.bool_ = b;
    return value(n, ec);
  }
  bool on_null(ec_t& ec) {
    Node n;
    return value(n, ec);
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

 private:
  void keepKey(sv s) {
    if (key_.size() + s.size() > max_key_) {
      key_long_ = true;
      return;
    }
    key_.append(s.data(), s.size());
  }
  void keepText(sv s) {
    if (text_.size() < max_string_)
      text_.append(s.data(), std::min(s.size(), max_string_ - text_.size()));
  }
  // As ReadObject matches: by exact name, else under case folding.
  const Field* match(std::string_view name) const {
    for (const Field& f : fields_)
      if (f.name == name) return &f;
    for (const Field& f : fields_)
      if (EqualFold(f.name, name)) return &f;
    return nullptr;
  }
  bool stop(Status st, ec_t& ec) {
    failure_ = std::move(st);
    ec = boost::json::error::exception;
    return false;
  }
  // A scalar: the whole document, a wanted member's value, or one to skip.
  bool value(const Node& n, ec_t& ec) {
    if (depth_ == 0) return n.is_null() ? true : stop(WrongKind(n, "object"), ec);
    if (depth_ != 1 || !wanted_) return true;
    const Field& f = *std::exchange(wanted_, nullptr);
    if (Status st = f.read(n); !st)
      return stop(st.error().wrap("field " + std::string(f.name)), ec);
    return true;
  }
  // An array or object opening as the document or as a member's value.
  bool container(boost::json::kind kind, ec_t& ec) {
    Node n;
    n.kind_ = kind;
    if (depth_ == 0) return stop(WrongKind(n, "object"), ec);
    return value(n, ec);
  }

  std::vector<Field> fields_;
  std::size_t max_string_;
  std::size_t max_key_ = 0;
  std::size_t depth_ = 0;
  const Field* wanted_ = nullptr;  // the member whose value comes next
  std::string key_;
  bool key_long_ = false;
  std::string text_;
  Status failure_;
};

struct ObjectStream::Impl {
  Impl(std::initializer_list<Field> fields, std::size_t max_string)
      : parser(Options(), fields, max_string) {}

  void write(std::string_view text) {
    if (failed) return;
    if (parser.done()) {
      if (!AllBlank(text)) fail(boost::json::error::extra_data);
      return;
    }
    boost::system::error_code ec;
    const std::size_t n = parser.write_some(true, text.data(), text.size(), ec);
    if (ec) return fail(ec);
    if (n < text.size() && !AllBlank(text.substr(n))) fail(boost::json::error::extra_data);
  }
  void fail(const boost::system::error_code& ec) {
    failed = true;
    const Status& why = parser.handler().failure();
    result = why ? Status(ParseError(ec)) : why;
  }

  boost::json::basic_parser<MemberPicker> parser;
  SurrogateFilter filter;
  bool failed = false;
  Status result;
};

ObjectStream::ObjectStream(std::initializer_list<Field> fields, std::size_t max_string)
    : impl_(std::make_unique<Impl>(fields, max_string)) {}

ObjectStream::~ObjectStream() = default;

void ObjectStream::Feed(std::string_view piece) {
  Impl& s = *impl_;
  if (s.failed) return;
  s.filter.Feed(piece, false, [&s](std::string_view text) { s.write(text); });
}

Status ObjectStream::Finish() {
  Impl& s = *impl_;
  if (!s.failed) s.filter.Feed({}, true, [&s](std::string_view text) { s.write(text); });
  if (!s.failed && !s.parser.done()) {
    boost::system::error_code ec;
    s.parser.write_some(false, "", 0, ec);
    if (!ec && !s.parser.done()) ec = boost::json::error::incomplete;
    if (ec) s.fail(ec);
  }
  return s.result;
}

}  // namespace agent::json
