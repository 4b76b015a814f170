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

// Who a confined run runs as: no supplementary groups, no capabilities,
// no_new_privs (nobody/nogroup by default).
struct Confinement {
  unsigned uid = 65534;
  unsigned gid = 65534;
};

// RunBounded, confined: the program runs in a PID namespace of its own, as
// the only child of a small init that ends when it ends, so that the end of
// the run ends every descendant (setsid() or not); as conf's user, so that it
// can neither read what the caller holds (/proc/<caller>/environ) nor write
// where the caller writes; in "/", with the empty environment. The file is
// opened by the caller and run from that descriptor, so its folder need not
// be open to that user. Where the namespace or the change of user cannot be
// had (not root), it runs as RunBounded does and `uncontained` says why.
struct ConfinedRun : BoundedRun {
  std::string uncontained;
};
Result<ConfinedRun> RunConfined(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit, std::size_t cap,
                                const Confinement& conf = {});

}  // namespace agent
