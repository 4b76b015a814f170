#include "jwt/base64.h"

#include <array>
#include <cstdint>

namespace agent::jwt {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Encode(std::string_view in, std::string_view alphabet, bool pad) {
  const std::size_t whole = in.size() / 3;
  const std::size_t left = in.size() - whole * 3;
  std::string out(whole * 4 + (left == 0 ? 0 : pad ? 4 : left + 1), '=');
  char* o = out.data();
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
  };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *o++ = alphabet[n >> 18 & 63];
    *o++ = alphabet[n >> 12 & 63];
    *o++ = alphabet[n >> 6 & 63];
    *o++ = alphabet[n & 63];
  }
  if (left != 0) {
    std::uint32_t n = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    *o++ = alphabet[n >> 18 & 63];
    *o++ = alphabet[n >> 12 & 63];
    if (left == 2) *o++ = alphabet[n >> 6 & 63];
  }
  return out;
}

// The value of each character of both alphabets, marked with the alphabet
// it belongs to alone (kStdOnly: '+' '/', kUrlOnly: '-' '_'); kInvalid for
// the others. Built once, as every request decodes four texts.
constexpr unsigned char kStdOnly = 0x40;
constexpr unsigned char kUrlOnly = 0x80;
constexpr unsigned char kInvalid = 0xff;
using DecodeTable = std::array<unsigned char, 256>;
constexpr DecodeTable makeDecodeTable() {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t k = 0; k < kStd.size(); ++k) {
    t[static_cast<unsigned char>(kStd[k])] = static_cast<unsigned char>(k);
    t[static_cast<unsigned char>(kUrl[k])] = static_cast<unsigned char>(k);
  }
  t['+'] |= kStdOnly;
  t['/'] |= kStdOnly;
  t['-'] |= kUrlOnly;
  t['_'] |= kUrlOnly;
  return t;
}
constexpr DecodeTable kValues = makeDecodeTable();

}  // namespace

std::string base64Url(std::string_view in) { return base64Encode(in, kUrl, false); }

std::optional<std::string> base64Decode(std::string_view in, bool url_too, bool padded,
                                        bool skip_blanks, bool* canonical) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  std::size_t digits = 0;
  std::size_t pads = 0;
  std::size_t skipped = 0;
  unsigned seen = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  const auto at = [&in](std::size_t k) { return kValues[static_cast<unsigned char>(in[k])]; };
  for (std::size_t i = 0; i < in.size();) {
    // Four digits at a time while the text is plain digits on a group
    // boundary; anything else (a line break, padding, a fault) goes one
    // character at a time below.
    if (bits == 0 && pads == 0 && in.size() - i >= 4) {
      const unsigned a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
      if (a != kInvalid && b != kInvalid && c != kInvalid && d != kInvalid) {
        seen |= a | b | c | d;
        acc = (a & 63u) << 18 | (b & 63u) << 12 | (c & 63u) << 6 | (d & 63u);
        *o++ = static_cast<char>(acc >> 16 & 0xff);
        *o++ = static_cast<char>(acc >> 8 & 0xff);
        *o++ = static_cast<char>(acc & 0xff);
        digits += 4;
        i += 4;
        continue;
      }
    }
    const char c = in[i++];
    if (c == '\r' || c == '\n' || (skip_blanks && (c == ' ' || c == '\t'))) {
      ++skipped;
      continue;
    }
    if (c == '=') {
      if (!padded) return std::nullopt;
      ++pads;
      continue;
    }
    const unsigned char v = kValues[static_cast<unsigned char>(c)];
    if (pads > 0 || v == kInvalid) return std::nullopt;
    seen |= v;
    ++digits;
    acc = acc << 6 | (v & 63u);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>(acc >> bits & 0xff);
    }
  }
  if ((seen & kUrlOnly) && (!url_too || (seen & kStdOnly))) return std::nullopt;
  if (padded && (pads > 2 || (digits + pads) % 4 != 0)) return std::nullopt;
  if (padded && pads > 0 && digits % 4 + pads != 4) return std::nullopt;
  if (digits % 4 == 1) return std::nullopt;
  if (canonical != nullptr) {
    *canonical = pads == 0 && skipped == 0 && !(seen & kStdOnly) && (acc & ((1u << bits) - 1)) == 0;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace agent::jwt
