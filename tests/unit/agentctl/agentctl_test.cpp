#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentctl/connection.h"
#include "agentctl/escape.h"
#include "agentctl/replies.h"
#include "agentctl/sessions.h"

namespace agentctl {
namespace {

TEST(EscapeFilter, DetachesOnlyOnEnterTildeDotAndPassesEverythingElse) {
  struct Case {
    std::vector<std::string> chunks;  // as read from the keyboard
    std::string sent;
    bool detached;
  };
  const Case cases[] = {
      {{"~."}, "", true},                  // at the very start
      {{"ls\r~."}, "ls\r", true},          // after Enter
      {{"ls\r", "~", "."}, "ls\r", true},  // split across reads
      {{"ls\n~."}, "ls\n", true},          // a newline counts as Enter
      {{"a~."}, "a~.", false},             // not at a line start
      {{"~~."}, "~.", false},              // ~~ sends one ~, then no line start
      {{"~x"}, "~x", false},               // held ~ released with the next byte
      {{"~\r~."}, "~\r", true},            // released ~ then Enter
      {{"\x03~"}, "\x03~", false},         // Ctrl-C is no line end
  };
  for (const Case& c : cases) {
    EscapeFilter f;
    std::string sent;
    bool detached = false;
    for (const std::string& chunk : c.chunks) {
      detached = f.Feed(chunk, sent);
      if (detached) break;
    }
    SCOPED_TRACE(c.chunks.front());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(detached, c.detached);
  }
}

TEST(ParseURL, AcceptsHttpHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8085", "127.0.0.1", "8085"},
      {"http://agent.example/", "agent.example", "80"},
      {"http://[::1]:9000", "::1", "9000"},
      {"https://127.0.0.1:8085", nullptr, nullptr},
      {"127.0.0.1:8085", nullptr, nullptr},
      {"http://127.0.0.1:8085/v1", nullptr, nullptr},
      {"http://127.0.0.1:99999", nullptr, nullptr},
      {"http://127.0.0.1:", nullptr, nullptr},
      {"http://user@host", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    agent::Result<Endpoint> ep = ParseURL(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(ep.ok());
      continue;
    }
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
  }
}

TEST(ReplyFilter, DropsTerminalAnswersAndPassesTypedInput) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // as read from the keyboard
    std::string kept;                 // after a final Flush
  };
  const Case cases[] = {
      {"cursor position", {"\x1b[12;40R"}, ""},
      {"extended cursor position", {"\x1b[?12;40;1R"}, ""},
      {"primary attributes", {"\x1b[?1;2c"}, ""},
      {"secondary attributes", {"\x1b[>0;276;0c"}, ""},
      {"device status", {"\x1b[0n"}, ""},
      {"mode report", {"\x1b[?2004;2$y"}, ""},
      {"colour, BEL", {"\x1b]11;rgb:0000/0000/0000\x07"}, ""},
      {"colour, ST", {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\"}, ""},
      {"DCS string", {"\x1bP>|tmux 3.3a\x1b\\"}, ""},
      {"answers amid typing", {"ls\x1b[5;1R -l\x1b[?1;2c\r"}, "ls -l\r"},
      {"split across reads", {"a\x1b", "[3", "3;1", "R", "b"}, "ab"},
      {"OSC split", {"\x1b]11;rgb:00", "00/0000/0000\x1b", "\\x"}, "x"},
      // Keys and their escape sequences pass.
      {"arrows and keys", {"\x1b[A\x1bOB\x1b[15~\x1b[1;5C"}, "\x1b[A\x1bOB\x1b[15~\x1b[1;5C"},
      {"Alt+x", {"\x1bx"}, "\x1bx"},
      {"bare attributes query shape", {"\x1b[c\x1b[6n"}, "\x1b[c\x1b[6n"},
      {"CSI > R is no answer", {"\x1b[>1R"}, "\x1b[>1R"},
      {"CSI R without position", {"\x1b[R"}, "\x1b[R"},
      {"lone Escape, released by Flush", {"\x1b"}, "\x1b"},
      {"unfinished CSI, released by Flush", {"x\x1b[1;"}, "x\x1b[1;"},
      {"ESC inside an OSC ends no answer", {"\x1b]11;\x1b[Az"}, "\x1b]11;\x1b[Az"},
      {"overlong OSC is typed text",
       {"\x1b]" + std::string(600, 'a')},
       "\x1b]" + std::string(600, 'a')},
      {"binary bytes", {std::string("\0\xff\x7f", 3)}, std::string("\0\xff\x7f", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyFilter f;
    std::string kept;
    for (const std::string& chunk : c.chunks) f.Feed(chunk, kept);
    f.Flush(kept);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(ReplyFilter, HoldsAnUnfinishedSequenceUntilItIsDecided) {
  ReplyFilter f;
  std::string kept;
  f.Feed("ok\x1b[12", kept);
  EXPECT_EQ(kept, "ok");  // might still become an answer
  f.Feed(";1Hx", kept);   // a cursor move, not an answer
  EXPECT_EQ(kept, "ok\x1b[12;1Hx");
  f.Flush(kept);
  EXPECT_EQ(kept, "ok\x1b[12;1Hx");
}

TEST(MatchIds, WholeIdOrUniquePrefix) {
  const std::vector<std::string> ids = {"3f2a0c1e-aaaa", "3f9b1d2e-bbbb", "a0c1-cccc", "a0c1"};
  struct Case {
    const char* given;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"3f2", {"3f2a0c1e-aaaa"}},
      {"3f9b1d2e-bbbb", {"3f9b1d2e-bbbb"}},
      {"3f", {"3f2a0c1e-aaaa", "3f9b1d2e-bbbb"}},
      {"a0c1", {"a0c1"}},  // a whole id wins over the ids it begins
      {"a0c", {"a0c1-cccc", "a0c1"}},
      {"3F2", {}},  // ids are matched as written
      {"zz", {}},
      {"3f2a0c1e-aaaa-more", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(MatchIds(ids, c.given), c.found);
  }
}

TEST(Judge, TellsEndTakeoverAndLossApart) {
  struct Case {
    Link how;
    std::optional<bool> listed;
    Verdict verdict;
  };
  const Case cases[] = {
      {Link::kClosed, false, Verdict::kEnded},       {Link::kBroken, false, Verdict::kEnded},
      {Link::kClosed, true, Verdict::kTakenOver},    {Link::kBroken, true, Verdict::kLost},
      {Link::kClosed, std::nullopt, Verdict::kLost}, {Link::kBroken, std::nullopt, Verdict::kLost},
      {Link::kSilent, std::nullopt, Verdict::kLost}, {Link::kSilent, true, Verdict::kLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    SCOPED_TRACE(c.listed ? (*c.listed ? "listed" : "gone") : "no answer");
    EXPECT_EQ(Judge(c.how, c.listed), c.verdict);
  }
}

}  // namespace
}  // namespace agentctl
