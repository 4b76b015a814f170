// agentctl's side of the wire: one HTTP exchange per call, and the terminal
// WebSocket. Every step has a time limit; an attached session's limit is on
// silence, kept short by pings.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"

namespace agentctl {

// http://HOST[:PORT], as the agent serves it (no TLS, no path).
struct Endpoint {
  std::string host;
  std::string port;
  std::string HostHeader() const { return port == "80" ? host : host + ":" + port; }
};
agent::Result<Endpoint> ParseURL(const std::string& url);

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Sends one request; an empty token sends no Authorization header. Errors are
// transport failures only: any HTTP status is a reply.
agent::Result<Reply> Exchange(const Endpoint& ep, const std::string& method,
                              const std::string& target, const std::string& token,
                              std::chrono::seconds limit, const std::string& body = {});

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Outcome of opening the terminal WebSocket.
struct Upgrade {
  std::unique_ptr<WebSocket> ws;  // set when the agent answered 101
  Reply refused;                  // otherwise the agent's reply
};

// Connects and upgrades on `ioc`, each step within `limit`; an error means
// the agent was not reached. Once upgraded, a read fails with
// beast::error::timeout after `limit` without any message from the agent.
agent::Result<Upgrade> OpenWebSocket(boost::asio::io_context& ioc, const Endpoint& ep,
                                     const std::string& target, const std::string& token,
                                     std::chrono::seconds limit);

}  // namespace agentctl
