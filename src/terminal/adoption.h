// The adoption of the sessions an earlier agent kept: what one holds, the
// checks of its descriptors, and the sessions held against each other.
// Internal to the subsystem and its tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/service_notify.h"
#include "common/unique_fd.h"
#include "terminal/session_record.h"

namespace agent::terminal {

// What one kept session holds and no other may: its shell, its terminal
// (device and devpts instance) and its record file.
struct KeptIdentity {
  std::int64_t pid = 0;
  dev_t ttyFs = 0, tty = 0;
  dev_t recordFs = 0;
  ino_t record = 0;
};

// A session an earlier agent kept in the descriptor store, checked.
struct KeptSession {
  RecordFields fields;
  KeptIdentity identity;
  SessionRecord record;
  UniqueFd master;
  // The shell, and a second descriptor of it for the exit watch.
  UniqueFd pidfd;
  UniqueFd exitFd;
};
// Checks the descriptors kept under `name` ("term-<id>"): one
// pseudo-terminal master and one record of that id, whose shell is alive and
// leads the session of that terminal. The error says what did not hold.
Result<KeptSession> checkKeptSession(const std::string& name, std::vector<UniqueFd> fds);

// A checked session under its store name.
struct Claim {
  std::string name;
  KeptIdentity identity;
};
// For each claim, why it may not be adopted: it shares its shell, terminal or
// record with another claim (naming the first such); "" for none. Sessions
// that share are all refused, since none can be told to be the real one.
std::vector<std::string> sharedClaims(const std::vector<Claim>& claims);

// The passed descriptors grouped by name, in the order they came, each group
// checked (checkKeptSession) and the checked sessions held against each
// other (sharedClaims): those that may be adopted, under their store names.
// `refuse` gets, in order, each group that may not and why.
std::vector<std::pair<std::string, KeptSession>> checkPassed(
    std::vector<PassedDescriptor> passed,
    const std::function<void(const std::string& name, Error why)>& refuse);

}  // namespace agent::terminal
