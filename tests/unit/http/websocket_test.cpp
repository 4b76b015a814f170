#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "http/detail/upgrade.h"
#include "http/http_server.h"
#include "http/http_websocket.h"

namespace agent::http {
namespace {

namespace asio = boost::asio;

// A raw loopback client that sends exact bytes and reads server frames.
class Client {
 public:
  // rcvbuf: a receive buffer size set before connecting, 0 for the default.
  explicit Client(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { ::close(fd_); }

  void send(const std::string& s) {
    ASSERT_EQ(::write(fd_, s.data(), s.size()), ssize_t(s.size()));
  }

  int fd() const { return fd_; }

  std::string head() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return buf_;
    }
    const std::size_t end = buf_.find("\r\n\r\n") + 4;
    std::string h = buf_.substr(0, end);
    buf_.erase(0, end);
    return h;
  }

  // The next frame as its first byte and payload; b0 0 when the connection ended.
  std::pair<int, std::string> frame() {
    auto need = [this](std::size_t n) {
      while (buf_.size() < n) {
        if (!fill()) return false;
      }
      return true;
    };
    if (!need(2)) return {0, ""};
    const auto b0 = static_cast<unsigned char>(buf_[0]);
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
    std::uint64_t n = b1 & 0x7F;
    std::size_t at = 2;
    if (n >= 126) {
      const std::size_t ext = n == 126 ? 2 : 8;
      if (!need(2 + ext)) return {0, ""};
      n = 0;
      for (std::size_t i = 0; i < ext; ++i) n = n << 8 | static_cast<unsigned char>(buf_[2 + i]);
      at += ext;
    }
    if (!need(at + n)) return {0, ""};
    std::string payload = buf_.substr(at, n);
    buf_.erase(0, at + n);
    return {b0, payload};
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, std::size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

constexpr char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Reads and drops every message, which also answers pings, until the end.
void ReadUntilClosed(const std::shared_ptr<WebSocket>& ws) {
  asio::co_spawn(
      ws->executor(),
      [ws]() -> asio::awaitable<void> {
        while ((co_await ws->ReadPiece()).ok()) {
        }
      },
      asio::detached);
}

TEST(WebSocket, SwitchingProtocolsBytes) {
  EXPECT_EQ(SwitchingProtocols("dGhlIHNhbXBsZSBub25jZQ==", "Wed, 16 Dec 2026 16:23:03 GMT"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Date: Wed, 16 Dec 2026 16:23:03 GMT\r\n\r\n");
}

// Gathered messages go out as whole frames, one per message, and the reading
// side's pong waits for the batch in progress instead of cutting into it.
TEST(WebSocket, WriteBinaryKeepsFramesWholeBesideThePong) {
  const std::string large(70000, 'x');
  const std::string chunk(64 * 1024, 'c');
  App app(Options{});
  app.router().Add(kGet, "/ws", [&](Ctx& c) {
    return c.UpgradeWebSocket([&](std::shared_ptr<WebSocket> ws) {
      asio::co_spawn(
          ws->executor(),
          [ws, &large, &chunk]() -> asio::awaitable<void> {
            const std::string_view first[] = {"one", "", large};
            EXPECT_TRUE((co_await ws->WriteBinary(first)).ok());
            EXPECT_TRUE((co_await ws->Write("txt", false)).ok());
            // Far more than the socket takes while the client does not read.
            const std::vector<std::string_view> second(64, chunk);
            EXPECT_TRUE((co_await ws->WriteBinary(second)).ok());
            EXPECT_TRUE((co_await ws->Write("end", false)).ok());
          },
          asio::detached);
      ReadUntilClosed(ws);
    });
  });
  ASSERT_TRUE(app.Listen("127.0.0.1", 0).ok());

  Client client(app.port());
  client.send(kUpgrade);
  const std::string head = client.head();
  EXPECT_TRUE(std::regex_match(
      head,
      std::regex("HTTP/1\\.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\\+xOo="
                 "\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} [\\d:]{8} GMT\r\n\r\n")))
      << head;
  // A masked ping "p" while the server writes.
  client.send(std::string("\x89\x81\x01\x02\x03\x04", 6) + static_cast<char>('p' ^ 0x01));

  std::vector<std::pair<int, std::string>> want = {
      {0x82, "one"}, {0x82, ""}, {0x82, large}, {0x81, "txt"}};
  for (int i = 0; i < 64; ++i) want.emplace_back(0x82, chunk);
  want.emplace_back(0x81, "end");
  std::vector<std::pair<int, std::string>> got;
  int pongs = 0;
  while (got.size() < want.size()) {
    auto f = client.frame();
    ASSERT_NE(f.first, 0) << "after " << got.size() << " frames";
    if (f.first == 0x8A) {
      EXPECT_EQ(f.second, "p");
      ++pongs;
      continue;
    }
    got.push_back(std::move(f));
  }
  // On a loaded machine the reading side may take the ping only after the
  // last write; its pong then comes after "end", still whole.
  if (pongs == 0 && client.frame() == std::pair<int, std::string>(0x8A, "p")) ++pongs;
  EXPECT_EQ(pongs, 1);
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(app.Shutdown(std::chrono::seconds(1)).ok());
}

// An upgrade served on a named thread moves there from the other one, answers
// 101 there, and early bytes sent with the request go along; one accepted
// there stays. The executor naming the thread may have been through require
// or prefer.
TEST(WebSocket, UpgradeServedOnAThreadMovesTheConnectionThere) {
  using Adapt = std::function<asio::any_io_executor(const asio::any_io_executor&)>;
  const std::pair<const char*, Adapt> forms[] = {
      {"as given", [](const asio::any_io_executor& ex) { return ex; }},
      {"required",
       [](const asio::any_io_executor& ex) -> asio::any_io_executor {
         return asio::require(ex, asio::execution::blocking.never);
       }},
      {"preferred",
       [](const asio::any_io_executor& ex) -> asio::any_io_executor {
         return asio::prefer(ex, asio::execution::outstanding_work.tracked);
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.first);
    const Adapt& adapt = form.second;
    App app(Options{});
    const std::vector<asio::any_io_executor> executors = {app.NextExecutor(), app.NextExecutor()};
    ASSERT_TRUE(executors[0] != executors[1]);
    const asio::any_io_executor named = executors[0];
    auto context = [](const asio::any_io_executor& ex) {
      return &asio::query(ex, asio::execution::context);
    };
    std::atomic<int> there{0};
    std::atomic<int> moved{0};
    app.router().Add(kGet, "/ws", [&](Ctx& c) {
      const bool on_named =
          named.target<asio::io_context::executor_type>()->running_in_this_thread();
      return c.UpgradeWebSocket(
          [&, on_named](std::shared_ptr<WebSocket> ws) {
            const asio::any_io_executor served = ws->executor();
            const auto* ctx = served.target<asio::io_context::executor_type>();
            if (context(served) == context(named) && ctx != nullptr &&
                ctx->running_in_this_thread()) {
              ++there;
              if (!on_named) ++moved;
            }
            asio::co_spawn(
                ws->executor(),
                [ws]() -> asio::awaitable<void> {
                  auto m = co_await ws->ReadPiece();
                  if (m.ok()) (void)co_await ws->Write(m->data, !m->text);
                },
                asio::detached);
          },
          adapt(named));
    });
    ASSERT_TRUE(app.Listen("127.0.0.1", 0).ok());
    // Connections accepted on either thread; the frame comes with the request.
    for (int i = 0; i < 4; ++i) {
      Client client(app.port());
      client.send(kUpgrade + std::string("\x82\x81\x01\x02\x03\x04", 6) +
                  static_cast<char>('z' ^ 0x01));
      ASSERT_NE(client.head().find(" 101 "), std::string::npos);
      EXPECT_EQ(client.frame(), (std::pair<int, std::string>{0x82, "z"}));
    }
    EXPECT_EQ(there.load(), 4);
    EXPECT_GE(moved.load(), 1);
    EXPECT_TRUE(app.Shutdown(std::chrono::seconds(1)).ok());
  }
}

// A client that sends pings and reads nothing fills the socket until a pong
// cannot be written; a second later the server drops the connection.
TEST(WebSocket, AReplyNotTakenWithinASecondEndsTheConnection) {
  App app(Options{});
  app.router().Add(kGet, "/ws", [&](Ctx& c) {
    return c.UpgradeWebSocket([&](std::shared_ptr<WebSocket> ws) { ReadUntilClosed(ws); });
  });
  ASSERT_TRUE(app.Listen("127.0.0.1", 0).ok());

  Client client(app.port(), 4096);
  client.send(kUpgrade);
  client.head();
  std::string ping = std::string("\x89\xfd\0\0\0\0", 6) + std::string(125, 'p');
  ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  // Filling the server's send buffer (up to 4 MiB of pongs) takes about half
  // a second here, several under the sanitizers.
  while (!dropped && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    const ssize_t n = ::send(client.fd(), ping.data(), ping.size(), MSG_NOSIGNAL);
    if (n > 0) {
      ping = ping.substr(std::size_t(n)) + ping.substr(0, std::size_t(n));  // keep frames whole
      continue;
    }
    if (errno == EAGAIN) {
      pollfd p{client.fd(), POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    dropped = true;
  }
  EXPECT_TRUE(dropped);
  // Not before the deadline: the first pong to block began after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(app.Shutdown(std::chrono::seconds(1)).ok());
}

}  // namespace
}  // namespace agent::http
