#include "agentctl/requests.h"

#include <boost/json.hpp>
#include <cstdio>
#include <iostream>

namespace agentctl {

namespace json = boost::json;

int CmdToken(const Args& a) {
  std::int64_t ttl = kTokenLifetime.count();
  if (a.has("ttl")) {
    try {
      std::size_t used = 0;
      ttl = std::stoll(a.get("ttl"), &used);
      if (used != a.get("ttl").size() || ttl <= 0) throw std::invalid_argument("ttl");
    } catch (const std::exception&) {
      return Fail(kUsage, "--ttl must be a positive number of seconds");
    }
  }
  agent::Result<std::string> t =
      Mint(a.get("key", "AGENT_KEY_FILE"), a.get("node", "AGENT_NODE"), std::chrono::seconds(ttl));
  if (!t) return Fail(kUsage, t.error().message());
  std::cout << *t << "\n";
  return kOK;
}

int CmdHealth(const Connection& c) {
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/healthz", "", c.timeout);
  if (!r) return Unreachable(r.error());
  if (r->status == 200) {
    std::cout << "OK\n";
    return kOK;
  }
  std::cout << "unhealthy: " << EnvelopeText(*r) << "\n";
  return kAgentError;
}
int CmdStats(const Args& a, const Connection& c) {
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/v1/stats", c.token, c.timeout);
  if (!r) return Unreachable(r.error());
  if (r->status != 200) return Unexpected(*r, "stats");
  if (a.has("json")) {
    std::cout << r->body << "\n";
    return kOK;
  }
  agent::Result<json::value> data = SuccessData(*r);
  if (!data || !data->is_object()) return Fail(kAgentError, "unreadable reply from the agent");
  const json::object& d = data->as_object();
  auto field = [&](const char* name) {
    const json::value* v = d.if_contains(name);
    return v ? Number(*v) : std::string("?");
  };
  std::printf("%-8s %8s%%  %10s / %-10s %s\n", "CPU", field("cpuPercent").c_str(),
              field("cpuMillicores").c_str(), field("cpuTotalMillicores").c_str(), "millicores");
  std::printf("%-8s %8s%%  %10s / %-10s %s\n", "Memory", field("memPercent").c_str(),
              field("memUsedMiB").c_str(), field("memTotalMiB").c_str(), "MiB");
  std::printf("%-8s %8s%%  %10s / %-10s %s\n", "Disk", field("diskPercent").c_str(),
              field("diskUsedMiB").c_str(), field("diskTotalMiB").c_str(), "MiB");
  return kOK;
}

int CmdAction(const Connection& c, const std::string& target, const std::string& what,
              const std::string& done) {
  agent::Result<Reply> r = Exchange(c.endpoint, "POST", target, c.token, c.timeout);
  if (!r) return Unreachable(r.error());
  if (r->status != 202) return Unexpected(*r, what);
  std::cout << done << "\n";
  return kOK;
}

}  // namespace agentctl
