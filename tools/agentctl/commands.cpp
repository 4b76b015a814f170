#include "agentctl/commands.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

namespace agentctl {

int Fail(int status, const std::string& message) {
  std::cerr << "agentctl: " << message << "\n";
  return status;
}

bool ReaderGone(int err) {
  if (err == EPIPE) return true;
  // A write that failed earlier may have left another errno behind; a pipe
  // without a reader says so itself.
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

int Flushed(int status) {
  errno = 0;
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout;
  if (!failed) return status;
  const int err = errno;
  if (status != kOK) return status;
  if (ReaderGone(err)) return kClosedPipe;
  return Fail(kLocal, "cannot write to standard output");
}

std::string Args::get(const std::string& o, const char* env) const {
  if (auto it = options.find(o); it != options.end()) return it->second;
  if (env != nullptr) {
    if (const char* v = std::getenv(env); v != nullptr) return v;
  }
  return {};
}

namespace {

const std::set<std::string> kValueOptions = {"url",  "token-file", "key", "node",
                                             "cols", "rows",       "ttl", "timeout"};
const std::set<std::string> kFlagOptions = {"json", "retry"};
// Options whose value may be left out; a value is taken only when it is
// joined by "=" or is a number.
const std::set<std::string> kOptionalValueOptions = {"watch"};

}  // namespace

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "--version") {
      a.version = true;
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2), value;
      bool inline_value = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inline_value = true;
      }
      if (kFlagOptions.count(name) && !inline_value) {
        a.options[name] = "";
      } else if (kOptionalValueOptions.count(name)) {
        if (!inline_value && i + 1 < argc && *argv[i + 1] != '\0' &&
            std::string(argv[i + 1]).find_first_not_of("0123456789") == std::string::npos) {
          value = argv[++i];
        }
        a.options[name] = value;
      } else if (kValueOptions.count(name)) {
        if (!inline_value) {
          if (i + 1 >= argc) {
            a.error = "option --" + name + " needs a value";
            return a;
          }
          value = argv[++i];
        }
        a.options[name] = value;
      } else {
        a.error = "unknown option " + arg;
        return a;
      }
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

const char* const kMainHelp = R"(usage: agentctl COMMAND [OPTIONS]

Commands:
  token              mint a control-plane token from a private key
  health             the agent's health check
  stats              CPU, memory and disk usage (--json for the raw reply,
                     --watch [SECONDS] to follow them)
  reconcile          ask for a reconcile pass now
  reboot             reboot the machine
  terminal new       create a terminal session, print its id
  terminal ls        list terminal sessions (--json for the raw reply)
  terminal kill ID   end a terminal session
  attach ID          attach to a terminal session (--retry reconnects)
  shell              create a terminal session and attach to it (--retry too)

A session ID may be shortened to any prefix that names one session only.

Connection (options override the environment):
  --url URL          AGENT_URL         the agent, http://HOST[:PORT] (default http://127.0.0.1:8085)
  --token-file FILE  AGENT_TOKEN       a token (the variable holds the token itself)
  --key FILE         AGENT_KEY_FILE    the control plane's private key, to mint a token per call
  --node NAME        AGENT_NODE        the node name that minted tokens are issued for
  --timeout SECONDS  AGENT_TIMEOUT     limit on connecting and on each answer (default 10);
                                       attached, the agent is pinged after half of it
                                       without output and is lost after all of it

Run `agentctl COMMAND --help` for a command's options; `agentctl --version`
prints the version. Exit statuses: 0 done, 1 the agent answered with an
error, 2 usage (also an ambiguous session ID), 3 agent unreachable, no answer
within the time limit, or connection lost, 4 token refused, 5 no such
session, 6 the attached session ended, 7 another client attached to the
session, 8 a local failure, 141 standard output closed (the reader of a
pipeline went away; nothing is said).
)";

const std::map<std::string, std::string> kCommandHelp = {
    {"token", R"(usage: agentctl token [--key FILE] [--node NAME] [--ttl SECONDS]

Prints a token signed with the control plane's private key (PEM, PKCS#1)
for the node NAME, valid for SECONDS (default 300). For development and
tests; the control plane mints its own. AGENT_KEY_FILE and AGENT_NODE
stand in for the options.
)"},
    {"health", R"(usage: agentctl health [--url URL]

Prints "OK" when the agent is healthy (exit 0), or "unhealthy: " and the
reason (exit 1). Needs no token.
)"},
    {"stats", R"(usage: agentctl stats [--json] [--watch [SECONDS]] [connection options]

CPU use since the previous reading, memory and disk usage, as a table;
--json prints the agent's reply as it came.

--watch asks again every SECONDS (default 2, at most 3600) and redraws the
figures in place on the alternate screen, each with a sparkline of the
last minute (one block per sample, its height the percentage). A failed
request leaves a blank in the sparklines and is said in words under the
figures; the watch goes on. Ctrl-C ends it (exit 0) and restores the
screen. With --json, one line per sample instead:
{"time":"2026-01-31T12:00:05Z","data":{...}} with the agent's figures, or
{"time":"...","error":"..."} when the request failed.
)"},
    {"reconcile", R"(usage: agentctl reconcile [connection options]

Asks the agent for a reconcile pass now; it runs in the background.
)"},
    {"reboot", R"(usage: agentctl reboot [connection options]

Asks the agent to reboot the machine.
)"},
    {"terminal", R"(usage: agentctl terminal new [--cols N] [--rows N]
       agentctl terminal ls [--json]
       agentctl terminal kill ID

new creates a session (80x24 unless given) and prints its id; ls lists the
sessions; kill ends the session's whole process session. ID may be any
prefix that names one session only.
)"},
    {"attach", R"(usage: agentctl attach ID [--retry] [connection options]

Attaches this terminal to session ID (or a prefix naming one session only):
its recent output is replayed, then input and output are live, and window
size changes follow. Type Enter ~ . to detach and leave the session
running; Enter ~ ~ sends one ~. On every way out the terminal is given back
as it was found: off the alternate screen, keypad, cursor keys, mouse and
bracketed paste modes reset, cursor shown, attributes plain.

While attached the agent is pinged; after --timeout seconds (default 10)
without a sign of it the connection counts as lost. When the connection
ends, the agent is asked whether it still has the session: gone, the
session ended; still there after an orderly close, another client took it
over; still there after a reset, a silent agent or no answer, the
connection was lost. With --retry a lost connection is reopened at once,
then after pauses of 1, 2, 4, 8, then 16 seconds, for up to 5 minutes; of
the replay, only the output this terminal has not shown yet is written, or,
when more was missed than the replay holds, the line "--- some output was
lost while disconnected ---" and the whole replay. The local terminal's
answers to queries in a replay are dropped, not typed into the session.

Exit statuses: 0 detached, 2 ambiguous ID, 3 connection to the agent lost
(or the agent unreachable), 4 token refused, 5 no such session, 6 the
session ended, 7 another client attached, 128+N ended by signal N (the
session keeps running), 141 standard output closed.
)"},
    {"shell", R"(usage: agentctl shell [--retry] [connection options]

Creates a session of this terminal's size and attaches to it, as
`agentctl attach` does.
)"},
};

}  // namespace agentctl
