#include "server/helpers.h"

#include <utility>

namespace agent {

namespace {

JSONValue stringValue(std::string_view s) {
  return [s](json::Writer& w) { w.string(s); };
}

Status reply(http::Ctx& c, int code, const Envelope& env) {
  c.SetStatus(code);
  auto body = EncodeEnvelope(env);
  if (!body) return body.error();
  c.SetBody(std::move(body.value()), http::kApplicationJSON);
  return OK();
}

}  // namespace

Result<std::string> EncodeEnvelope(const Envelope& env) {
  json::Writer w;
  w.begin_object();
  w.key("status").string(env.status);
  if (env.data) {
    w.key("data");
    (*env.data)(w);
  }
  if (!env.message.empty()) w.key("message").string(env.message);
  if (env.code != 0) w.key("code").int64(env.code);
  w.end_object();
  if (!w.status()) return w.status().error();
  return w.take();
}

Status JSONSuccess(http::Ctx& c, int code, const JSONValue& data) {
  return reply(c, code, Envelope{"success", data, {}, 0});
}

Status JSONSuccess(http::Ctx& c, int code, std::string_view data) {
  return JSONSuccess(c, code, stringValue(data));
}

Status JSONFail(http::Ctx& c, int code, const JSONValue& data) {
  return reply(c, code, Envelope{"fail", data, {}, 0});
}

Status JSONFail(http::Ctx& c, int code, std::string_view data) {
  return JSONFail(c, code, stringValue(data));
}

Status JSONError(http::Ctx& c, int code, std::string_view message) {
  return reply(c, code, Envelope{"error", std::nullopt, message, code});
}

}  // namespace agent
