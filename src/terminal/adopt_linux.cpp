#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "terminal/internal.h"

namespace agent::terminal {
namespace {

// The one place that reads a store name; Manager's storeName writes it.
std::optional<std::string> sessionIDOf(std::string_view name) {
  if (!name.starts_with(kStoreNamePrefix)) return std::nullopt;
  return std::string(name.substr(kStoreNamePrefix.size()));
}

bool isMaster(int fd, unsigned& number) { return ::ioctl(fd, TIOCGPTN, &number) == 0; }

bool parseNumber(std::string_view s, long long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<KeptSession> checkKeptSession(const std::string& name, std::vector<UniqueFd> fds) {
  const std::optional<std::string> id = sessionIDOf(name);
  if (!id) return Error("not a terminal session");
  // The store keeps every descriptor sent under a name: two sessions kept
  // under one name arrive as one group, and neither can be told apart.
  if (fds.size() > 2)
    return Error("name kept more than once: " + std::to_string(fds.size()) +
                 " descriptors, want 2");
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
  if (k.fields.id != *id) return Error("record of another session (" + k.fields.id + ")");
  struct stat st {};
  if (::fstat(k.record.fd(), &st) < 0) return Error("fstat record: " + ErrnoText(errno));
  k.identity.pid = k.fields.pid;
  k.identity.recordFs = st.st_dev;
  k.identity.record = st.st_ino;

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
  const std::string slavePath = "/dev/pts/" + std::to_string(number);
  // The terminal itself, on the devpts instance of the master, which this
  // agent's /dev/pts need not be.
  UniqueFd peer(::ioctl(k.master.get(), TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!peer) return Error("open the terminal of the master: " + ErrnoText(errno));
  if (::fstat(peer.get(), &st) < 0) return Error("fstat " + slavePath + ": " + ErrnoText(errno));
  k.identity.ttyFs = st.st_dev;
  k.identity.tty = st.st_rdev;
  // The kernel's encoding: major in bits 8-15, minor in bits 0-7 and 20-31.
  long long tty = 0;
  const bool same = parseNumber(statField(stat, 5), tty) &&
                    ((tty >> 8) & 0xfff) == major(st.st_rdev) &&
                    ((tty & 0xff) | ((tty >> 12) & 0xfff00)) == minor(st.st_rdev);
  if (!same) return Error("process " + pid + " is not the shell of " + slavePath);
  // Device numbers repeat across devpts instances: only the terminal can
  // tell which session it controls (asked through the master, as anyone may).
  pid_t sid = 0;
  if (::ioctl(k.master.get(), TIOCGSID, &sid) < 0)
    return Error("process " + pid + " is not the shell of " + slavePath +
                 ": the terminal controls no session");
  if (sid != static_cast<pid_t>(k.fields.pid))
    return Error("process " + pid + " is not the shell of " + slavePath +
                 ": the terminal controls session " + std::to_string(sid));
  // Alive after the checks, so its number named it throughout.
  if (pidfdEnded(k.pidfd.get())) return Error("shell " + pid + " has ended");
  k.exitFd = UniqueFd(::fcntl(k.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!k.exitFd) return Error("dup: " + ErrnoText(errno));
  return k;
}

std::vector<std::string> sharedClaims(const std::vector<Claim>& claims) {
  std::vector<std::string> out(claims.size());
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const KeptIdentity& a = claims[i].identity;
    for (std::size_t j = 0; j < claims.size(); ++j) {
      const KeptIdentity& b = claims[j].identity;
      if (j == i) continue;
      if (a.pid == b.pid)
        out[i] = "shell " + std::to_string(a.pid);
      else if (a.ttyFs == b.ttyFs && a.tty == b.tty)
        out[i] = "terminal";
      else if (a.recordFs == b.recordFs && a.record == b.record)
        out[i] = "record";
      else
        continue;
      out[i] += " is also kept as " + claims[j].name;
      break;
    }
  }
  return out;
}

std::vector<std::pair<std::string, KeptSession>> checkPassed(
    std::vector<PassedDescriptor> passed,
    const std::function<void(const std::string& name, Error why)>& refuse) {
  std::vector<std::pair<std::string, std::vector<UniqueFd>>> groups;
  for (PassedDescriptor& d : passed) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == d.name; });
    if (it == groups.end()) {
      groups.emplace_back(d.name, std::vector<UniqueFd>());
      it = std::prev(groups.end());
    }
    it->second.emplace_back(d.fd);
  }
  std::vector<std::pair<std::string, KeptSession>> checked;
  for (auto& [name, fds] : groups) {
    Result<KeptSession> kept = checkKeptSession(name, std::move(fds));
    if (kept)
      checked.emplace_back(name, std::move(*kept));
    else
      refuse(name, kept.error());
  }
  std::vector<Claim> claims;
  for (const auto& [name, k] : checked) claims.push_back({name, k.identity});
  const std::vector<std::string> shared = sharedClaims(claims);
  std::vector<std::pair<std::string, KeptSession>> out;
  for (std::size_t i = 0; i < checked.size(); ++i) {
    if (shared[i].empty())
      out.push_back(std::move(checked[i]));
    else
      refuse(checked[i].first, Error(shared[i]));
  }
  return out;
}

}  // namespace agent::terminal
