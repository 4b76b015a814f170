#include "http/http_websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <vector>

#include "common/text.h"
#include "http/http_server.h"

namespace agent::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// FIN with the close and the pong opcode.
constexpr unsigned char kCloseFrame = 0x88;
constexpr unsigned char kPongFrame = 0x8A;

template <class Buffers>
unsigned char firstByte(const Buffers& buffers) {
  unsigned char b = 0;
  asio::buffer_copy(asio::buffer(&b, 1), buffers);
  return b;
}

// The connection under the WebSocket stream. The stream's own handshake reply
// always names a Server; this layer writes its own 101 instead, and the
// stream's reply is dropped while discard_writes is set.
class UpgradedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit UpgradedSocket(tcp::socket s) : socket_(std::move(s)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  const tcp::socket& next_layer() const { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::size_t size = asio::buffer_size(buffers);
    // A pong or close frame of the reading side; while a message of this
    // layer is being written, write_some may start anywhere in its payload.
    const unsigned char first = size > 0 ? firstByte(buffers) : 0;
    const bool control =
        !discard_writes && data_writes == 0 && (first == kCloseFrame || first == kPongFrame);
    if (!discard_writes && !control) {
      return socket_.async_write_some(buffers, std::forward<Token>(token));
    }
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this, control, first](auto handler, const Buffers& b, std::size_t n) {
          if (!control) {
            asio::post(socket_.get_executor(), [h = std::move(handler), n]() mutable {
              std::move(h)(beast::error_code(), n);
            });
            return;
          }
          // The reply gets one second; a client that does not take it loses
          // the connection, which ends the reading.
          deadline_.expires_after(std::chrono::seconds(1));
          deadline_.async_wait([this](beast::error_code ec) {
            if (ec) return;
            beast::error_code ignored;
            socket_.close(ignored);
          });
          auto done = [this, h = std::move(handler)](beast::error_code ec, std::size_t k) mutable {
            deadline_.cancel();
            std::move(h)(ec, k);
          };
          if (empty_close_echo && first == kCloseFrame && n == 4) {
            // Stands for the whole close frame the stream meant to send.
            static constexpr unsigned char kEmptyClose[] = {kCloseFrame, 0};
            asio::async_write(
                socket_, asio::buffer(kEmptyClose),
                [done = std::move(done), n](beast::error_code ec, std::size_t) mutable {
                  done(ec, ec ? 0 : n);
                });
            return;
          }
          socket_.async_write_some(b, std::move(done));
        },
        token, buffers, size);
  }

  bool discard_writes = false;
  // Messages of this layer being written.
  int data_writes = 0;
  // The client's close frame had no code: the stream would answer 1000, the
  // echo carries no code either.
  bool empty_close_echo = false;

 private:
  tcp::socket socket_;
  asio::steady_timer deadline_{socket_.get_executor()};
};

// After a close frame has been answered (or the protocol broken) the reading
// ends at once: no wait for the client to close its side first.
template <class Handler>
void async_teardown(beast::role_type, UpgradedSocket& s, Handler&& handler) {
  beast::error_code ignored;
  s.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  asio::post(s.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(beast::error_code()); });
}

}  // namespace

struct WebSocket::Impl {
  explicit Impl(tcp::socket s) : ws(std::move(s)) {}

  websocket::stream<UpgradedSocket> ws;
  std::vector<std::pair<std::string, std::string>> params;
  // The 101 reply; then the request as the stream's handshake reads it,
  // followed by the client's early bytes.
  std::string reply;
  std::string handshake;
  beast::flat_buffer read_buffer;
  bool closed = false;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { Close(); }

std::string_view WebSocket::Param(std::string_view name) const {
  for (const auto& [k, v] : impl_->params) {
    if (k == name) return v;
  }
  return {};
}

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

asio::awaitable<Result<WebSocket::Message>> WebSocket::Read() {
  auto& buf = impl_->read_buffer;
  buf.clear();
  auto [ec, n] = co_await impl_->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ErrorCodeText(ec));
  Message m;
  m.text = impl_->ws.got_text();
  auto data = buf.data();
  m.data.assign(static_cast<const char*>(data.data()), data.size());
  buf.clear();
  co_return m;
}

asio::awaitable<Status> WebSocket::Write(std::string_view data, bool binary) {
  impl_->ws.binary(binary);
  UpgradedSocket& socket = impl_->ws.next_layer();
  ++socket.data_writes;
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data.data(), data.size()),
                                                asio::as_tuple(asio::use_awaitable));
  --socket.data_writes;
  if (ec) co_return Error(ErrorCodeText(ec));
  co_return OK();
}

// TEMPORARY: one Write per message, so that the terminal bridge builds on this
// branch; the frame codec's gathered write replaces it.
asio::awaitable<Status> WebSocket::WriteBinary(std::span<const std::string_view> messages) {
  for (std::string_view m : messages) {
    if (Status st = co_await Write(m, true); !st) co_return st;
  }
  co_return OK();
}

void WebSocket::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  beast::error_code ignored;
  impl_->ws.next_layer().next_layer().close(ignored);
}

namespace {

char lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

}  // namespace

bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool same = true;
      for (std::size_t i = 0; i < item.size() && same; ++i)
        same = lower(item[i]) == lower(token[i]);
      if (same) return true;
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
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

Status Ctx::UpgradeWebSocket(WebSocketHandler handler) {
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
  }
  return OK();
}

void StartWebSocket(tcp::socket socket, std::string pending, PendingUpgrade upgrade) {
  auto impl = std::make_unique<WebSocket::Impl>(std::move(socket));
  impl->params = std::move(upgrade.params);
  // The request has been checked already; the stream is given a plain form
  // of it (its own checks are narrower: one version token, a 24-byte key, a Host),
  // and the reply carries the accept value of the key as sent.
  impl->handshake =
      "GET / HTTP/1.1\r\nHost: agent\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n";
  impl->handshake += pending;

  impl->reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      WebSocketAccept(upgrade.key) + "\r\nDate: " + HTTPDate(std::chrono::system_clock::now()) +
      "\r\n\r\n";

  auto& ws = impl->ws;
  ws.auto_fragment(false);
  ws.read_message_max(0);
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  pmd.client_enable = false;
  ws.set_option(pmd);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // Runs when a close frame has been read, before the stream answers it.
  ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      ws.next_layer().empty_close_echo = ws.reason().code == websocket::close_code::none;
    }
  });

  auto conn = std::make_shared<WebSocket>(std::move(impl));
  WebSocket::Impl& in = *conn->impl_;
  asio::async_write(
      in.ws.next_layer().next_layer(), asio::buffer(in.reply),
      [conn, handler = std::move(upgrade.handler)](beast::error_code ec, std::size_t) mutable {
        WebSocket::Impl& in = *conn->impl_;
        in.reply = std::string();
        if (ec) return;
        in.ws.next_layer().discard_writes = true;
        in.ws.async_accept(asio::buffer(in.handshake),
                           [conn, handler = std::move(handler)](beast::error_code ec) {
                             WebSocket::Impl& in = *conn->impl_;
                             in.ws.next_layer().discard_writes = false;
                             in.handshake = std::string();
                             if (ec) return;
                             handler(conn);
                           });
      });
}

}  // namespace agent::http
