#include "agentctl/watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agentctl/commands.h"
#include "agentctl/watch_view.h"

namespace agentctl {
namespace {

namespace json = boost::json;

TEST(Sparkline, OneBlockPerSampleInEightStepsAndBlankGaps) {
  EXPECT_EQ(Sparkline({0.0, 14.3, 50.0, 85.8, 100.0}), "▁▂▅▇█");
  EXPECT_EQ(Sparkline({-5.0, 250.0}), "▁█");  // out of range: clamped
  EXPECT_EQ(Sparkline({10.0, std::nullopt, std::nullopt, 10.0}), "▂  ▂");
  EXPECT_EQ(Sparkline({}), "");
}

TEST(WatchHistory, KeepsTheLastMinuteAndFindsTheLastFigures) {
  EXPECT_EQ(SamplesPerMinute(2), 30u);
  EXPECT_EQ(SamplesPerMinute(7), 9u);  // a part-filled last slot still counts
  EXPECT_EQ(SamplesPerMinute(3600), 1u);

  WatchHistory h(3);
  EXPECT_EQ(h.LastGood(), nullptr);
  for (int t = 1; t <= 4; ++t) {
    WatchSample s;
    s.time = t;
    if (t <= 2)
      s.data = json::object{{"cpuPercent", t}};
    else
      s.error = "down";
    h.Add(s);
  }
  ASSERT_EQ(h.samples().size(), 3u);
  EXPECT_EQ(h.samples().front().time, 2);
  ASSERT_NE(h.LastGood(), nullptr);
  EXPECT_EQ(h.LastGood()->time, 2);
}

class WatchView : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static WatchSample Good(std::time_t t, double cpu) {
    WatchSample s;
    s.time = t;
    s.data = json::parse(R"({"cpuMillicores":250,"cpuTotalMillicores":2000,"cpuPercent":)" +
                         std::to_string(cpu) +
                         R"(,"memUsedMiB":512,"memTotalMiB":2048,"memPercent":25,)"
                         R"("diskUsedMiB":1024,"diskTotalMiB":4096,"diskPercent":25})")
                 .as_object();
    return s;
  }
  static WatchSample Lost(std::time_t t) {
    WatchSample s;
    s.time = t;
    s.error = "agent unreachable: connect: connection refused";
    return s;
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(WatchView, FrameRedrawsInPlaceWithFiguresSparklinesAndTheLatestOutcome) {
  WatchHistory h(30);
  EXPECT_EQ(WatchFrame("127.0.0.1:8085", 2, h),
            "\x1b[Hagentctl stats --watch: 127.0.0.1:8085, every 2 s\x1b[K\n"
            "\x1b[K\n"
            "               now           in use / total   last minute\x1b[K\n"
            "CPU            ? %         ? / ? millicores   \x1b[K\n"
            "Memory         ? %                ? / ? MiB   \x1b[K\n"
            "Disk /         ? %                ? / ? MiB   \x1b[K\n"
            "\x1b[K\n"
            "waiting for the first answer\x1b[K\n"
            "\x1b[J");

  h.Add(Good(3600, 12.5));
  h.Add(Lost(3602));
  h.Add(Good(3604, 100));
  EXPECT_EQ(WatchFrame("127.0.0.1:8085", 2, h),
            "\x1b[Hagentctl stats --watch: 127.0.0.1:8085, every 2 s\x1b[K\n"
            "\x1b[K\n"
            "               now           in use / total   last minute\x1b[K\n"
            "CPU       100.00 %    250 / 2000 millicores   ▂ █\x1b[K\n"
            "Memory     25.00 %           512 / 2048 MiB   ▃ ▃\x1b[K\n"
            "Disk /     25.00 %          1024 / 4096 MiB   ▃ ▃\x1b[K\n"
            "\x1b[K\n"
            "01:00:04 figures read. Ctrl-C quits.\x1b[K\n"
            "\x1b[J");

  // A lost connection: the last figures stay, said to be from their time.
  h.Add(Lost(3606));
  const std::string frame = WatchFrame("127.0.0.1:8085", 2, h);
  EXPECT_NE(frame.find("CPU       100.00 %    250 / 2000 millicores   ▂ █ \x1b[K\n"),
            std::string::npos)
      << frame;
  EXPECT_NE(frame.find("\n01:00:06 no figures: agent unreachable: connect: connection refused; "
                       "trying again every 2 s. Figures above from 01:00:04.\x1b[K\n\x1b[J"),
            std::string::npos)
      << frame;
}

TEST_F(WatchView, JsonLineCarriesTheFiguresOrTheError) {
  EXPECT_EQ(WatchJsonLine(Good(86400, 12.5)),
            R"({"time":"1970-01-02T00:00:00Z","data":{"cpuMillicores":250,)"
            R"("cpuTotalMillicores":2000,"cpuPercent":12.5,"memUsedMiB":512,"memTotalMiB":2048,)"
            R"("memPercent":25,"diskUsedMiB":1024,"diskTotalMiB":4096,"diskPercent":25}})");
  EXPECT_EQ(WatchJsonLine(Lost(0)), R"({"time":"1970-01-01T00:00:00Z",)"
                                    R"("error":"agent unreachable: connect: connection refused"})");
}

TEST(WatchSeconds, OptionalWholeSecondsFromOneToAnHour) {
  struct Case {
    std::vector<const char*> argv;
    const char* seconds;  // nullptr: refused
  };
  const Case cases[] = {
      {{"agentctl", "stats", "--watch"}, "2"},
      {{"agentctl", "stats", "--watch", "--json"}, "2"},
      {{"agentctl", "stats", "--watch", "5"}, "5"},
      {{"agentctl", "stats", "--watch=7", "--json"}, "7"},
      {{"agentctl", "stats", "--watch", "3600"}, "3600"},
      {{"agentctl", "stats", "--watch", "0"}, nullptr},
      {{"agentctl", "stats", "--watch=1.5"}, nullptr},
      {{"agentctl", "stats", "--watch", "3601"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    Args a = Parse(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(c.argv.back());
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.positional, std::vector<std::string>{"stats"});
    agent::Result<unsigned> s = WatchSeconds(a);
    if (c.seconds == nullptr) {
      EXPECT_FALSE(s);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(std::to_string(*s), c.seconds);
    }
  }
}

}  // namespace
}  // namespace agentctl
