#include "controller/loop.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "controller/controller.h"
#include "controller/download.h"
#include "controller/trial.h"
#include "controller/verify.h"
#include "logger/logger.h"

namespace agent {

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
  WriteAll(stdout_fd_, line.data(), line.size());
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
  if (auto st = MkdirAll(dir, 0700); !st) return st;

  std::string content;
  for (const auto& k : keys) {
    content += k;
    content += '\n';
  }
  if (auto st = WriteFileAtomic(dir + "/authorized_keys", content); !st) return st;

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

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return PathError("readlink", "/proc/self/exe", errno);
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return PathError("realpath", path, errno);
  return std::string(real);
}

Status selfUpdate(const std::string& url, std::int64_t version) {
  auto exe = ExecutablePath();
  if (!exe) return exe.error().wrap("locate executable");
  return selfUpdateAt(url, version, exe.value(), true);
}

Status selfUpdateAt(const std::string& url, std::int64_t version, const std::string& exe_path,
                    bool exit_on_success) {
  const std::string tmp = exe_path + ".new";
  if (auto st = downloadExecutable(url, tmp); !st) return st;
  // A build that cannot run here, or that is not the announced version, would
  // leave the machine without an agent or update it again on every restart.
  if (auto st = verifyExecutable(tmp, version); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Until the new version commits, the guard of the unit can put this one back.
  if (auto st = BeginTrial(exe_path, version, ::time(nullptr)); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), exe_path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    AbandonTrial(exe_path);
    return PathError("rename", tmp + " " + exe_path, err).wrap("replace binary");
  }
  SyncDir(DirOf(exe_path));

  log::Info("binary replaced, restarting via systemd");
  if (exit_on_success) ::_exit(0);
  return OK();
}

}  // namespace agent
