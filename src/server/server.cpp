#include "server/server.h"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <string>

#include "common/service_notify.h"
#include "logger/logger.h"
#include "server/server_impl.h"

namespace agent {

namespace {

constexpr auto kWebSocketWait = std::chrono::seconds(3);
constexpr auto kHTTPShutdownLimit = std::chrono::seconds(3);
// How long a new shell waits for its scope unit before it runs without one
// (a few milliseconds normally); the request that opens it waits as long.
constexpr auto kScopeLimit = std::chrono::milliseconds(2000);

http::Options appOptions() {
  http::Options o;
  o.idle_timeout = std::chrono::seconds(2);
  return o;
}

}  // namespace

Server::Impl::Impl(const Config& c, Reconciler& r, std::vector<HealthChecker*> cs)
    : cfg(c),
      checkers(std::move(cs)),
      reconciler(r),
      cpuBaseline(statsSource),
      cpuCount(stats::CpuCount()),
      app(appOptions()),
      terms(terminal::NewManager([this] { return app.NextExecutor(); })) {}

// The I/O threads may still run handlers (a WebSocket bridge the shutdown
// gave up waiting for, a session's reader): they stop first, then the
// registry goes while its I/O objects' contexts still exist, then app
// destroys what is left queued while wsWg and the rest still exist.
Server::Impl::~Impl() {
  app.Stop();
  terms.reset();
}

void Server::Impl::closeTerminals() { terms->Shutdown(); }

namespace {

// A notify socket, and no FDSTORE=0: newer service managers announce their
// store's size in $FDSTORE, and 0 means it keeps nothing.
bool descriptorStoreAvailable() {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (sock == nullptr || *sock == '\0') return false;
  const char* max = std::getenv("FDSTORE");
  return max == nullptr || std::string_view(max) != "0";
}

}  // namespace

void Server::AdoptTerminals(std::vector<PassedDescriptor> passed) {
  if (!descriptorStoreAvailable()) return;
  terminal::DescriptorStore store;
  store.store = [](const std::string& name, std::span<const int> fds) {
    Status st = NotifyServiceManagerWithFds("FDSTORE=1\nFDNAME=" + name, fds);
    if (!st) log::Warn("terminal session not kept", "name", name, "err", st.error());
    return st;
  };
  store.remove = [](const std::string& name) {
    if (Status st = NotifyServiceManager("FDSTOREREMOVE=1\nFDNAME=" + name); !st)
      log::Warn("service manager notify failed", "err", st.error());
  };
  impl_->terms->KeepSessionsIn(std::move(store));
  if (passed.empty()) return;
  terminal::AdoptReport report = impl_->terms->Adopt(std::move(passed));
  for (const auto& t : report.adopted)
    log::Info("terminal session adopted", "id", t->ID, "pid", t->PID);
  for (const auto& [name, err] : report.refused)
    log::Warn("terminal session refused", "name", name, "err", err);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New(const Config& cfg, Reconciler& reconciler,
                                    std::vector<HealthChecker*> checkers) {
  auto impl = std::make_unique<Impl>(cfg, reconciler, std::move(checkers));
  Impl* s = impl.get();
  terminal::ScopeNotices notices;
  notices.off = [](const std::string& reason) {
    log::Debug("terminal sessions without scopes", "err", reason);
  };
  notices.failed = [](const std::string& id, const Error& err) {
    log::Warn("terminal session scope failed", "id", id, "err", err);
  };
  s->terms->PlaceShellsWith(terminal::NewSystemdScopes(std::move(notices), kScopeLimit));
  s->app.router().Add(http::kGet, "/healthz", [s](http::Ctx& c) { return s->health(c); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::RegisterHandlers() {
  Impl* s = impl_.get();
  http::Router& r = s->app.router();
  const std::string v = "/v" + std::to_string(kAPIVersion);
  r.Use(v, [s](http::Ctx& c) { return s->SignatureVerificationMiddleware(c); });
  r.Add(http::kPost, v + "/reboot", [s](http::Ctx& c) { return s->RebootMachine(c); });
  r.Add(http::kPost, v + "/trigger-reconcile",
        [s](http::Ctx& c) { return s->TriggerReconcileHandler(c); });
  r.Add(http::kGet, v + "/stats", [s](http::Ctx& c) { return s->GetMetrics(c); });
  r.Add(http::kPost, v + "/terminals", [s](http::Ctx& c) { return s->CreateTerminal(c); });
  r.Add(http::kGet, v + "/terminals", [s](http::Ctx& c) { return s->ListTerminals(c); });
  r.Add(http::kDelete, v + "/terminals/:id", [s](http::Ctx& c) { return s->KillTerminal(c); });
  r.Use(v + "/terminals/:id/ws", [s](http::Ctx& c) { return s->webSocketUpgradeCheck(c); });
  r.Add(http::kGet, v + "/terminals/:id/ws", [s](http::Ctx& c) { return s->webSocketEndpoint(c); });
}

void Server::ReportTo(Watchdog& watchdog) { impl_->watchdog = &watchdog; }

namespace {

// Each I/O thread runs a task posted at every tick, which renews its lease
// for one interval: a thread that runs no task for about half the interval
// holds the notices back. Returns the tick's id, 0 without a watchdog.
std::uint64_t watchIOThreads(Watchdog* watchdog, http::App& app) {
  if (watchdog == nullptr || watchdog->interval().count() <= 0) return 0;
  std::vector<std::pair<boost::asio::any_io_executor, Watchdog::Lease>> threads;
  const auto within = watchdog->interval();
  for (auto& ex : app.Executors()) {
    Watchdog::Lease lease = watchdog->Add("io thread " + std::to_string(threads.size() + 1));
    lease.Renew(within);
    threads.emplace_back(ex, std::move(lease));
  }
  return watchdog->OnTick([threads = std::move(threads), within] {
    for (const auto& [ex, lease] : threads)
      boost::asio::post(ex, [lease, within] { lease.Renew(within); });
  });
}

}  // namespace

void Server::Start(const ContextPtr& ctx) {
  Impl& s = *impl_;
  s.runCtx = ctx;
  const std::string addr = "0.0.0.0:" + std::to_string(s.cfg.Port);

  log::Info("server listening", "addr", addr);
  Status listening = (s.cfg.Port < 0 || s.cfg.Port > 65535)
                         ? Status(Error("invalid port " + std::to_string(s.cfg.Port)))
                         : s.app.Listen("0.0.0.0", static_cast<std::uint16_t>(s.cfg.Port));
  if (!listening) {
    log::Error("server error", "err", listening.error().wrap("failed to listen"));
  } else if (Status st = NotifyServiceManager("READY=1"); !st) {
    log::Warn("service manager notify failed", "err", st.error());
  }
  // Only once the I/O threads serve: without a listener none runs.
  const std::uint64_t tick = listening ? watchIOThreads(s.watchdog, s.app) : 0;

  ctx->wait();
  // The stop no longer feeds the watchdog; the probes' executors go with the app.
  if (tick != 0) s.watchdog->RemoveTick(tick);
  log::Info("shutting down server");

  log::Debug("closing terminals");
  s.closeTerminals();

  log::Debug("waiting for websocket handlers");
  if (s.wsWg.WaitFor(kWebSocketWait)) {
    log::Debug("websocket handlers closed");
  } else {
    log::Debug("websocket handlers timed out \u2014 moving on");
  }

  log::Debug("shutting down http");
  Status st = s.app.Shutdown(kHTTPShutdownLimit);
  if (!st) {
    log::Error("forced shutdown", "err", st.error());
  } else {
    log::Info("server stopped");
  }
}

}  // namespace agent
