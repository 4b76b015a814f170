#include "server/server.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <string>

#include "common/descriptors.h"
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

// A bound in milliseconds from a variable that only the tests set; the
// shipped bounds are the library's defaults.
void testBound(const char* name, std::chrono::milliseconds& bound) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end == '\0' && ms > 0) bound = std::chrono::milliseconds(ms);
}

http::Options appOptions() {
  http::Options o;
  o.idle_timeout = std::chrono::seconds(2);
  testBound("AGENT_TEST_READ_TIMEOUT_MS", o.read_timeout);
  testBound("AGENT_TEST_PEER_TIMEOUT_MS", o.peer_timeout);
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
  Impl& s = *impl_;
  // The listener is Start's; the rest are terminal sessions.
  std::erase_if(passed, [&s](const PassedDescriptor& d) {
    if (d.name != kListenerName) return false;
    if (s.passedListener) {
      ::close(d.fd);
    } else {
      s.passedListener = UniqueFd(d.fd);
    }
    return true;
  });
  if (!descriptorStoreAvailable()) return;
  s.kept = std::make_unique<KeptDescriptors>(
      KeptDescriptors::MaxFromEnvironment(),
      [](const std::string& state, std::span<const int> fds) {
        return fds.empty() ? NotifyServiceManager(state) : NotifyServiceManagerWithFds(state, fds);
      });
  terminal::DescriptorStore store;
  store.store = [&s](const std::string& name, std::span<const int> fds) {
    Status st = s.kept->keep(name, fds);
    if (!st) {
      log::Warn("terminal session not kept", "name", name, "err", st.error());
      ++s.notKept;
    }
    s.sendStatus();
    return st;
  };
  store.remove = [&s](const std::string& name) {
    if (Status st = s.kept->remove(name); !st)
      log::Warn("service manager notify failed", "err", st.error());
    s.sendStatus();
  };
  s.terms->KeepSessionsIn(std::move(store));
  if (passed.empty()) return;
  terminal::AdoptReport report = s.terms->Adopt(std::move(passed));
  for (const auto& t : report.adopted) {
    s.kept->held(terminal::StoreName(t->ID), terminal::kKeptSessionDescriptors);
    log::Info("terminal session adopted", "id", t->ID, "pid", t->PID);
  }
  for (const auto& [name, err] : report.refused)
    log::Warn("terminal session refused", "name", name, "err", err);
  s.adoptedAtStart = report.adopted.size();
}

Status Server::Impl::listen(std::uint16_t port) {
  if (passedListener && kept) {
    Status usable = CheckListeningSocket(passedListener.get(), port);
    if (usable) {
      kept->held(kListenerName, 1);
      if (Status st = app.ListenOn(passedListener.release()); !st) {
        (void)kept->remove(kListenerName);
        return st;
      }
      return OK();
    }
    log::Warn("kept listening socket refused", "err", usable.error());
    (void)kept->remove(kListenerName);
  }
  passedListener.reset();
  if (Status st = app.Listen("0.0.0.0", port); !st) return st;
  if (kept) {
    const int fd[1] = {app.ListenerHandle()};
    if (Status st = kept->keep(kListenerName, fd); !st)
      log::Warn("listening socket not kept", "err", st.error());
  }
  return OK();
}

void Server::Impl::sendStatus() {
  std::lock_guard lock(statusMu);
  if (!statusEnabled) return;
  std::string text = "STATUS=API on 0.0.0.0:" + std::to_string(cfg.Port);
  if (!kept) {
    text += "; terminal sessions end with the agent";
  } else {
    text += "; terminal sessions: " + std::to_string(kept->sessions()) + " kept (" +
            std::to_string(adoptedAtStart) + " adopted at start)";
    if (std::size_t n = notKept.load(); n != 0)
      text += ", " + std::to_string(n) + " not kept since start";
    text += "; descriptor store: " + std::to_string(kept->used());
    if (kept->max() != 0) text += " of " + std::to_string(kept->max());
  }
  if (Status st = NotifyServiceManager(text); !st)
    log::Warn("service manager notify failed", "err", st.error());
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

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
    for (const auto& thread : threads)
      boost::asio::post(thread.first, [lease = thread.second, within] { lease.Renew(within); });
  });
}

}  // namespace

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

void Server::OnListening(std::function<void()> listening) {
  impl_->onListening = std::move(listening);
}

void Server::Start(const ContextPtr& ctx) {
  Impl& s = *impl_;
  s.runCtx = ctx;
  const std::string addr = "0.0.0.0:" + std::to_string(s.cfg.Port);

  log::Info("server listening", "addr", addr);
  Status listening = (s.cfg.Port < 0 || s.cfg.Port > 65535)
                         ? Status(Error("invalid port " + std::to_string(s.cfg.Port)))
                         : s.listen(static_cast<std::uint16_t>(s.cfg.Port));
  // Only once the I/O threads serve (without a listener none runs), and
  // before READY=1, which arms the service manager's watchdog.
  const std::uint64_t tick = listening ? watchIOThreads(s.watchdog, s.app) : 0;
  if (!listening) {
    log::Error("server error", "err", listening.error().wrap("failed to listen"));
  } else {
    if (s.onListening) {
      s.onListening();
    } else if (Status st = NotifyServiceManager("READY=1"); !st) {
      log::Warn("service manager notify failed", "err", st.error());
    }
    {
      std::lock_guard lock(s.statusMu);
      s.statusEnabled = true;
    }
    s.sendStatus();
  }

  ctx->wait();
  // The stop no longer feeds the watchdog; the probes' executors go with the app.
  if (tick != 0) s.watchdog->RemoveTick(tick);
  log::Info("shutting down server");
  {
    // The sessions about to close would each send one.
    std::lock_guard lock(s.statusMu);
    s.statusEnabled = false;
  }
  // Out of the store first: the port closes with this process.
  if (s.kept) {
    if (Status st = s.kept->remove(kListenerName); !st)
      log::Warn("service manager notify failed", "err", st.error());
  }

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
