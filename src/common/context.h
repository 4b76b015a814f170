// Cancellation carried from the entry point to the loop, the server and the
// passes. Cancel once from any thread; waiters and callbacks learn of it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace agent {

class Context {
 public:
  static std::shared_ptr<Context> Make() { return std::shared_ptr<Context>(new Context()); }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Idempotent; runs the registered callbacks once, on the cancelling thread.
  void cancel();
  bool cancelled() const;

  // Waits until cancelled or the deadline passes; true when cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool wait_for(std::chrono::steady_clock::duration d) const {
    return wait_until(std::chrono::steady_clock::now() + d);
  }
  void wait() const;

  // A callback runs once when the context is cancelled (at once if it already
  // is). The registration removes the callback when destroyed; after its
  // destructor returns the callback is not running and never will.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    Registration(std::shared_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::shared_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] static Registration on_cancel(const std::shared_ptr<Context>& ctx,
                                              std::function<void()> fn);

 private:
  Context() = default;
  void remove(std::uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  // Serialises callback execution against removal, so a registration's
  // destructor can wait for a running callback to finish.
  std::recursive_mutex run_mu_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace agent
