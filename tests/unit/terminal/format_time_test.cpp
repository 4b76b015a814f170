#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "terminal/terminal.h"

namespace agent::terminal {
namespace {

using namespace std::chrono_literals;

TEST(FormatTimeTest, RFC3339InLocalZone) {
  using namespace std::chrono;
  // 2024-05-01 10:00:00 UTC
  const sys_seconds base{seconds{1714557600}};
  struct Case {
    const char* tz;
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {"UTC0", 0ns, "2024-05-01T10:00:00Z"},
      {"UTC0", 500ms, "2024-05-01T10:00:00.5Z"},
      {"UTC0", 123456789ns, "2024-05-01T10:00:00.123456789Z"},
      {"UTC0", 1ns, "2024-05-01T10:00:00.000000001Z"},
      {"UTC0", 120us, "2024-05-01T10:00:00.00012Z"},
      {"IST-5:30", 0ns, "2024-05-01T15:30:00+05:30"},
      {"EST5", 250ms, "2024-05-01T05:00:00.25-05:00"},
      {"XYZ+9:45", 0ns, "2024-05-01T00:15:00-09:45"},
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(FormatTime(base + c.frac), c.want) << c.tz;
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace agent::terminal
