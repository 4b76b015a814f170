// What agentctl knows of the local screen from the session output it wrote
// there: enough to give the terminal back as it found it, and to tell which
// part of a replay after a reconnect it already shows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agentctl {

// How much of the output written last is kept to find it again in a replay.
// 1 KiB of terminal output (some 15 lines) recurring byte for byte within
// the 64 KiB replay is rare enough not to be taken for where the drop was,
// and a gap of up to 63 KiB still leaves it inside the replay.
inline constexpr std::size_t kShownTail = 1024;

// Written before a replay that does not reach back to what the terminal
// shows; the console says the same.
inline constexpr std::string_view kGapLine = "--- some output was lost while disconnected ---\r\n";

class ScreenState {
 public:
  // Records session output as written to the local terminal.
  void Wrote(std::string_view out);
  // Before a replay written whole after a gap: what follows is not the
  // continuation of the tail, so the tail begins again.
  void Gap() { tail_.clear(); }

  // Whether any session output reached the terminal.
  bool Touched() const { return touched_; }
  // The last kShownTail bytes written, all of them while fewer were.
  std::string_view Tail() const { return tail_; }
  // The private mode that holds the terminal on its alternate screen (47,
  // 1047 or 1049), 0 on the normal screen.
  int AlternateMode() const { return alternate_; }

 private:
  void sequence(char final);

  bool touched_ = false;
  std::string tail_;
  int alternate_ = 0;
  enum { kGround, kEscape, kCsi } state_ = kGround;
  std::string params_;  // of the control sequence being read
};

// The bytes that undo what a session's program may have changed on the
// local terminal: off the alternate screen (only when on it, by the mode
// that put it there: leaving it by 1049 elsewhere would restore a cursor
// saved long ago), normal cursor keys and keypad, no mouse or focus
// reports, no bracketed paste, the cursor shown, plain attributes. Nothing
// that clears or moves what the operator sees.
std::string RestoreSequence(int alternateMode);

// Where a replay's new part begins, given the tail of what the terminal
// shows (ScreenState::Tail). The tail is looked for as a whole: a short
// tail is all the session ever showed here, so the replay must begin with
// it; a full one is taken at its last place in the replay (repeated output
// is then skipped rather than shown twice). `gap` when it is not there:
// more than the replay holds was missed, and the whole replay is new.
struct ReplayCut {
  std::size_t from = 0;
  bool gap = false;
  bool operator==(const ReplayCut&) const = default;
};
ReplayCut CutReplay(std::string_view shown, std::string_view replay);

}  // namespace agentctl
