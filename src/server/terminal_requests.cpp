#include "server/terminal_requests.h"

#include "common/json_reader.h"
#include "common/text.h"
#include "http/http_body.h"

namespace agent {

namespace {

Status readUint16(const json::Node& v, std::uint16_t& out) {
  std::int64_t n = out;
  if (Status st = json::ReadJson(v, n); !st) return st;
  if (n < 0 || n > 65535) return Error("number " + std::to_string(n) + " out of range for uint16");
  out = static_cast<std::uint16_t>(n);
  return OK();
}

// A decimal integer from 0 to 65535, digits only; empty leaves out as it is.
Status parseUint16(std::string_view text, std::uint16_t& out) {
  if (text.empty()) return OK();
  std::uint32_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return Error("invalid number \"" + std::string(text) + "\"");
    n = n * 10 + static_cast<std::uint32_t>(ch - '0');
    if (n > 65535) return Error("number " + std::string(text) + " out of range for uint16");
  }
  out = static_cast<std::uint16_t>(n);
  return OK();
}

Status readFormFields(const http::Fields& fields, spawnRequest& out) {
  for (const auto& [name, value] : fields) {
    if (EqualFold(name, "cols")) {
      if (Status st = parseUint16(value, out.Cols); !st) return st;
    } else if (EqualFold(name, "rows")) {
      if (Status st = parseUint16(value, out.Rows); !st) return st;
    }
  }
  return OK();
}

// XML element names are matched as written; blanks around the digits are
// no part of the number.
Status readXMLFields(const http::Fields& fields, spawnRequest& out) {
  for (const auto& [name, value] : fields) {
    std::string_view v = value;
    while (!v.empty() &&
           (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
      v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
      v.remove_suffix(1);
    if (name == "Cols") {
      if (Status st = parseUint16(v, out.Cols); !st) return st;
    } else if (name == "Rows") {
      if (Status st = parseUint16(v, out.Rows); !st) return st;
    }
  }
  return OK();
}

}  // namespace

Status ReadSpawnRequest(std::string_view content_type, std::string_view body, spawnRequest& out) {
  switch (http::ClassifyContentType(content_type)) {
    case http::BodyFormat::kJSON: {
      auto v = json::ParseTree(body);
      if (!v) return v.error();
      return json::ReadObject(
          *v, {{"cols", [&out](const json::Node& m) { return readUint16(m, out.Cols); }},
               {"rows", [&out](const json::Node& m) { return readUint16(m, out.Rows); }}});
    }
    case http::BodyFormat::kForm:
      return readFormFields(http::ParseURLEncoded(body), out);
    case http::BodyFormat::kMultipart: {
      auto fields = http::ParseMultipart(content_type, body);
      if (!fields) return fields.error();
      return readFormFields(*fields, out);
    }
    case http::BodyFormat::kXML: {
      auto fields = http::ParseXMLRootChildren(body);
      if (!fields) return fields.error();
      return readXMLFields(*fields, out);
    }
    case http::BodyFormat::kUnsupported:
      break;
  }
  return Error("unprocessable entity");
}

ResizeMsgReader::ResizeMsgReader()
    : stream_({{"type", json::Into(msg_.Type)},
               {"cols", [this](const json::Node& m) { return readUint16(m, msg_.Cols); }},
               {"rows", [this](const json::Node& m) { return readUint16(m, msg_.Rows); }}},
              64) {}

Status ReadResizeMsg(std::string_view text, resizeMsg& out) {
  ResizeMsgReader r;
  r.Feed(text);
  Status st = r.Finish();
  out = r.msg();
  return st;
}

}  // namespace agent
