// The check a downloaded executable must pass before it replaces the agent:
// stand-in executables are shell scripts in a scratch directory.
#include <signal.h>

#include <chrono>
#include <thread>

#include "controller/loop.h"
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
  const std::vector<Case> cases = {
      {"answers", "sleep 30 &\necho $! >" + pids + "\necho 'node-agent 2'\n", "<ok>"},
      {"hangs", "sleep 30 &\necho $! >" + pids + "\nsleep 30\n",
       "verify new executable: no answer within 1 s"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    WriteFile(path, "#!/bin/sh\n" + c.body, 0755);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Msg(verifyExecutable(path, 2, 1s)), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    std::string child = ReadFile(pids);
    ASSERT_FALSE(child.empty()) << c.name;
    child.pop_back();
    EXPECT_TRUE(EndsWithin(child, 2s)) << c.name << ": the child's sleep is still running";
  }
}

}  // namespace
}  // namespace agent
