// The agent API server: route table, machine actions and ordered shutdown.
#pragma once

#include <functional>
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
  // Each I/O thread reports to `watchdog` once serving, by running a task
  // posted to it at every tick; until the stop begins. Call before Start.
  void ReportTo(Watchdog& watchdog);
  // With a service manager that keeps descriptors, keeps every new terminal
  // session there (while the store has room) and takes over the sessions an
  // earlier agent kept among `passed`; otherwise does nothing. The listening
  // socket kept under "listen" is left for Start. Call before Start, so the
  // API never serves without them.
  void AdoptTerminals(std::vector<PassedDescriptor> passed);
  // Called once the API listens, in place of sending READY=1 to the service
  // manager (a self-update on trial sends it only once it has committed).
  // Call before Start.
  void OnListening(std::function<void()> listening);
  // Serves until ctx is cancelled, then shuts down in order and returns. With
  // a store, serves on the socket an earlier agent kept when it is a
  // listening IPv4 TCP socket on PORT, else binds PORT and keeps the socket
  // there, so connections made while no agent runs wait for the next one;
  // the orderly stop drops it from the store.
  void Start(const ContextPtr& ctx);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
