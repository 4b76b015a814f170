#include "agentctl/escape.h"

namespace agentctl {

bool EscapeFilter::Feed(std::string_view in, std::string& out) {
  for (char b : in) {
    if (heldTilde_) {
      heldTilde_ = false;
      if (b == '.') return true;
      out += '~';
      if (b == '~') {
        atLineStart_ = false;
        continue;
      }
    } else if (atLineStart_ && b == '~') {
      heldTilde_ = true;
      continue;
    }
    out += b;
    atLineStart_ = b == '\r' || b == '\n';
  }
  return false;
}

}  // namespace agentctl
