// The control-plane client: the heartbeat exchange and its wire records, and
// the validation of prescribed ingress rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "config/config.h"

namespace agent {

// The longest one heartbeat exchange takes: a control plane that accepts the
// connection and never answers would otherwise hold the pass until the
// agent stops.
inline constexpr std::chrono::milliseconds kHeartbeatLimit{15'000};

struct IngressPort {
  std::int64_t Port = 0;
  std::string Proto;
  std::string From;

  Status Validate() const;
  friend bool operator==(const IngressPort&, const IngressPort&) = default;
};

// Log text form: {Port:22 Proto:tcp From:}
void AppendText(std::string& out, const IngressPort& p);
Status ReadJson(const json::Node& v, IngressPort& out);

Status ValidateIngressPorts(const std::vector<IngressPort>& ports);

struct HeartbeatResponse {
  std::vector<std::string> AuthorizedSSHKeys;
  std::int64_t LatestVersion = 0;
  std::string DownloadUrl;
  std::vector<IngressPort> IngressPorts;
};

// Reads a heartbeat reply body, the envelope {"data": ...}, by the strict
// JSON rules; has_data stays false when data is missing or null.
Status DecodeHeartbeatReply(std::string_view body, HeartbeatResponse& out, bool& has_data);

// The heartbeat exchange. Abstract so the controller can be tested with a fake.
class HeartbeatClient {
 public:
  virtual ~HeartbeatClient() = default;
  virtual Result<HeartbeatResponse> ReportHeartbeat(const ContextPtr& ctx,
                                                    const std::string& machine_id,
                                                    std::int64_t version) = 0;
};

// One HTTP client for the life of the process (connection and cookies reused).
class APIClient : public HeartbeatClient {
 public:
  static std::unique_ptr<APIClient> New(const Config& cfg);
  ~APIClient() override;
  Result<HeartbeatResponse> ReportHeartbeat(const ContextPtr& ctx, const std::string& machine_id,
                                            std::int64_t version) override;

 private:
  struct Impl;
  explicit APIClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
