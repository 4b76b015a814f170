#include "agentctl/replies.h"

namespace agentctl {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// Longer unfinished sequences are typed input (Alt+] then text), not answers.
constexpr std::size_t kMaxHeld = 512;

enum class Seq { kAnswer, kOther, kUnfinished };

struct Found {
  Seq kind;
  std::size_t length = 0;  // of an answer
};

// An OSC or DCS string from `from` on, ended by BEL (OSC only) or ESC \.
Found StringSequence(std::string_view s, std::size_t from, bool belEnds) {
  for (std::size_t j = from; j < s.size(); ++j) {
    if (belEnds && s[j] == kBel) return {Seq::kAnswer, j + 1};
    if (s[j] == kEsc) {
      if (j + 1 == s.size()) return {Seq::kUnfinished};
      if (s[j + 1] == '\\') return {Seq::kAnswer, j + 2};
      return {Seq::kOther};
    }
  }
  return {Seq::kUnfinished};
}

// A control sequence from `from` (just after ESC [) on: CSI [?>] params [$] final.
Found ControlSequence(std::string_view s, std::size_t from) {
  std::size_t j = from;
  char prefix = 0;
  if (j < s.size() && (s[j] == '?' || s[j] == '>')) prefix = s[j++];
  const std::size_t paramsAt = j;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  const bool params = j > paramsAt;
  bool dollar = false;
  if (j < s.size() && s[j] == '$') {
    dollar = true;
    ++j;
  }
  if (j == s.size()) return {Seq::kUnfinished};
  const char final = s[j];
  bool answer = false;
  if (dollar) {
    answer = final == 'y' && params;  // mode report
  } else if (final == 'R') {
    answer = params && prefix != '>';  // cursor position
  } else if (final == 'c') {
    answer = prefix != 0;  // primary or secondary device attributes
  } else if (final == 'n') {
    const std::string_view status = s.substr(paramsAt, j - paramsAt);
    answer = prefix == 0 && (status == "0" || status == "3");  // device status
  }
  return answer ? Found{Seq::kAnswer, j + 1} : Found{Seq::kOther};
}

// What begins at s[0], an ESC.
Found AtEscape(std::string_view s) {
  if (s.size() < 2) return {Seq::kUnfinished};
  switch (s[1]) {
    case '[':
      return ControlSequence(s, 2);
    case ']':
      return StringSequence(s, 2, true);
    case 'P':
      return StringSequence(s, 2, false);
    default:
      return {Seq::kOther};
  }
}

}  // namespace

void ReplyFilter::Feed(std::string_view in, std::string& out) {
  std::string buf = std::move(held_);
  held_.clear();
  buf.append(in);
  std::string_view s = buf;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != kEsc) {
      out.push_back(s[i++]);
      continue;
    }
    Found f = AtEscape(s.substr(i));
    if (f.kind == Seq::kAnswer) {
      i += f.length;
    } else if (f.kind == Seq::kUnfinished && s.size() - i <= kMaxHeld) {
      held_.assign(s.substr(i));
      return;
    } else {
      out.push_back(s[i++]);  // the rest is looked at byte by byte
    }
  }
}

void ReplyFilter::Flush(std::string& out) {
  out += held_;
  held_.clear();
}

}  // namespace agentctl
