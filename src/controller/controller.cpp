#include "controller/controller.h"

#include <system_error>
#include <thread>

#include "common/text.h"
#include "logger/logger.h"

namespace agent {

namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const ContextPtr& ctx, time_point deadline) override {
    return ctx->wait_until(deadline);
  }
};

}  // namespace

std::unique_ptr<Controller> Controller::New(const Config& cfg,
                                            std::unique_ptr<HeartbeatClient> client) {
  return New(cfg, std::move(client), Options{});
}

std::unique_ptr<Controller> Controller::New(const Config& cfg,
                                            std::unique_ptr<HeartbeatClient> client, Options opts) {
  return std::unique_ptr<Controller>(new Controller(cfg, std::move(client), std::move(opts)));
}

Controller::Controller(const Config& cfg, std::unique_ptr<HeartbeatClient> client, Options opts)
    : cfg_(cfg),
      client_(std::move(client)),
      clock_(opts.clock ? std::move(opts.clock) : std::make_shared<SteadyClock>()),
      interval_(opts.interval),
      stdout_fd_(opts.stdout_fd),
      trial_(std::move(opts.trial)) {}

Controller::~Controller() {
  std::unique_lock lock(triggeredMu_);
  triggeredCv_.wait(lock, [this] { return !triggerWorker_; });
}

void Controller::TriggerReconcile(const ContextPtr& ctx) {
  std::lock_guard lock(triggeredMu_);
  triggered_.push_back(ctx);
  if (triggerWorker_) return;
  // Detached: a triggered pass is not waited for at shutdown and ends with the process.
  try {
    std::thread([this] { runTriggered(); }).detach();
    triggerWorker_ = true;
  } catch (const std::system_error& e) {
    triggered_.pop_back();
    log::Warn("failed to start reconcile pass", "err", ErrorCodeText(e.code()));
  }
}

// Runs the waiting triggered passes in the order they came, then ends, so an
// idle agent keeps no thread for them.
void Controller::runTriggered() {
  std::unique_lock lock(triggeredMu_);
  while (!triggered_.empty()) {
    ContextPtr ctx = std::move(triggered_.front());
    triggered_.pop_front();
    lock.unlock();
    reconcile(ctx);
    lock.lock();
  }
  triggerWorker_ = false;
  triggeredCv_.notify_all();
}

void Controller::ReportTo(Watchdog& watchdog) {
  loopLease_ = watchdog.Add("reconcile loop");
  passLease_ = watchdog.Add("reconcile pass");
}

std::optional<Clock::time_point> Controller::lastReconcile() const {
  const Clock::time_point::rep ticks = lastReconcile_.load(std::memory_order_acquire);
  if (ticks == kNoPass) return std::nullopt;
  return Clock::time_point(Clock::time_point::duration(ticks));
}

Status Controller::Health() {
  std::optional<Clock::time_point> last = lastReconcile();
  if (last && clock_->Now() - *last > kStaleAfter) return Error("controller loop stalled");
  return OK();
}

}  // namespace agent
