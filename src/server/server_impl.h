// The Server's state and its operations, shared by the server, handler and
// middleware sources.
#pragma once

#include <vector>

#include "common/context.h"
#include "config/config.h"
#include "server/http_server.h"
#include "server/interfaces.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/wait_group.h"

namespace agent {

// The version in the API's path prefix ("/v1"), independent of the agent's.
inline constexpr int kAPIVersion = 1;

struct Server::Impl {
  Impl(const Config& c, Reconciler& r, std::vector<HealthChecker*> cs);

  http::App app;
  const Config& cfg;
  std::vector<HealthChecker*> checkers;
  Reconciler& reconciler;
  // Running WebSocket handlers; the shutdown waits for them.
  WaitGroup wsWg;
  // Set by Start before the listener opens, read-only afterwards.
  ContextPtr runCtx;

  stats::MetricsSource statsSource;
  stats::CpuBaseline cpuBaseline;
  int cpuCount;

  Status health(http::Ctx& c);
  Status RebootMachine(http::Ctx& c);
  Status TriggerReconcileHandler(http::Ctx& c);
  Status GetMetrics(http::Ctx& c);
  Status SignatureVerificationMiddleware(http::Ctx& c);
  // Closes every terminal session; the registry arrives with the terminal endpoints.
  void closeTerminals();
};

}  // namespace agent
