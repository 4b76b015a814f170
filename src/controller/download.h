// The self-update's download of the new executable.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace agent {

// The largest executable a self-update writes (decoded size; an agent is tens
// of MiB), and the free space it leaves on the executable's file system.
inline constexpr std::uint64_t kMaxExecutableBytes = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;

// Downloads `url` (HTTPS only, redirects included; transport as for the
// heartbeat) into `tmp`, created with mode 0755 once a 200 reply's body
// begins. Refused as soon as the first bytes show no executable, and once it
// outgrows kMaxExecutableBytes or the free space above kFreeSpaceReserve. On
// success the file is synced and closed; on failure what was written is
// removed.
Status downloadExecutable(const std::string& url, const std::string& tmp);

}  // namespace agent
