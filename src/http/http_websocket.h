// WebSocket connections. A handler accepts an upgrade with
// Ctx::UpgradeWebSocket; the App then answers 101 and runs the WebSocket
// handler with a WebSocket on an I/O thread of its own.
//
// Settings as clients see them: every origin, no subprotocol, no compression,
// no limit on incoming message size, no time limits once upgraded, every
// outgoing message one frame; pings are answered with the same payload, a
// close frame with its code and no reason, a frame that breaks the protocol
// with 1002 (1007 for text that is not UTF-8) and the fault's name. Those
// replies get one second each; the reading then ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http.h"

namespace agent::http {

// One upgraded connection, read and written from coroutines on its executor.
class WebSocket {
 public:
  // Part of a message as it arrived, never held whole: a message of any size
  // comes as pieces in order, the last one marked (and empty only when the
  // message ends with an empty frame).
  struct Piece {
    bool text = false;
    bool last = false;
    std::string data;
  };

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // A route parameter of the upgrade request, empty when absent.
  std::string_view Param(std::string_view name) const;
  boost::asio::any_io_executor executor() const;

  // The next piece of a message. Fails once the client closed, the connection
  // broke or broke the protocol, or the connection was closed here; a text
  // message found not to be UTF-8 fails it then, after its earlier pieces.
  // Nothing more is read from the socket before this is called again, so a
  // caller that waits holds the client back. One read at a time; it may run
  // beside one Write.
  boost::asio::awaitable<Result<Piece>> ReadPiece();
  // One message as one frame; data must stay valid until it completes. One
  // write at a time.
  boost::asio::awaitable<Status> Write(std::string_view data, bool binary);
  // Each message as one binary frame, all in one gathered write; the data
  // must stay valid until it completes. Counts as a Write for the rule above.
  boost::asio::awaitable<Status> WriteBinary(std::span<const std::string_view> messages);
  // Closes the connection without a close frame; pending operations fail.
  // Only the first call has an effect.
  void Close();

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  friend void StartWebSocket(boost::asio::ip::tcp::socket socket, std::string pending,
                             PendingUpgrade upgrade);
  std::unique_ptr<Impl> impl_;
};

// The upgrade check's test: the Connection header holds the token "upgrade"
// and the Upgrade header the token "websocket" (comma-separated tokens, blanks
// around them ignored, letter case ignored).
bool IsWebSocketUpgrade(const Ctx& c);

}  // namespace agent::http
