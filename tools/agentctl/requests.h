// The commands that are one request each: token, health, stats, reconcile,
// reboot.
#pragma once

#include <string>

#include "agentctl/client.h"
#include "agentctl/commands.h"

namespace agentctl {

int CmdToken(const Args& a);
int CmdHealth(const Connection& c);
int CmdStats(const Args& a, const Connection& c);
// POSTs to `target`, which answers 202; prints `done`.
int CmdAction(const Connection& c, const std::string& target, const std::string& what,
              const std::string& done);

}  // namespace agentctl
