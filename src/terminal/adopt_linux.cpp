#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "common/text.h"
#include "terminal/internal.h"

namespace agent::terminal {
namespace {

bool isMaster(int fd, unsigned& number) { return ::ioctl(fd, TIOCGPTN, &number) == 0; }

bool parseNumber(std::string_view s, long long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<KeptSession> checkKeptSession(const std::string& name, std::vector<UniqueFd> fds) {
  if (!std::string_view(name).starts_with(kStoreNamePrefix)) return Error("not a terminal session");
  const std::string id = name.substr(kStoreNamePrefix.size());
  if (fds.size() != 2) return Error(std::to_string(fds.size()) + " descriptors, want 2");

  unsigned number = 0;
  int masterAt = -1;
  for (int i = 0; i < 2; ++i) {
    if (isMaster(fds[i].get(), number)) {
      masterAt = i;
      break;
    }
  }
  if (masterAt < 0) return Error("no pseudo-terminal master");
  KeptSession k;
  k.master = std::move(fds[masterAt]);
  Result<SessionRecord> rec = SessionRecord::Open(std::move(fds[1 - masterAt]), k.fields);
  if (!rec) return rec.error().wrap("record");
  k.record = std::move(*rec);
  if (k.fields.id != id) return Error("record of another session (" + k.fields.id + ")");

  const std::string pid = std::to_string(k.fields.pid);
  // The pidfd first: whatever the checks below find is then about the
  // process it holds, not one that took over a freed id.
  k.pidfd = UniqueFd(PidfdOpen(static_cast<pid_t>(k.fields.pid)));
  if (!k.pidfd) return Error("shell " + pid + " is not running");
  std::string stat;
  if (!readSmallFile("/proc/" + pid + "/stat", stat))
    return Error("shell " + pid + " is not running");
  if (statField(stat, 1) == "Z") return Error("shell " + pid + " has ended");
  if (statField(stat, 4) != pid) return Error("process " + pid + " leads no session");
  struct stat slave {};
  const std::string slavePath = "/dev/pts/" + std::to_string(number);
  if (::stat(slavePath.c_str(), &slave) < 0)
    return Error("stat " + slavePath + ": " + ErrnoText(errno));
  // The kernel's encoding: major in bits 8-15, minor in bits 0-7 and 20-31.
  long long tty = 0;
  const bool same = parseNumber(statField(stat, 5), tty) &&
                    ((tty >> 8) & 0xfff) == major(slave.st_rdev) &&
                    ((tty & 0xff) | ((tty >> 12) & 0xfff00)) == minor(slave.st_rdev);
  if (!same) return Error("process " + pid + " is not the shell of " + slavePath);
  k.exitFd = UniqueFd(::fcntl(k.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!k.exitFd) return Error("dup: " + ErrnoText(errno));
  return k;
}

}  // namespace agent::terminal
