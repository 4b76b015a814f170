#include "controller/loop.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "client/reply_body.h"
#include "client/transport.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "controller/controller.h"
#include "controller/trial.h"
#include "logger/logger.h"

namespace agent {

namespace {

// Writes all of data; returns 0 or the errno of the failing write.
int writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

void syncDir(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error pathError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + ErrnoText(errnum));
}

Status mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OK();
    return pathError("mkdir", dir, ENOTDIR);
  }
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) {
    if (auto parent = mkdirAll(dir.substr(0, j - 1), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OK();
    return pathError("mkdir", dir, err);
  }
  return OK();
}

namespace {

// Removes the temporary files of earlier writes of `base` that a killed
// process left in dir; an agent restarted after every crash would otherwise
// pile up a copy of the file per crash. Only this process writes the file, so
// every such name is stale. Errors are ignored: the write does not need it.
void removeStaleTemps(const std::string& dir, const std::string& base) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  const std::string prefix = "." + base + ".tmp-";
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(d.get()), e->d_name, 0);
    }
  }
}

}  // namespace

Status writeFileAtomic(const std::string& path, const std::string& content) {
  struct stat old;
  bool replacing = ::stat(path.c_str(), &old) == 0;
  if (!replacing && errno != ENOENT) return pathError("stat", path, errno);

  const std::string dir = dirOf(path);
  const std::string base = path.substr(path.rfind('/') + 1);
  // mkostemp creates with O_CREAT|O_EXCL, so a link planted at the name is
  // never followed, and the fresh file starts with mode 0600.
  removeStaleTemps(dir, base);
  std::string tmp = dir + "/." + base + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", tmp, errno);

  auto fail = [&](const char* op, int err) {
    fd.reset(-1);
    ::unlink(tmp.c_str());
    return pathError(op, tmp, err);
  };
  if (int err = writeAll(fd.get(), content.data(), content.size())) return fail("write", err);
  if (replacing) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return fail("chown", errno);
    }
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (int err = fd.close()) {
    ::unlink(tmp.c_str());
    return pathError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", tmp + " " + path, err);
  }
  syncDir(dir);
  return OK();
}

IngressPort normalizeIngressPort(IngressPort p) {
  if (p.Proto.empty()) p.Proto = "any";
  if (p.From == "0.0.0.0/0" || p.From == "::/0") p.From.clear();
  return p;
}

bool ingressPortLess(const IngressPort& a, const IngressPort& b) {
  if (a.Port != b.Port) return a.Port < b.Port;
  if (a.Proto != b.Proto) return a.Proto < b.Proto;
  return a.From < b.From;
}

std::vector<std::string> ufwAllowArgs(std::int64_t port, const std::string& proto,
                                      const std::string& from) {
  const std::string p = std::to_string(port);
  if (from.empty()) {
    if (proto == "any") return {"allow", p};
    return {"allow", p + "/" + proto};
  }
  if (proto == "any") return {"allow", "from", from, "to", "any", "port", p};
  return {"allow", "from", from, "to", "any", "port", p, "proto", proto};
}

Status runCmd(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  Status st = RunCommand(argv, output);
  if (st) return OK();
  return Error(st.error().message() + ": " + std::string(TrimSpace(output)));
}

// ---- the loop and the pass ----

void Controller::Run(const ContextPtr& ctx) {
  log::Info("controller loop started", "interval", interval_);
  reconcile(ctx);
  // A fixed grid from the end of the first pass. At most one tick waits while
  // a pass runs; the ones missed meanwhile are dropped, not made up.
  auto next = clock_->Now() + interval_;
  for (;;) {
    // Due back a margin after the tick; inside reconcile, waiting for the
    // pass lock included, the pass's lease stands for the loop.
    loopLease_.Renew(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(next - clock_->Now()) +
        kWatchMargin);
    if (clock_->WaitUntil(ctx, next)) break;
    loopLease_.Pause();
    auto late = clock_->Now() - next;
    auto skipped = late.count() > 0 ? late / interval_ : 0;
    next += interval_ * (skipped + 1);
    reconcile(ctx);
  }
  loopLease_.Pause();
  log::Info("controller loop stopped");
}

