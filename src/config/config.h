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

// The compiled-in agent version and the control plane's token issuer.
inline constexpr std::int64_t kVersion = AGENT_VERSION;
inline constexpr const char* kControlPlaneIssuer = CONTROL_PLANE_ISSUER;

}  // namespace agent
