// agentctl: the operator's client of the agent API. This file only picks the
// command; each group of commands has a file of its own.
#include <signal.h>

#include <iostream>
#include <string>

#include "agentctl/attach.h"
#include "agentctl/attach_command.h"
#include "agentctl/client.h"
#include "agentctl/commands.h"
#include "agentctl/requests.h"
#include "agentctl/terminals.h"
#include "agentctl/watch.h"

namespace agentctl {
namespace {

int Run(int argc, char** argv) {
  Args a = Parse(argc, argv);
  if (!a.error.empty()) return Fail(kUsage, a.error);
  if (a.version) {
    std::cout << "agentctl " << AGENT_VERSION << "\n";
    return kOK;
  }
  const std::string cmd = a.positional.empty() ? "" : a.positional[0];
  if (cmd.empty() || cmd == "help") {
    if (cmd.empty() && !a.help) {
      std::cerr << kMainHelp;
      return kUsage;
    }
    std::cout << kMainHelp;
    return kOK;
  }
  auto help = kCommandHelp.find(cmd);
  if (help == kCommandHelp.end())
    return Fail(kUsage, "unknown command \"" + cmd + "\" (see --help)");
  if (a.help) {
    std::cout << help->second;
    return kOK;
  }
  if (cmd == "token") return CmdToken(a);

  const bool needToken = cmd != "health";
  agent::Result<Connection> c = Connect(a, needToken);
  if (!c) return Fail(kUsage, c.error().message());

  if (cmd == "health") return CmdHealth(*c);
  if (cmd == "stats" && a.has("watch")) {
    agent::Result<unsigned> seconds = WatchSeconds(a);
    if (!seconds) return Fail(kUsage, seconds.error().message());
    return CmdWatch(*c, *seconds, a.has("json"));
  }
  if (cmd == "stats") return CmdStats(a, *c);
  if (cmd == "reconcile") {
    return CmdAction(*c, "/v1/trigger-reconcile", "reconcile", "reconcile pass requested");
  }
  if (cmd == "reboot") return CmdAction(*c, "/v1/reboot", "reboot", "reboot scheduled");
  if (cmd == "terminal") return CmdTerminal(a, *c);
  const bool retry = a.has("retry");
  if (cmd == "attach") {
    if (a.positional.size() != 2) return Fail(kUsage, "usage: agentctl attach ID");
    std::string id;
    if (int st = ResolveId(*c, a.positional[1], id); st != kOK) return st;
    return Attach(*c, id, retry);
  }
  // shell
  if (a.positional.size() != 1) return Fail(kUsage, "usage: agentctl shell");
  unsigned cols = 0, rows = 0;
  LocalWindowSize(cols, rows);
  std::string id;
  if (int st = CreateTerminal(*c, cols, rows, id); st != kOK) return st;
  return Attach(*c, id, retry);
}

}  // namespace
}  // namespace agentctl

int main(int argc, char** argv) {
  // A write to a closed pipe or connection fails instead of ending agentctl:
  // it still says how the agent's connection ended, and a closed standard
  // output ends it quietly with kClosedPipe (Flushed).
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return agentctl::Flushed(agentctl::Run(argc, argv));
  } catch (const std::exception& e) {  // Asio and Beast report some failures so
    std::cerr << "agentctl: " << e.what() << "\n";
    return agentctl::kLocal;
  }
}
