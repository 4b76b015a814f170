// Readiness and stop notices to the service manager: one datagram to the
// socket named by $NOTIFY_SOCKET. Written here rather than taken from the
// service manager's client library, which would add its resident pages and
// dependencies to an agent that must stay small while idle.
#pragma once

#include <string_view>

#include "common/error.h"

namespace agent {

// Sends `state` (for example "READY=1") as one datagram. Does nothing and
// succeeds when NOTIFY_SOCKET is unset or empty. A name starting with '@'
// is an abstract socket; otherwise it must be an absolute path.
Status NotifyServiceManager(std::string_view state);

}  // namespace agent
