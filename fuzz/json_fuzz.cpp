// The strict JSON reader behind the heartbeat reply: the input is a reply
// body. A decoded prescription goes on to the ingress validation, as in a pass.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/client.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  agent::HeartbeatResponse reply;
  bool has_data = false;
  agent::Status s = agent::DecodeHeartbeatReply(body, reply, has_data);
  if (!s) {
    if (s.error().message().empty()) fuzz::Fail("decode error without a text");
    return 0;
  }
  if (!has_data && (!reply.AuthorizedSSHKeys.empty() || !reply.IngressPorts.empty())) {
    fuzz::Fail("a prescription without data");
  }
  (void)agent::ValidateIngressPorts(reply.IngressPorts);
  return 0;
}
