// The reconcile loop: heartbeat, then SSH keys, firewall and self-update.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/context.h"
#include "config/config.h"
#include "server/interfaces.h"

namespace agent {

struct CurrentState {
  std::optional<std::vector<std::string>> AuthorizedSSHKeys;
  // nullopt: nothing applied yet; empty: firewall disabled by this process.
  std::optional<std::vector<IngressPort>> IngressPorts;
};

class Controller : public HealthChecker, public Reconciler {
 public:
  static std::unique_ptr<Controller> New(const Config& cfg, std::unique_ptr<HeartbeatClient> client);

  // Runs the loop until ctx is cancelled; the loop's own pass always completes.
  void Run(const ContextPtr& ctx);
  void TriggerReconcile(const ContextPtr& ctx) override;
  Status Health() override;

  // Implementation and test hooks live in controller.cpp / loop.cpp.
  // (Helpers may extend this class; keep the public operations above.)
 private:
  Controller(const Config& cfg, std::unique_ptr<HeartbeatClient> client);
  void reconcile(const ContextPtr& ctx);

  const Config& cfg_;
  std::unique_ptr<HeartbeatClient> client_;
  CurrentState currentState_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastReconcile_;
  std::mutex passMu_;
};

}  // namespace agent
