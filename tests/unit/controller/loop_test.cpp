// The loop's timing, health and pass serialisation, on a fake clock.
#include <fstream>
#include <future>
#include <thread>

#include "fixture.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeClient;
using testing_support::FakeClock;
using testing_support::LogCapture;
using testing_support::TestConfig;

Controller::Options On(std::shared_ptr<Clock> clock) {
  Controller::Options o;
  o.clock = std::move(clock);
  return o;
}

Error Down() { return Error("heartbeat request failed: connection refused"); }

TEST(ControllerLoop, FirstPassAtOnceThenFixedGridWithOnePendingTick) {
  LogCapture logs;
  const Config cfg = TestConfig();
  auto clock = std::make_shared<FakeClock>();
  const auto t0 = clock->start();
  // Pass durations: the third overruns two ticks.
  std::vector<std::chrono::seconds> durations = {3s, 3s, 50s, 3s, 3s};
  std::vector<Clock::time_point> starts;
  std::mutex mu;
  auto client = std::make_unique<FakeClient>([&](const ContextPtr&) -> Result<HeartbeatResponse> {
    std::lock_guard lock(mu);
    starts.push_back(clock->Now());
    clock->Advance(durations.at(starts.size() - 1));
    return Down();
  });
  auto c = Controller::New(cfg, std::move(client), On(clock));
  auto ctx = Context::Make();
  std::thread loop([&] { c->Run(ctx); });

  EXPECT_EQ(clock->WaitForWait(1), t0 + 23s);  // 20 s after the first pass ended
  clock->AdvanceTo(t0 + 23s);
  EXPECT_EQ(clock->WaitForWait(2), t0 + 43s);   // on the grid, not 20 s after the pass
  clock->AdvanceTo(t0 + 43s);                   // the third pass runs 43..93: ticks 63 and 83
  EXPECT_EQ(clock->WaitForWait(4), t0 + 103s);  // one waited, so the fourth ran at once
  clock->AdvanceTo(t0 + 103s);
  EXPECT_EQ(clock->WaitForWait(5), t0 + 123s);

  ctx->cancel();
  loop.join();
  {
    std::lock_guard lock(mu);
    std::vector<Clock::time_point> want = {t0, t0 + 23s, t0 + 43s, t0 + 93s, t0 + 103s};
    EXPECT_EQ(starts, want);
  }
  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "level=INFO msg=\"controller loop started\" interval=20s");
  EXPECT_EQ(lines.back(), "level=INFO msg=\"controller loop stopped\"");
}

TEST(ControllerLoop, CancelDuringHeartbeatCompletesThePassAndStops) {
  LogCapture logs;
  const Config cfg = TestConfig();
  auto clock = std::make_shared<FakeClock>();
  auto client =
      std::make_unique<FakeClient>([](const ContextPtr& ctx) -> Result<HeartbeatResponse> {
        ctx->wait();  // like a request bound to the context
        return Error("heartbeat request failed: context canceled");
      });
  FakeClient* fake = client.get();
  auto c = Controller::New(cfg, std::move(client), On(clock));
  auto ctx = Context::Make();
  std::thread loop([&] { c->Run(ctx); });
  ASSERT_TRUE(fake->WaitCalls(1));
  ctx->cancel();
  loop.join();

  EXPECT_EQ(fake->calls(), 1);
  EXPECT_EQ(fake->machine_id(), "node-1");
  EXPECT_EQ(fake->version(), kVersion);
  EXPECT_TRUE(ControllerPeer::LastReconcile(*c).has_value());
  std::vector<std::string> want = {
      "level=INFO msg=\"controller loop started\" interval=20s",
      "level=DEBUG msg=reconciling node=node-1",
      "level=WARN msg=\"heartbeat failed\" err=\"heartbeat request failed: context canceled\"",
      "level=INFO msg=\"controller loop stopped\"",
  };
  EXPECT_EQ(logs.Lines(), want);
}

