// The command line: the exit statuses, the options each command takes and
// the help texts, one table for them all.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace agentctl {

// Exit statuses, one per way a command can end.
enum Exit {
  kOK = 0,
  kAgentError = 1,   // the agent answered with an error or is unhealthy
  kUsage = 2,        // unknown command or option, missing argument or setting, ambiguous id
  kUnreachable = 3,  // no connection to the agent, no answer in time, or it broke
  kRefused = 4,      // the agent refused the token
  kNotFound = 5,     // no such terminal session
  kEnded = 6,        // the attached session ended
  kTakenOver = 7,    // another client attached to the session
  kLocal = 8,        // a local failure: the screen, a file, the system
  // Standard output's reader went away (the end of a pipeline, `| head`):
  // quiet, with the status a death by SIGPIPE shows in a pipeline's status,
  // as for every tool that SIGPIPE ends. agentctl ignores SIGPIPE, so a
  // lost agent connection is an error it can report, not a death.
  kClosedPipe = 141,
};

// Prints "agentctl: MESSAGE" on standard error; returns `status`.
int Fail(int status, const std::string& message);

// Whether a write to standard output that failed with errno `err` failed
// because nothing reads it any more.
bool ReaderGone(int err);

// A command's status once its standard output is flushed: `status`, unless
// standard output could not be written: quietly kClosedPipe when its reader
// has gone, else a local failure. A failed command keeps its own status.
int Flushed(int status);

struct Args {
  std::vector<std::string> positional;  // the command words and their operands
  std::map<std::string, std::string> options;
  bool help = false;
  bool version = false;
  std::string error;

  bool has(const std::string& o) const { return options.count(o) != 0; }
  // The option's value, else the environment variable `env`, else empty.
  std::string get(const std::string& o, const char* env = nullptr) const;
};

Args Parse(int argc, char** argv);

extern const char* const kMainHelp;
// Every command's help, keyed by the command's first word.
extern const std::map<std::string, std::string> kCommandHelp;

}  // namespace agentctl
