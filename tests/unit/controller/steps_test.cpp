// The pass's steps: SSH keys on a scratch HOME, the firewall through a
// recording ufw stand-in on PATH, runCmd, and what a pass prints and starts.
#include <sys/stat.h>

#include "controller/loop.h"
#include "fixture.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing_support::Capture;
using testing_support::FakeClient;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestConfig;
using testing_support::WriteFile;

std::unique_ptr<Controller> NewController(const Config& cfg, Controller::Options opts = {}) {
  return Controller::New(
      cfg, std::make_unique<FakeClient>([](const ContextPtr&) -> Result<HeartbeatResponse> {
        return Error("unused");
      }),
      std::move(opts));
}

Controller::Options StdoutTo(int fd) {
  Controller::Options o;
  o.stdout_fd = fd;
  return o;
}

// ---------------------------------------------------------------- SSH keys

class SSHKeysTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  LogCapture logs;
  Config cfg = TestConfig();
  std::unique_ptr<Controller> c = NewController(cfg);
  std::string dir = home.path() + "/.ssh";
  std::string file = dir + "/authorized_keys";

  mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(SSHKeysTest, WritesChangesAndSkipsUnchangedLists) {
  // An empty list on the first pass equals the unset state: nothing touched.
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {})), "<ok>");
  EXPECT_FALSE(fs::exists(dir));

  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"ssh-ed25519 AAA a", "ssh-rsa BBB b"})), "<ok>");
  EXPECT_EQ(ReadFile(file), "ssh-ed25519 AAA a\nssh-rsa BBB b\n");
  EXPECT_EQ(Mode(dir), 0700 & ~0022u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"authorized_keys"}) << "no temporary file left";

  // Same list: no file access (a hand edit survives), no log line.
  WriteFile(file, "edited by hand\n", 0600);
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"ssh-ed25519 AAA a", "ssh-rsa BBB b"})), "<ok>");
  EXPECT_EQ(ReadFile(file), "edited by hand\n");

  // Another order is a change; an existing file keeps its mode.
  ::chmod(file.c_str(), 0640);
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"ssh-rsa BBB b", "ssh-ed25519 AAA a"})), "<ok>");
  EXPECT_EQ(ReadFile(file), "ssh-rsa BBB b\nssh-ed25519 AAA a\n");
  EXPECT_EQ(Mode(file), 0640u);

  // Keys are written as given: an embedded newline spans lines, an empty key is an empty line.
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"k1\nk2", ""})), "<ok>");
  EXPECT_EQ(ReadFile(file), "k1\nk2\n\n");

  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {})), "<ok>");
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_TRUE(fs::exists(file));

  std::vector<std::string> want = {
      "level=INFO msg=\"SSH keys updated\" count=2",
      "level=INFO msg=\"SSH keys updated\" count=2",
      "level=INFO msg=\"SSH keys updated\" count=2",
      "level=INFO msg=\"SSH keys updated\" count=0",
  };
  EXPECT_EQ(logs.Lines(), want);
}

TEST_F(SSHKeysTest, EmptyFirstPrescriptionLeavesAnExistingFileAlone) {
  fs::create_directory(dir);
  WriteFile(file, "old key\n", 0600);
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {})), "<ok>");
  EXPECT_EQ(ReadFile(file), "old key\n");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(SSHKeysTest, FailuresAreRetriedOnTheNextPass) {
  {
    ScopedEnv unset("HOME", nullptr);
    EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"k"})), "$HOME is not defined");
  }
  {
    ScopedEnv empty("HOME", "");
    EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"k"})), "$HOME is not defined");
  }
  WriteFile(dir, "not a directory\n");
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"k"})), "mkdir " + dir + ": not a directory");

  // Once the path is usable the same list is written: nothing was recorded.
  fs::remove(dir);
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"k"})), "<ok>");
  EXPECT_EQ(ReadFile(file), "k\n");
}

