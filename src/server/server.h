// The agent API server: route table, machine actions and ordered shutdown.
#pragma once

#include <memory>
#include <vector>

#include "common/context.h"
#include "common/service_notify.h"
#include "common/watchdog.h"
#include "config/config.h"
#include "server/interfaces.h"

namespace agent {

class Server {
 public:
  static std::unique_ptr<Server> New(const Config& cfg, Reconciler& reconciler,
                                     std::vector<HealthChecker*> checkers);
  ~Server();
  void RegisterHandlers();
  // With a service manager that keeps descriptors, keeps every new terminal
  // session there and takes over the sessions an earlier agent kept among
  // `passed`; otherwise does nothing. Call before Start, so the API never
  // serves without them.
  void AdoptTerminals(std::vector<PassedDescriptor> passed);
  // Each I/O thread reports to `watchdog` once serving, by running a task
  // posted to it at every tick; until the stop begins. Call before Start.
  void ReportTo(Watchdog& watchdog);
  // Serves until ctx is cancelled, then shuts down in order and returns.
  void Start(const ContextPtr& ctx);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
