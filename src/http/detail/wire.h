// How the library's replies go on the wire: the Date value and the head of a
// reply, shared by the HTTP sessions and the WebSocket upgrade.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/http.h"

namespace agent::http {

// An HTTP date for the Date header: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Appends a reply's status line and header fields as they go on the wire, up
// to and including the blank line. The Date field is the given one, written
// last in place of any the reply holds. A status without a reason phrase
// gets the generic one.
void AppendResponseHead(const Response& res, std::string_view date, std::string& out);

}  // namespace agent::http
