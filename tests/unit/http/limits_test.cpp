#include "http/detail/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using Expiry = ReadDeadline::Expiry;
using Clock = ReadDeadline::Clock;

// One step of a connection's life at a time in ms after its start: an event,
// or a look at the deadline that expects an outcome.
struct DeadlineStep {
  int at_ms;
  std::string what;  // opened, replied, began, head, progress, done, or check
  Expiry want = Expiry::kNone;
};

struct DeadlineCase {
  std::string name;
  std::vector<DeadlineStep> steps;
};

// Idle limit 2 s, read bound 30 s.
TEST(ReadDeadline, Table) {
  const std::vector<DeadlineCase> cases = {
      {"the first request has no idle limit, only the head's bound",
       {{0, "opened"}, {29'999, "check"}, {30'000, "check", Expiry::kTimeout}}},
      {"a head that began is still bound from the connection's start",
       {{0, "opened"}, {100, "began"}, {29'999, "check"}, {30'000, "check", Expiry::kTimeout}}},
      {"between requests the idle limit closes silently",
       {{0, "opened"},
        {10, "began"},
        {20, "done"},
        {30, "replied"},
        {2'029, "check"},
        {2'030, "check", Expiry::kClose}}},
      {"a request begun within the idle limit is bound from the reply's end",
       {{0, "opened"},
        {10, "done"},
        {20, "replied"},
        {1'000, "began"},
        {2'100, "check"},
        {30'019, "check"},
        {30'020, "check", Expiry::kTimeout}}},
      {"a body is bound from its last bytes, not from its start",
       {{0, "opened"},
        {5, "began"},
        {10, "head"},
        {20'000, "progress"},
        {40'000, "progress"},
        {69'999, "check"},
        {70'000, "check", Expiry::kTimeout}}},
      {"a body that never sends is bound from the head's end",
       {{0, "opened"}, {10, "head"}, {30'009, "check"}, {30'010, "check", Expiry::kTimeout}}},
      {"a request being handled or an upgraded connection has no bound",
       {{0, "opened"}, {10, "head"}, {20, "done"}, {1'000'000, "check"}}},
      {"progress outside a body moves nothing",
       {{0, "opened"}, {20'000, "progress"}, {30'000, "check", Expiry::kTimeout}}},
  };
  for (const auto& c : cases) {
    ReadDeadline d(2s, 30s);
    const auto t0 = Clock::time_point{} + 1h;
    for (const auto& s : c.steps) {
      const auto now = t0 + std::chrono::milliseconds(s.at_ms);
      if (s.what == "opened") d.Opened(now);
      if (s.what == "replied") d.Replied(now);
      if (s.what == "began") d.Began();
      if (s.what == "head") d.HeadDone(now);
      if (s.what == "progress") d.Progress(now);
      if (s.what == "done") d.Done();
      if (s.what != "check") continue;
      EXPECT_EQ(d.Check(now), s.want) << c.name << " at " << s.at_ms;
      // The timer is due no later than the expiry it must act on.
      if (s.want != Expiry::kNone) {
        EXPECT_LE(d.Due(), now) << c.name;
      } else {
        EXPECT_GT(d.Due(), now) << c.name << " at " << s.at_ms;
      }
    }
  }
}

TEST(ReadDeadline, ZeroIsNoBound) {
  ReadDeadline d(0ms, 0ms);
  const auto t0 = Clock::time_point{} + 1h;
  d.Opened(t0);
  EXPECT_EQ(d.Due(), Clock::time_point::max());
  d.Replied(t0);
  EXPECT_EQ(d.Check(t0 + 1000h), Expiry::kNone);
}

TEST(ConnectionCap, LeavesTheReserveFree) {
  struct CapRow {
    std::size_t soft, configured, cap;
  };
  const CapRow rows[] = {
      {524'288, 262'144, 262'144},  // systemd's hard limit: the configured cap holds
      {20'000, 262'144, 15'000},    // a quarter kept back
      {1'024, 262'144, 768},        // at least 256 kept back
      {512, 262'144, 256},          // half of a small limit
      {100, 262'144, 50},
      {4'000'000, 5'000'000, 4'000'000 - 16'384},
      {20'000, 10, 10},  // a lower configured cap wins
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ConnectionCap(r.configured, r.soft), r.cap) << r.soft;
    EXPECT_LE(ConnectionCap(r.configured, r.soft) + DescriptorReserve(r.soft), r.soft) << r.soft;
  }
}

}  // namespace
}  // namespace agent::http
