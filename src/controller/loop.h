// Pieces of the reconcile pass that need no Controller state; exposed for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/error.h"

namespace agent {

// Empty protocol becomes "any"; the whole-range sources "0.0.0.0/0" and "::/0"
// become the empty (any) source.
IngressPort normalizeIngressPort(IngressPort p);

// By port, then protocol, then source (byte order).
bool ingressPortLess(const IngressPort& a, const IngressPort& b);

// The arguments after `ufw` that allow one normalised rule.
std::vector<std::string> ufwAllowArgs(std::int64_t port, const std::string& proto,
                                      const std::string& from);

// Runs a command found on PATH to its end; the error is "<cause>: <output>"
// with the combined output trimmed.
Status runCmd(const std::string& name, const std::vector<std::string>& args);

// The file system's error for `op` on `path`, as "op path: reason".
Error pathError(const std::string& op, const std::string& path, int errnum);

// Creates dir and its missing parents with `mode`; an existing directory is
// left as it is.
Status mkdirAll(const std::string& dir, unsigned mode);

// Replaces `path` with `content` in one step: a fresh file beside it, synced,
// given the old file's mode and owner (0600 when new), renamed over it.
Status writeFileAtomic(const std::string& path, const std::string& content);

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

// The largest executable a self-update writes (decoded size; an agent is tens
// of MiB), and the free space it leaves on the executable's file system.
inline constexpr std::uint64_t kMaxExecutableBytes = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kFreeSpaceReserve = 64ull * 1024 * 1024;

// The running executable's real path (/proc/self/exe, " (deleted)" dropped,
// links resolved).
Result<std::string> ExecutablePath();

// Downloads `url` (HTTPS only) beside the executable at `exe_path`, checks
// that it runs and reports `version`, keeps the executable as the last known
// good one and records the trial (controller/trial.h), and renames it over
// the executable.
// Returns only on failure; on success it logs and ends the process with status 0.
Status selfUpdate(const std::string& url, std::int64_t version);
Status selfUpdateAt(const std::string& url, std::int64_t version, const std::string& exe_path,
                    bool exit_on_success);

}  // namespace agent