TEST(ControllerWatchdog, PassAndLoopReportInAndTheLoopWaitingForATriggeredPassIsCovered) {
  LogCapture logs;
  const Config cfg = TestConfig();
  auto clock = std::make_shared<FakeClock>();
  // Exchange n waits until the test has released n of them.
  std::mutex mu;
  std::condition_variable cv;
  int released = 0, started = 0;
  auto client = std::make_unique<FakeClient>([&](const ContextPtr&) -> Result<HeartbeatResponse> {
    std::unique_lock lock(mu);
    const int n = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= n; });
    return Down();
  });
  auto waitStarted = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  };
  Watchdog w(0us);
  auto c = Controller::New(cfg, std::move(client), On(clock));
  c->ReportTo(w);
  auto ctx = Context::Make();
  std::thread loop([&] { c->Run(ctx); });
  using Steady = std::chrono::steady_clock;

  // In the heartbeat: alive up to the exchange's own limit and its margin.
  ASSERT_TRUE(waitStarted(1));
  EXPECT_EQ(w.Overdue(Steady::now() + Controller::kHeartbeatWatch - 2s), std::nullopt);
  EXPECT_EQ(w.Overdue(Steady::now() + Controller::kHeartbeatWatch + 1s), "reconcile pass");
  release();

  // Between passes: the pass is paused, the loop due a margin after its tick.
  ASSERT_EQ(clock->WaitForWait(1), clock->start() + 20s);
  EXPECT_EQ(w.Overdue(Steady::now() + 20s + Controller::kWatchMargin - 2s), std::nullopt);
  EXPECT_EQ(w.Overdue(Steady::now() + 20s + Controller::kWatchMargin + 1s), "reconcile loop");

  // A triggered pass holds the lock when the tick comes: the loop, waiting
  // for it, is paused and the pass's lease stands for both.
  c->TriggerReconcile(Context::Make());
  ASSERT_TRUE(waitStarted(2));
  clock->AdvanceTo(clock->start() + 20s);
  const auto far = 1h;
  for (auto until = Steady::now() + 10s;
       w.Overdue(Steady::now() + far) == "reconcile loop" && Steady::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w.Overdue(Steady::now() + far), "reconcile pass");
  EXPECT_EQ(w.Overdue(Steady::now() + Controller::kHeartbeatWatch - 2s), std::nullopt);
  release();
  ASSERT_TRUE(waitStarted(3));  // the loop's own pass, once the triggered one ended
  ctx->cancel();
  release();
  loop.join();
  EXPECT_EQ(w.Overdue(Steady::now() + far), std::nullopt) << "a stopped loop holds nothing";
}

TEST(ControllerHealth, StaleOnlyAfterMoreThanFortySeconds) {
  LogCapture logs;
  const Config cfg = TestConfig();
  auto clock = std::make_shared<FakeClock>();
  auto c = Controller::New(
      cfg, std::make_unique<FakeClient>([](const ContextPtr&) -> Result<HeartbeatResponse> {
        return Down();
      }),
      On(clock));
  clock->Advance(1000s);
  EXPECT_TRUE(c->Health().ok()) << "no pass completed yet";

  // A failed heartbeat still completes the pass.
  ControllerPeer::Pass(*c, Context::Make());
  EXPECT_TRUE(c->Health().ok());
  clock->Advance(40s);
  EXPECT_TRUE(c->Health().ok()) << "exactly 40 s is still healthy";
  clock->Advance(1ns);
  Status st = c->Health();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "controller loop stalled");
}

TEST(ControllerTrigger, TriggersDuringAPassRunOneAfterAnother) {
  LogCapture logs;
  const Config cfg = TestConfig();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto client = std::make_unique<FakeClient>(
      [&, n = 0](const ContextPtr&) mutable -> Result<HeartbeatResponse> {
        if (n++ == 0) opened.wait();
        std::this_thread::sleep_for(2ms);  // widen the window an overlap would need
        return Down();
      });
  FakeClient* fake = client.get();
  auto c = Controller::New(cfg, std::move(client));
  auto ctx = Context::Make();

  c->TriggerReconcile(ctx);
  ASSERT_TRUE(fake->WaitCalls(1));
  for (int i = 0; i < 5; ++i) c->TriggerReconcile(ctx);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake->calls(), 1) << "triggered passes must wait for the running one";
  gate.set_value();
  ASSERT_TRUE(fake->WaitCalls(6));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake->calls(), 6);
  EXPECT_EQ(fake->max_active(), 1);
  c.reset();  // waits for the triggered passes; the fake goes with the controller
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waiting triggers cost a queue entry each, not a thread; each runs once, in
// the order it came, with its own context.
TEST(ControllerTrigger, WaitingTriggersHoldNoThreads) {
  LogCapture logs;
  const Config cfg = TestConfig();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mu;
  std::vector<bool> seen_cancelled;
  auto client = std::make_unique<FakeClient>(
      [&, n = 0](const ContextPtr& ctx) mutable -> Result<HeartbeatResponse> {
        if (n++ == 0) opened.wait();
        std::lock_guard lock(mu);
        seen_cancelled.push_back(ctx->cancelled());
        return Down();
      });
  FakeClient* fake = client.get();
  auto c = Controller::New(cfg, std::move(client));
  auto live = Context::Make();
  auto cancelled = Context::Make();
  cancelled->cancel();

  const int before = ThreadCount();
  c->TriggerReconcile(live);
  ASSERT_TRUE(fake->WaitCalls(1));
  for (int i = 0; i < 500; ++i) c->TriggerReconcile(i % 2 ? cancelled : live);
  EXPECT_LE(ThreadCount(), before + 1);
  gate.set_value();
  ASSERT_TRUE(fake->WaitCalls(501));
  c.reset();
  ASSERT_EQ(seen_cancelled.size(), 501u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen_cancelled[i + 1], i % 2 == 1) << i;
  // The worker ends once the queue is empty (it may still be on its way out).
  for (int i = 0; i < 200 && ThreadCount() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace agent
