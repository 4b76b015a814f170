// The tests' reader of a viewer queue, a chunk at a time, waiting or not.
#pragma once

#include <chrono>
#include <thread>

#include "terminal/viewer_queue.h"
#include "terminal/viewer_queue_state.h"

namespace agent::terminal {

struct ViewerQueueAccess {
  static Chunk TryPop(ViewerQueue& q) {
    std::lock_guard lock(q.st_->mu);
    if (q.st_->items.empty()) return nullptr;
    Chunk c = std::move(q.st_->items.front());
    q.st_->items.pop_front();
    return c;
  }
};

// The next chunk without waiting; nullptr when none is queued.
inline Chunk TryPop(ViewerQueue& q) { return ViewerQueueAccess::TryPop(q); }

// Waits up to `timeout` for the next chunk; nullptr on timeout or once closed
// and empty (tell the two apart with closed()).
inline Chunk PopFor(ViewerQueue& q, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Closed is asked first: a chunk queued before the close is still taken.
    const bool closed = q.closed();
    if (Chunk c = TryPop(q)) return c;
    if (closed || std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace agent::terminal
