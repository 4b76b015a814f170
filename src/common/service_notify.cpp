#include "common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text.h"
#include "common/unique_fd.h"

namespace agent {

Status NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return OK();
  std::string_view name(env);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof(addr.sun_path)) return Error("notify socket name too long");
  if (name[0] != '@' && name[0] != '/') return Error("unsupported notify socket address");
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: the length bounds the name
  } else {
    ++len;  // the terminating NUL of a path
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error("notify socket: " + ErrnoText(errno));
  ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&addr), len);
  if (n < 0) return Error("notify send: " + ErrnoText(errno));
  if (static_cast<std::size_t>(n) != state.size()) return Error("notify send: short write");
  return OK();
}

}  // namespace agent
