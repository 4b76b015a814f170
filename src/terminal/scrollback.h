// A terminal's scrollback: the tail of its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal/terminal.h"

namespace agent::terminal {

// The most recent output, at most kScrollbackSize bytes. Grows with the
// output until full, then overwrites its oldest bytes in place, so keeping the
// tail costs one copy of each chunk and an idle session holds only what it
// printed.
//
// Attached to a session record's ring (session_record.h), it keeps the
// bytes there instead: the ring is larger than the scrollback, and the
// running total is stored only after the bytes are in place, so the record
// holds the exact tail at every moment.
class Scrollback {
 public:
  // `ring` holds `ringSize` (> kScrollbackSize) bytes; `*total` counts the
  // bytes ever appended, the last of them ending at `*total % ringSize`.
  void attach(char* ring, std::size_t ringSize, std::uint64_t* total);
  void append(std::string_view d);
  std::string copy() const;
  // Bytes ever appended.
  std::uint64_t total() const;

 private:
  std::string buf_;
  // Where the oldest byte is once the buffer is full.
  std::size_t head_ = 0;
  std::uint64_t total_ = 0;

  char* ring_ = nullptr;
  std::size_t ringSize_ = 0;
  std::uint64_t* ringTotal_ = nullptr;
};

}  // namespace agent::terminal
