// The terminal commands that need no attachment (new, ls, kill), and the
// lookups they share with attaching: creating a session, resolving an id
// prefix, the ids of a list reply.
#pragma once

#include <string>
#include <vector>

#include "agentctl/client.h"
#include "agentctl/commands.h"

namespace agentctl {

// POST /v1/terminals; the new session's id, or an exit status.
int CreateTerminal(const Connection& c, unsigned cols, unsigned rows, std::string& id);

// The session ids of a list reply.
agent::Result<std::vector<std::string>> IdsOf(const Reply& r);

// The whole id of the one session that `given` names, or an exit status.
int ResolveId(const Connection& c, const std::string& given, std::string& id);

int CmdTerminal(const Args& a, const Connection& c);

}  // namespace agentctl
