#include "common/bounded_run.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/spawn.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace agent {
namespace {

// The started group (or namespace, by its init): killed and its leader reaped
// on every way out. The leader stays unreaped until then, so its id cannot
// pass to another process.
class Group {
 public:
  // target: what SIGKILL goes to (-leader for a process group).
  Group(pid_t leader, pid_t target) : pid_(leader), target_(target) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { end(); }
  // Kills what is left of the group and returns the leader's wait status.
  int end() {
    if (pid_ < 0) return status_;
    ::kill(target_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_;
  pid_t target_;
  int status_ = 0;
};

// Reads what the pipe holds now, a bounded amount per call so that a fast
// writer cannot keep the caller from its deadline; false once the pipe ended.
bool drain(int fd, std::string& out, std::size_t cap) {
  char buf[4096];
  for (int reads = 0; reads < 16;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      ++reads;
      out.append(buf, std::min(static_cast<std::size_t>(n), cap - std::min(cap, out.size())));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// Collects the output until the leader ends or the limit passes; true when it
// ended. The group is ended either way, and what the leader wrote before it
// ended is read: writers the kill missed cannot hold this, as the pipe is
// non-blocking.
Result<bool> watch(Group& group, int exited, int out, std::chrono::milliseconds limit,
                   std::size_t cap, BoundedRun& run) {
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true, done = false;
  while (!done) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{exited, POLLIN, 0}, {out, POLLIN, 0}};
    int n = ::poll(p, open ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + ErrnoText(errno));
    }
    if (open && p[1].revents != 0) open = drain(out, run.output, cap);
    done = (p[0].revents & POLLIN) != 0;
  }
  group.end();
  if (done && open) drain(out, run.output, cap);
  return done;
}

void setEnd(BoundedRun& run, int status) {
  if (WIFSIGNALED(status)) {
    run.end = BoundedRun::End::kSignaled;
    run.code = WTERMSIG(status);
  } else {
    run.end = BoundedRun::End::kExited;
    run.code = WEXITSTATUS(status);
  }
}

}  // namespace

Result<BoundedRun> RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              std::size_t cap) {
  if (argv.empty()) return Error("no command");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
  UniqueFd out(fds[0]), write_end(fds[1]);

  SpawnAttr attr(/*own_group=*/true);
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), write_end.get(), 1);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t pid = -1;
  int rc = 0;
  // A child that another thread forks at the moment a file was written holds
  // the writable descriptor until its own exec; running the file then fails
  // with "text file busy" for that instant only.
  for (int attempt = 0;; ++attempt) {
    rc = ::posix_spawn(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(), no_env);
    if (rc != ETXTBSY || attempt == 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  write_end.reset();
  if (rc != 0) return Error(ErrnoText(rc));
  Group group(pid, -pid);
  UniqueFd exited(PidfdOpen(pid));
  if (!exited) return Error("pidfd_open: " + ErrnoText(errno));
  BoundedRun run;
  auto done = watch(group, exited.get(), out.get(), limit, cap, run);
  if (!done) return done.error();
  if (!*done) {
    run.end = BoundedRun::End::kTimedOut;
    return run;
  }
  setEnd(run, group.end());
  return run;
}

namespace {

// What the namespace's init tells the caller through its report pipe: that
// the confinement could not be had or the program could not be started
// (errno of the failing step), or its wait status once it ended. One record,
// written in one piece.
struct Report {
  int kind;  // kConfineFailed, kStartFailed or kEnded
  int value;
};
constexpr int kStartFailed = 1, kEnded = 2, kConfineFailed = 3;

// The new processes of a confined run come from a raw clone of a threaded
// parent: they make system calls only, never a libc (or sanitizer) wrapper
// that could wait for a lock another thread held at the clone, or for
// threads that exist no more (glibc's set*id).
long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(nr, a, b, c, d, e);
}

[[noreturn]] void sysExit(int code) {
  for (;;) sys(SYS_exit_group, code);
}

void report(int fd, int kind, int value) {
  Report r{kind, value};
  while (sys(SYS_write, fd, reinterpret_cast<long>(&r), sizeof r) < 0 && errno == EINTR) {
  }
}

struct ChildSetup {
  int exe, null_fd, out, report;
  const Confinement* conf;
  char** argv;
};

// The kernel's struct sigaction (its layout, not glibc's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

[[noreturn]] void execConfined(const ChildSetup& c) {
  // The agent's mask and ignored signals (SIGPIPE) would pass to the program.
  const std::uint64_t none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  }
  if (sys(SYS_dup3, c.null_fd, 0, 0) < 0 || sys(SYS_dup3, c.out, 1, 0) < 0 ||
      sys(SYS_dup3, c.null_fd, 2, 0) < 0) {
    report(c.report, kStartFailed, errno);
    sysExit(127);
  }
  sys(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  // A script's interpreter opens the file again through /dev/fd.
  sys(SYS_fcntl, c.exe, F_SETFD, 0);
  for (int cap = 0; cap <= 63; ++cap) sys(SYS_prctl, PR_CAPBSET_DROP, cap);
  const long gid = c.conf->gid, uid = c.conf->uid;
  if (sys(SYS_setgroups, 0, 0) != 0 || sys(SYS_setresgid, gid, gid, gid) != 0 ||
      sys(SYS_setresuid, uid, uid, uid) != 0 || sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1) != 0 ||
      sys(SYS_chdir, reinterpret_cast<long>("/")) != 0) {
    // A user namespace without that user, say.
    report(c.report, kConfineFailed, errno);
    sysExit(127);
  }
  char* no_env[] = {nullptr};
  sys(SYS_execveat, c.exe, reinterpret_cast<long>(""), reinterpret_cast<long>(c.argv),
      reinterpret_cast<long>(no_env), AT_EMPTY_PATH);
  report(c.report, kStartFailed, errno);
  sysExit(127);
}

