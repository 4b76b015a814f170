#include "common/watchdog.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/service_notify.h"

namespace agent {

namespace {

constexpr std::int64_t kPaused = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks(Watchdog::Clock::time_point t) { return t.time_since_epoch().count(); }

template <class T>
bool parseDecimal(const char* s, T& out) {
  if (s == nullptr || *s == '\0') return false;
  std::string_view v(s);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

void Watchdog::Lease::Renew(Clock::duration within) const {
  if (entry_) RenewUntil(Clock::now() + within);
}

void Watchdog::Lease::RenewUntil(Clock::time_point due) const {
  if (entry_) entry_->due.store(ticks(due), std::memory_order_relaxed);
}

void Watchdog::Lease::Pause() const {
  if (entry_) entry_->due.store(kPaused, std::memory_order_relaxed);
}

std::chrono::microseconds Watchdog::TakeInterval() {
  std::uint64_t usec = 0;
  long pid = 0;
  const char* pidText = std::getenv("WATCHDOG_PID");
  const bool ours = pidText == nullptr || (parseDecimal(pidText, pid) && pid == ::getpid());
  const bool valid = parseDecimal(std::getenv("WATCHDOG_USEC"), usec) && usec > 0 &&
                     usec <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  if (!ours || !valid) return std::chrono::microseconds(0);
  return std::chrono::microseconds(static_cast<std::int64_t>(usec));
}

Watchdog::Watchdog(std::chrono::microseconds interval) : interval_(interval) {}

Watchdog::~Watchdog() { Stop(); }

Watchdog::Lease Watchdog::Add(std::string name) {
  auto e = std::make_shared<Lease::Entry>();
  e->name = std::move(name);
  e->due.store(kPaused);
  std::lock_guard lock(mu_);
  std::erase_if(leases_, [](const auto& w) { return w.expired(); });
  leases_.push_back(e);
  return Lease(std::move(e));
}

std::optional<std::string> Watchdog::Overdue(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  for (const auto& w : leases_) {
    auto e = w.lock();
    if (e && e->due.load(std::memory_order_relaxed) < ticks(now)) return e->name;
  }
  return std::nullopt;
}

std::uint64_t Watchdog::OnTick(std::function<void()> fn) {
  std::lock_guard lock(tickMu_);
  ticks_.emplace_back(nextTick_, std::move(fn));
  return nextTick_++;
}

void Watchdog::RemoveTick(std::uint64_t id) {
  std::lock_guard lock(tickMu_);
  std::erase_if(ticks_, [id](const auto& t) { return t.first == id; });
}

void Watchdog::Start(const ContextPtr& ctx,
                     std::function<void(const std::optional<std::string>&)> changed,
                     std::function<void(const std::string&)> failed) {
  if (interval_.count() <= 0 || thread_.joinable()) return;
  thread_ =
      std::thread([this, ctx, changed = std::move(changed), failed = std::move(failed)]() mutable {
        run(ctx, std::move(changed), std::move(failed));
      });
}

void Watchdog::Stop() {
  stop_->cancel();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run(ContextPtr ctx, std::function<void(const std::optional<std::string>&)> changed,
                   std::function<void(const std::string&)> failed) {
  // Told apart from the parts it watches in `top -H` and by the tests.
  ::pthread_setname_np(::pthread_self(), "watchdog");
  auto stopOnCancel = Context::on_cancel(ctx, [stop = stop_] { stop->cancel(); });
  // Half the interval, as the service manager asks: one late notice is
  // still in time.
  const auto period = interval_ / 2;
  std::optional<std::string> overdue;
  bool sendFailed = false;
  for (auto next = Clock::now(); !stop_->wait_until(next); next += period) {
    {
      std::lock_guard lock(tickMu_);
      for (auto& [id, fn] : ticks_) fn();
    }
    std::optional<std::string> now = Overdue(Clock::now());
    if (!now) {
      if (Status st = NotifyServiceManager("WATCHDOG=1"); !st && !sendFailed) {
        sendFailed = true;
        if (failed) failed(st.error().message());
      }
    }
    if (now != overdue && changed) changed(now);
    overdue = std::move(now);
    // A notifier that was itself held up (the whole process stopped) goes
    // on from now instead of catching up with a burst.
    if (Clock::now() > next + period) next = Clock::now();
  }
}

}  // namespace agent
