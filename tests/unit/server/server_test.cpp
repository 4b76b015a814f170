#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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

// One request on a fresh connection; the whole reply up to the close.
std::string get(std::uint16_t port, const std::string& target) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    ::close(fd);
    return out;
  }
  return {};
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

}  // namespace
}  // namespace agent