void Controller::reconcile(const ContextPtr& ctx) {
  std::lock_guard pass(passMu_);
  // Each step renews the lease for as long as it may take; paused again
  // before the lock goes.
  struct PauseAtEnd {
    const Watchdog::Lease& lease;
    ~PauseAtEnd() { lease.Pause(); }
  } pauseAtEnd{passLease_};
  log::Debug("reconciling", "node", cfg_.NodeName);
  passLease_.Renew(kHeartbeatWatch);
  auto reply = client_->ReportHeartbeat(ctx, cfg_.NodeName, kVersion);
  if (!reply) {
    log::Warn("heartbeat failed", "err", reply.error());
  } else {
    log::Debug("heartbeat reported");
    if (trial_) trial_->HeartbeatSucceeded();
    const HeartbeatResponse& r = reply.value();
    passLease_.Renew(kStepWatch);
    if (auto st = reconcileSSHKeys(r.AuthorizedSSHKeys); !st) {
      log::Warn("failed to reconcile SSH keys", "err", st.error());
    }
    passLease_.Renew(kStepWatch);
    if (auto st = reconcileUFW(r.IngressPorts); !st) {
      log::Warn("failed to reconcile UFW", "err", st.error());
    }
    writeVersionLine(r.LatestVersion);
    if (r.LatestVersion != kVersion && !r.DownloadUrl.empty() && !heldBack(r.LatestVersion)) {
      log::Info("new version available, updating", "current", kVersion, "latest", r.LatestVersion);
      passLease_.Renew(kUpdateWatch);
      if (auto st = selfUpdate(r.DownloadUrl, r.LatestVersion); !st)
        log::Warn("self-update failed", "err", st.error());
    }
  }
  lastReconcile_.store(clock_->Now().time_since_epoch().count(), std::memory_order_release);
}

bool Controller::heldBack(std::int64_t version) {
  if (!trial_) return false;
  auto until = trial_->HeldBackUntil(version, ::time(nullptr));
  if (!until) return false;
  // Once per version and process: the pass runs every 20 s.
  if (heldBackLogged_ != version) {
    heldBackLogged_ = version;
    char when[32];
    std::tm tm{};
    ::gmtime_r(&*until, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    log::Info("update held back", "version", version, "until", std::string(when), "reason",
              std::string("reverted"));
  }
  return true;
}

void Controller::writeVersionLine(std::int64_t latest) {
  // Plain text, not a log record: one write so it never interleaves with one.
  std::string line = "latest version:  " + std::to_string(latest) +
                     " current V:  " + std::to_string(kVersion) + "\n";
  writeAll(stdout_fd_, line.data(), line.size());
}

Status Controller::reconcileSSHKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> recorded;
  {
    std::lock_guard lock(mu_);
    if (currentState_.AuthorizedSSHKeys) recorded = *currentState_.AuthorizedSSHKeys;
  }
  if (keys == recorded) return OK();

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  const std::string dir = std::string(home) + "/.ssh";
  if (auto st = mkdirAll(dir, 0700); !st) return st;

  std::string content;
  for (const auto& k : keys) {
    content += k;
    content += '\n';
  }
  if (auto st = writeFileAtomic(dir + "/authorized_keys", content); !st) return st;

  {
    std::lock_guard lock(mu_);
    currentState_.AuthorizedSSHKeys = keys;
  }
  log::Info("SSH keys updated", "count", keys.size());
  return OK();
}

Status Controller::reconcileUFW(const std::vector<IngressPort>& ports) {
  // Each command may take as long as a step: a rebuild with many rules runs
  // one per rule.
  auto ufw = [this](const std::vector<std::string>& args) {
    passLease_.Renew(kStepWatch);
    return runCmd("ufw", args);
  };
  if (ports.empty()) {
    bool disabled;
    {
      std::lock_guard lock(mu_);
      disabled = currentState_.IngressPorts && currentState_.IngressPorts->empty();
    }
    if (disabled) return OK();
    if (auto st = ufw({"--force", "disable"}); !st) return st.error().wrap("ufw disable");
    log::Info("UFW disabled");
    std::lock_guard lock(mu_);
    currentState_.IngressPorts.emplace();
    return OK();
  }

  if (auto st = ValidateIngressPorts(ports); !st) return st.error().wrap("invalid ingress rules");

  std::vector<IngressPort> rules;
  rules.reserve(ports.size() + 1);
  for (const auto& p : ports) rules.push_back(normalizeIngressPort(p));
  bool apiOpen = std::any_of(rules.begin(), rules.end(), [&](const IngressPort& p) {
    return p.Port == cfg_.Port && (p.Proto == "tcp" || p.Proto == "any") && p.From.empty();
  });
  if (!apiOpen) rules.push_back(IngressPort{cfg_.Port, "tcp", ""});
  std::sort(rules.begin(), rules.end(), ingressPortLess);

  {
    std::lock_guard lock(mu_);
    if (currentState_.IngressPorts && *currentState_.IngressPorts == rules) return OK();
  }

  if (auto st = ufw({"--force", "reset"}); !st) return st.error().wrap("ufw reset");
  if (auto st = ufw({"default", "deny", "incoming"}); !st) {
    return st.error().wrap("ufw default deny incoming");
  }
  if (auto st = ufw({"default", "allow", "outgoing"}); !st) {
    return st.error().wrap("ufw default allow outgoing");
  }
  for (const auto& r : rules) {
    if (auto st = ufw(ufwAllowArgs(r.Port, r.Proto, r.From)); !st) {
      return st.error().wrap("ufw allow port=" + std::to_string(r.Port) + " proto=" + r.Proto +
                             " from=" + Quote(r.From));
    }
  }
  if (auto st = ufw({"--force", "enable"}); !st) return st.error().wrap("ufw enable");

  log::Info("UFW configured", "rules", rules);
  std::lock_guard lock(mu_);
  currentState_.IngressPorts = std::move(rules);
  return OK();
}

