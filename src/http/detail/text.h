// Texts the library writes and reads inside its own code: reason phrases,
// method tokens and the Allow list, and fields read from a head as received.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace agent::http {

// The standard reason phrase of a status code, empty when there is none.
std::string_view StatusText(int code);

// The Method bit of a method token (case-sensitive), or 0 for any other token.
unsigned MethodBit(std::string_view token);
// "GET, HEAD" style list of the methods in mask, in the Method order.
std::string AllowList(unsigned mask);

// The first value of header name in a raw request head, leading blanks
// dropped and trailing ones kept (a parser would trim both).
std::string_view RawHeaderValue(std::string_view raw, std::string_view name);

}  // namespace agent::http
