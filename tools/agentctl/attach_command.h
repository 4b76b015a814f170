// `agentctl attach` and `agentctl shell` once the session is known: attaching,
// telling an ended session from a lost connection, and reconnecting.
#pragma once

#include <string>

#include "agentctl/client.h"

namespace agentctl {

// Attaches to session `id` (a whole id) until it ends for this client. With
// `retry`, a lost connection is opened again with growing pauses.
int Attach(Connection& c, const std::string& id, bool retry);

}  // namespace agentctl
