// The agent's five settings, read once from the environment at start.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace agent {

struct Config {
  std::string APIServerUrl;
  std::string SignatureKey;
  std::string VerificationKey;
  std::int64_t Port = 0;
  std::string NodeName;

  // One debug record "config values" (key texts only as booleans).
  void Debug() const;
};

Result<Config> NewConfig();

// Base-10 signed 64-bit parse: optional sign, digits only. The error names
// the text: parsing "TEXT": invalid syntax (or: value out of range).
Result<std::int64_t> ParseInt64(std::string_view text);

// The agent version, fixed at build time (defined in src/version.cpp, which
// each executable compiles with its own AGENT_VERSION).
extern const std::int64_t kVersion;
// The issuer that the control plane's API tokens must carry.
inline constexpr const char* kControlPlaneIssuer = CONTROL_PLANE_ISSUER;

}  // namespace agent
