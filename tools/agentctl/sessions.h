// Choices about terminal sessions that need no connection: which session an
// id prefix names, and how an attachment ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agentctl {

// The sessions that `given` names: the one whose id it is, else every one
// whose id begins with it. One match is an answer; none or several are not.
std::vector<std::string> MatchIds(const std::vector<std::string>& ids, std::string_view given);

// How the connection of an attached session ended, as seen from this side.
enum class Link {
  kClosed,  // the agent closed it in order: everything sent was read
  kBroken,  // reset, aborted, or another transport failure
  kSilent,  // no sign of the agent within the dead-peer limit
};

enum class Verdict {
  kEnded,      // the session is gone
  kTakenOver,  // another client attached to the session
  kLost,       // the connection failed; the session may still be there
};

// The agent closes the connection without a word both when the session ends
// and when another client takes it over, so the agent is asked whether it
// still has the session (`listed`: empty when it did not answer). A silent
// agent is not asked: it would only keep the operator waiting again.
//   gone from the list                        -> ended
//   listed, closed in order                   -> taken over
//   listed, broken; silent; or no answer      -> lost
Verdict Judge(Link how, std::optional<bool> listed);

}  // namespace agentctl
