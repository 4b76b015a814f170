// How the library's replies go on the wire: the Date value and the head of a
// reply, shared by the HTTP sessions and the WebSocket upgrade.
#pragma once

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/http.h"

namespace agent::http {

// Whether fields holds name. Walks the few fields of a message in order: the
// library's keyed lookup compares names letter by letter without case at
// every step of its tree, several times the cost for the handful of fields a
// request or reply holds.
template <class Fields>
bool HasField(const Fields& fields, boost::beast::http::field name) {
  for (const auto& f : fields) {
    if (f.name() == name) return true;
  }
  return false;
}

// Sets field name to value: inserted when absent (the same wire order as
// set, which appends too), replacing every occurrence otherwise.
template <class Fields>
void SetField(Fields& fields, boost::beast::http::field name, std::string_view value) {
  if (HasField(fields, name)) {
    fields.set(name, value);
  } else {
    fields.insert(name, value);
  }
}

// Whether a request asks to keep the connection, or a reply says it stays
// open: the library's reading, which looks for a Connection field, taken
// only when there is one.
template <class Message>
bool KeepAlive(const Message& m) {
  if (!HasField(m, boost::beast::http::field::connection)) return m.version() >= 11;
  return m.keep_alive();
}

// An HTTP date for the Date header: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Appends a reply's status line and header fields as they go on the wire, up
// to and including the blank line. The Date field is the given one, written
// last in place of any the reply holds. A status without a reason phrase
// gets the generic one.
void AppendResponseHead(const Response& res, std::string_view date, std::string& out);

}  // namespace agent::http
