// The envelope of every JSON reply of the API and the only three ways to
// write one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "http/http.h"

namespace agent {

// A value that writes itself into a writer as exactly one JSON value.
using JSONValue = std::function<void(json::Writer&)>;

// Members in wire order; data is written when present (even when empty),
// message when not empty, code when not zero.
struct Envelope {
  std::string_view status;
  std::optional<JSONValue> data;
  std::string_view message;
  std::int64_t code = 0;
};

// Compact JSON text, or the writer's error (a NaN or infinite number).
Result<std::string> EncodeEnvelope(const Envelope& env);

// Each sets the status, then replaces the body with the envelope and sets
// Content-Type "application/json". On an encoding failure the body and headers
// stay untouched and the writer's error is returned for the handler to pass on.
Status JSONSuccess(http::Ctx& c, int code, const JSONValue& data);
Status JSONSuccess(http::Ctx& c, int code, std::string_view data);
Status JSONFail(http::Ctx& c, int code, const JSONValue& data);
Status JSONFail(http::Ctx& c, int code, std::string_view data);
Status JSONError(http::Ctx& c, int code, std::string_view message);

}  // namespace agent
