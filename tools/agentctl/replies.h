// Answers of the local terminal to queries in replayed output: cursor
// position reports, device attributes, status and mode reports, colour and
// other OSC or DCS replies. Replaying a session's output makes the local
// terminal answer queries the session's programs asked long ago; those
// answers must not reach the shell as typed input. Everything else passes.
#pragma once

#include <string>
#include <string_view>

namespace agentctl {

class ReplyFilter {
 public:
  // Appends the bytes of `in` that are not terminal answers to `out`. An
  // unfinished escape sequence at the end is held for the next call.
  void Feed(std::string_view in, std::string& out);

  // Releases a held unfinished sequence as typed input.
  void Flush(std::string& out);

 private:
  std::string held_;
};

}  // namespace agentctl
