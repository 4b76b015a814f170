#include "terminal/viewer_queue.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>

namespace agent::terminal {

namespace asio = boost::asio;

struct ViewerQueue::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> items;
  bool closed = false;
  // The consumer waiting in AsyncPopAll; set only while items is empty.
  std::function<void(std::vector<Chunk>)> all;
  std::optional<Executor> waiterEx;

  // What a waiting consumer gets, taken under mu and posted after it is
  // released.
  struct Handoff {
    std::optional<Executor> ex;
    std::function<void(std::vector<Chunk>)> all;
    std::vector<Chunk> chunks;

    void post() && {
      if (!ex) return;
      asio::post(*ex, [h = std::move(all), cs = std::move(chunks)]() mutable { h(std::move(cs)); });
    }
  };

  // The waiting consumer's share of the queue: every chunk, or nothing when
  // the queue is closed and empty.
  Handoff takeWaiter() {
    Handoff h;
    if (!waiterEx) return h;
    h.ex = std::move(waiterEx);
    waiterEx.reset();
    h.all = std::move(all);
    all = nullptr;
    h.chunks.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    items.clear();
    return h;
  }
};

ViewerQueue::ViewerQueue() : st_(std::make_unique<State>()) {}
ViewerQueue::~ViewerQueue() = default;

void ViewerQueue::AsyncPopAll(Executor ex, std::function<void(std::vector<Chunk>)> handler) {
  std::unique_lock lock(st_->mu);
  st_->all = std::move(handler);
  st_->waiterEx = std::move(ex);
  if (st_->items.empty() && !st_->closed) return;
  auto h = st_->takeWaiter();
  lock.unlock();
  std::move(h).post();
}

Chunk ViewerQueue::TryPop() {
  std::lock_guard lock(st_->mu);
  if (st_->items.empty()) return nullptr;
  Chunk c = std::move(st_->items.front());
  st_->items.pop_front();
  return c;
}

Chunk ViewerQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  st_->cv.wait_for(lock, timeout, [&] { return st_->closed || !st_->items.empty(); });
  if (st_->items.empty()) return nullptr;
  Chunk c = std::move(st_->items.front());
  st_->items.pop_front();
  return c;
}

bool ViewerQueue::closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

std::size_t ViewerQueue::size() const {
  std::lock_guard lock(st_->mu);
  return st_->items.size();
}

std::size_t ViewerQueue::offer(std::span<const Chunk> chunks) {
  std::unique_lock lock(st_->mu);
  if (st_->closed) return 0;
  const std::size_t n = std::min(chunks.size(), kQueueCapacity - st_->items.size());
  if (n == 0) return 0;
  st_->items.insert(st_->items.end(), chunks.begin(), chunks.begin() + n);
  auto h = st_->takeWaiter();
  lock.unlock();
  st_->cv.notify_one();
  std::move(h).post();
  return n;
}

bool ViewerQueue::close() {
  std::unique_lock lock(st_->mu);
  if (st_->closed) return false;
  st_->closed = true;
  auto h = st_->takeWaiter();
  lock.unlock();
  st_->cv.notify_all();
  std::move(h).post();
  return true;
}

}  // namespace agent::terminal
