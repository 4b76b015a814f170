// One run of a program that is not trusted yet, to its end or to a time
// limit: it starts in a process group of its own with an empty environment,
// standard input from the null device, standard output captured and standard
// error discarded. Whatever the group started is killed when the run ends, so
// nothing of it outlives the call, and a descendant that keeps the output pipe
// open cannot hold the caller past the leader's exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace agent {

struct BoundedRun {
  enum class End { kExited, kSignaled, kTimedOut };
  End end = End::kExited;
  int code = 0;        // exit status (kExited) or signal number (kSignaled)
  std::string output;  // the first `cap` bytes of standard output
};

// Runs argv (argv[0] is a path, not looked up on PATH). Blocks for at most
// about `limit`; then the whole group is killed and the run is kTimedOut.
// Output beyond `cap` is read and dropped so the child never blocks on it.
// The error is the start failure, for exec alone its errno text
// ("exec format error").
Result<BoundedRun> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              std::size_t cap);

}  // namespace agent
