// The API's HTTP layer as a client meets it: the real Server (connection
// reading, limits, router, authentication and handlers) listens on loopback,
// and each input is sent as the raw bytes of one connection, which then
// half-closes and reads the replies until the server closes.
//
// Every "$T" in the input is replaced by a valid control-plane token, so the
// handlers behind the authentication step are reached. PATH points at an
// empty folder: nothing the handlers start (reboot) can be found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "jwt/jwt.h"
#include "logger/logger.h"
#include "server/server.h"

namespace {

struct Healthy : agent::HealthChecker {
  agent::Status Health() override { return agent::OK(); }
};
struct NoPass : agent::Reconciler {
  void TriggerReconcile(const agent::ContextPtr&) override {}
};

struct Fixture {
  agent::Config cfg;
  Healthy healthy;
  NoPass reconciler;
  std::unique_ptr<agent::Server> server;
  std::string token;
  std::uint16_t port = 0;
  agent::ContextPtr ctx = agent::Context::Make();
  std::thread serving;
};

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t FreePort() {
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

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    agent::log::SetThreshold(agent::log::Level::Error);
    char empty[] = "/tmp/agent-fuzz-path-XXXXXX";
    if (mkdtemp(empty) == nullptr) fuzz::Fail("mkdtemp");
    setenv("PATH", empty, 1);
    setenv("SHELL", "/bin/true", 1);
    fx->cfg.NodeName = "node-fuzz";
    fx->cfg.VerificationKey = fuzz::DataFile("rsa1024.pub.pem");
    fx->port = FreePort();
    fx->cfg.Port = fx->port;
    auto token = agent::jwt::CreateToken(
        fuzz::DataFile("rsa1024.pem"), agent::kControlPlaneIssuer, "node-fuzz", "node-fuzz",
        nullptr, std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
    if (!token) fuzz::Fail("cannot make a token");
    fx->token = *token;
    fx->server = agent::Server::New(fx->cfg, fx->reconciler, {&fx->healthy});
    fx->server->RegisterHandlers();
    fx->serving = std::thread([fx] { fx->server->Start(fx->ctx); });
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(fx->port);
      if (fd >= 0) {
        ::close(fd);
        return fx;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fuzz::Fail("server did not start");
  }();
  return *f;
}

std::string Expand(std::string_view in, const std::string& token) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '$' && i + 1 < in.size() && in[i + 1] == 'T') {
      out += token;
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Stops the server in order before the process's static objects go: its I/O
// threads would otherwise still free connections into pools already destroyed.
void StopServer() {
  Fixture& f = fixture();
  f.ctx->cancel();
  f.serving.join();
  f.server.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  // Registered after the server's first connection, so it runs before the
  // destructors of the statics that connection created.
  static const bool stop_at_exit = std::atexit(StopServer) == 0;
  (void)stop_at_exit;
  const std::string bytes =
      Expand(std::string_view(reinterpret_cast<const char*>(data), size), f.token);
  int fd = Connect(f.port);
  if (fd < 0) fuzz::Fail("server stopped accepting connections");
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (limits, bad requests)
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0 && reply.rfind("HTTP/1.0 ", 0) != 0) {
    fuzz::Fail("reply is not HTTP");
  }
  return 0;
}
