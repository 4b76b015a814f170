// The reconcile loop: heartbeat, then SSH keys, firewall and self-update.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/context.h"
#include "common/watchdog.h"
#include "config/config.h"
#include "controller/trial.h"
#include "server/interfaces.h"

namespace agent {

struct CurrentState {
  std::optional<std::vector<std::string>> AuthorizedSSHKeys;
  // nullopt: nothing applied yet; empty: firewall disabled by this process.
  std::optional<std::vector<IngressPort>> IngressPorts;
};

// The loop's time source: a monotonic reading and a wait that a context can
// cut short. Replaced in tests so the grid and the health limit need no sleeping.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits until `deadline` or until ctx is cancelled; true when cancelled.
  virtual bool WaitUntil(const ContextPtr& ctx, time_point deadline) = 0;
};

class Controller : public HealthChecker, public Reconciler {
 public:
  static constexpr std::chrono::seconds kReconcileInterval{20};
  static constexpr std::chrono::seconds kStaleAfter{40};

  struct Options {
    std::shared_ptr<Clock> clock;  // the steady clock when null
    std::chrono::nanoseconds interval = kReconcileInterval;
    int stdout_fd = 1;  // where the plain per-pass version line goes
    // The self-update's trial: committed by a successful heartbeat; holds
    // back a reverted version. None in tests that need neither.
    std::shared_ptr<Trial> trial;
  };

  // How long each step of a pass (each ufw command, for the firewall) may
  // take before the watchdog holds it stuck: its own time limit where it has
  // one, and a margin for a loaded machine. Commands and file writes have no
  // limit of their own; minutes of one are a hang.
  static constexpr std::chrono::seconds kWatchMargin{15};
  static constexpr std::chrono::milliseconds kHeartbeatWatch = kHeartbeatLimit + kWatchMargin;
  static constexpr std::chrono::seconds kStepWatch{120};
  // The download's own limit (600 s), then the new build's --version check.
  static constexpr std::chrono::seconds kUpdateWatch{600 + 10 + kWatchMargin.count()};

  static std::unique_ptr<Controller> New(const Config& cfg,
                                         std::unique_ptr<HeartbeatClient> client);
  static std::unique_ptr<Controller> New(const Config& cfg, std::unique_ptr<HeartbeatClient> client,
                                         Options opts);
  // Waits for triggered passes still running (only tests destroy a Controller).
  ~Controller() override;

  // Runs the loop until ctx is cancelled; the loop's own pass always completes.
  void Run(const ContextPtr& ctx);
  // The loop and its pass report to `watchdog` from now on. Call before Run.
  void ReportTo(Watchdog& watchdog);
  void TriggerReconcile(const ContextPtr& ctx) override;
  Status Health() override;

 private:
  friend class ControllerPeer;  // unit tests reach the steps directly

  Controller(const Config& cfg, std::unique_ptr<HeartbeatClient> client, Options opts);
  void reconcile(const ContextPtr& ctx);
  Status reconcileSSHKeys(const std::vector<std::string>& keys);
  Status reconcileUFW(const std::vector<IngressPort>& ports);
  void writeVersionLine(std::int64_t latest);
  // True while `version` is held back after a revert (logged once).
  bool heldBack(std::int64_t version);

  const Config& cfg_;
  std::unique_ptr<HeartbeatClient> client_;
  CurrentState currentState_;
  std::mutex mu_;
  // When the last pass ended, in clock ticks, kNoPass before the first. Read
  // by Health for every /healthz on the I/O threads: an atomic, so the reads
  // take no lock whose cache line the threads would pass between cores.
  static constexpr Clock::time_point::rep kNoPass =
      std::numeric_limits<Clock::time_point::rep>::min();
  std::atomic<Clock::time_point::rep> lastReconcile_{kNoPass};
  std::optional<Clock::time_point> lastReconcile() const;
  std::mutex passMu_;

  // The loop thread, between its passes; and whichever pass holds passMu_
  // (the loop's or a triggered one), so the loop waiting for a triggered
  // pass is covered by that pass's lease.
  Watchdog::Lease loopLease_;
  Watchdog::Lease passLease_;

  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds interval_;
  int stdout_fd_;
  std::shared_ptr<Trial> trial_;
  std::optional<std::int64_t> heldBackLogged_;  // used by passes only, under passMu_

  // Triggered passes waiting for their turn, each with its own context, and
  // whether a worker thread is running them. A waiting pass costs one queue
  // entry, not a thread. Guarded by triggeredMu_ (never held with the others).
  void runTriggered();
  std::mutex triggeredMu_;
  std::condition_variable triggeredCv_;
  std::deque<ContextPtr> triggered_;
  bool triggerWorker_ = false;
};

}  // namespace agent
