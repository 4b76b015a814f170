// What every request needs: the agent's address, a token (given or minted
// here) and the time limit, from options or the environment; and the reading
// of the agent's reply envelopes.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <string>

#include "agentctl/commands.h"
#include "agentctl/connection.h"
#include "common/error.h"

namespace agentctl {

inline constexpr const char* kDefaultURL = "http://127.0.0.1:8085";
inline constexpr std::chrono::seconds kTokenLifetime(300);
inline constexpr std::chrono::seconds kDefaultTimeout(10);

// A token signed with the private key in `keyFile` for node `node`.
agent::Result<std::string> Mint(const std::string& keyFile, const std::string& node,
                                std::chrono::seconds ttl);

struct Connection {
  Endpoint endpoint;
  std::string token;
  std::chrono::seconds timeout = kDefaultTimeout;
  std::string keyFile, node;  // set when tokens are minted here

  // A token for the next request: minted again when minted here, so a long
  // attachment reconnects with a valid one.
  agent::Status refresh() {
    if (keyFile.empty()) return agent::OK();
    agent::Result<std::string> minted = Mint(keyFile, node, kTokenLifetime);
    if (!minted) return minted.error();
    token = *minted;
    return agent::OK();
  }
};

// The agent's address and a token, from options or the environment. The
// token and key are never printed.
agent::Result<Connection> Connect(const Args& a, bool needToken);

// The text an envelope carries for a failure: `data` of a fail envelope,
// `message` of an error envelope, else the body itself.
std::string EnvelopeText(const Reply& r);

// Maps a reply that is not the expected success to its exit status.
int Unexpected(const Reply& r, const std::string& what);

int Unreachable(const agent::Error& e);

// The `data` member of a success envelope.
agent::Result<boost::json::value> SuccessData(const Reply& r);

// A JSON number as text; a fraction with 2 decimals.
std::string Number(const boost::json::value& v);

}  // namespace agentctl
