// Base64 as tokens and keys carry it: the URL alphabet without padding for a
// token's segments, and the standard alphabet for a PEM body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::jwt {

// The URL alphabet, no padding.
std::string base64Url(std::string_view in);

// Decodes the standard alphabet, or with url_too either alphabet (a text
// holding characters of both is refused). Line breaks inside the text are
// skipped (and blanks too with skip_blanks); padding, when expected, must be
// complete. canonical, when given, tells whether encoding the result without
// padding in the URL alphabet gives the text back.
std::optional<std::string> base64Decode(std::string_view in, bool url_too, bool padded,
                                        bool skip_blanks = false, bool* canonical = nullptr);

}  // namespace agent::jwt
