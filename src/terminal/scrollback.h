// A terminal's scrollback: the tail of its output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "terminal/terminal.h"

namespace agent::terminal {

// The most recent output, at most kScrollbackSize bytes. Grows with the
// output until full, then overwrites its oldest bytes in place, so keeping the
// tail costs one copy of each chunk and an idle session holds only what it
// printed.
class Scrollback {
 public:
  void append(std::string_view d);
  std::string copy() const;

 private:
  std::string buf_;
  // Where the oldest byte is once the buffer is full.
  std::size_t head_ = 0;
};

}  // namespace agent::terminal
