// Pieces of the terminal subsystem shared between its sources and tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "terminal/scrollback.h"
#include "terminal/terminal.h"

namespace agent::terminal {

// SIGKILLs every process other than `pid` whose session id is `pid`; every
// failure is ignored.
void killSession(std::int64_t pid);

// The session id from the text of /proc/<pid>/stat: the fourth field after the
// command name, which stands in parentheses and may itself hold ")" and blanks.
// Empty when the text has no such field.
std::string_view sessionField(std::string_view stat);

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
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int slave,
                           const StartAttributes& attrs);

// The shell as configured ($SHELL when set and not empty, else /bin/bash).
std::string shellProgram();
// The agent's environment without SIGNATURE_KEY and TERM entries, then
// TERM=xterm-256color.
std::vector<std::string> shellEnvironment();
// A random version 4 UUID in its 36-character form.
Result<std::string> newSessionID();

}  // namespace agent::terminal
