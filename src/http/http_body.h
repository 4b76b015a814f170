// Request-body readers: which format a Content-Type names,
// and the name/value pairs of URL-encoded forms, multipart forms and the
// children of an XML document's root element.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace agent::http {

// The body formats a Content-Type can name.
enum class BodyFormat { kUnsupported, kJSON, kForm, kMultipart, kXML };

// The header value is lowered, parameters after the first ";" dropped, and a
// structured suffix stands for the subtype ("application/problem+json" is
// "application/json"). JSON is any type ending in "json".
BodyFormat ClassifyContentType(std::string_view content_type);

// Name/value pairs in the order received.
using Fields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=2": names and values percent-decoded, "+" as a blank; a malformed
// escape is kept as it stands.
Fields ParseURLEncoded(std::string_view body);

// The value parts of a multipart/form-data body; the boundary comes from the
// Content-Type header as sent. File parts (with a filename) are no values.
Result<Fields> ParseMultipart(std::string_view content_type, std::string_view body);

// The direct child elements of the root element, each with its own character
// data (text of nested elements excluded). Only the five predefined entities
// are expanded: a document that declares an entity is refused, and nothing
// external is ever loaded.
Result<Fields> ParseXMLRootChildren(std::string_view body);

}  // namespace agent::http
