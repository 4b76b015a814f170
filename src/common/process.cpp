#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/descriptors.h"
#include "common/spawn.h"
#include "common/text.h"
#include "common/unique_fd.h"

extern char** environ;

namespace agent {
namespace {

// 0 for an executable regular file, else why not: stat's errno, or EACCES.
int ExecutableFileError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

std::string SignalName(int sig) {
  const char* d = ::strsignal(sig);
  return d ? LowerInitial(d) : "signal " + std::to_string(sig);
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, FileActions& fa) {
  if (argv.empty()) return Error("exec: no command");
  Result<std::string> path = LookPath(argv[0]);
  if (!path) return path.error();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Only 0-2 reach the child (common/descriptors.h).
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3); rc != 0) {
    return Error("fork/exec " + *path + ": " + ErrnoText(rc));
  }
  SpawnAttr attr;
  pid_t pid;
  int rc = ::posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), args.data(), envp.data());
  if (rc != 0) return Error("fork/exec " + *path + ": " + ErrnoText(rc));
  return pid;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int err = ExecutableFileError(name);
    if (err == 0) return name;
    return Error("exec: \"" + name + "\": " + ErrnoText(err));
  }
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    // A view, not a copy: g++ 12 at -O3 warns falsely (-Wrestrict) when a
    // copied std::string is assigned "." here.
    std::string_view dir = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (ExecutableFileError(candidate) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("SIGNATURE_KEY=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

Status RunCommand(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), write_end.get(), 1);
  posix_spawn_file_actions_adddup2(fa.get(), write_end.get(), 2);
  Result<pid_t> pid = Spawn(argv, fa);
  write_end.reset();
  if (!pid) return pid.error();

  char buf[4096];
  while (true) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return OK();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + SignalName(WTERMSIG(status)));
  return Error("exit status unknown");
}

Status StartDetached(const std::vector<std::string>& argv) {
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  Result<pid_t> pid = Spawn(argv, fa);
  if (!pid) return pid.error();
  // Reap in the background: the exit status is not needed, only no zombie.
  std::thread([p = *pid] {
    int status;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return OK();
}

}  // namespace agent
