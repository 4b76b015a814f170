// What clients send about terminals: the body of a create request and the
// resize message of the WebSocket bridge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"

namespace agent {

// Wanted window size; 0 means the default.
struct spawnRequest {
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
};

// Reads a create body in the format its Content-Type names (JSON, URL-encoded
// or multipart form, XML). On an error out may hold what was read before it.
Status ReadSpawnRequest(std::string_view content_type, std::string_view body, spawnRequest& out);

// A text message of the bridge, e.g. {"type":"resize","cols":120,"rows":40}.
struct resizeMsg {
  std::string Type;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
};

// Strict JSON: member names without regard to letter case, each size an
// integer from 0 to 65535 or null. On an error out may hold what was read
// before it.
Status ReadResizeMsg(std::string_view text, resizeMsg& out);

// The same read for a message that arrives in pieces. Whatever its length it
// keeps no more than the three members (a type cut after 64 bytes, which
// then is no known type anyway).
class ResizeMsgReader {
 public:
  ResizeMsgReader();
  ResizeMsgReader(const ResizeMsgReader&) = delete;
  ResizeMsgReader& operator=(const ResizeMsgReader&) = delete;

  void Feed(std::string_view piece) { stream_.Feed(piece); }
  // The outcome, after the last piece; msg() holds what was read.
  Status Finish() { return stream_.Finish(); }
  const resizeMsg& msg() const { return msg_; }

 private:
  resizeMsg msg_;
  json::ObjectStream stream_;
};

}  // namespace agent
