#include "common/text.h"

#include <string.h>
#include <utf8proc.h>

#include <algorithm>

namespace agent {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsUnicodeSpace(long r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(long r) {
  if (r == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Simple case folding of one code point: the single code point that full
// folding gives, or, where full folding expands it (U+1E9E to "ss"), its lower
// case when that folds the same, else the code point itself.
long SimpleFold(long r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
  auto c = static_cast<utf8proc_int32_t>(r);
  utf8proc_int32_t full[4];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(c, full, 4, UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1) return full[0];
  utf8proc_int32_t lower = utf8proc_tolower(c);
  if (lower == c || n < 1 || n > 4) return r;
  utf8proc_int32_t lower_full[4];
  utf8proc_ssize_t m =
      utf8proc_decompose_char(lower, lower_full, 4, UTF8PROC_CASEFOLD, &boundclass);
  return m == n && std::equal(full, full + n, lower_full) ? lower : r;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

}  // namespace

const char* ShortEscape(long c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

long DecodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  width = 1;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  std::size_t n;
  long r;
  long min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  width = n;
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t wa, wb;
    long ra = DecodeRune(a, i, wa);
    long rb = DecodeRune(b, j, wb);
    i += wa;
    j += wb;
    if (ra == rb) continue;
    if (ra < 0) ra = 0xFFFD;
    if (rb < 0) rb = 0xFFFD;
    if (SimpleFold(ra) != SimpleFold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  return LowerInitial(desc);
}

std::string LowerInitial(std::string text) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (text.empty() || !upper(text[0])) return text;
  const std::size_t word_end = std::min(text.find(' '), text.size());
  if (std::any_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(word_end), upper)) {
    return text;
  }
  text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string ErrorCodeText(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width;
    long r = DecodeRune(s, i, width);
    if (r < 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += width;
      continue;
    }
    if (const char* e = ShortEscape(r)) {
      out += e;
      i += width;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x80 || IsPrint(r)) {
          out.append(s.substr(i, width));
        } else {
          const bool wide = r > 0xFFFF;
          out += wide ? "\\U" : "\\u";
          for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
            out.push_back(kHex[(r >> shift) & 0xF]);
        }
    }
    i += width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < ' ') return true;
      ++i;
      continue;
    }
    std::size_t width;
    long r = DecodeRune(s, i, width);
    if (r < 0 || r == 0xFFFD || IsUnicodeSpace(r) || !IsPrint(r)) return true;
    i += width;
  }
  return false;
}

void AppendLogText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t w;
    long r = DecodeRune(s, b, w);
    if (r < 0 || !IsUnicodeSpace(r)) break;
    b += w;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t w;
    long r = DecodeRune(s, start, w);
    if (r < 0 || start + w != e || !IsUnicodeSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace agent
