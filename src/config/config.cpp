#include "config/config.h"

#include <cstdlib>
#include <limits>

#include "common/text.h"
#include "logger/logger.h"

namespace agent {

Result<std::int64_t> ParseInt64(std::string_view text) {
  auto fail = [&](const char* why) { return Error("parsing " + Quote(text) + ": " + why); };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // Accumulate as a negative number so INT64_MIN parses.
  std::int64_t v = 0;
  bool overflow = false;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    int d = c - '0';
    if (!overflow && (v < kMin / 10 || v * 10 < kMin + d)) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  if (overflow || (!negative && v == kMin)) return fail("value out of range");
  return negative ? v : -v;
}

Result<Config> NewConfig() {
  static constexpr const char* kNames[] = {"API_SERVER_URL", "SIGNATURE_KEY", "VERIFICATION_KEY",
                                           "PORT", "NODE_NAME"};
  std::string values[5];
  std::string missing;
  for (int i = 0; i < 5; ++i) {
    const char* v = std::getenv(kNames[i]);
    if (v == nullptr || *v == '\0') {
      missing += missing.empty() ? "" : " ";
      missing += kNames[i];
    } else {
      values[i] = v;
    }
  }
  if (!missing.empty()) return Error("missing required env vars: [" + missing + "]");

  Result<std::int64_t> port = ParseInt64(values[3]);
  if (!port) return port.error().wrap("invalid PORT");

  Config cfg;
  cfg.APIServerUrl = std::move(values[0]);
  cfg.SignatureKey = std::move(values[1]);
  cfg.VerificationKey = std::move(values[2]);
  cfg.Port = *port;
  cfg.NodeName = std::move(values[4]);
  return cfg;
}

void Config::Debug() const {
  log::Debug("config values", "APIServerUrl", APIServerUrl, "SignatureKey", !SignatureKey.empty(),
             "VerificationKey", !VerificationKey.empty(), "Port", Port, "NodeName", NodeName);
}

}  // namespace agent
