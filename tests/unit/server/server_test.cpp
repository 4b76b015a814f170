#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "jwt/jwt.h"
#include "logger/logger.h"

namespace agent {
namespace {

struct FakeChecker : HealthChecker {
  explicit FakeChecker(std::string err) : err(std::move(err)) {}
  Status Health() override {
    ++calls;
    if (err.empty()) return OK();
    return Error(err);
  }
  std::string err;
  std::atomic<int> calls{0};
};

struct NoReconciler : Reconciler {
  void TriggerReconcile(const ContextPtr&) override {}
};

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Bytes the kernel still holds to send on the loopback connection from
// local_port to peer_port (tx_queue in /proc/net/tcp), or -1 when not listed.
long sendQueue(std::uint16_t local_port, std::uint16_t peer_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues;
    row >> slot >> local >> remote >> state >> queues;
    auto port = [](const std::string& addr) {
      return std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16);
    };
    if (port(local) == local_port && port(remote) == peer_port)
      return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

// A loopback connection to port, retried while the server starts; -1 if none.
int dial(std::uint16_t port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// One request (with Connection: close) on a fresh connection; the whole reply
// up to the close.
std::string request(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& headers = {}) {
  int fd = dial(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n" + headers + "\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

std::string get(std::uint16_t port, const std::string& target) {
  return request(port, "GET", target);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(Server, HealthReportsTheFirstFailingChecker) {
  log::SetThreshold(log::Level::Error);
  Config cfg;
  cfg.Port = freePort();
  cfg.NodeName = "node";
  NoReconciler rec;
  FakeChecker healthy(""), stalled("controller loop stalled"), never("other");
  auto server = Server::New(cfg, rec, {&healthy, &stalled, &never});
  server->RegisterHandlers();
  auto ctx = Context::Make();
  std::thread serving([&] { server->Start(ctx); });

  std::string r = get(std::uint16_t(cfg.Port), "/healthz");
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(body(r), R"({"status":"fail","data":"controller loop stalled"})");
  EXPECT_EQ(healthy.calls, 1);
  EXPECT_EQ(never.calls, 0);

  stalled.err.clear();
  never.err.clear();
  r = get(std::uint16_t(cfg.Port), "/healthz");
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(body(r), "OK");
  EXPECT_EQ(never.calls, 1);

  ctx->cancel();
  serving.join();
}

// The stop waits 3 seconds for WebSocket handlers and then moves on; a
// bridge whose client reads nothing is still running then. Destroying the
// Server must stop the I/O threads before the state that bridge uses goes
// (the sanitizer builds run this), with the client still connected.
TEST(Server, StopsAndGoesWithAWebSocketClientAttached) {
  log::SetThreshold(log::Level::Error);
  const std::string keys = std::string(TEST_DATA_DIR) + "/../../jwt/data/";
  Config cfg;
  cfg.Port = freePort();
  cfg.NodeName = "node";
  cfg.VerificationKey = readFile(keys + "rsa2048.pub.pem");
  auto token = jwt::CreateToken(readFile(keys + "rsa2048.pem"), kControlPlaneIssuer, "node", "node",
                                nullptr, std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(token.ok()) << token.error().message();
  const std::string auth = "Authorization: Bearer " + *token + "\r\n";
  ::setenv("SHELL", "/bin/sh", 1);

  NoReconciler rec;
  FakeChecker healthy("");
  auto server = Server::New(cfg, rec, {&healthy});
  server->RegisterHandlers();
  auto ctx = Context::Make();
  std::thread serving([&] { server->Start(ctx); });
  const auto port = std::uint16_t(cfg.Port);

  std::string created = request(port, "POST", "/v1/terminals", auth);
  ASSERT_EQ(created.substr(0, created.find("\r\n")), "HTTP/1.1 201 Created") << created;
  auto at = created.find(R"("id":")");
  ASSERT_NE(at, std::string::npos);
  const std::string id = created.substr(at + 6, created.find('"', at + 6) - at - 6);

  int ws = dial(port);
  ASSERT_GE(ws, 0);
  std::string upgrade = "GET /v1/terminals/" + id +
                        "/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                        "dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                        auth + "\r\n";
  ASSERT_EQ(::write(ws, upgrade.data(), upgrade.size()), ssize_t(upgrade.size()));
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(ws, &ch, 1) == 1) head += ch;
  ASSERT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  // A masked binary message (zero mask) that floods the connection, which
  // this client never reads: the bridge's write stalls.
  const unsigned char flood[] = {0x82, 0x80 | 8, 0,   0,   0,   0,   'y',
                                 'e',  's',      ' ', 'x', 'x', 'x', '\n'};
  ASSERT_EQ(::write(ws, flood, sizeof flood), ssize_t(sizeof flood));
  // Stalled once the bytes waiting here and those the server's kernel holds
  // to send have both stopped growing for a second: on a loaded machine the
  // shell and the bridge can pause for a while, so a shorter quiet spell
  // proves nothing.
  sockaddr_in self{};
  socklen_t self_len = sizeof self;
  ASSERT_EQ(::getsockname(ws, reinterpret_cast<sockaddr*>(&self), &self_len), 0);
  const auto client_port = ntohs(self.sin_port);
  int waiting = 0;
  long queued = 0;
  for (int quiet = 0, i = 0; quiet < 5; ++i) {
    ASSERT_LT(i, 600) << "the bridge never stalled";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int now_waiting = 0;
    ASSERT_EQ(::ioctl(ws, FIONREAD, &now_waiting), 0);
    long now_queued = sendQueue(port, client_port);
    bool still = now_waiting == waiting && now_queued == queued;
    quiet = still && waiting >= (64 << 10) && queued > 0 ? quiet + 1 : 0;
    waiting = now_waiting;
    queued = now_queued;
  }

  const auto t0 = std::chrono::steady_clock::now();
  ctx->cancel();
  serving.join();
  // The stop gave up waiting for the bridge, which still runs.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
  server.reset();
  ::close(ws);
}

}  // namespace
}  // namespace agent
