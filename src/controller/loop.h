// Pieces of the reconcile pass that need no Controller state; exposed for tests.
#pragma once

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

// Downloads `url` (HTTPS only) over the executable at `exe_path`. Returns only
// on failure; on success it logs and ends the process with status 0.
Status selfUpdate(const std::string& url);
Status selfUpdateAt(const std::string& url, const std::string& exe_path, bool exit_on_success);

}  // namespace agent
