#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/descriptors.h"
#include "common/process.h"
#include "common/text.h"
#include "terminal/internal.h"

namespace agent::terminal {
namespace {

Error sysError(std::string_view step, int err) {
  return Error(std::string(step) + ": " + ErrnoText(err));
}

// The kernel sends a parent-death signal when the *thread* that forked the
// child ends, so every shell is forked by this one thread, which is never
// stopped and so ends only with the process.
class Launcher {
 public:
  static Launcher& get() {
    // Never destroyed: its thread waits on it until the process ends.
    static Launcher* const launcher = new Launcher;
    return *launcher;
  }

  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Signals for the process go to the agent's own threads, never here.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// What the child reports through the status pipe when a step before exec fails.
struct ChildFailure {
  int step;
  int err;
};
// kReady: every step before exec is done, and the child waits to be placed.
enum Step { kSetsid = 1, kPdeathsig, kDup, kCtty, kExec, kReady };

// The pipe on which a child waits before exec until it has been placed:
// one byte lets it go on; the end of the pipe (the agent is gone) ends it.
struct HoldPipe {
  int read = -1;
  int write = -1;
};

// Runs in the forked child of a multi-threaded process: only async-signal-safe
// calls, no allocation.
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, int slave,
                            const StartAttributes& attrs, pid_t parent, int status_fd,
                            HoldPipe hold) {
  // Only the agent may hold the writing end, or its end would never show.
  if (hold.write >= 0) ::close(hold.write);
  auto fail = [status_fd](int step) {
    ChildFailure f{step, errno};
    (void)!::write(status_fd, &f, sizeof f);
    ::_exit(127);
  };
  // Default dispositions and an empty mask: the agent blocks SIGINT/SIGTERM
  // and ignores SIGPIPE, and a shell must get Ctrl-C.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Only 0-2 reach the shell, and with the descriptor limit the agent was
  // started with (common/descriptors.h).
  CloseOnExecFrom(3);
  RestoreOpenFileLimit();

  if (attrs.setsid && ::setsid() < 0) fail(kSetsid);
  if (attrs.pdeathsig != 0) {
    if (::prctl(PR_SET_PDEATHSIG, attrs.pdeathsig) < 0) fail(kPdeathsig);
    // The agent ended before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) fail(kDup);
  }
  if (attrs.setctty && ::ioctl(attrs.ctty, TIOCSCTTY, 0) < 0) fail(kCtty);
  if (hold.read >= 0) {
    // Nothing of the shell runs, and so nothing can leave the agent's control
    // group, before it is where it belongs.
    ChildFailure ready{kReady, 0};
    if (::write(status_fd, &ready, sizeof ready) != sizeof ready) ::_exit(127);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(hold.read, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
  }
  ::execve(path, argv, envp);
  fail(kExec);
  ::_exit(127);
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

void setSysProcAttr(StartAttributes& attrs) {
  attrs.setsid = true;
  attrs.setctty = true;
  attrs.ctty = 0;
  attrs.pdeathsig = SIGKILL;
}

Result<PtyPair> openPty() {
  PtyPair p;
  p.master = UniqueFd(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return sysError("open /dev/ptmx", errno);
  unsigned int n = 0;
  if (::ioctl(p.master.get(), TIOCGPTN, &n) < 0) return sysError("ioctl TIOCGPTN", errno);
  int unlock = 0;
  if (::ioctl(p.master.get(), TIOCSPTLCK, &unlock) < 0) return sysError("ioctl TIOCSPTLCK", errno);
  std::string path = "/dev/pts/" + std::to_string(n);
  p.slave = UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return sysError("open " + path, errno);
  return p;
}

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int slave,
                           const StartAttributes& attrs,
                           const std::shared_ptr<ShellPlacement>& placement,
                           const std::string& id) {
  // dup2 onto 0-2 must clear close-on-exec, which it does not for a
  // descriptor that is already one of them.
  UniqueFd high;
  if (slave < 3) {
    high = UniqueFd(::fcntl(slave, F_DUPFD_CLOEXEC, 3));
    if (!high) return sysError("dup", errno);
    slave = high.get();
  }
  std::vector<char*> args = cStrings(argv);
  std::vector<char*> envp = cStrings(env);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
  UniqueFd status_read(fds[0]), status_write(fds[1]);

  return Launcher::get().run([&]() -> Result<pid_t> {
    // Asked here, on the launcher's thread, like every use of the placement.
    UniqueFd holdRead, holdWrite;
    if (placement && placement->Active()) {
      int hold[2];
      if (::pipe2(hold, O_CLOEXEC) != 0) return sysError("pipe", errno);
      holdRead = UniqueFd(hold[0]);
      holdWrite = UniqueFd(hold[1]);
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return sysError("fork/exec " + path, errno);
    if (pid == 0)
      childMain(path.c_str(), args.data(), envp.data(), slave, attrs, parent, status_write.get(),
                HoldPipe{holdRead.get(), holdWrite.get()});
    status_write.reset();
    holdRead.reset();
    // The pipe closes at exec (close-on-exec) or carries the failure; a held
    // child first reports that it waits to be placed.
    ChildFailure f{};
    ssize_t n;
    auto readStatus = [&] {
      do {
        n = ::read(status_read.get(), &f, sizeof f);
      } while (n < 0 && errno == EINTR);
    };
    readStatus();
    if (n > 0 && f.step == kReady) {
      placement->Place(pid, id);
      const char go = 1;
      (void)!::write(holdWrite.get(), &go, 1);
      holdWrite.reset();
      readStatus();
    }
    if (n <= 0) return pid;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (f.step) {
      case kSetsid:
        return sysError("setsid", f.err);
      case kPdeathsig:
        return sysError("prctl PR_SET_PDEATHSIG", f.err);
      case kDup:
        return sysError("dup2", f.err);
      case kCtty:
        return sysError("ioctl TIOCSCTTY", f.err);
      default:
        return sysError("fork/exec " + path, f.err);
    }
  });
}

std::string shellProgram() {
  const char* s = std::getenv("SHELL");
  if (s && *s) return s;
  return "/bin/bash";
}

std::vector<std::string> shellEnvironment() {
  std::vector<std::string> env;
  for (auto& e : ChildEnvironment()) {
    if (std::string_view(e).starts_with("TERM=")) continue;
    env.push_back(std::move(e));
  }
  env.emplace_back("TERM=xterm-256color");
  return env;
}

Result<std::string> newSessionID() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0x0f]);
  }
  return id;
}

}  // namespace agent::terminal
