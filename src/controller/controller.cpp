#include "controller/controller.h"

#include <system_error>
#include <thread>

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
      stdout_fd_(opts.stdout_fd) {}

Controller::~Controller() {
  std::unique_lock lock(triggeredMu_);
  triggeredCv_.wait(lock, [this] { return triggered_ == 0; });
}

void Controller::TriggerReconcile(const ContextPtr& ctx) {
  {
    std::lock_guard lock(triggeredMu_);
    ++triggered_;
  }
  // Detached: a triggered pass is not waited for at shutdown and ends with the process.
  try {
    std::thread([this, ctx] {
      reconcile(ctx);
      std::lock_guard lock(triggeredMu_);
      if (--triggered_ == 0) triggeredCv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    log::Warn("failed to start reconcile pass", "err", e.what());
    std::lock_guard lock(triggeredMu_);
    if (--triggered_ == 0) triggeredCv_.notify_all();
  }
}

Status Controller::Health() {
  std::optional<Clock::time_point> last;
  {
    std::lock_guard lock(mu_);
    last = lastReconcile_;
  }
  if (last && clock_->Now() - *last > kStaleAfter) return Error("controller loop stalled");
  return OK();
}

}  // namespace agent