TEST_F(SSHKeysTest, TemporaryFilesOfKilledWritesAreRemoved) {
  fs::create_directory(dir);
  // Left by writes that were killed before their rename; the look-alikes are
  // not this step's and stay.
  for (const char* name :
       {".authorized_keys.tmp-a1B2c3", ".authorized_keys.tmp-ZZZZZZ", ".authorized_keys.tmp-short",
        "authorized_keys.tmp-a1B2c3", ".other.tmp-a1B2c3"}) {
    WriteFile(dir + "/" + name, "stale\n", 0600);
  }
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"k"})), "<ok>");
  std::vector<std::string> names = DirEntries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".authorized_keys.tmp-short", ".other.tmp-a1B2c3",
                                             "authorized_keys", "authorized_keys.tmp-a1B2c3"}));
}

TEST_F(SSHKeysTest, MissingParentsAreCreated) {
  ScopedEnv deep("HOME", (home.path() + "/a/b").c_str());
  EXPECT_EQ(Msg(ControllerPeer::SSHKeys(*c, {"k"})), "<ok>");
  EXPECT_EQ(ReadFile(home.path() + "/a/b/.ssh/authorized_keys"), "k\n");
}

// ---------------------------------------------------------------- ufw

// A ufw stand-in first on PATH that records its arguments, dumps its
// environment, and fails (exit 1, padded message) when its arguments equal $UFW_FAIL_ON.
class UFWTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin);
    WriteFile(
        bin + "/ufw",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> \"$UFW_LOG\"\n"
        "/usr/bin/env > \"$UFW_ENV\"\n"
        "if [ \"$*\" = \"$UFW_FAIL_ON\" ]; then printf '  ERROR: refused %s  \\n' \"$1\" >&2; "
        "exit 1; fi\n",
        0755);
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(cmd_log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(cmd_log);
    return out;
  }
  void FailOn(const char* args) {
    fail_on.reset();  // restore before the next value is taken
    fail_on = std::make_unique<ScopedEnv>("UFW_FAIL_ON", args);
  }

  TempDir tmp;
  std::string bin = tmp.path() + "/bin";
  std::string cmd_log = tmp.path() + "/commands";
  std::string env_dump = tmp.path() + "/env";
  ScopedEnv path{"PATH", (bin + ":/usr/bin:/bin").c_str()};
  ScopedEnv log_env{"UFW_LOG", cmd_log.c_str()};
  ScopedEnv dump_env{"UFW_ENV", env_dump.c_str()};
  ScopedEnv key_env{"SIGNATURE_KEY", "-----BEGIN RSA PRIVATE KEY-----secret"};
  std::unique_ptr<ScopedEnv> fail_on;
  LogCapture logs;
  Config cfg = TestConfig();
  std::unique_ptr<Controller> c = NewController(cfg);
};

const std::vector<std::string> kRebuildHead = {"--force reset", "default deny incoming",
                                               "default allow outgoing"};

std::vector<std::string> Rebuild(std::vector<std::string> allows, bool enable = true) {
  auto v = kRebuildHead;
  v.insert(v.end(), allows.begin(), allows.end());
  if (enable) v.push_back("--force enable");
  return v;
}

