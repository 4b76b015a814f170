// The agent API server: route table, machine actions and ordered shutdown.
#pragma once

#include <memory>
#include <vector>

#include "common/context.h"
#include "config/config.h"
#include "server/interfaces.h"

namespace agent {

class Server {
 public:
  static std::unique_ptr<Server> New(const Config& cfg, Reconciler& reconciler,
                                     std::vector<HealthChecker*> checkers);
  ~Server();
  void RegisterHandlers();
  // Serves until ctx is cancelled, then shuts down in order and returns.
  void Start(const ContextPtr& ctx);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
