// A viewer's queue of a terminal's live output.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace agent::terminal {

using Executor = boost::asio::any_io_executor;

// Output of one read of the master, exactly as read (1 to 32768 bytes).
// Immutable once made, so it is passed on without copying.
using Chunk = std::shared_ptr<const std::string>;

inline constexpr std::size_t kQueueCapacity = 256;

class Terminal;

// A viewer's queue of live output. The terminal offers chunks without waiting
// and drops them for this viewer when 256 are pending. A closed queue still
// yields what it holds, then reports closed.
class ViewerQueue {
 public:
  ViewerQueue();
  ~ViewerQueue();
  ViewerQueue(const ViewerQueue&) = delete;
  ViewerQueue& operator=(const ViewerQueue&) = delete;

  // Calls `handler` once, through a post to `ex`, with every chunk queued (at
  // least one, in order), or with none once the queue is closed and empty.
  // One wait at a time.
  void AsyncPopAll(Executor ex, std::function<void(std::vector<Chunk>)> handler);
  bool closed() const;
  std::size_t size() const;

  struct State;

 private:
  friend class Terminal;
  // The tests' reader, a chunk at a time (tests/unit/terminal/support.h).
  friend struct ViewerQueueAccess;
  // Queues the chunks in order until 256 are pending and drops the rest;
  // wakes a waiting consumer once. Returns how many were queued.
  std::size_t offer(std::span<const Chunk> chunks);
  // True only for the call that closed it.
  bool close();

  std::unique_ptr<State> st_;
};

using ViewerQueuePtr = std::shared_ptr<ViewerQueue>;

}  // namespace agent::terminal
