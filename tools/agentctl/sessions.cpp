#include "agentctl/sessions.h"

namespace agentctl {

std::vector<std::string> MatchIds(const std::vector<std::string>& ids, std::string_view given) {
  std::vector<std::string> found;
  if (given.empty()) return found;
  for (const std::string& id : ids) {
    if (id == given) return {id};
    if (id.starts_with(given)) found.push_back(id);
  }
  return found;
}

Verdict Judge(Link how, std::optional<bool> listed) {
  if (how == Link::kSilent || !listed) return Verdict::kLost;
  if (!*listed) return Verdict::kEnded;
  return how == Link::kClosed ? Verdict::kTakenOver : Verdict::kLost;
}

}  // namespace agentctl
