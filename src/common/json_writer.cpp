#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace agent::json {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (const char* e = ShortEscape(b)) {
        out += e;
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    std::size_t width;
    long r = DecodeRune(s, i, width);
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + width;
    }
    i += width;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

Status AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  if (std::isinf(v))
    return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // A one-digit negative exponent is written without its leading zero: 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return OK();
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = true;
  }
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  has_element_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  has_element_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  has_element_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  has_element_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  AppendString(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::int64(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::uint64(std::uint64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  separate();
  out_.append(encoded);
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  Status s = AppendDouble(out_, v);
  if (!s && status_) status_ = s;
  return *this;
}

Writer& Writer::string_list(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) string(s);
  return end_array();
}

}  // namespace agent::json