// ---- self-update ----

namespace {

constexpr unsigned char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};

struct Download {
  CURL* curl = nullptr;
  std::string tmp;
  UniqueFd fd;
  enum class Fail {
    kNone,
    kStatus,
    kCreate,
    kWrite,
    kNotExecutable,
    kTooLarge,
    kNoSpace,
    kStatfs
  } fail = Fail::kNone;
  long status = 0;
  int err = 0;
  unsigned char head[4] = {};
  size_t headLen = 0;
  // Decoded bytes written so far, and how many may be: the size limit, or
  // less where the file system's free space above the reserve is smaller.
  std::uint64_t written = 0;
  std::uint64_t budget = kMaxExecutableBytes;
  std::uint64_t avail = 0;  // free bytes when the file was created
};

constexpr std::uint64_t kMiB = 1024 * 1024;

bool openTemp(Download* d) {
  // Before a byte is written: the file system keeps its reserve whatever the
  // download turns out to be (a gzip body can inflate without end).
  struct statfs fs;
  if (::statfs(dirOf(d->tmp).c_str(), &fs) != 0) {
    d->err = errno;
    d->fail = Download::Fail::kStatfs;
    return false;
  }
  d->avail = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
  if (d->avail <= kFreeSpaceReserve) {
    d->fail = Download::Fail::kNoSpace;
    return false;
  }
  d->budget = std::min(kMaxExecutableBytes, d->avail - kFreeSpaceReserve);
  // O_NOFOLLOW: a link planted at the temporary name is refused, not written through.
  d->fd.reset(::open(d->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (d->fd.get() >= 0) return true;
  d->err = errno;
  d->fail = Download::Fail::kCreate;
  return false;
}

// The temporary file is created once the final response's header ends with
// status 200, before any of its body arrives; from then on a transfer that
// fails is a failed copy into the file.
size_t onHeader(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* d = static_cast<Download*>(userdata);
  const size_t len = size * nmemb;
  const std::string_view line(data, len);
  if (d->fd.get() < 0 && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 200 && !openTemp(d)) return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* d = static_cast<Download*>(userdata);
  const size_t len = size * nmemb;
  if (len == 0) return 0;
  if (d->fd.get() < 0) {
    long code = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      d->status = code;
      d->fail = Download::Fail::kStatus;
      return 0;
    }
    if (!openTemp(d)) return 0;
  }
  // Refuse anything that is not an executable as soon as its first bytes show it.
  for (size_t i = 0; d->headLen < sizeof d->head && i < len; ++i) d->head[d->headLen++] = data[i];
  if (std::memcmp(d->head, kElfMagic, d->headLen) != 0) {
    d->fail = Download::Fail::kNotExecutable;
    return 0;
  }
  if (d->written + len > d->budget) {
    d->fail = d->written + len > kMaxExecutableBytes ? Download::Fail::kTooLarge
                                                     : Download::Fail::kNoSpace;
    return 0;
  }
  d->written += len;
  if (int err = writeAll(d->fd.get(), data, len)) {
    d->err = err;
    d->fail = Download::Fail::kWrite;
    return 0;
  }
  return len;
}

bool isHTTPS(const std::string& url, std::string& scheme) {
  auto colon = url.find(':');
  scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    valid =
        valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  }
  if (!valid) scheme.clear();
  std::string lower = scheme;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "https";
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return pathError("readlink", "/proc/self/exe", errno);
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return pathError("realpath", path, errno);
  return std::string(real);
}

Status selfUpdate(const std::string& url, std::int64_t version) {
  auto exe = ExecutablePath();
  if (!exe) return exe.error().wrap("locate executable");
  return selfUpdateAt(url, version, exe.value(), true);
}

