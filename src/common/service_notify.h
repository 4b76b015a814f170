// Readiness and stop notices to the service manager: one datagram to the
// socket named by $NOTIFY_SOCKET. Written here rather than taken from the
// service manager's client library, which would add its resident pages and
// dependencies to an agent that must stay small while idle.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent {

// Sends `state` (for example "READY=1") as one datagram. Does nothing and
// succeeds when NOTIFY_SOCKET is unset or empty. A name starting with '@'
// is an abstract socket; otherwise it must be an absolute path.
Status NotifyServiceManager(std::string_view state);

// The same with descriptors attached (SCM_RIGHTS), as the descriptor store
// takes them: "FDSTORE=1\nFDNAME=<name>". An error when NOTIFY_SOCKET is
// unset, since then nobody keeps them.
Status NotifyServiceManagerWithFds(std::string_view state, std::span<const int> fds);

// A descriptor the service manager passed at start, with its name ("" when
// it gave none).
struct PassedDescriptor {
  std::string name;
  int fd = -1;
};

// What TakePassedDescriptors closed, and why (empty when it closed nothing).
struct InheritedDescriptors {
  int closed = 0;
  std::string reason;
};

// The descriptors passed to this process (LISTEN_PID is ours; LISTEN_FDS
// from descriptor 3, at most 65536; LISTEN_FDNAMES, ':'-separated), made
// close-on-exec. Every other descriptor from 3 up that the process inherited
// (any without close-on-exec: all passed ones when the variables are not for
// this process or malformed) is closed, and counted in `closed`. Removes the
// three variables, so no child sees them. Call before any thread starts or
// the process opens anything without close-on-exec. Empty when nothing was
// passed or the variables do not fit.
std::vector<PassedDescriptor> TakePassedDescriptors(InheritedDescriptors* closed = nullptr);

}  // namespace agent
