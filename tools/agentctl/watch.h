// `agentctl stats --watch`: the agent's stats asked for again and again, shown
// in place on the alternate screen or printed as JSON lines, until Ctrl-C.
#pragma once

#include "agentctl/client.h"
#include "agentctl/commands.h"

namespace agentctl {

// The seconds of --watch: 2 when given without a value.
agent::Result<unsigned> WatchSeconds(const Args& a);

// Runs until SIGINT (exit 0), SIGTERM or SIGHUP (128 + the signal) or a
// failure to write to standard output. A failed request is one more sample,
// a gap; it never ends the watch.
int CmdWatch(const Connection& c, unsigned seconds, bool json);

}  // namespace agentctl
