#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace agent {
namespace {

void SetAll() {
  ::setenv("API_SERVER_URL", "https://cp.test///", 1);
  ::setenv("SIGNATURE_KEY", "priv", 1);
  ::setenv("VERIFICATION_KEY", "pub", 1);
  ::setenv("PORT", "8080", 1);
  ::setenv("NODE_NAME", "  ", 1);
}

TEST(Config, MissingVariablesAreAllReportedInOrder) {
  for (const char* n :
       {"API_SERVER_URL", "SIGNATURE_KEY", "VERIFICATION_KEY", "PORT", "NODE_NAME"}) {
    ::unsetenv(n);
  }
  auto cfg = NewConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "missing required env vars: [API_SERVER_URL SIGNATURE_KEY VERIFICATION_KEY PORT "
            "NODE_NAME]");

  SetAll();
  ::setenv("PORT", "abc", 1);
  ::setenv("NODE_NAME", "", 1);  // empty counts as missing; the port is not parsed
  cfg = NewConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "missing required env vars: [NODE_NAME]");
}

TEST(Config, ValuesAreStoredUnchanged) {
  SetAll();
  auto cfg = NewConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->APIServerUrl, "https://cp.test///");
  EXPECT_EQ(cfg->NodeName, "  ");
  EXPECT_EQ(cfg->Port, 8080);
}

TEST(Config, PortForms) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* error;  // nullptr when accepted
  } cases[] = {
      {"8080", 8080, nullptr},
      {"+8080", 8080, nullptr},
      {"08080", 8080, nullptr},
      {"-1", -1, nullptr},
      {"0", 0, nullptr},
      {"70000", 70000, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"8080 ", 0, R"(invalid PORT: parsing "8080 ": invalid syntax)"},
      {" 8080", 0, R"(invalid PORT: parsing " 8080": invalid syntax)"},
      {"80.0", 0, R"(invalid PORT: parsing "80.0": invalid syntax)"},
      {"0x1F90", 0, R"(invalid PORT: parsing "0x1F90": invalid syntax)"},
      {"8_080", 0, R"(invalid PORT: parsing "8_080": invalid syntax)"},
      {"+", 0, R"(invalid PORT: parsing "+": invalid syntax)"},
      {"99999999999999999999", 0,
       R"(invalid PORT: parsing "99999999999999999999": value out of range)"},
      {"9223372036854775808", 0,
       R"(invalid PORT: parsing "9223372036854775808": value out of range)"},
  };
  SetAll();
  for (const auto& c : cases) {
    ::setenv("PORT", c.text, 1);
    auto cfg = NewConfig();
    if (c.error) {
      ASSERT_FALSE(cfg) << c.text;
      EXPECT_EQ(cfg.error().message(), c.error);
    } else {
      ASSERT_TRUE(cfg) << c.text;
      EXPECT_EQ(cfg->Port, c.value);
    }
  }
}

}  // namespace
}  // namespace agent
