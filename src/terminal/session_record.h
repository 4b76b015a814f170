// A session's record in a small memory file that outlives the agent: id,
// shell pid, window size, creation time and the scrollback ring. The agent
// keeps it mapped and current at every moment, so the next agent finds it
// as it was even after a crash; that agent reads it as outside input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "terminal/terminal.h"

namespace agent::terminal {

// The ring is larger than the scrollback by one read, so writing a chunk
// only ever overwrites bytes that are already outside the last 64 KiB: a
// crash in the middle of a write leaves the scrollback intact.
inline constexpr std::size_t kRingSize = kScrollbackSize + kReadSize;
// Header page, then the ring; pages of the file are allocated as they are
// first written.
inline constexpr std::size_t kRecordHeaderSize = 4096;
inline constexpr std::size_t kRecordSize = kRecordHeaderSize + kRingSize;

// What a record holds.
struct RecordFields {
  std::string id;
  std::int64_t pid = 0;
  std::chrono::system_clock::time_point createdAt;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Bytes ever written to the scrollback.
  std::uint64_t total = 0;
};

// Reads a record file's bytes: the fields, and the scrollback into
// `scrollback` when it is given. Every field is checked (size, magic,
// version, id form, pid, window size, time, total); the error names the
// first that fails.
Result<RecordFields> ParseRecord(std::span<const unsigned char> file,
                                 std::string* scrollback = nullptr);

// A record file and its shared mapping.
class SessionRecord {
 public:
  SessionRecord() = default;
  ~SessionRecord();
  SessionRecord(SessionRecord&& o) noexcept;
  SessionRecord& operator=(SessionRecord&& o) noexcept;

  // A new sealed memory file (its size can no longer change) holding the
  // fields; pid and creation time follow once the shell runs.
  static Result<SessionRecord> Create(const std::string& id, std::uint16_t cols,
                                      std::uint16_t rows);
  // Maps a passed record file after checking it is a sealed memory file of
  // the record's size, and parses it.
  static Result<SessionRecord> Open(UniqueFd fd, RecordFields& fields);

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return map_ != nullptr; }

  void setStarted(std::int64_t pid, std::chrono::system_clock::time_point createdAt);
  void setSize(std::uint16_t cols, std::uint16_t rows);
  // The ring and its running total, for the Scrollback.
  char* ring();
  std::uint64_t* total();

 private:
  UniqueFd fd_;
  unsigned char* map_ = nullptr;
};

}  // namespace agent::terminal
