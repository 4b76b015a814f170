// A counter of running tasks that can be waited on until it is zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace agent {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // True when the count reached zero within d.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace agent
