// The tests' blocking forms of a terminal's asynchronous operations, and a
// reader of a viewer queue a chunk at a time. Only for threads other than
// the terminal's executor, which must keep running.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "terminal/terminal.h"
#include "terminal/viewer_queue.h"
#include "terminal/viewer_queue_state.h"

namespace agent::terminal {

// Writes all of `data` and waits for the outcome.
inline Status WriteAndWait(Terminal& t, std::string_view data) {
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  t.AsyncWrite(std::string(data), t.IOExecutor(), [p](Status st) { p->set_value(std::move(st)); });
  return f.get();
}

// Resizes and waits for the outcome.
inline Status ResizeAndWait(Terminal& t, std::uint16_t cols, std::uint16_t rows) {
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  t.AsyncResize(cols, rows, t.IOExecutor(), [p](Status st) { p->set_value(std::move(st)); });
  return f.get();
}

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
