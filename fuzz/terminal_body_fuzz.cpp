// The create-terminal body reader. The input's first line is the
// Content-Type, the rest the body (JSON, URL-encoded or multipart form, XML).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/terminal_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  std::string_view type = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  agent::spawnRequest req;
  (void)agent::ReadSpawnRequest(type, body, req);
  return 0;
}
