// The self-update's check that a downloaded executable runs and is the
// announced version.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace agent {

// How long a new executable may take to answer --version, and how much of
// its output is kept (its first line is all that counts).
inline constexpr std::chrono::seconds kVerifyLimit{10};
inline constexpr std::size_t kVersionOutputCap = 4096;

// Runs the executable at `path` with --version (RunConfined: own PID
// namespace, unprivileged, empty environment); OK only when it exits 0 and
// its first line is exactly "node-agent <version>". The error begins
// "verify new executable: ". Logs once when the run cannot be contained.
Status verifyExecutable(const std::string& path, std::int64_t version,
                        std::chrono::seconds limit = kVerifyLimit);

}  // namespace agent
