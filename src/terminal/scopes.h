// Where each new shell is placed before it runs: under systemd, a transient
// scope unit of its own (terminal/scope_linux.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace agent::terminal {

// Where each new shell goes before it runs. Both calls run on the shell
// launcher's thread, one at a time, so an implementation needs no lock.
class ShellPlacement {
 public:
  virtual ~ShellPlacement() = default;
  // Whether shells are placed at all; asked before each start.
  virtual bool Active() = 0;
  // Places the shell `pid` of session `id`, started but held before it
  // runs anything; it runs once this returns, whatever came of it.
  virtual void Place(pid_t pid, const std::string& id) = 0;
};

// What the scopes tell the agent's log: `off` once, when shells get no
// scopes (the reason); `failed` for a shell whose scope could not be made.
struct ScopeNotices {
  std::function<void(const std::string& reason)> off;
  std::function<void(const std::string& id, const Error& err)> failed;
};

// Each shell in a transient scope unit of its own, ScopeUnitName(id), made
// through the system bus with StartTransientUnit, when the system runs
// systemd and the agent is the main process of its service (decided at the
// first shell); otherwise Active is false. Null when the system does not
// run systemd at all. Waits at most `limit` per shell for the service
// manager to have moved it.
std::shared_ptr<ShellPlacement> NewSystemdScopes(ScopeNotices notices,
                                                 std::chrono::milliseconds limit);
// "node-agent-term-<id>.scope".
std::string ScopeUnitName(const std::string& id);

}  // namespace agent::terminal
