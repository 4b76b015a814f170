// Pieces of the terminal subsystem shared between its sources and tests.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "terminal/adoption.h"
#include "terminal/scrollback.h"
#include "terminal/session_record.h"
#include "terminal/terminal.h"

namespace agent::terminal {

// Whether the process behind `pidfd` has ended (the descriptor turns
// readable at its end).
bool pidfdEnded(int pidfd);

// The whole text of a small file such as /proc/<pid>/stat; false when it
// cannot be read.
bool readSmallFile(const std::string& path, std::string& out);

// SIGKILLs every process other than `pid` whose session id is `pid`, each
// through a pidfd taken before its session is checked again, and each only
// while `leaderHeld()` (asked right before) says the leader still holds the
// number `pid`; every failure is ignored.
void killSession(std::int64_t pid, const std::function<bool()>& leaderHeld);

// The session id from the text of /proc/<pid>/stat: the fourth field after the
// command name, which stands in parentheses and may itself hold ")" and blanks.
// Empty when the text has no such field.
std::string_view sessionField(std::string_view stat);
// Field `n` of that text counted the same way (1 the state, 4 the session
// id, 5 the terminal's device number); empty when there is none.
std::string_view statField(std::string_view stat, int n);

// How the shell starts: leading a new session, with standard input as its
// controlling terminal, killed by the kernel when the agent ends.
struct StartAttributes {
  bool setsid = false;
  bool setctty = false;
  int ctty = -1;  // the child's descriptor that becomes its controlling terminal
  int pdeathsig = 0;
};
void setSysProcAttr(StartAttributes& attrs);

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};
// A new pseudo-terminal pair; both ends close-on-exec, the slave without
// becoming the agent's controlling terminal.
Result<PtyPair> openPty();

// Starts `path` with `argv` and `env`, all three standard streams on `slave`.
// Runs on one thread that lives as long as the process, so a parent-death
// signal comes only when the agent itself ends.
// With a placement that is active, the child waits before exec until
// `placement` has placed it as session `id`'s shell.
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int slave,
                           const StartAttributes& attrs,
                           const std::shared_ptr<ShellPlacement>& placement = nullptr,
                           const std::string& id = {});

// The shell as configured ($SHELL when set and not empty, else /bin/bash).
std::string shellProgram();
// The agent's environment without SIGNATURE_KEY and TERM entries, then
// TERM=xterm-256color.
std::vector<std::string> shellEnvironment();
// A random version 4 UUID in its 36-character form.
Result<std::string> newSessionID();

}  // namespace agent::terminal
