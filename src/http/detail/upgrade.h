// The hand-over of an upgraded connection from the HTTP session to the
// WebSocket side, and the handshake texts both use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace agent::http {

// An upgrade a handler accepted: the session answers 101 and hands the
// connection over instead of sending the reply.
struct PendingUpgrade {
  WebSocketHandler handler;
  std::string key;  // Sec-WebSocket-Key as sent
  std::vector<std::pair<std::string, std::string>> params;
  // An executor of the App whose thread should serve the connection, if any.
  boost::asio::any_io_executor serve_on;
};

// True when the comma-separated header value holds token, in any letter case.
bool HeaderHasToken(std::string_view value, std::string_view token);

// Sec-WebSocket-Accept for a key: base64 of the SHA-1 of key and the fixed GUID.
std::string WebSocketAccept(std::string_view key);

// The 101 reply to an accepted upgrade with this key, dated date.
std::string SwitchingProtocols(std::string_view key, std::string_view date);

// Takes the connection over: answers 101 for the accepted upgrade and runs its
// handler. `pending` holds bytes the client sent after the request.
void StartWebSocket(boost::asio::ip::tcp::socket socket, std::string pending,
                    PendingUpgrade upgrade);

}  // namespace agent::http
