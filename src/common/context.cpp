#include "common/context.h"

#include <vector>

namespace agent {

void Context::cancel() {
  std::lock_guard run(run_mu_);
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Context::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

Context::Registration Context::on_cancel(const std::shared_ptr<Context>& ctx,
                                         std::function<void()> fn) {
  {
    std::lock_guard lock(ctx->mu_);
    if (!ctx->cancelled_) {
      std::uint64_t id = ctx->next_id_++;
      ctx->callbacks_.emplace(id, std::move(fn));
      return Registration(ctx, id);
    }
  }
  fn();
  return Registration();
}

void Context::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (callbacks_.erase(id) > 0) return;
  }
  // Already taken by cancel(): wait until cancel() has finished running it.
  std::lock_guard run(run_mu_);
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
  }
  return *this;
}

void Context::Registration::reset() {
  if (ctx_) ctx_->remove(id_);
  ctx_.reset();
}

}  // namespace agent
