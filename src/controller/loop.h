// The pass's pieces that need no Controller state: the firewall step's rule
// order and `ufw` arguments, command runs, and the self-update.
#pragma once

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

// The running executable's real path (/proc/self/exe, " (deleted)" dropped,
// links resolved).
Result<std::string> ExecutablePath();

// Downloads `url` beside the executable at `exe_path` (controller/download.h),
// checks that it runs and reports `version` (controller/verify.h), keeps the
// executable as the last known good one and records the trial
// (controller/trial.h), and renames it over the executable.
// Returns only on failure; on success it logs and ends the process with status 0.
Status selfUpdate(const std::string& url, std::int64_t version);
Status selfUpdateAt(const std::string& url, std::int64_t version, const std::string& exe_path,
                    bool exit_on_success);

}  // namespace agent
