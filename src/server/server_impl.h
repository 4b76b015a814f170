// The Server's state and its operations, shared by the server, handler and
// middleware sources.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/unique_fd.h"
#include "config/config.h"
#include "http/http_server.h"
#include "server/interfaces.h"
#include "server/kept_descriptors.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/wait_group.h"
#include "terminal/terminal.h"

namespace agent {

// The version in the API's path prefix ("/v1"), independent of the agent's.
inline constexpr int kAPIVersion = 1;

struct Server::Impl {
  Impl(const Config& c, Reconciler& r, std::vector<HealthChecker*> cs);
  // Stops the I/O threads before anything their handlers use goes.
  ~Impl();

  // Everything the handlers use is declared before app, so it outlives the
  // handlers that app's contexts destroy unrun (a WebSocket handler's count
  // in wsWg, for one).
  const Config& cfg;
  std::vector<HealthChecker*> checkers;
  Reconciler& reconciler;
  // Running WebSocket handlers; the shutdown waits for them.
  WaitGroup wsWg;
  // Set by Start before the listener opens, read-only afterwards.
  ContextPtr runCtx;
  std::function<void()> onListening;  // set before Start; READY=1 otherwise

  stats::MetricsSource statsSource;
  stats::CpuBaseline cpuBaseline;
  int cpuCount;

  // With a service manager that keeps descriptors (set by AdoptTerminals):
  // what this process keeps there. Before terms, whose sessions report to it
  // until they go.
  std::unique_ptr<KeptDescriptors> kept;
  // The listening socket an earlier process kept, until Start takes it.
  UniqueFd passedListener;
  std::size_t adoptedAtStart = 0;
  // Sessions started without a place in the store.
  std::atomic<std::size_t> notKept{0};
  // Serialises the STATUS= notices, which Start enables once it listens.
  std::mutex statusMu;
  bool statusEnabled = false;

  http::App app;
  // After app: the sessions' I/O objects live on app's contexts, so the
  // registry goes first (once the I/O threads have stopped).
  std::unique_ptr<terminal::Manager> terms;
  // Where the I/O threads report once they serve; none when null.
  Watchdog* watchdog = nullptr;

  Status health(http::Ctx& c);
  Status RebootMachine(http::Ctx& c);
  Status TriggerReconcileHandler(http::Ctx& c);
  Status GetMetrics(http::Ctx& c);
  Status SignatureVerificationMiddleware(http::Ctx& c);

  Status CreateTerminal(http::Ctx& c);
  Status ListTerminals(http::Ctx& c);
  Status KillTerminal(http::Ctx& c);
  // Turns away requests that are no WebSocket upgrade (426).
  Status webSocketUpgradeCheck(http::Ctx& c);
  // Upgrades and runs TerminalWebSocket, counted in wsWg.
  Status webSocketEndpoint(http::Ctx& c);
  // Attaches the connection to the session of its "id" parameter until either ends.
  boost::asio::awaitable<void> TerminalWebSocket(std::shared_ptr<http::WebSocket> conn);

  // Closes every terminal session.
  void closeTerminals();
  // Listens on the kept socket when it checks out, else binds PORT (and
  // keeps the new socket when there is a store).
  Status listen(std::uint16_t port);
  // Tells the service manager the state an operator sees in its status.
  void sendStatus();
};

}  // namespace agent
