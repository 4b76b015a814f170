#include "common/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = Watchdog::Clock;

TEST(WatchdogRule, OverdueIsTheFirstLiveLeaseWhoseTimeHasPassed) {
  const auto now = Clock::now();
  struct Case {
    const char* what;
    std::vector<std::optional<Clock::duration>> dues;  // per lease from now; nullopt: paused
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no lease", {}, std::nullopt},
      {"paused (idle, or waiting on another lease)", {std::nullopt}, std::nullopt},
      {"due later", {5s}, std::nullopt},
      {"due this very instant is still in time", {0s}, std::nullopt},
      {"one tick late", {-1ns}, "part 0"},
      {"the first overdue one is named", {5s, -1s, -2s}, "part 1"},
      {"one late among paused and punctual", {std::nullopt, 1s, -3s}, "part 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog w(0us);
    std::vector<Watchdog::Lease> leases;
    for (std::size_t i = 0; i < c.dues.size(); ++i) {
      leases.push_back(w.Add("part " + std::to_string(i)));
      if (c.dues[i]) leases.back().RenewUntil(now + *c.dues[i]);
    }
    EXPECT_EQ(w.Overdue(now), c.want);
  }
}

TEST(WatchdogRule, RenewPauseAndDroppedLeases) {
  Watchdog w(0us);
  const auto now = Clock::now();
  Watchdog::Lease a = w.Add("a");
  EXPECT_EQ(w.Overdue(now + 1h), std::nullopt) << "a new lease starts paused";
  a.Renew(10s);
  EXPECT_EQ(w.Overdue(now + 5s), std::nullopt);
  EXPECT_EQ(w.Overdue(now + 11s), "a");
  a.Pause();
  EXPECT_EQ(w.Overdue(now + 1h), std::nullopt);
  {
    Watchdog::Lease b = w.Add("b");
    Watchdog::Lease copy = b;
    b.RenewUntil(now - 1s);
    EXPECT_EQ(w.Overdue(now), "b") << "a copy is the same lease";
  }
  EXPECT_EQ(w.Overdue(now), std::nullopt) << "a lease whose copies are gone no longer counts";
  Watchdog::Lease none;
  none.RenewUntil(now - 1s);  // an empty lease ignores every call
  EXPECT_EQ(w.Overdue(now), std::nullopt);
}

// Sets or removes an environment variable for the scope, then removes it.
struct WatchdogEnv {
  WatchdogEnv(const char* name, const std::optional<std::string>& value) : name(name) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~WatchdogEnv() { ::unsetenv(name); }
  const char* name;
};

TEST(WatchdogRule, IntervalFromTheEnvironmentAsTheServiceManagerSetsIt) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    std::optional<std::string> usec, pid;
    std::chrono::microseconds want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0us},
      {"20000000", std::nullopt, 20s},
      {"20000000", self, 20s},
      {"20000000", other, 0us},
      {"20000000", "x", 0us},
      {"0", std::nullopt, 0us},
      {"", std::nullopt, 0us},
      {"-5", std::nullopt, 0us},
      {"20s", std::nullopt, 0us},
      {"18446744073709551615", std::nullopt, 0us},
      {std::nullopt, self, 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec.value_or("<unset>") + " " + c.pid.value_or("<unset>"));
    WatchdogEnv usec("WATCHDOG_USEC", c.usec), pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(Watchdog::TakeInterval(), c.want);
    EXPECT_EQ(::getenv("WATCHDOG_USEC"), nullptr) << "no child may inherit it";
    EXPECT_EQ(::getenv("WATCHDOG_PID"), nullptr);
  }
}

// The notify socket of a stand-in service manager.
struct WatchdogSocket {
  std::string path = ::testing::TempDir() + "watchdog-" + std::to_string(::getpid());
  UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  WatchdogSocket() {
    ::unlink(path.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~WatchdogSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unlink(path.c_str());
  }
  // The datagrams that arrived so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[64];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
      out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(WatchdogNotifier, NoticesOnlyWhileEveryLeaseIsInTime) {
  WatchdogSocket sock;
  Watchdog w(200ms);  // a notice every 100 ms
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> changes;
  auto waitChanges = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return changes.size() >= n; });
  };
  // Reports in from the tick, as an I/O thread does by running a posted task.
  Watchdog::Lease probed = w.Add("probed");
  std::atomic<bool> answer{true};
  w.OnTick([&] {
    if (answer) probed.Renew(200ms);
  });
  Watchdog::Lease pass = w.Add("pass");
  auto ctx = Context::Make();
  w.Start(
      ctx,
      [&](const std::optional<std::string>& overdue) {
        std::lock_guard lock(mu);
        changes.push_back(overdue);
        cv.notify_all();
      },
      nullptr);

  std::vector<std::string> got;
  for (auto until = Clock::now() + 10s; got.size() < 3 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    for (auto& d : sock.Drain()) got.push_back(d);
  }
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "WATCHDOG=1");

  // A pass stuck past its time: the notices stop, and the part is named.
  pass.RenewUntil(Clock::now() - 1ms);
  ASSERT_TRUE(waitChanges(1));
  EXPECT_EQ(changes[0], "pass");
  sock.Drain();
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(sock.Drain(), std::vector<std::string>());
  pass.Pause();
  ASSERT_TRUE(waitChanges(2));
  EXPECT_EQ(changes[1], std::nullopt);

  // A part that stops answering its probes.
  answer = false;
  ASSERT_TRUE(waitChanges(3));
  EXPECT_EQ(changes[2], "probed");
  w.Stop();
  sock.Drain();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(sock.Drain(), std::vector<std::string>()) << "nothing after Stop";
}

}  // namespace
}  // namespace agent
