#include "terminal/viewer_queue.h"

#include <boost/asio/post.hpp>
#include <iterator>

#include "terminal/viewer_queue_state.h"

namespace agent::terminal {

namespace asio = boost::asio;

namespace {

// What a waiting consumer gets, taken under the queue's lock and posted after
// it is released.
struct Handoff {
  std::optional<Executor> ex;
  std::function<void(std::vector<Chunk>)> all;
  std::vector<Chunk> chunks;

  void post() && {
    if (!ex) return;
    asio::post(*ex, [h = std::move(all), cs = std::move(chunks)]() mutable { h(std::move(cs)); });
  }
};

// The waiting consumer's share of the queue: every chunk, or nothing when the
// queue is closed and empty. The lock held.
Handoff takeWaiter(ViewerQueue::State& st) {
  Handoff h;
  if (!st.waiterEx) return h;
  h.ex = std::move(st.waiterEx);
  st.waiterEx.reset();
  h.all = std::move(st.all);
  st.all = nullptr;
  h.chunks.assign(std::make_move_iterator(st.items.begin()),
                  std::make_move_iterator(st.items.end()));
  st.items.clear();
  return h;
}

}  // namespace

ViewerQueue::ViewerQueue() : st_(std::make_unique<State>()) {}
ViewerQueue::~ViewerQueue() = default;

void ViewerQueue::AsyncPopAll(Executor ex, std::function<void(std::vector<Chunk>)> handler) {
  std::unique_lock lock(st_->mu);
  st_->all = std::move(handler);
  st_->waiterEx = std::move(ex);
  if (st_->items.empty() && !st_->closed) return;
  auto h = takeWaiter(*st_);
  lock.unlock();
  std::move(h).post();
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
  auto h = takeWaiter(*st_);
  lock.unlock();
  std::move(h).post();
  return n;
}

bool ViewerQueue::close() {
  std::unique_lock lock(st_->mu);
  if (st_->closed) return false;
  st_->closed = true;
  auto h = takeWaiter(*st_);
  lock.unlock();
  std::move(h).post();
  return true;
}

}  // namespace agent::terminal
