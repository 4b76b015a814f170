#include "agentctl/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentctl {
namespace {

TEST(RestoreSequence, UndoesTheSessionsModesWithoutClearing) {
  const std::string modes =
      "\x1b[?1l\x1b>\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1015l\x1b[?1004l"
      "\x1b[?2004l\x1b[?25h\x1b[0m";
  EXPECT_EQ(RestoreSequence(0), modes);
  EXPECT_EQ(RestoreSequence(1049), "\x1b[?1049l" + modes);
  EXPECT_EQ(RestoreSequence(1047), "\x1b[?1047l" + modes);
  EXPECT_EQ(RestoreSequence(47), "\x1b[?47l" + modes);
}

TEST(ScreenState, FollowsTheAlternateScreenAcrossWrites) {
  struct Case {
    std::vector<std::string> writes;
    int alternate;
  };
  const Case cases[] = {
      {{"\x1b[?1049h"}, 1049},
      {{"vim\r\n\x1b[?10", "49h\x1b[?1h\x1b="}, 1049},  // split inside the sequence
      {{"\x1b", "[?1049h"}, 1049},                      // split after ESC
      {{"\x1b[?1049h", "text\x1b[?1049l"}, 0},
      {{"\x1b[?1;1049;2004h"}, 1049},  // one of several modes
      {{"\x1b[?47h"}, 47},
      {{"\x1b[?1047h\x1b[?1049h"}, 1047},  // entered once; left by either
      {{"\x1b[?1047h\x1b[?1049l"}, 0},
      {{"\x1b[1049h"}, 0},    // not a private mode
      {{"\x1b[?10490h"}, 0},  // another number
      {{"\x1b[?1049h\x1b"
        "c"},
       0},  // full reset
      {{"\x1b[?104\x18"
        "9h"},
       0},                                 // CAN abandons the sequence
      {{"\x1b[?104\x1b[?25h9h"}, 0},       // ESC begins another
      {{"\x1b[?1049\r\nh"}, 1049},         // control bytes inside act without ending it
      {{"\x1b]0;\x1b[?1049h\x07"}, 1049},  // a terminal would take it too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.writes));
    ScreenState s;
    for (const std::string& w : c.writes) s.Wrote(w);
    EXPECT_EQ(s.AlternateMode(), c.alternate);
    EXPECT_TRUE(s.Touched());
  }
  ScreenState fresh;
  fresh.Wrote("");
  EXPECT_FALSE(fresh.Touched());
}

// "L1\r\nL2\r\n..." for lines first to last.
std::string Lines(int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) s += "L" + std::to_string(i) + "\r\n";
  return s;
}

TEST(ScreenState, KeepsTheLastBytesWritten) {
  ScreenState s;
  s.Wrote("ab");
  s.Wrote("cd");
  EXPECT_EQ(s.Tail(), "abcd");
  const std::string many = Lines(1, 2000);
  for (std::size_t at = 0; at < many.size(); at += 700) s.Wrote(many.substr(at, 700));
  EXPECT_EQ(s.Tail(), many.substr(many.size() - kShownTail));
  s.Wrote(many);
  EXPECT_EQ(s.Tail(), many.substr(many.size() - kShownTail));
}

TEST(CutReplay, FindsWhereTheShownOutputEnds) {
  const std::string old = Lines(1, 3000);  // 24 KiB: a full tail
  const std::string shownLong = old.substr(old.size() - kShownTail);
  const std::string grown = old + Lines(3001, 3100);
  const std::string young = "$ echo hi\r\nhi\r\n$ ";  // all a young session printed
  const std::string prompt = "\r\n$ ";
  std::string repeated;  // the same screenful twice, as a redraw sends it
  for (int i = 0; i < 2; ++i) repeated += std::string(kShownTail, '=') + prompt;
  struct Case {
    const char* what;
    std::string shown, replay;
    ReplayCut cut;
  };
  const Case cases[] = {
      {"nothing shown", "", grown, {0, false}},
      {"short, more since", young, young + "ls\r\n", {young.size(), false}},
      {"short, nothing since", young, young, {young.size(), false}},
      // A short tail found later in the replay is not where the replay
      // begins: the scrollback lost its start, more than it holds was missed.
      {"short, beginning lost", prompt, "x" + young + "$ ", {0, true}},
      {"full, more since", shownLong, grown, {old.size(), false}},
      {"full, nothing since", shownLong, old, {old.size(), false}},
      {"full, replay begins inside it",
       shownLong,
       old.substr(old.size() - kShownTail - 5),
       {kShownTail + 5, false}},
      {"full, repeated",
       repeated.substr(repeated.size() - kShownTail),
       repeated,
       {repeated.size(), false}},
      {"full, not in the replay", shownLong, Lines(9000, 12000), {0, true}},
      {"full, one byte differs", "X" + shownLong.substr(1), grown, {0, true}},
      {"full, replay shorter than it", shownLong, shownLong.substr(1), {0, true}},
      {"empty replay", young, "", {0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CutReplay(c.shown, c.replay), c.cut);
  }
}

// A reconnection as agentctl makes it: the output written before the drop,
// then the cut replay of the session's last 64 KiB, shows every byte once.
TEST(CutReplay, ReconnectionsShowEveryByteOnce) {
  constexpr std::size_t kReplay = 65536;
  const std::string session = Lines(1, 20000);  // 150 KiB
  struct Case {
    std::size_t shownUpTo, replayUpTo;
  };
  const Case cases[] = {
      {10, 4000},                               // a young session, a short tail
      {900, 900},                               // nothing new
      {5000, 5001},                             // replay not full yet
      {100000, 100000 + 1000},                  // full replay
      {100000, 100000 + kReplay - kShownTail},  // as far as the replay reaches back
      {100000 - 3, 100000 + 30000},             // cut inside a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shownUpTo << " " << c.replayUpTo);
    ScreenState s;
    std::string screen;
    for (std::size_t at = 0; at < c.shownUpTo; at += 4096) {
      std::string chunk = session.substr(at, std::min<std::size_t>(4096, c.shownUpTo - at));
      s.Wrote(chunk);
      screen += chunk;
    }
    const std::size_t start = c.replayUpTo > kReplay ? c.replayUpTo - kReplay : 0;
    const std::string replay = session.substr(start, c.replayUpTo - start);
    ReplayCut cut = CutReplay(s.Tail(), replay);
    EXPECT_FALSE(cut.gap);
    screen += replay.substr(cut.from);
    EXPECT_EQ(screen, session.substr(0, c.replayUpTo));
  }
  // More than the replay holds missed: a gap, whatever was shown.
  ScreenState s;
  s.Wrote(session.substr(0, 50000));
  EXPECT_TRUE(CutReplay(s.Tail(), session.substr(50000 + 1000, kReplay)).gap);
  // After a gap the whole replay is what the screen shows last: a short
  // one (a session that lost its scrollback) is where the next one begins.
  s.Gap();
  s.Wrote("$ ");
  EXPECT_EQ(CutReplay(s.Tail(), "$ ls\r\n"), (ReplayCut{2, false}));
}

}  // namespace
}  // namespace agentctl
