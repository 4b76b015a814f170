// Files written whole: the file system's errors as text, directories with
// their parents, and a file replaced in one step.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace agent {

// The file system's error for `op` on `path`, as "op path: reason".
Error PathError(const std::string& op, const std::string& path, int errnum);

// Creates dir and its missing parents with `mode`; an existing directory is
// left as it is.
Status MkdirAll(const std::string& dir, unsigned mode);

// Replaces `path` with `content` in one step: a fresh file beside it, synced,
// given the old file's mode and owner (0600 when new), renamed over it.
// Temporary files that earlier, killed writes of the same path left are
// removed first.
Status WriteFileAtomic(const std::string& path, const std::string& content);

// Writes all of data; returns 0 or the errno of the failing write.
int WriteAll(int fd, const char* data, std::size_t len);

// Flushes a directory, so that a rename in it lasts; errors are ignored.
void SyncDir(const std::string& dir);

// The directory part of a path: "." without a slash, "/" for the root's
// entries.
std::string DirOf(const std::string& path);

}  // namespace agent