TEST_F(UFWTest, EmptyPrescriptionDisablesOnceAndRulesRebuildOnChange) {
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {})), "<ok>");
  EXPECT_EQ(Commands(), std::vector<std::string>{"--force disable"});
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {})), "<ok>");
  EXPECT_TRUE(Commands().empty()) << "a later empty prescription runs nothing";

  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {{22, "tcp", ""}})), "<ok>");
  EXPECT_EQ(Commands(), Rebuild({"allow 22/tcp", "allow 8080/tcp"}));

  // Same rules in another spelling and order: nothing runs, nothing is logged.
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {{8080, "tcp", "::/0"}, {22, "tcp", "0.0.0.0/0"}})),
            "<ok>");
  EXPECT_TRUE(Commands().empty());

  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {})), "<ok>");
  EXPECT_EQ(Commands(), std::vector<std::string>{"--force disable"});

  std::vector<std::string> want = {
      "level=INFO msg=\"UFW disabled\"",
      "level=INFO msg=\"UFW configured\" rules=\"[{Port:22 Proto:tcp From:} {Port:8080 "
      "Proto:tcp From:}]\"",
      "level=INFO msg=\"UFW disabled\"",
  };
  EXPECT_EQ(logs.Lines(), want);

  // The private key never reaches a child's environment.
  std::string env = ReadFile(env_dump);
  EXPECT_NE(env.find("UFW_LOG="), std::string::npos);
  EXPECT_EQ(env.find("SIGNATURE_KEY"), std::string::npos);
}

TEST_F(UFWTest, WorkingListIsNormalisedCompletedAndOrdered) {
  struct Case {
    const char* name;
    std::vector<IngressPort> in;
    std::vector<std::string> allows;
  };
  const std::vector<Case> cases = {
      {"API rule from the whole range counts", {{8080, "", "0.0.0.0/0"}}, {"allow 8080"}},
      {"API rule over udp does not count",
       {{8080, "udp", ""}},
       {"allow 8080/tcp", "allow 8080/udp"}},
      {"API rule from a source does not count",
       {{8080, "tcp", "10.0.0.1"}},
       {"allow 8080/tcp", "allow from 10.0.0.1 to any port 8080 proto tcp"}},
      {"order: port, then any < tcp < udp, then source",
       {{80, "udp", ""},
        {80, "tcp", "10.0.0.1"},
        {80, "", ""},
        {22, "tcp", "10.0.0.2"},
        {22, "tcp", ""},
        {22, "tcp", "10.0.0.10"}},
       {"allow 22/tcp", "allow from 10.0.0.10 to any port 22 proto tcp",
        "allow from 10.0.0.2 to any port 22 proto tcp", "allow 80",
        "allow from 10.0.0.1 to any port 80 proto tcp", "allow 80/udp", "allow 8080/tcp"}},
      {"source with any protocol",
       {{5432, "any", "10.0.0.0/8"}},
       {"allow from 10.0.0.0/8 to any port 5432", "allow 8080/tcp"}},
      {"rules equal only after normalisation are both applied",
       {{22, "tcp", ""}, {22, "tcp", "0.0.0.0/0"}},
       {"allow 22/tcp", "allow 22/tcp", "allow 8080/tcp"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto fresh = NewController(cfg);  // unset state: always rebuilds
    EXPECT_EQ(Msg(ControllerPeer::UFW(*fresh, cs.in)), "<ok>");
    EXPECT_EQ(Commands(), Rebuild(cs.allows));
  }
}

TEST_F(UFWTest, FailingAllowStopsTheSequenceAndTheNextPassRetries) {
  const std::vector<IngressPort> rules = {{443, "tcp", ""}, {80, "tcp", ""}, {22, "tcp", ""}};
  FailOn("allow 443/tcp");
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, rules)),
            "ufw allow port=443 proto=tcp from=\"\": exit status 1: ERROR: refused allow");
  EXPECT_EQ(Commands(), Rebuild({"allow 22/tcp", "allow 80/tcp", "allow 443/tcp"}, false));
  EXPECT_FALSE(ControllerPeer::RecordedPorts(*c).has_value());

  fail_on.reset();
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, rules)), "<ok>");
  EXPECT_EQ(Commands(),
            Rebuild({"allow 22/tcp", "allow 80/tcp", "allow 443/tcp", "allow 8080/tcp"}));
  EXPECT_EQ(ControllerPeer::RecordedPorts(*c)->size(), 4u);
}