Status selfUpdateAt(const std::string& url, std::int64_t version, const std::string& exe_path,
                    bool exit_on_success) {
  std::string scheme;
  if (!isHTTPS(url, scheme)) {
    return Error("refused URL scheme " + Quote(scheme) + ": only https is allowed")
        .wrap("download");
  }

  // Declared first so it outlives the handle and its connections.
  TransportState transport;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("cannot create HTTP client").wrap("download");
  Download d;
  d.curl = curl.get();
  d.tmp = exe_path + ".new";
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  // Trust, redirects (at most 10) and proxies as for the heartbeat; HTTPS only.
  ApplyTransportDefaults(h, url, transport);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A stalled or crawling server must not hold the loop for ever.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  ReplyBody body(h, onBody, &d);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  // A proxy's answer to CONNECT is not the server's header.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && !body.Finish()) rc = CURLE_BAD_CONTENT_ENCODING;

  auto discard = [&] {
    if (d.fd.get() >= 0) {
      d.fd.reset(-1);
      ::unlink(d.tmp.c_str());
    }
  };
  switch (d.fail) {
    case Download::Fail::kStatus:
      return Error("download returned status " + std::to_string(d.status));
    case Download::Fail::kCreate:
      return pathError("open", d.tmp, d.err).wrap("create temp file");
    case Download::Fail::kWrite:
      discard();
      return pathError("write", d.tmp, d.err).wrap("write temp file");
    case Download::Fail::kNotExecutable:
      discard();
      return Error("download is not an executable");
    case Download::Fail::kTooLarge:
      discard();
      return Error("download exceeds the " + std::to_string(kMaxExecutableBytes / kMiB) +
                   " MiB limit of an executable");
    case Download::Fail::kNoSpace: {
      discard();
      const std::string dir = dirOf(d.tmp);
      const std::string keep = std::to_string(kFreeSpaceReserve / kMiB) + " MiB must stay free";
      const std::string free = std::to_string(d.avail / kMiB) + " MiB free";
      if (d.avail <= kFreeSpaceReserve) {
        return Error("not enough free space in " + dir + ": " + free + ", " + keep);
      }
      return Error("not enough free space in " + dir + ": the download outgrew the " +
                   std::to_string(d.budget / kMiB) + " MiB that can be used (" + free + ", " +
                   keep + ")");
    }
    case Download::Fail::kStatfs:
      return pathError("statfs", dirOf(d.tmp), d.err).wrap("check free space");
    case Download::Fail::kNone:
      break;
  }
  if (rc != CURLE_OK) {
    const bool copying = d.fd.get() >= 0;
    discard();
    // The first URL was https, so an unsupported protocol comes from a redirect.
    char* target = nullptr;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target &&
        !isHTTPS(target, scheme)) {
      return Error("refused redirect to URL scheme " + Quote(scheme) + ": only https is allowed")
          .wrap("download");
    }
    std::string cause =
        body.error() ? body.error()->message() : TransferError(rc, errbuf, transport);
    // The request was answered with 200 and the body broke off while being copied.
    if (copying) return Error(cause).wrap("write temp file");
    // Undecodable before any of it reached onBody, and no file opened: not a 200 reply.
    if (body.error()) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      return Error("download returned status " + std::to_string(code));
    }
    return Error(cause).wrap("download");
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    discard();
    return Error("download returned status " + std::to_string(code));
  }
  if (d.fd.get() < 0 || d.headLen < sizeof d.head) {
    discard();
    return Error("download is not an executable");
  }
  // On disk before the rename, so a crash never leaves a truncated executable.
  if (::fsync(d.fd.get()) != 0) {
    int err = errno;
    discard();
    return pathError("sync", d.tmp, err).wrap("flush temp file");
  }
  if (int err = d.fd.close()) {
    ::unlink(d.tmp.c_str());
    return pathError("close", d.tmp, err).wrap("flush temp file");
  }
  // A build that cannot run here, or that is not the announced version, would
  // leave the machine without an agent or update it again on every restart.
  if (auto st = verifyExecutable(d.tmp, version); !st) {
    ::unlink(d.tmp.c_str());
    return st;
  }
  // Until the new version commits, the guard of the unit can put this one back.
  if (auto st = BeginTrial(exe_path, version, ::time(nullptr)); !st) {
    ::unlink(d.tmp.c_str());
    return st;
  }
  if (::rename(d.tmp.c_str(), exe_path.c_str()) != 0) {
    int err = errno;
    ::unlink(d.tmp.c_str());
    AbandonTrial(exe_path);
    return pathError("rename", d.tmp + " " + exe_path, err).wrap("replace binary");
  }
  syncDir(dirOf(exe_path));

  log::Info("binary replaced, restarting via systemd");
  if (exit_on_success) ::_exit(0);
  return OK();
}

}  // namespace agent
