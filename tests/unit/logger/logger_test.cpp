#include "logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>

namespace agent::log {
namespace {

using namespace std::chrono;

struct Rec {
  std::int64_t Port;
  std::string Proto, From;
};
void AppendText(std::string& out, const Rec& r) {
  out += "{Port:" + std::to_string(r.Port) + " Proto:" + r.Proto + " From:" + r.From + "}";
}

// Captures what the logger writes through a pipe.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    SetOutputFd(fds_[1]);
    SetThreshold(Level::Info);
  }
  void TearDown() override {
    SetOutputFd(1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Everything after "time=... " on the written line.
  std::string Read() {
    char buf[4096];
    ssize_t n = ::read(fds_[0], buf, sizeof buf);
    std::string line(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    auto sp = line.find(' ');
    return sp == std::string::npos ? line : line.substr(sp + 1);
  }
  int fds_[2];
};

TEST_F(LoggerTest, QuotingAndValueKinds) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"node-1", "node-1"},
      {"https://cp.example:8443/api/", "https://cp.example:8443/api/"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"del\x7f", "del\x7f"},
      {"x\x7f y", R"("x\x7f y")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"zw\xe2\x80\x8bsp", R"("zw\u200bsp")"},
      {"bad\xff", R"("bad\xff")"},
      {"rep\xef\xbf\xbd", "\"rep\xef\xbf\xbd\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    Info("m", "v", c.value);
    EXPECT_EQ(Read(), "level=INFO msg=m v=" + c.written + "\n") << c.value;
  }

  Warn("agent running", "version", 1, "ok", true, "n", -42, "interval", seconds(20), "err",
       agent::Error("ufw enable: exit status 1: ERROR: boom"));
  EXPECT_EQ(Read(),
            "level=WARN msg=\"agent running\" version=1 ok=true n=-42 interval=20s "
            "err=\"ufw enable: exit status 1: ERROR: boom\"\n");

  Info("", "rules", std::vector<Rec>{{22, "tcp", ""}, {5432, "any", "10.0.0.0/8"}}, "one",
       std::vector<std::string>{"x"});
  EXPECT_EQ(Read(),
            "level=INFO msg=\"\" rules=\"[{Port:22 Proto:tcp From:} {Port:5432 Proto:any "
            "From:10.0.0.0/8}]\" one=[x]\n");
}

TEST_F(LoggerTest, ThresholdFromDebugVariable) {
  struct Case {
    const char* value;
    bool debug;
  } cases[] = {{"true", true}, {"1", true}, {"TRUE", false},  {"True", false},
               {"2", false},   {"", false}, {" true", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("DEBUG", c.value, 1);
    } else {
      ::unsetenv("DEBUG");
    }
    Init();
    EXPECT_EQ(Enabled(Level::Debug), c.debug) << (c.value ? c.value : "unset");
    EXPECT_TRUE(Enabled(Level::Info));
  }
  SetThreshold(Level::Info);
  Debug("hidden");
  Error("shown");
  EXPECT_EQ(Read(), "level=ERROR msg=shown\n");
}

TEST(LoggerTime, Rfc3339MillisecondsInLocalZone) {
  // 2024-03-05T07:08:09.0456Z: milliseconds truncated, trailing zeros kept.
  auto t = system_clock::time_point(seconds(1709622489)) + microseconds(45600);
  struct Case {
    const char* tz;
    const char* out;
  } cases[] = {
      {"UTC", "2024-03-05T07:08:09.045Z"},
      {"Asia/Kolkata", "2024-03-05T12:38:09.045+05:30"},
      {"America/New_York", "2024-03-05T02:08:09.045-05:00"},
      {"<-0330>3:30", "2024-03-05T03:38:09.045-03:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    std::string out;
    AppendTime(out, t);
    EXPECT_EQ(out, c.out) << c.tz;
  }
  std::string whole;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  AppendTime(whole, system_clock::time_point(seconds(1709622489)));
  EXPECT_EQ(whole, "2024-03-05T07:08:09.000Z");
}

TEST(LoggerDuration, LargestUnitFirst) {
  struct Case {
    nanoseconds d;
    const char* out;
  } cases[] = {
      {seconds(20), "20s"}, {milliseconds(1500), "1.5s"}, {minutes(1) + seconds(30), "1m30s"},
      {hours(2), "2h0m0s"}, {milliseconds(250), "250ms"}, {nanoseconds(0), "0s"}};
  for (const auto& c : cases) {
    std::string out;
    AppendDuration(out, c.d);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace agent::log
