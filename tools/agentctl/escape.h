// The detach sequence of an attached session: Enter, `~`, `.`. A `~` at the
// start of a line is held back until the next byte shows whether it begins
// the sequence; `~~` sends one `~`.
#pragma once

#include <string>
#include <string_view>

namespace agentctl {

class EscapeFilter {
 public:
  // Appends the bytes to send for `in` to `out`; true when the detach
  // sequence was typed (the bytes before it are still in `out`).
  bool Feed(std::string_view in, std::string& out);

 private:
  bool atLineStart_ = true;  // a session starts on a fresh line
  bool heldTilde_ = false;
};

}  // namespace agentctl
