#include "common/memory.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace agent {

namespace {

constexpr auto kTrimDelay = std::chrono::seconds(1);

class Trimmer {
 public:
  void ask() {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
      if (asked_) return;
      asked_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (!cv_.wait(lock, st, [this] { return asked_; })) return;
      // Later asks within the delay join this trim.
      if (cv_.wait_for(lock, st, kTrimDelay, [] { return false; }) || st.stop_requested()) return;
      asked_ = false;
      lock.unlock();
      ReleaseFreedMemory();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool asked_ = false;
  // Last: stopped and joined before the state above goes.
  std::jthread thread_;
};

Trimmer& trimmer() {
  static Trimmer t;
  return t;
}

}  // namespace

void TuneAllocator() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ReleaseFreedMemorySoon() { trimmer().ask(); }

void ReleaseFreedMemory() { ::malloc_trim(0); }

}  // namespace agent
