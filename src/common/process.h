// Child processes as argument vectors: no shell. Every child starts with an
// empty signal mask, default signal dispositions and an environment without
// SIGNATURE_KEY, so the agent's private key never reaches ufw, reboot or a shell.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace agent {

// Looks a command name up in the directories of PATH (a name with a slash is
// used as it is). Error: exec: "NAME": executable file not found in $PATH.
Result<std::string> LookPath(const std::string& name);

// The agent's environment less SIGNATURE_KEY, as NAME=VALUE entries.
std::vector<std::string> ChildEnvironment();

// Runs argv to its end with standard input from the null device and standard
// output and error captured together, in order, into `output`. The error is
// the lookup or start failure, "exit status N" or "signal: NAME".
Status RunCommand(const std::vector<std::string>& argv, std::string& output);

// Starts argv detached with the null device on all three streams and returns
// at once; the child is reaped in the background so no zombie stays behind.
Status StartDetached(const std::vector<std::string>& argv);

}  // namespace agent
