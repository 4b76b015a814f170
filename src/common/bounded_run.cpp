#include "common/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "common/spawn.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace agent {
namespace {

// The started group: killed and its leader reaped on every way out. The leader
// stays unreaped until then, so its group id cannot pass to another process.
class Group {
 public:
  explicit Group(pid_t leader) : pid_(leader) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { end(); }
  // Kills what is left of the group and returns the leader's wait status.
  int end() {
    if (pid_ < 0) return status_;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_;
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
  Group group(pid);

  UniqueFd exited(PidfdOpen(pid));
  if (!exited) return Error("pidfd_open: " + ErrnoText(errno));
  ::fcntl(out.get(), F_SETFL, O_NONBLOCK);

  BoundedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true, done = false;
  while (!done) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{exited.get(), POLLIN, 0}, {out.get(), POLLIN, 0}};
    int n = ::poll(p, open ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + ErrnoText(errno));
    }
    if (open && p[1].revents != 0) open = drain(out.get(), run.output, cap);
    done = (p[0].revents & POLLIN) != 0;
  }
  const int status = group.end();
  if (!done) {
    run.end = BoundedRun::End::kTimedOut;
    return run;
  }
  // What the leader wrote before it ended; writers the group kill missed
  // cannot hold this, as the pipe is non-blocking.
  if (open) drain(out.get(), run.output, cap);
  if (WIFSIGNALED(status)) {
    run.end = BoundedRun::End::kSignaled;
    run.code = WTERMSIG(status);
  } else {
    run.code = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace agent
