#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/descriptors.h"
#include "common/unique_fd.h"

namespace agent {
namespace {

// An IPv4 socket of `type` bound to addr:port (0: any free one), listening when asked.
UniqueFd inet(int type, in_addr_t addr, std::uint16_t port, bool listening) {
  UniqueFd fd(::socket(AF_INET, type, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(CheckListeningSocket, OnlyTheAPIsKindOfListenerPasses) {
  UniqueFd good = inet(SOCK_STREAM, INADDR_ANY, 0, true);
  const std::uint16_t port = portOf(good.get());
  EXPECT_TRUE(CheckListeningSocket(good.get(), port));

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  UniqueFd rd(pipefd[0]), wr(pipefd[1]);
  UniqueFd loopback = inet(SOCK_STREAM, INADDR_LOOPBACK, 0, true);
  UniqueFd idle = inet(SOCK_STREAM, INADDR_ANY, 0, false);
  UniqueFd udp = inet(SOCK_DGRAM, INADDR_ANY, 0, false);
  UniqueFd v6(::socket(AF_INET6, SOCK_STREAM, 0));
  ASSERT_EQ(::listen(v6.get(), 8), 0);
  UniqueFd local(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;  // an abstract name of its own
  const std::string name = "listening-check-" + std::to_string(::getpid());
  name.copy(un.sun_path + 1, sizeof un.sun_path - 2);
  ASSERT_EQ(::bind(local.get(), reinterpret_cast<sockaddr*>(&un),
                   static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(local.get(), 8), 0);

  const std::string lo = "bound to 127.0.0.1:" + std::to_string(portOf(loopback.get()));
  const struct {
    int fd;
    std::uint16_t port;
    std::string err;
  } cases[] = {
      {rd.get(), port, "not a socket"},
      {udp.get(), portOf(udp.get()), "not an IPv4 TCP socket"},
      {v6.get(), port, "not an IPv4 TCP socket"},
      {local.get(), port, "not an IPv4 TCP socket"},
      {idle.get(), portOf(idle.get()), "not listening"},
      {loopback.get(), portOf(loopback.get()), lo},
      {good.get(), static_cast<std::uint16_t>(port + 1),
       "bound to 0.0.0.0:" + std::to_string(port)},
  };
  for (const auto& c : cases) {
    Status st = CheckListeningSocket(c.fd, c.port);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().message(), c.err);
  }
}

}  // namespace
}  // namespace agent
