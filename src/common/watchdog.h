// The service manager's watchdog, fed only while the agent is alive: every
// part that must not get stuck (each I/O thread, the reconcile loop and its
// pass) holds a lease and renews it with the time by which it will report
// again, and WATCHDOG=1 goes out only while no lease is overdue. A part
// waiting on an operation with a time limit of its own renews up to that
// limit, so a long download is not taken for a hang.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"

namespace agent {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // One part's promise to report again. An empty lease (default, or from a
  // watchdog that is off) ignores every call.
  class Lease {
   public:
    Lease() = default;
    // Due again `within` from now.
    void Renew(Clock::duration within) const;
    void RenewUntil(Clock::time_point due) const;
    // Waiting for work, or for another part that holds a lease of its own:
    // never overdue until renewed.
    void Pause() const;

   private:
    friend class Watchdog;
    struct Entry {
      std::string name;
      std::atomic<std::int64_t> due;  // Clock ticks; kPaused when paused
    };
    explicit Lease(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    std::shared_ptr<Entry> entry_;
  };

  // The interval WATCHDOG_USEC asks for, as sd_watchdog_enabled(3) reads
  // it: a positive decimal number of microseconds, and WATCHDOG_PID, when
  // set, this process's id; else zero (no watchdog). Removes both, so no
  // shell inherits them. Call before any thread starts.
  static std::chrono::microseconds TakeInterval();

  // A zero interval: leases are kept and checked but Start sends nothing.
  explicit Watchdog(std::chrono::microseconds interval);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::chrono::microseconds interval() const { return interval_; }

  // A new lease, paused. It stops counting once every copy is gone.
  Lease Add(std::string name);

  // The name of the first live lease overdue at `now`, if any.
  std::optional<std::string> Overdue(Clock::time_point now) const;

  // Runs on the notifier's thread at every tick, before the check (to
  // probe a part that reports by running a posted task). Returns an id for
  // RemoveTick; after RemoveTick returns the callback is not running.
  std::uint64_t OnTick(std::function<void()> fn);
  void RemoveTick(std::uint64_t id);

  // With an interval, starts the notifier thread: every half interval it
  // runs the tick callbacks and sends WATCHDOG=1 unless a lease is overdue,
  // until ctx is cancelled. `changed` is told, on that thread, each time
  // the notices stop (with the overdue part's name) and start again (empty);
  // `failed` of a notice that could not be sent, once.
  void Start(const ContextPtr& ctx,
             std::function<void(const std::optional<std::string>& overdue)> changed,
             std::function<void(const std::string& err)> failed);
  // Ends the notifier thread and waits for it.
  void Stop();

 private:
  void run(ContextPtr ctx, std::function<void(const std::optional<std::string>&)> changed,
           std::function<void(const std::string&)> failed);

  const std::chrono::microseconds interval_;
  mutable std::mutex mu_;  // guards leases_
  std::vector<std::weak_ptr<Lease::Entry>> leases_;
  std::mutex tickMu_;  // guards ticks_, held while they run
  std::uint64_t nextTick_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> ticks_;
  ContextPtr stop_ = Context::Make();
  std::thread thread_;
};

}  // namespace agent
