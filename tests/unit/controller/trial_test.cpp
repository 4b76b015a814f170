// The self-update's trial: its records read as outside input, and what a
// starting agent makes of them.
#include "controller/trial.h"

#include <unistd.h>

#include <vector>

#include "fixture.h"

namespace agent {
namespace {

using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(TrialRecord, ReadsOnlyWhatItWrites) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"written", FormatTrialRecord({2, 1767571200, 0}), true},
      {"largest", "version=999999999999999999\nbegan=1\nstarts=3\n", true},
      {"empty", "", false},
      {"truncated", "version=2\nbegan=1767571200\nsta", false},
      {"no final newline", "version=2\nbegan=1767571200\nstarts=0", false},
      {"trailing text", FormatTrialRecord({2, 1, 0}) + "x", false},
      {"extra line", FormatTrialRecord({2, 1, 0}) + "starts=1\n", false},
      {"keys swapped", "began=1\nversion=2\nstarts=0\n", false},
      {"negative", "version=-2\nbegan=1\nstarts=0\n", false},
      {"leading zero", "version=02\nbegan=1\nstarts=0\n", false},
      {"blank", "version= 2\nbegan=1\nstarts=0\n", false},
      {"too many digits", "version=1000000000000000000\nbegan=1\nstarts=0\n", false},
      {"carriage return", "version=2\r\nbegan=1\r\nstarts=0\r\n", false},
      {"nul", std::string("version=2\0\nbegan=1\nstarts=0\n", 28), false},
      {"garbage",
       "\x7f"
       "ELF\x02\x01\x01\0\0\0",
       false},
      {"huge", std::string(5000, '\n'), false},
  };
  for (const auto& c : cases) {
    auto r = ParseTrialRecord(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
  }
  auto r = ParseTrialRecord("version=7\nbegan=1767571200\nstarts=2\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, 7);
  EXPECT_EQ(r->began, 1767571200);
  EXPECT_EQ(r->starts, 2);
  EXPECT_FALSE(ParseBackoffRecord("version=2\nuntil=5\n").ok());
  EXPECT_EQ(ParseBackoffRecord("version=2\nuntil=5\ncount=1\n")->until, 5);
}

// READY=1 as the trial sends it.
std::vector<std::string> g_sent;
Status Record(const char* state) {
  g_sent.emplace_back(state);
  return OK();
}

struct Start {
  const char* name;
  std::string record;  // empty: no record
  bool pending;        // READY waits for a heartbeat, which then commits
};

TEST(Trial, StartOutcomes) {
  const std::vector<Start> cases = {
      {"no trial", "", false},
      {"trial of this version", FormatTrialRecord({5, 1767571200, 1}), true},
      // Unreadable: a trial of whatever runs; it commits once it has proved itself.
      {"truncated", "version=5\nbeg", true},
      {"garbled", "\x01\x02 not a record", true},
      // Left by an update whose rename never happened: this is the kept build.
      {"another version", FormatTrialRecord({6, 1767571200, 0}), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string exe = dir.path() + "/node-agent";
    WriteFile(exe, "new build", 0755);
    WriteFile(GoodPath(exe), "good build", 0755);
    if (!c.record.empty()) WriteFile(TrialPath(exe), c.record, 0600);
    g_sent.clear();
    LogCapture log;
    auto trial = Trial::Load(exe, 5, Record);
    EXPECT_EQ(trial->Pending(), c.pending) << c.name;
    trial->ApiListening();
    EXPECT_EQ(g_sent.size(), c.pending ? 0u : 1u) << c.name;
    trial->HeartbeatSucceeded();
    trial->HeartbeatSucceeded();
    EXPECT_EQ(g_sent, std::vector<std::string>{"READY=1"}) << c.name;
    EXPECT_FALSE(trial->Pending()) << c.name;
    EXPECT_EQ(ReadFile(exe), "new build") << c.name;  // never no agent
    EXPECT_FALSE(Exists(TrialPath(exe))) << c.name;
    // Without a record a kept file is a leftover, and goes too.
    EXPECT_FALSE(Exists(GoodPath(exe))) << c.name;
    bool committed = false;
    for (const auto& l : log.Lines())
      committed |= l == "level=INFO msg=\"update committed\" version=5";
    EXPECT_EQ(committed, c.pending) << c.name;
  }
}

TEST(Trial, CommitWaitsForTheApiAndClearsTheHoldOnItsVersion) {
  TempDir dir;
  const std::string exe = dir.path() + "/node-agent";
  WriteFile(exe, "new", 0755);
  WriteFile(GoodPath(exe), "good", 0755);
  WriteFile(TrialPath(exe), FormatTrialRecord({5, 1, 0}), 0600);
  WriteFile(BackoffPath(exe), "version=5\nuntil=99999999999\ncount=1\n", 0600);
  g_sent.clear();
  LogCapture log;
  auto trial = Trial::Load(exe, 5, Record);
  trial->HeartbeatSucceeded();  // the first pass may end before the API listens
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(Exists(TrialPath(exe)));
  trial->ApiListening();
  EXPECT_EQ(g_sent, std::vector<std::string>{"READY=1"});
  EXPECT_FALSE(Exists(TrialPath(exe)));
  EXPECT_FALSE(Exists(BackoffPath(exe)));
}

TEST(Trial, HoldsBackOnlyTheRevertedVersionUntilItsTime) {
  TempDir dir;
  const std::string exe = dir.path() + "/node-agent";
  auto trial = Trial::Load(exe, 1, Record);
  EXPECT_FALSE(trial->HeldBackUntil(2, 1000));
  WriteFile(BackoffPath(exe), "version=2\nuntil=5000\ncount=1\n", 0600);
  EXPECT_EQ(trial->HeldBackUntil(2, 1000), 5000);
  EXPECT_FALSE(trial->HeldBackUntil(3, 1000));
  EXPECT_FALSE(trial->HeldBackUntil(2, 5000));
  WriteFile(BackoffPath(exe), "version=2\nuntil=50", 0600);  // torn: no hold
  EXPECT_FALSE(trial->HeldBackUntil(2, 1000));
}

TEST(Trial, BeginKeepsTheRunningFileUnderASecondName) {
  TempDir dir;
  const std::string exe = dir.path() + "/node-agent";
  WriteFile(exe, "running", 0755);
  WriteFile(GoodPath(exe), "stale", 0755);
  ASSERT_EQ(Msg(BeginTrial(exe, 2, 1767571200)), "<ok>");
  EXPECT_EQ(ReadFile(GoodPath(exe)), "running");
  EXPECT_EQ(ReadFile(TrialPath(exe)), "version=2\nbegan=1767571200\nstarts=0\n");
  // The rename over the executable cannot lose the kept one.
  WriteFile(dir.path() + "/new", "new", 0755);
  ASSERT_EQ(::rename((dir.path() + "/new").c_str(), exe.c_str()), 0);
  EXPECT_EQ(ReadFile(GoodPath(exe)), "running");
  AbandonTrial(exe);
  EXPECT_FALSE(Exists(GoodPath(exe)));
  EXPECT_FALSE(Exists(TrialPath(exe)));
  EXPECT_EQ(Msg(BeginTrial(dir.path() + "/missing", 2, 1)).rfind("begin trial: link ", 0), 0u);
  // A kept file that already is the running one (an update killed after
  // keeping it): nothing stray is left.
  ASSERT_EQ(::link(exe.c_str(), GoodPath(exe).c_str()), 0);
  ASSERT_EQ(Msg(BeginTrial(exe, 3, 1)), "<ok>");
  EXPECT_FALSE(Exists(GoodPath(exe) + ".tmp"));
  EXPECT_EQ(ReadFile(GoodPath(exe)), "new");
}

}  // namespace
}  // namespace agent
