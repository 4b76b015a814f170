#include "agentctl/screen.h"

namespace agentctl {

namespace {

// Longer parameter strings are no mode change of interest.
constexpr std::size_t kParamsLimit = 64;

}  // namespace

void ScreenState::Wrote(std::string_view out) {
  if (out.empty()) return;
  touched_ = true;
  if (out.size() >= kShownTail) {
    tail_.assign(out.substr(out.size() - kShownTail));
  } else {
    tail_.append(out);
    if (tail_.size() > kShownTail) tail_.erase(0, tail_.size() - kShownTail);
  }
  // Only the alternate screen is followed: every other mode is reset
  // whether or not it was set.
  for (char c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0x1b) {
      state_ = kEscape;
      continue;
    }
    switch (state_) {
      case kGround:
        break;
      case kEscape:
        if (c == '[') {
          state_ = kCsi;
          params_.clear();
        } else {
          if (c == 'c') alternate_ = 0;  // full reset
          state_ = kGround;
        }
        break;
      case kCsi:
        if (b == 0x18 || b == 0x1a) {  // CAN, SUB abandon the sequence
          state_ = kGround;
        } else if (b >= 0x20 && b <= 0x3f) {
          if (params_.size() < kParamsLimit) params_ += c;
        } else if (b >= 0x40 && b <= 0x7e) {
          sequence(c);
          state_ = kGround;
        }
        // Other control bytes take effect inside a sequence without ending it.
        break;
    }
  }
}

void ScreenState::sequence(char final) {
  if ((final != 'h' && final != 'l') || params_.size() >= kParamsLimit || params_.empty() ||
      params_[0] != '?') {
    return;
  }
  std::string_view rest = std::string_view(params_).substr(1);
  while (true) {
    std::size_t end = rest.find(';');
    std::string_view p = rest.substr(0, end);
    int mode = p == "47" ? 47 : p == "1047" ? 1047 : p == "1049" ? 1049 : 0;
    if (mode != 0) {
      if (final == 'h') {
        if (alternate_ == 0) alternate_ = mode;
      } else if (alternate_ != 0) {
        alternate_ = 0;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

std::string RestoreSequence(int alternateMode) {
  std::string s;
  if (alternateMode != 0) s += "\x1b[?" + std::to_string(alternateMode) + "l";
  s += "\x1b[?1l"     // cursor keys send their normal codes (DECCKM)
       "\x1b>"        // numeric keypad (DECKPNM)
       "\x1b[?1000l"  // mouse reports: clicks,
       "\x1b[?1002l"  // drags,
       "\x1b[?1003l"  // all motion,
       "\x1b[?1006l"  // and their SGR
       "\x1b[?1015l"  // and decimal encodings
       "\x1b[?1004l"  // focus reports
       "\x1b[?2004l"  // bracketed paste
       "\x1b[?25h"    // cursor shown
       "\x1b[0m";     // plain attributes, last: leaving the alternate screen
                      // may restore saved ones
  return s;
}

ReplayCut CutReplay(std::string_view shown, std::string_view replay) {
  if (shown.empty()) return {};
  if (shown.size() < kShownTail) {
    if (replay.starts_with(shown)) return {shown.size(), false};
    return {0, true};
  }
  std::size_t at = replay.rfind(shown);
  if (at == std::string_view::npos) return {0, true};
  return {at + shown.size(), false};
}

}  // namespace agentctl
