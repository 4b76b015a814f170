// Ingress rule validation and the ufw arguments made from accepted rules.
// Accepted sources become command arguments, so besides crashes this checks:
// an accepted rule is in range and made only of address characters, no
// argument can be read as an option, and a plain address is accepted exactly
// when the C library's own parser accepts it.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "controller/loop.h"
#include "fuzz_support.h"

namespace {

bool AddressChars(const std::string& s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool LibcAddress(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kProtos[] = {"", "tcp", "udp", "any"};
  std::vector<agent::IngressPort> rules;
  while (in.remaining_bytes() > 0 && rules.size() < 16) {
    agent::IngressPort p;
    p.Port = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(-2, 65537)
                              : in.ConsumeIntegral<std::int64_t>();
    p.Proto = in.ConsumeBool() ? kProtos[in.ConsumeIntegralInRange(0, 3)]
                               : in.ConsumeRandomLengthString(8);
    p.From = in.ConsumeRandomLengthString(64);
    rules.push_back(std::move(p));
  }

  for (const agent::IngressPort& p : rules) {
    const bool accepted = static_cast<bool>(p.Validate());
    if (p.Port >= 1 && p.Port <= 65535 &&
        (p.Proto.empty() || p.Proto == "tcp" || p.Proto == "udp" || p.Proto == "any") &&
        !p.From.empty() && p.From.find('/') == std::string::npos) {
      if (accepted != LibcAddress(p.From)) fuzz::Fail("address check differs from inet_pton");
    }
  }

  if (!agent::ValidateIngressPorts(rules)) return 0;
  for (const agent::IngressPort& p : rules) {
    if (p.Port < 1 || p.Port > 65535) fuzz::Fail("accepted port out of range");
    if (!(p.Proto.empty() || p.Proto == "tcp" || p.Proto == "udp" || p.Proto == "any")) {
      fuzz::Fail("accepted unknown protocol");
    }
    if (!AddressChars(p.From)) fuzz::Fail("accepted source with foreign characters");
    const agent::IngressPort n = agent::normalizeIngressPort(p);
    for (const std::string& arg : agent::ufwAllowArgs(n.Port, n.Proto, n.From)) {
      if (arg.empty() || arg[0] == '-') fuzz::Fail("ufw argument empty or option-like");
    }
  }
  return 0;
}
