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

// For each place k of a group of four digits, the value of each character of
// both alphabets shifted to its bits of the group's 24, marked with the
// alphabet it belongs to alone (kStdOnly: '+' '/', kUrlOnly: '-' '_'); kInvalid
// for the others. A group is then four lookups or'ed together. Built once, as
// every request decodes four texts.
constexpr std::uint32_t kStdOnly = 1u << 24;
constexpr std::uint32_t kUrlOnly = 1u << 25;
constexpr std::uint32_t kInvalid = 1u << 26;
using DecodeTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr DecodeTables makeDecodeTables() {
  DecodeTables t{};
  for (std::size_t k = 0; k < 4; ++k) {
    const unsigned shift = 18 - 6 * static_cast<unsigned>(k);
    for (auto& v : t[k]) v = kInvalid;
    for (std::size_t i = 0; i < kStd.size(); ++i) {
      t[k][static_cast<unsigned char>(kStd[i])] = static_cast<std::uint32_t>(i) << shift;
      t[k][static_cast<unsigned char>(kUrl[i])] = static_cast<std::uint32_t>(i) << shift;
    }
    t[k]['+'] |= kStdOnly;
    t[k]['/'] |= kStdOnly;
    t[k]['-'] |= kUrlOnly;
    t[k]['_'] |= kUrlOnly;
  }
  return t;
}
constexpr DecodeTables kGroup = makeDecodeTables();
// Each character's own value: the last place's, unshifted.
constexpr const std::array<std::uint32_t, 256>& kValues = kGroup[3];

}  // namespace

std::string base64Url(std::string_view in) { return base64Encode(in, kUrl, false); }

std::optional<std::size_t> base64Decode(std::string_view in, char* out, bool url_too, bool padded,
                                        bool skip_blanks, bool* canonical) {
  // Locals only in the loops: a store through `o` may alias anything whose
  // address escaped, which would reload it for every character.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* const end = p + in.size();
  char* o = out;
  std::size_t digits = 0;
  std::size_t pads = 0;
  std::size_t skipped = 0;
  std::uint32_t seen = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  while (p != end) {
    // Four digits at a time while the text is plain digits on a group
    // boundary; anything else (a line break, padding, a fault) goes one
    // character at a time below.
    if (bits == 0 && pads == 0) {
      while (end - p >= 4) {
        const std::uint32_t n =
            kGroup[0][p[0]] | kGroup[1][p[1]] | kGroup[2][p[2]] | kGroup[3][p[3]];
        if (n & kInvalid) break;
        seen |= n;
        o[0] = static_cast<char>(n >> 16 & 0xff);
        o[1] = static_cast<char>(n >> 8 & 0xff);
        o[2] = static_cast<char>(n & 0xff);
        o += 3;
        digits += 4;
        p += 4;
      }
      if (p == end) break;
    }
    const char c = static_cast<char>(*p++);
    if (c == '\r' || c == '\n' || (skip_blanks && (c == ' ' || c == '\t'))) {
      ++skipped;
      continue;
    }
    if (c == '=') {
      if (!padded) return std::nullopt;
      ++pads;
      continue;
    }
    const std::uint32_t v = kValues[static_cast<unsigned char>(c)];
    if (pads > 0 || (v & kInvalid)) return std::nullopt;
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
  return static_cast<std::size_t>(o - out);
}

}  // namespace agent::jwt