// PID 1 of the new namespace: starts the program, waits for it alone, reports
// and exits, and with its exit the kernel kills whatever is left in the
// namespace. It dies with the agent too.
[[noreturn]] void runInit(const ChildSetup& c) {
  sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  long child = sys(SYS_clone, SIGCHLD);
  if (child == 0) execConfined(c);
  if (child < 0) {
    report(c.report, kStartFailed, errno);
    sysExit(0);
  }
  sys(SYS_close, c.out);
  int status = 0;
  while (sys(SYS_wait4, child, reinterpret_cast<long>(&status), 0, 0) < 0 && errno == EINTR) {
  }
  report(c.report, kEnded, status);
  sysExit(0);
}

Result<ConfinedRun> uncontained(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit, std::size_t cap, std::string why) {
  auto run = RunBounded(argv, limit, cap);
  if (!run) return run.error();
  ConfinedRun out;
  static_cast<BoundedRun&>(out) = std::move(run.value());
  out.uncontained = std::move(why);
  return out;
}

}  // namespace

Result<ConfinedRun> RunConfined(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit, std::size_t cap,
                                const Confinement& conf) {
  if (argv.empty()) return Error("no command");
  if (::geteuid() != 0) return uncontained(argv, limit, cap, "not running as root");
  UniqueFd exe(::open(argv[0].c_str(), O_RDONLY | O_CLOEXEC));
  if (!exe) return Error(ErrnoText(errno));
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return Error("open /dev/null: " + ErrnoText(errno));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // See RunBounded: "text file busy" lasts only an instant.
  for (int attempt = 0;; ++attempt) {
    int fds[2], rep[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
    UniqueFd out(fds[0]), write_end(fds[1]);
    if (::pipe2(rep, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
    UniqueFd reports(rep[0]), report_end(rep[1]);
    ChildSetup setup{exe.get(),        null_fd.get(), write_end.get(),
                     report_end.get(), &conf,         args.data()};

    int pidfd = -1;
    clone_args ca;
    std::memset(&ca, 0, sizeof ca);
    ca.flags = CLONE_NEWPID | CLONE_PIDFD;
    ca.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    ca.exit_signal = SIGCHLD;
    long pid = ::syscall(SYS_clone3, &ca, sizeof ca);
    if (pid == 0) runInit(setup);
    if (pid < 0) {
      return uncontained(argv, limit, cap, "pid namespace: " + ErrnoText(errno));
    }
    UniqueFd exited(pidfd);
    write_end.reset();
    report_end.reset();
    Group group(static_cast<pid_t>(pid), static_cast<pid_t>(pid));
    ConfinedRun run;
    auto done = watch(group, exited.get(), out.get(), limit, cap, run);
    if (!done) return done.error();
    if (!*done) {
      run.end = BoundedRun::End::kTimedOut;
      return run;
    }
    group.end();
    Report r{0, 0};
    ssize_t n;
    while ((n = ::read(reports.get(), &r, sizeof r)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof r))
      return Error("the check's init ended without a report");
    if (r.kind == kEnded) {
      setEnd(run, r.value);
      return run;
    }
    if (r.kind == kConfineFailed) {
      return uncontained(argv, limit, cap, "drop privileges: " + ErrnoText(r.value));
    }
    if (r.value != ETXTBSY || attempt == 20) return Error(ErrnoText(r.value));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace agent
