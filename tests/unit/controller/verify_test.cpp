// The check a downloaded executable must pass before it replaces the agent:
// stand-in executables are shell scripts in a scratch directory.
#include "controller/verify.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/bounded_run.h"
#include "fixture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// True once `pid` has ended (gone, or a zombie left to a parent that is not us).
bool Ended(const std::string& pid_text) {
  std::string stat = ReadFile("/proc/" + pid_text + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

bool EndsWithin(const std::string& pid_text, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (Ended(pid_text)) return true;
  }
  return Ended(pid_text);
}

TEST(VerifyExecutable, OutcomeTable) {
  TempDir dir;
  // Settings of the running agent that must not reach the new build.
  ScopedEnv key("SIGNATURE_KEY", "secret");
  ScopedEnv url("API_SERVER_URL", "https://plane.example");
  struct Case {
    const char* name;
    std::string body;  // after "#!/bin/sh\n"; empty: the file is not written
    mode_t mode;
    std::string want;
  };
  const std::string p = "verify new executable: ";
  const std::vector<Case> cases = {
      {"announced", "echo 'node-agent 2'\n", 0755, "<ok>"},
      {"stderr-first", "echo 'node-agent 1' >&2\necho 'node-agent 2'\nexit 0\n", 0755, "<ok>"},
      // Output far beyond what is kept is read and dropped, never blocking the child.
      {"long-output", "echo 'node-agent 2'\nhead -c 300000 /dev/zero\n", 0755, "<ok>"},
      {"no-settings",
       "[ -z \"$SIGNATURE_KEY$API_SERVER_URL\" ] || exit 9\nread x && exit 8\n"
       "echo 'node-agent 2'\n",
       0755, "<ok>"},
      {"old-version", "echo 'node-agent 1'\n", 0755, p + "reports \"node-agent 1\", not version 2"},
      {"other-name", "echo 'agent 2'\n", 0755, p + "reports \"agent 2\", not version 2"},
      {"trailing-blank", "echo 'node-agent 2 '\necho 'node-agent 2'\n", 0755,
       p + "reports \"node-agent 2 \", not version 2"},
      {"silent", "exit 0\n", 0755, p + "reports \"\", not version 2"},
      {"exit-1", "echo 'node-agent 2'\nexit 1\n", 0755, p + "exited with status 1"},
      {"exit-127", "exit 127\n", 0755, p + "exited with status 127"},
      {"abort", "echo 'node-agent 2'\nkill -ABRT $$\n", 0755, p + "killed by signal 6"},
      {"not-executable", "echo 'node-agent 2'\n", 0644, p + "cannot run: permission denied"},
      {"missing", "", 0755, p + "cannot run: no such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    if (!c.body.empty()) WriteFile(path, "#!/bin/sh\n" + c.body, c.mode);
    EXPECT_EQ(Msg(verifyExecutable(path, 2)), c.want) << c.name;
  }
  // An ELF header the kernel cannot load: here, one for another machine.
  std::string elf = ReadFile("/proc/self/exe").substr(0, 4096);
  elf[18] = static_cast<char>(
      static_cast<unsigned char>(elf[18]) == 0xb7 ? 0x3e : 0xb7);  // x86-64 <-> AArch64
  elf[19] = 0;
  WriteFile(dir.path() + "/foreign", elf, 0755);
  EXPECT_EQ(Msg(verifyExecutable(dir.path() + "/foreign", 2)), p + "cannot run: exec format error");
}

TEST(VerifyExecutable, TheWholeGroupEndsWithTheRun) {
  TempDir dir;
  const std::string pids = dir.path() + "/pids";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // A leader that answers and leaves a child holding the output open, and one
  // that never answers while its child sleeps as well.
  // The child records its pid as this process sees it (/proc is ours, not
  // that of the check's namespace), and the leader goes on once it has.
  const std::string child = "(read -r p _ </proc/self/stat; echo $p >" + pids +
                            "; exec sleep 30) &\nwhile ! [ -s " + pids + " ]; do :; done\n";
  ::chmod(dir.path().c_str(), 0777);  // written by the check's unprivileged user
  const std::vector<Case> cases = {
      {"answers", child + "echo 'node-agent 2'\n", "<ok>"},
      {"hangs", child + "sleep 30\n", "verify new executable: no answer within 1 s"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    WriteFile(path, "#!/bin/sh\n" + c.body, 0755);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Msg(verifyExecutable(path, 2, 1s)), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    std::string pid = ReadFile(pids);
    ::unlink(pids.c_str());
    ASSERT_FALSE(pid.empty()) << c.name;
    pid.pop_back();
    EXPECT_TRUE(EndsWithin(pid, 2s)) << c.name << ": the child's sleep is still running";
  }
}

// What a build could do during its check, as root would let it: its own
// descendants (setsid or double-forked) outlive nothing, and the agent's
// environment and the executable's folder stay closed to it.
TEST(VerifyExecutable, TheCheckIsContained) {
  if (::geteuid() != 0) GTEST_SKIP() << "containment needs root";
  TempDir dir;
  ScopedEnv key("SIGNATURE_KEY", "secret-key-material");
  ::chmod(dir.path().c_str(), 0777);  // the report is written as nobody
  const std::string report = dir.path() + "/report";
  const std::string me = std::to_string(::getpid());
  // Each stand-in records its own pid as the agent sees it (/proc is the
  // agent's), then becomes a long sleep.
  const std::string own_pid = "read -r p _ </proc/self/stat; echo $p >";
  const std::string body = "setsid sh -c '" + own_pid + report +
                           ".setsid; exec sleep 30' &\n"
                           "( (" +
                           own_pid + report +
                           ".orphan; exec sleep 30) & )\n"
                           "{ id -u; grep -E '^(CapEff|NoNewPrivs):' /proc/self/status\n"
                           "  cat /proc/" +
                           me +
                           "/environ >/dev/null 2>&1 && echo environ-read || echo environ-refused\n"
                           "  touch " +
                           dir.path() +
                           "/sub/planted 2>/dev/null && echo wrote || echo write-refused\n"
                           "} >" +
                           report +
                           " 2>&1\n"
                           "while ! [ -s " +
                           report + ".setsid ] || ! [ -s " + report +
                           ".orphan ]; do :; done\n"
                           "echo 'node-agent 2'\n";
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  const std::string path = dir.path() + "/sub/candidate";
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
  EXPECT_EQ(Msg(verifyExecutable(path, 2, 5s)), "<ok>");
  const std::string got = ReadFile(report);
  EXPECT_NE(got.find("65534\n"), std::string::npos) << got;
  EXPECT_NE(got.find("CapEff:\t0000000000000000\n"), std::string::npos) << got;
  EXPECT_NE(got.find("NoNewPrivs:\t1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("environ-refused\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("environ-read"), std::string::npos) << got;
  EXPECT_NE(got.find("write-refused\n"), std::string::npos) << got;
  // The namespace ended with the check: its processes are gone at once.
  for (const char* which : {".setsid", ".orphan"}) {
    std::string pid = ReadFile(report + which);
    ASSERT_FALSE(pid.empty()) << which;
    pid.pop_back();
    EXPECT_TRUE(EndsWithin(pid, 0ms)) << which << " outlived the check";
  }
  EXPECT_EQ(::access((dir.path() + "/sub/planted").c_str(), F_OK), -1);
}

// Without root there is no confinement to be had: the check still runs,
// bounded as before, and says why it is uncontained.
TEST(VerifyExecutable, WithoutRootTheCheckRunsUncontained) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  const std::string path = dir.path() + "/candidate";
  WriteFile(path, "#!/bin/sh\necho 'node-agent 2'\n", 0755);
  ::chmod(dir.path().c_str(), 0755);
  pid_t pid = ::fork();
  if (pid == 0) {
    // One thread here: the libc calls are safe, and the exit code reports.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto run = RunConfined({path, "--version"}, 5s, 4096);
    if (!run) _exit(11);
    if (run->uncontained != "not running as root") _exit(12);
    _exit(run->end == BoundedRun::End::kExited && run->output == "node-agent 2\n" ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace agent
