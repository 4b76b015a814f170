#include "http/http_websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <vector>

#include "common/text.h"
#include "http/detail/text.h"
#include "http/detail/upgrade.h"
#include "http/detail/websocket_frame.h"
#include "http/detail/wire.h"

namespace agent::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using websocket::FrameHeader;
using websocket::FrameParser;
using websocket::Opcode;

namespace {

// A pong or close reply the client does not take within this time costs it
// the connection.
constexpr auto kReplyDeadline = std::chrono::seconds(1);
constexpr std::size_t kReadSize = 16 * 1024;

}  // namespace

struct WebSocket::Impl {
  explicit Impl(tcp::socket s)
      : socket(std::move(s)), gate(socket.get_executor()), deadline(socket.get_executor()) {
    gate.expires_at(asio::steady_timer::time_point::max());
  }

  // Waits for this caller's turn to write; false once the connection is
  // closed. The writer's messages and the reading side's replies take turns
  // in the order they asked, each written whole, so a busy writer cannot hold
  // a pong or close reply back beyond the write in progress.
  asio::awaitable<bool> acquire() {
    const unsigned ticket = next_ticket++;
    while (serving != ticket && !closed) {
      auto [ec] = co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    co_return !closed;
  }
  void release() {
    ++serving;
    gate.cancel();
  }

  asio::awaitable<Status> writeMessages(std::span<const std::string_view> messages, Opcode op) {
    if (messages.empty()) co_return OK();
    const Error gone("websocket write: connection closed");
    if (!co_await acquire()) co_return gone;
    // No data frame follows a close frame.
    if (close_sent) {
      release();
      co_return gone;
    }
    headers.clear();
    buffers.clear();
    for (std::string_view m : messages) headers.emplace_back(op, m.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      buffers.emplace_back(headers[i].data(), headers[i].size());
      if (!messages[i].empty()) buffers.emplace_back(messages[i].data(), messages[i].size());
    }
    // async_write's own conditions cut a write into calls of at most 64 KiB;
    // this one offers the socket everything that is left (up to the 64
    // buffers, 32 messages, that one call carries).
    const std::size_t total = asio::buffer_size(buffers);
    auto rest = [total](const boost::system::error_code& ec, std::size_t sent) -> std::size_t {
      return ec ? 0 : total - sent;
    };
    auto [ec, n] =
        co_await asio::async_write(socket, buffers, rest, asio::as_tuple(asio::use_awaitable));
    release();
    if (ec) co_return Error("websocket write: " + ErrorCodeText(ec));
    co_return OK();
  }

  // A pong or close frame of the reading side, under its deadline.
  asio::awaitable<bool> reply(Opcode op, std::string payload) {
    if (!co_await acquire()) co_return false;
    if (close_sent) {
      release();
      co_return false;
    }
    if (op == Opcode::kClose) close_sent = true;
    const FrameHeader header(op, payload.size());
    const std::array<asio::const_buffer, 2> bufs = {asio::buffer(header.data(), header.size()),
                                                    asio::buffer(payload)};
    // A wait that expired just as the write ended may still run after this
    // reply, or this object, is gone: it acts only while the token lives.
    auto pending = std::make_shared<bool>();
    deadline.expires_after(kReplyDeadline);
    deadline.async_wait([this, token = std::weak_ptr<bool>(pending)](boost::system::error_code ec) {
      if (ec || token.expired()) return;
      closeInOrder();
    });
    auto [ec, n] = co_await asio::async_write(socket, bufs, asio::as_tuple(asio::use_awaitable));
    pending.reset();
    deadline.cancel();
    release();
    co_return !ec;
  }

  // After a close frame (either side's) the reading ends at once, without
  // waiting for the client to close its side.
  void endReading() {
    read_done = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A connection that ends with the process (a crash, the exit after a
  // self-update) is reset rather than closed in order: a client can then
  // tell the agent's end from a takeover of its session by another viewer,
  // which closes in order, also when the next process already answers on the
  // kept listening socket by the time it asks for the session.
  void resetOnExit() {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
  }

  void closeInOrder() {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(false, 0), ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  std::vector<std::pair<std::string, std::string>> params;
  std::string reply_101;

  // Reading: the bytes not yet parsed are `pending`, in `early` (sent by the
  // client right behind its request) or in `buffer`.
  std::string early;
  std::unique_ptr<char[]> buffer;
  std::string_view pending;
  FrameParser parser;
  bool read_done = false;

  // Writing, one sequence of frames at a time.
  unsigned next_ticket = 0;
  unsigned serving = 0;
  bool close_sent = false;
  bool closed = false;
  asio::steady_timer gate;
  asio::steady_timer deadline;
  std::vector<FrameHeader> headers;
  std::vector<asio::const_buffer> buffers;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { Close(); }

std::string_view WebSocket::Param(std::string_view name) const {
  for (const auto& [k, v] : impl_->params) {
    if (k == name) return v;
  }
  return {};
}

asio::any_io_executor WebSocket::executor() const { return impl_->socket.get_executor(); }

asio::awaitable<Result<WebSocket::Piece>> WebSocket::ReadPiece() {
  Impl& s = *impl_;
  while (!s.read_done) {
    const FrameParser::Event ev = s.parser.Parse(s.pending);
    // Payloads are passed to reply() as named strings: g++ 12 destroys a
    // conditional's temporary twice when it is a coroutine's argument.
    switch (ev) {
      case FrameParser::Event::kData:
        co_return Piece{s.parser.text(), s.parser.last(), s.parser.TakeData()};
      case FrameParser::Event::kPing: {
        std::string payload(s.parser.control());
        if (!co_await s.reply(Opcode::kPong, std::move(payload))) {
          s.read_done = true;
          co_return Error("websocket read: connection closed");
        }
        continue;
      }
      case FrameParser::Event::kPong:
        continue;
      case FrameParser::Event::kClose: {
        // The client's code without its reason; no code when it sent none.
        std::string payload;
        if (s.parser.close_code() != 0) payload = websocket::ClosePayload(s.parser.close_code());
        co_await s.reply(Opcode::kClose, std::move(payload));
        s.endReading();
        co_return Error("websocket read: closed by the client");
      }
      case FrameParser::Event::kFault: {
        const std::string why(s.parser.fault());
        std::string payload = websocket::ClosePayload(s.parser.fault_code(), why);
        co_await s.reply(Opcode::kClose, std::move(payload));
        s.endReading();
        co_return Error("websocket read: " + why);
      }
      case FrameParser::Event::kNone:
        break;
    }
    // The parser has taken every pending byte.
    if (!s.early.empty()) s.early = std::string();
    if (!s.buffer) s.buffer = std::make_unique<char[]>(kReadSize);
    auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(s.buffer.get(), kReadSize),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
      s.read_done = true;
      co_return Error("websocket read: " + ErrorCodeText(ec));
    }
    s.pending = std::string_view(s.buffer.get(), n);
  }
  co_return Error("websocket read: connection closed");
}

asio::awaitable<Status> WebSocket::Write(std::string_view data, bool binary) {
  const std::string_view one[1] = {data};
  co_return co_await impl_->writeMessages(one, binary ? Opcode::kBinary : Opcode::kText);
}

asio::awaitable<Status> WebSocket::WriteBinary(std::span<const std::string_view> messages) {
  co_return co_await impl_->writeMessages(messages, Opcode::kBinary);
}

void WebSocket::Close() {
  Impl& s = *impl_;
  if (s.closed) return;
  s.closed = true;
  s.closeInOrder();
  s.gate.cancel();
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  bool found = false;
  ForEachListElement(
      value, [&](std::string_view item) { found = found || boost::beast::iequals(item, token); });
  return found;
}

bool IsWebSocketUpgrade(const Ctx& c) {
  return HeaderHasToken(c.Get("Connection"), "upgrade") &&
         HeaderHasToken(c.Get("Upgrade"), "websocket");
}

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string SwitchingProtocols(std::string_view key, std::string_view date) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += WebSocketAccept(key);
  out += "\r\nDate: ";
  out += date;
  out += "\r\n\r\n";
  return out;
}

Status Ctx::UpgradeWebSocket(WebSocketHandler handler, asio::any_io_executor serve_on) {
  const Error upgrade_required("Upgrade Required", 426);
  if (Method() != "GET") return upgrade_required;
  if (!HeaderHasToken(Get("Connection"), "upgrade")) return upgrade_required;
  if (!HeaderHasToken(Get("Upgrade"), "websocket")) return upgrade_required;
  if (!HeaderHasToken(Get("Sec-WebSocket-Version"), "13")) return upgrade_required;
  std::string_view key = Get("Sec-WebSocket-Key");
  if (key.empty()) return upgrade_required;
  SetStatus(101);
  if (upgrade_ != nullptr) {
    upgrade_->handler = std::move(handler);
    upgrade_->key = std::string(key);
    upgrade_->params = params_;
    upgrade_->serve_on = std::move(serve_on);
  }
  return OK();
}

void StartWebSocket(tcp::socket socket, std::string pending, PendingUpgrade upgrade) {
  auto impl = std::make_unique<WebSocket::Impl>(std::move(socket));
  impl->params = std::move(upgrade.params);
  impl->early = std::move(pending);
  impl->pending = impl->early;
  impl->reply_101 = SwitchingProtocols(upgrade.key, HTTPDate(std::chrono::system_clock::now()));

  auto conn = std::make_shared<WebSocket>(std::move(impl));
  WebSocket::Impl& s = *conn->impl_;
  s.resetOnExit();
  asio::async_write(
      s.socket, asio::buffer(s.reply_101),
      [conn, handler = std::move(upgrade.handler)](boost::system::error_code ec, std::size_t) {
        conn->impl_->reply_101 = std::string();
        if (ec) return;
        handler(conn);
      });
}

}  // namespace agent::http
