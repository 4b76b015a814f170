#include "common/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text.h"

namespace agent {

namespace {

// Written once by RaiseOpenFileLimit before any thread starts, read only after.
bool g_raised = false;
struct rlimit g_original {};

}  // namespace

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const struct rlimit original = lim;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  g_original = original;
  g_raised = true;
}

void RestoreOpenFileLimit() {
  if (g_raised) ::setrlimit(RLIMIT_NOFILE, &g_original);
}

void CloseOnExecFrom(int lowfd) {
  if (::close_range(static_cast<unsigned>(lowfd), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: every number below the limit, one by one.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  for (rlim_t fd = static_cast<rlim_t>(lowfd); fd < lim.rlim_cur; ++fd) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

Status CheckListeningSocket(int fd, std::uint16_t port) {
  auto option = [fd](int name, int& value) {
    socklen_t len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &len) == 0;
  };
  int domain = 0, type = 0, protocol = 0, listening = 0;
  if (!option(SO_DOMAIN, domain)) {
    if (errno == ENOTSOCK) return Error("not a socket");
    return Error("getsockopt: " + ErrnoText(errno));
  }
  if (!option(SO_TYPE, type) || !option(SO_PROTOCOL, protocol) || !option(SO_ACCEPTCONN, listening))
    return Error("getsockopt: " + ErrnoText(errno));
  if (domain != AF_INET || type != SOCK_STREAM || protocol != IPPROTO_TCP)
    return Error("not an IPv4 TCP socket");
  if (listening == 0) return Error("not listening");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error("getsockname: " + ErrnoText(errno));
  if (ntohs(addr.sin_port) != port || addr.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return Error("bound to " + std::string(text) + ":" + std::to_string(ntohs(addr.sin_port)));
  }
  return OK();
}

}  // namespace agent
