#include "common/service_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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

constexpr long kMaxPassed = 65536;

// The process's open descriptors, from /proc/self/fd; without it, every
// number up to the descriptor limit (at most kMaxPassed + 3 of them).
std::vector<int> openDescriptors() {
  std::vector<int> out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      int fd = -1;
      std::string_view name(e->d_name);
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (ec == std::errc() && end == name.data() + name.size() && fd != own) out.push_back(fd);
    }
    ::closedir(dir);
    return out;
  }
  rlimit lim{};
  long high = kMaxPassed + 3;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(high))
    high = static_cast<long>(lim.rlim_cur);
  for (long fd = 0; fd < high; ++fd) out.push_back(static_cast<int>(fd));
  return out;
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

std::vector<PassedDescriptor> TakePassedDescriptors(InheritedDescriptors* closed) {
  std::vector<PassedDescriptor> out;
  const char* pidVar = std::getenv("LISTEN_PID");
  const char* countVar = std::getenv("LISTEN_FDS");
  long pid = 0, count = 0;
  // Why the descriptors beyond those taken are there.
  std::string why;
  if (pidVar == nullptr && countVar == nullptr) {
    why = "none passed";
  } else if (!parseCount(pidVar, pid) || pid != ::getpid()) {
    why = "LISTEN_PID \"" + std::string(pidVar ? pidVar : "") + "\" is not this process";
  } else if (!parseCount(countVar, count) || count < 1 || count > kMaxPassed) {
    why = "LISTEN_FDS \"" + std::string(countVar ? countVar : "") + "\" is not a count from 1 to " +
          std::to_string(kMaxPassed);
    count = 0;
  } else {
    why = "beyond LISTEN_FDS " + std::to_string(count);
  }
  const char* names = std::getenv("LISTEN_FDNAMES");
  std::string_view rest = names ? names : "";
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
  // Every other descriptor without close-on-exec came through exec from
  // whoever started the agent, meant for another process or for none; what
  // this process opened itself carries the flag.
  int n = 0;
  for (int fd : openDescriptors()) {
    if (fd < 3) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    ::close(fd);
    ++n;
  }
  if (closed) *closed = {n, n ? why : std::string()};
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return out;
}

}  // namespace agent
