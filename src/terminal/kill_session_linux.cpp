#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "terminal/internal.h"

namespace agent::terminal {
namespace {

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool readSmallFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

std::string_view sessionField(std::string_view stat) { return statField(stat, 4); }

std::string_view statField(std::string_view stat, int n) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  std::string_view rest = stat.substr(close + 1);
  int field = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isBlank(rest[i])) ++i;
    if (i == rest.size()) break;
    std::size_t start = i;
    while (i < rest.size() && !isBlank(rest[i])) ++i;
    if (++field == n) return rest.substr(start, i - start);
  }
  return {};
}

bool pidfdEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

void killSession(std::int64_t pid, const std::function<bool()>& leaderHeld) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return;
  const std::string want = std::to_string(pid);
  std::string stat;
  auto inSession = [&](const std::string& path) {
    return readSmallFile(path, stat) && sessionField(stat) == want;
  };
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (!isDecimal(name) || name == want) continue;
    const std::string path = "/proc/" + std::string(name) + "/stat";
    if (!inSession(path)) continue;
    pid_t target = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), target);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    // Held, the number is this process's until it is reaped: read again,
    // the session is that process's own.
    UniqueFd member(PidfdOpen(target));
    if (!member || !inSession(path)) continue;
    if (!leaderHeld()) return;
    ::syscall(SYS_pidfd_send_signal, member.get(), SIGKILL, nullptr, 0);
  }
}

}  // namespace agent::terminal