TEST_F(UFWTest, EachCommandFailureHasItsOwnPrefix) {
  struct Case {
    const char* fail_on;
    std::vector<IngressPort> in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"--force disable", {}, "ufw disable: exit status 1: ERROR: refused --force"},
      {"--force reset", {{22, "", ""}}, "ufw reset: exit status 1: ERROR: refused --force"},
      {"default deny incoming",
       {{22, "", ""}},
       "ufw default deny incoming: exit status 1: ERROR: refused default"},
      {"default allow outgoing",
       {{22, "", ""}},
       "ufw default allow outgoing: exit status 1: ERROR: refused default"},
      {"allow from 10.0.0.0/8 to any port 5432",
       {{5432, "any", "10.0.0.0/8"}},
       "ufw allow port=5432 proto=any from=\"10.0.0.0/8\": exit status 1: ERROR: refused allow"},
      {"--force enable", {{22, "", ""}}, "ufw enable: exit status 1: ERROR: refused --force"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.fail_on);
    FailOn(cs.fail_on);
    auto fresh = NewController(cfg);
    EXPECT_EQ(Msg(ControllerPeer::UFW(*fresh, cs.in)), cs.err);
    EXPECT_FALSE(ControllerPeer::RecordedPorts(*fresh).has_value());
    Commands();
  }
}

TEST_F(UFWTest, InvalidRulesAndMissingUfwRunNothing) {
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {{22, "tcp", ""}, {0, "tcp", ""}})),
            "invalid ingress rules: invalid port 0: must be 1-65535");
  EXPECT_TRUE(Commands().empty());
  EXPECT_FALSE(ControllerPeer::RecordedPorts(*c).has_value());

  ScopedEnv empty_path("PATH", tmp.path().c_str());
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {{22, "tcp", ""}})),
            "ufw reset: exec: \"ufw\": executable file not found in $PATH: ");
  EXPECT_EQ(Msg(ControllerPeer::UFW(*c, {})),
            "ufw disable: exec: \"ufw\": executable file not found in $PATH: ");
}

TEST(RunCmd, ErrorCarriesCauseAndTrimmedOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sh", {"-c", "exit 0"}, "<ok>"},
      {"sh", {"-c", "echo out; echo '  err  ' >&2; exit 3"}, "exit status 3: out\n  err"},
      {"sh", {"-c", "exit 2"}, "exit status 2: "},
      {"sh", {"-c", "kill -KILL $$"}, "signal: killed: "},
      {"sh", {"-c", "read x; echo \"got[$x]\"; exit 1"}, "exit status 1: got[]"},  // stdin is null
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.args.back());
    EXPECT_EQ(Msg(runCmd(cs.name, cs.args)), cs.want);
  }
}

// ---------------------------------------------------------------- the pass

class PassTest : public UFWTest {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  Capture out;
};

TEST_F(PassTest, StdoutLineAndSelfUpdateDecision) {
  struct Case {
    std::int64_t latest;
    std::string url;
    bool update;
  };
  const std::vector<Case> cases = {
      {7, "http://127.0.0.1:1/agent", true},
      {kVersion, "http://127.0.0.1:1/agent", false},
      {kVersion + 1, "", false},
      {0, "http://127.0.0.1:1/agent", true},
      {-3, "http://127.0.0.1:1/agent", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.latest);
    LogCapture logs;
    Capture stdout_capture;
    HeartbeatResponse reply;
    reply.LatestVersion = cs.latest;
    reply.DownloadUrl = cs.url;
    auto ctl = Controller::New(
        cfg, std::make_unique<FakeClient>([&](const ContextPtr&) -> Result<HeartbeatResponse> {
          return reply;
        }),
        StdoutTo(stdout_capture.fd()));
    ControllerPeer::Pass(*ctl, Context::Make());
    EXPECT_EQ(stdout_capture.Text(), "latest version:  " + std::to_string(cs.latest) +
                                         " current V:  " + std::to_string(kVersion) + "\n");
    auto lines = logs.Lines();
    std::vector<std::string> want = {
        "level=DEBUG msg=reconciling node=node-1",
        "level=DEBUG msg=\"heartbeat reported\"",
        "level=INFO msg=\"UFW disabled\"",
    };
    if (cs.update) {
      want.push_back("level=INFO msg=\"new version available, updating\" current=" +
                     std::to_string(kVersion) + " latest=" + std::to_string(cs.latest));
      want.push_back(
          "level=WARN msg=\"self-update failed\" err=\"download: refused URL scheme \\\"http\\\": "
          "only https is allowed\"");
    }
    EXPECT_EQ(lines, want);
    Commands();
  }
}

