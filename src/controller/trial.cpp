#include "controller/trial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/files.h"
#include "common/service_notify.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "logger/logger.h"

namespace agent {
namespace {

// A record is a few short lines; anything longer is not one.
constexpr std::size_t kRecordCap = 4096;

// "k1=N\nk2=N\n..." with exactly `keys` in order; N decimal, no sign, no
// leading zero, at most 18 digits (so it fits an int64 and shell arithmetic).
template <std::size_t K>
Result<std::array<std::int64_t, K>> parseRecord(std::string_view text,
                                                const std::array<std::string_view, K>& keys) {
  std::array<std::int64_t, K> out{};
  for (std::size_t i = 0; i < K; ++i) {
    const std::string_view key = keys[i];
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      return Error("record ends before " + std::string(key));
    }
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') {
      return Error("expected " + std::string(key) + "=");
    }
    std::string_view digits = line.substr(key.size() + 1);
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) {
      return Error("bad number for " + std::string(key));
    }
    std::int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return Error("bad number for " + std::string(key));
      v = v * 10 + (c - '0');
    }
    out[i] = v;
  }
  if (!text.empty()) return Error("unexpected text after the record");
  return out;
}

// The file's first kRecordCap + 1 bytes; nullopt when there is no file.
std::optional<std::string> readSmall(const std::string& path, int& err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[1024];
  while (out.size() <= kRecordCap) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  err = 0;
  return out;
}

Status notifyManager(const char* state) { return NotifyServiceManager(state); }

}  // namespace

Result<TrialRecord> ParseTrialRecord(std::string_view text) {
  if (text.size() > kRecordCap) return Error("record too long");
  auto v = parseRecord<3>(text, {"version", "began", "starts"});
  if (!v) return v.error();
  return TrialRecord{(*v)[0], (*v)[1], (*v)[2]};
}

std::string FormatTrialRecord(const TrialRecord& r) {
  return "version=" + std::to_string(r.version) + "\nbegan=" + std::to_string(r.began) +
         "\nstarts=" + std::to_string(r.starts) + "\n";
}

Result<BackoffRecord> ParseBackoffRecord(std::string_view text) {
  if (text.size() > kRecordCap) return Error("record too long");
  auto v = parseRecord<3>(text, {"version", "until", "count"});
  if (!v) return v.error();
  return BackoffRecord{(*v)[0], (*v)[1], (*v)[2]};
}

Status BeginTrial(const std::string& exe, std::int64_t version, std::time_t now) {
  const std::string good = GoodPath(exe), fresh = good + ".tmp";
  ::unlink(fresh.c_str());
  if (::link(exe.c_str(), fresh.c_str()) != 0) {
    return PathError("link", exe + " " + fresh, errno).wrap("begin trial");
  }
  if (::rename(fresh.c_str(), good.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return PathError("rename", fresh + " " + good, err).wrap("begin trial");
  }
  // A .good left by a killed update can already be this very file; the
  // rename then does nothing and leaves the fresh name behind.
  ::unlink(fresh.c_str());
  TrialRecord r{version, static_cast<std::int64_t>(now), 0};
  if (auto st = WriteFileAtomic(TrialPath(exe), FormatTrialRecord(r)); !st) {
    ::unlink(good.c_str());
    return st.error().wrap("begin trial");
  }
  return OK();
}

void AbandonTrial(const std::string& exe) {
  ::unlink(TrialPath(exe).c_str());
  ::unlink(GoodPath(exe).c_str());
}

Trial::Trial(std::string exe, std::int64_t version, bool pending, Notify notify)
    : exe_(std::move(exe)),
      version_(version),
      notify_(notify ? notify : &notifyManager),
      pending_(pending) {}

std::shared_ptr<Trial> Trial::Load(const std::string& exe, std::int64_t version, Notify notify) {
  int err = 0;
  auto text = readSmall(TrialPath(exe), err);
  bool pending = false;
  if (!text) {
    // Kept by an update killed before it recorded its trial: nothing to revert to.
    ::unlink(GoodPath(exe).c_str());
  } else {
    auto rec = ParseTrialRecord(*text);
    if (!rec) {
      log::Warn("update trial record unreadable, committing on the first heartbeat", "err",
                rec.error());
      pending = true;
    } else if (rec->version == version) {
      pending = true;
    } else {
      // Written just before a rename that never happened: this process is
      // the executable that was kept.
      AbandonTrial(exe);
    }
  }
  return std::shared_ptr<Trial>(new Trial(exe, version, pending, notify));
}

bool Trial::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void Trial::ApiListening() {
  std::lock_guard lock(mu_);
  listening_ = true;
  finishLocked();
}

void Trial::HeartbeatSucceeded() {
  std::lock_guard lock(mu_);
  heartbeat_ = true;
  finishLocked();
}

void Trial::finishLocked() {
  if (ready_ || !listening_ || (pending_ && !heartbeat_)) return;
  if (pending_) {
    pending_ = false;
    // The record goes last: until it is gone the guard can still revert.
    ::unlink(GoodPath(exe_).c_str());
    int err = 0;
    if (auto text = readSmall(BackoffPath(exe_), err)) {
      auto rec = ParseBackoffRecord(*text);
      if (!rec || rec->version == version_) ::unlink(BackoffPath(exe_).c_str());
    }
    if (::unlink(TrialPath(exe_).c_str()) != 0 && errno != ENOENT) {
      log::Warn("update commit failed", "version", version_, "err",
                PathError("remove", TrialPath(exe_), errno));
    } else {
      log::Info("update committed", "version", version_);
    }
  }
  ready_ = true;
  if (Status st = notify_("READY=1"); !st) {
    log::Warn("service manager notify failed", "err", st.error());
  }
}

std::optional<std::time_t> Trial::HeldBackUntil(std::int64_t version, std::time_t now) const {
  int err = 0;
  auto text = readSmall(BackoffPath(exe_), err);
  if (!text) return std::nullopt;
  // Unreadable: no hold. The guard writes it anew at the next revert.
  auto rec = ParseBackoffRecord(*text);
  if (!rec || rec->version != version || rec->until <= now) return std::nullopt;
  return static_cast<std::time_t>(rec->until);
}

}  // namespace agent
