// A viewer queue's state, shared by its source and the tests' reader.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "terminal/viewer_queue.h"

namespace agent::terminal {

struct ViewerQueue::State {
  mutable std::mutex mu;
  std::deque<Chunk> items;
  bool closed = false;
  // The consumer waiting in AsyncPopAll; set only while items is empty.
  std::function<void(std::vector<Chunk>)> all;
  std::optional<Executor> waiterEx;
};

}  // namespace agent::terminal
