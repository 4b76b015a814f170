// Base64 as tokens and keys carry it: the URL alphabet without padding for a
// token's segments, and the standard alphabet for a PEM body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent::jwt {

// The URL alphabet, no padding.
std::string base64Url(std::string_view in);

// The most bytes base64Decode writes for a text of n characters.
constexpr std::size_t base64DecodedMax(std::size_t n) { return n / 4 * 3 + 3; }

// Decodes the standard alphabet, or with url_too either alphabet (a text
// holding characters of both is refused), into out, which has room for
// base64DecodedMax(in.size()) bytes; the number of bytes written, or nothing
// for a text that is not base64. Line breaks inside the text are skipped (and
// blanks too with skip_blanks); padding, when expected, must be complete.
// canonical, when given, tells whether encoding the result without padding
// in the URL alphabet gives the text back.
std::optional<std::size_t> base64Decode(std::string_view in, char* out, bool url_too, bool padded,
                                        bool skip_blanks = false, bool* canonical = nullptr);

// Room for decoded bytes: on the stack for the sizes that keys and tokens
// have, so that decoding them allocates nothing; on the heap beyond.
class DecodeBuffer {
 public:
  explicit DecodeBuffer(std::size_t size) {
    if (size > sizeof stack_) heap_.resize(size);
  }
  DecodeBuffer(const DecodeBuffer&) = delete;
  DecodeBuffer& operator=(const DecodeBuffer&) = delete;
  char* data() { return heap_.empty() ? stack_ : heap_.data(); }

 private:
  char stack_[2048];
  std::string heap_;
};

}  // namespace agent::jwt