TEST_F(PassTest, FailedHeartbeatSkipsEveryStepButCompletesThePass) {
  LogCapture logs;
  auto ctl = Controller::New(
      cfg, std::make_unique<FakeClient>([](const ContextPtr&) -> Result<HeartbeatResponse> {
        return Error("heartbeat rejected with status 500: boom");
      }),
      StdoutTo(out.fd()));
  ControllerPeer::Pass(*ctl, Context::Make());
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(ControllerPeer::LastReconcile(*ctl).has_value());
  std::vector<std::string> want = {
      "level=DEBUG msg=reconciling node=node-1",
      "level=WARN msg=\"heartbeat failed\" err=\"heartbeat rejected with status 500: boom\"",
  };
  EXPECT_EQ(logs.Lines(), want);
}

TEST_F(PassTest, FailingStepsAreLoggedAndDoNotStopTheOthers) {
  LogCapture logs;
  HeartbeatResponse reply;
  reply.AuthorizedSSHKeys = {"k"};
  reply.IngressPorts = {{22, "TCP", ""}};
  reply.LatestVersion = kVersion;
  ScopedEnv no_home("HOME", nullptr);
  auto ctl = Controller::New(
      cfg, std::make_unique<FakeClient>([&](const ContextPtr&) -> Result<HeartbeatResponse> {
        return reply;
      }),
      StdoutTo(out.fd()));
  ControllerPeer::Pass(*ctl, Context::Make());
  EXPECT_EQ(out.Text(), "latest version:  " + std::to_string(kVersion) +
                            " current V:  " + std::to_string(kVersion) + "\n");
  std::vector<std::string> want = {
      "level=DEBUG msg=reconciling node=node-1",
      "level=DEBUG msg=\"heartbeat reported\"",
      "level=WARN msg=\"failed to reconcile SSH keys\" err=\"$HOME is not defined\"",
      "level=WARN msg=\"failed to reconcile UFW\" err=\"invalid ingress rules: invalid proto "
      "\\\"TCP\\\" for port 22: must be tcp, udp, or any\"",
  };
  EXPECT_EQ(logs.Lines(), want);
}

// ---------------------------------------------------------------- self-update

TEST(SelfUpdate, RefusedOrFailedDownloadsLeaveTheExecutableAlone) {
  LogCapture logs;
  TempDir dir;
  const std::string exe = dir.path() + "/agent";
  WriteFile(exe,
            "\x7f"
            "ELF old",
            0755);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/agent", "download: refused URL scheme \"http\": only https is allowed"},
      {"ftp://127.0.0.1:1/agent", "download: refused URL scheme \"ftp\": only https is allowed"},
      {"127.0.0.1/agent", "download: refused URL scheme \"\": only https is allowed"},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(Msg(selfUpdateAt(url, 2, exe, false)), want);
  }
  // A scheme in capitals is still HTTPS; nothing listens, so the request fails.
  Status st = selfUpdateAt("HTTPS://127.0.0.1:1/agent", 2, exe, false);
  EXPECT_TRUE(Msg(st).starts_with("download: ")) << Msg(st);
  EXPECT_EQ(ReadFile(exe),
            "\x7f"
            "ELF old");
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace agent
