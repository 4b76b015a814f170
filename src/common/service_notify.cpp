#include "common/service_notify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text.h"
#include "common/unique_fd.h"

namespace agent {

namespace {

// The notify socket's address from NOTIFY_SOCKET; false when it is unset or empty.
Result<bool> notifyAddress(sockaddr_un& addr, socklen_t& len) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return false;
  std::string_view name(env);

  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof(addr.sun_path)) return Error("notify socket name too long");
  if (name[0] != '@' && name[0] != '/') return Error("unsupported notify socket address");
  std::memcpy(addr.sun_path, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: the length bounds the name
  } else {
    ++len;  // the terminating NUL of a path
  }
  return true;
}

Status send(const sockaddr_un& addr, socklen_t len, std::string_view state,
            std::span<const int> fds) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error("notify socket: " + ErrnoText(errno));
  iovec iov{const_cast<char*>(state.data()), state.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_un*>(&addr);
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    control.resize(CMSG_SPACE(fds.size_bytes()));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size_bytes());
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size_bytes());
  }
  ssize_t n = ::sendmsg(fd.get(), &msg, MSG_NOSIGNAL);
  if (n < 0) return Error("notify send: " + ErrnoText(errno));
  if (static_cast<std::size_t>(n) != state.size()) return Error("notify send: short write");
  return OK();
}

bool parseCount(const char* s, long& out) {
  if (s == nullptr || *s == '\0') return false;
  std::string_view v(s);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

Status NotifyServiceManager(std::string_view state) {
  sockaddr_un addr;
  socklen_t len = 0;
  Result<bool> have = notifyAddress(addr, len);
  if (!have) return have.error();
  if (!*have) return OK();
  return send(addr, len, state, {});
}

Status NotifyServiceManagerWithFds(std::string_view state, std::span<const int> fds) {
  sockaddr_un addr;
  socklen_t len = 0;
  Result<bool> have = notifyAddress(addr, len);
  if (!have) return have.error();
  if (!*have) return Error("no notify socket");
  return send(addr, len, state, fds);
}

std::vector<PassedDescriptor> TakePassedDescriptors() {
  std::vector<PassedDescriptor> out;
  long pid = 0, count = 0;
  const bool ours = parseCount(std::getenv("LISTEN_PID"), pid) && pid == ::getpid() &&
                    parseCount(std::getenv("LISTEN_FDS"), count) && count > 0 && count <= 65536;
  const char* names = std::getenv("LISTEN_FDNAMES");
  std::string_view rest = names ? names : "";
  if (ours) {
    for (long i = 0; i < count; ++i) {
      PassedDescriptor d;
      d.fd = static_cast<int>(3 + i);
      std::size_t colon = rest.find(':');
      d.name = std::string(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      int flags = ::fcntl(d.fd, F_GETFD);
      if (flags < 0) continue;
      ::fcntl(d.fd, F_SETFD, flags | FD_CLOEXEC);
      out.push_back(std::move(d));
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return out;
}

}  // namespace agent
