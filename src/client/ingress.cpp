// Validation of prescribed ingress rules: they become firewall command
// arguments, so every rule is checked before any of them is applied.
#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "client/client.h"
#include "common/text.h"

namespace agent {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dotted decimal, exactly four parts of 0-255 without leading zeros.
bool IsIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!IsDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Textual IPv6 with "::" compression and an optional dotted IPv4 tail (whose
// parts glibc also refuses with leading zeros); a zone suffix is refused. A NUL
// byte is refused too: the C parser would stop there and accept the prefix.
bool IsIPv6(std::string_view s) {
  if (s.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos ||
      s.find(':') == std::string_view::npos) {
    return false;
  }
  in6_addr addr;
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

bool IsIP(std::string_view s) { return IsIPv4(s) || IsIPv6(s); }

// ADDRESS/BITS, bits in decimal digits (leading zeros allowed) up to the
// address length; host bits may be set.
bool IsCIDR(std::string_view s) {
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, slash), bits = s.substr(slash + 1);
  if (!IsDigits(bits)) return false;
  while (bits.size() > 1 && bits[0] == '0') bits.remove_prefix(1);
  if (bits.size() > 3) return false;
  int n = std::stoi(std::string(bits));
  if (IsIPv4(addr)) return n <= 32;
  if (IsIPv6(addr)) return n <= 128;
  return false;
}

}  // namespace

Status IngressPort::Validate() const {
  if (Port < 1 || Port > 65535) {
    return Error("invalid port " + std::to_string(Port) + ": must be 1-65535");
  }
  if (Proto != "" && Proto != "tcp" && Proto != "udp" && Proto != "any") {
    return Error("invalid proto " + Quote(Proto) + " for port " + std::to_string(Port) +
                 ": must be tcp, udp, or any");
  }
  if (!From.empty() && !IsIP(From) && !IsCIDR(From)) {
    return Error("invalid source address " + Quote(From) + " for port " + std::to_string(Port) +
                 ": must be an IP or CIDR");
  }
  return OK();
}

Status ValidateIngressPorts(const std::vector<IngressPort>& ports) {
  std::unordered_set<std::string> seen;
  for (const IngressPort& p : ports) {
    if (Status s = p.Validate(); !s) return s;
    const std::string proto = p.Proto.empty() ? "any" : p.Proto;
    std::string key = std::to_string(p.Port) + "/" + proto + "/" + p.From;
    if (!seen.insert(std::move(key)).second) {
      return Error("duplicate ingress rule: port=" + std::to_string(p.Port) + " proto=" + proto +
                   " from=" + Quote(p.From));
    }
  }
  return OK();
}

void AppendText(std::string& out, const IngressPort& p) {
  out += "{Port:";
  out += std::to_string(p.Port);
  out += " Proto:";
  out += p.Proto;
  out += " From:";
  out += p.From;
  out += '}';
}

Status ReadJson(const json::Node& v, IngressPort& out) {
  return json::ReadObject(v, {{"port", json::Into(out.Port)},
                              {"proto", json::Into(out.Proto)},
                              {"from", json::Into(out.From)}});
}

}  // namespace agent
