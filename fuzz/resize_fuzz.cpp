// The resize message reader of the terminal WebSocket bridge.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/terminal_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  agent::resizeMsg msg;
  (void)agent::ReadResizeMsg(std::string_view(reinterpret_cast<const char*>(data), size), msg);
  return 0;
}
