// What the agent's descriptors mean for the processes it starts.
//
// The agent holds one descriptor per client connection, but a service
// manager starts daemons with a soft limit of 1024 (far below the hard one),
// which would stall accepting at about a thousand connections; so the agent
// raises its own soft limit, and the shells it starts get the original back,
// since programs built on select() fail once a descriptor number reaches 1024.
//
// The I/O library opens its sockets, accepted connections included, without
// close-on-exec, so a child must shut everything above 0-2 out itself: a shell
// that inherited another client's connection would keep it open after the
// agent closed it, and could read that client's keystrokes.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace agent {

// Raises the soft RLIMIT_NOFILE to the hard limit and remembers the soft
// limit the process started with. Call once at start, before any thread or
// child exists. A limit that cannot be raised is left as it is.
void RaiseOpenFileLimit();

// Gives the calling process back the soft limit remembered by
// RaiseOpenFileLimit (nothing when it changed nothing). Async-signal-safe,
// for a forked child before exec.
void RestoreOpenFileLimit();

// Marks every descriptor from `lowfd` up close-on-exec. Async-signal-safe,
// for a forked child before exec: what it still needs until then stays open.
void CloseOnExecFrom(int lowfd);

// OK when fd is a listening IPv4 TCP socket bound to 0.0.0.0:`port`, as the
// API's listener kept by the service manager must be; otherwise what it is
// instead ("not a socket", "not an IPv4 TCP socket", "not listening", "bound
// to 127.0.0.1:8085").
Status CheckListeningSocket(int fd, std::uint16_t port);

}  // namespace agent
