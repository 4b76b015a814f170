#include "terminal/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/descriptors.h"
#include "common/json_writer.h"
#include "common/unique_fd.h"
#include "gtest/gtest.h"
#include "support.h"
#include "terminal/internal.h"

namespace agent::terminal {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Like the agent: SIGINT/SIGTERM blocked, SIGPIPE ignored, so the tests show
// that shells start with neither.
class AgentLikeSignals : public ::testing::Environment {
 public:
  void SetUp() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AgentLikeSignals);

std::string pattern(std::size_t n) {
  static const std::string unit = "0123456789abcdef";
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(unit[i % unit.size()]);
  return s;
}

// A process's fields from /proc/<pid>/stat after the command name, or empty
// when it is gone.
std::vector<std::string> statFields(long pid) {
  // Plain read(): a process that ends between open and read fails the read
  // with ESRCH, which a stream buffer would throw.
  std::string text;
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
  if (n > 0) text.assign(buf, std::size_t(n));
  std::vector<std::string> out;
  auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 1));
  for (std::string w; rest >> w;) out.push_back(w);
  return out;
}

// Alive and not a zombie.
bool running(long pid) {
  auto f = statFields(pid);
  return !f.empty() && f[0] != "Z";
}

// Live (non-zombie) processes whose session id is `sid`.
std::vector<long> sessionMembers(long sid) {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = statFields(std::stol(name));
    if (f.size() > 3 && f[0] != "Z" && f[3] == std::to_string(sid)) out.push_back(std::stol(name));
  }
  return out;
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("term-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A shell that puts its terminal in raw mode, says "R", then obeys one
    // command per line: a number N prints N bytes of a fixed pattern, "qN"
    // the numbers 1 to N, "qA B" those from A to B (one line, one write), "x"
    // exits, "s" sleeps without reading input.
    fake_ = dir_ / "fake-shell";
    std::ofstream(fake_) << "#!/bin/sh\n"
                            "stty raw -echo\n"
                            "printf R\n"
                            "while read cmd; do\n"
                            "  case $cmd in\n"
                            "    x) exit 0 ;;\n"
                            "    s) exec sleep 1000 ;;\n"
                            "    q*) seq ${cmd#q} ;;\n"
                            "    *) yes 0123456789abcdef | tr -d '\\n' | head -c \"$cmd\" ;;\n"
                            "  esac\n"
                            "done\n";
    fs::permissions(fake_, fs::perms::owner_all);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("PS1", "$ ", 1);
    thread_ = std::thread([this] { io_.run(); });
    mgr_ = NewManager([this] { return io_.get_executor(); });
  }

  void TearDown() override {
    mgr_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    fs::remove_all(dir_);
    ::unsetenv("SHELL");
  }

  std::shared_ptr<Terminal> spawn(const std::string& shell, std::uint16_t cols = 0,
                                  std::uint16_t rows = 0) {
    ::setenv("SHELL", shell.c_str(), 1);
    auto t = mgr_->Spawn(cols, rows);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
    return t.ok() ? *t : nullptr;
  }

  // Reads the queue until `want` bytes arrived (or the queue ended).
  static std::string readBytes(ViewerQueue& q, std::size_t want,
                               std::chrono::milliseconds limit = 10s) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      Chunk c = PopFor(q, 50ms);
      if (c) {
        EXPECT_FALSE(c->empty());
        EXPECT_LE(c->size(), kReadSize);
        got += *c;
      } else if (q.closed()) {
        break;
      }
    }
    return got;
  }

  // Reads until `marker` shows up.
  static std::string readUntil(ViewerQueue& q, const std::string& marker,
                               std::chrono::milliseconds limit = 10s) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (Chunk c = PopFor(q, 50ms))
        got += *c;
      else if (q.closed())
        break;
    }
    return got;
  }

  // Drains the queue until it reports closed; nullopt if it stays open.
  static std::optional<std::string> readToEnd(ViewerQueue& q,
                                              std::chrono::milliseconds limit = 10s) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Chunk c = PopFor(q, 50ms))
        got += *c;
      else if (q.closed())
        return got;
    }
    return std::nullopt;
  }

  // A fake shell in raw mode that said "R"; `sub` is attached after it.
  std::shared_ptr<Terminal> fakeShell(Terminal::Subscription& sub) {
    auto t = spawn(fake_);
    sub = t->SubscribeWithScrollback();
    EXPECT_EQ(sub.scrollback + readBytes(*sub.queue, sub.scrollback.empty() ? 1 : 0), "R");
    return t;
  }

  fs::path dir_;
  fs::path fake_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<Manager> mgr_;
};

// ---- Scrollback ----

TEST(ScrollbackTest, KeepsExactlyTheLastBytes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"exactly full", {32768, 32768}},
      {"one more byte drops the oldest", {32768, 32768, 1}},
      {"one chunk over the limit at once", {65535, 2}},
      {"wraps many times", {1, 32768, 7, 32768, 4095, 32768, 32768, 13, 32768}},
      {"never full", {10, 20}},
  };
  for (const auto& c : cases) {
    Scrollback sb;
    std::string all;
    char next = 'a';
    for (std::size_t n : c.chunks) {
      std::string chunk;
      for (std::size_t i = 0; i < n; ++i) chunk.push_back(next = next == 'z' ? 'a' : next + 1);
      sb.append(chunk);
      all += chunk;
    }
    std::string want =
        all.size() > kScrollbackSize ? all.substr(all.size() - kScrollbackSize) : all;
    EXPECT_EQ(sb.copy(), want) << c.name;
  }
  EXPECT_EQ(Scrollback().copy(), "");
}

// ---- Terminal ----

TEST_F(TerminalTest, ScrollbackHoldsExactly65536BytesThenDropsTheOldest) {
  Terminal::Subscription sub;
  auto t = fakeShell(sub);
  ASSERT_TRUE(t->Write("65535\n").ok());
  std::string all = "R" + pattern(65535);
  ASSERT_EQ(readBytes(*sub.queue, 65535), pattern(65535));
  EXPECT_EQ(t->SubscribeWithScrollback().scrollback, all);

  auto sub2 = t->SubscribeWithScrollback();
  ASSERT_TRUE(t->Write("1\n").ok());
  ASSERT_EQ(readBytes(*sub2.queue, 1), "0");
  EXPECT_EQ(t->SubscribeWithScrollback().scrollback, all.substr(1) + "0");
}

TEST_F(TerminalTest, EmptyScrollbackThenLiveOutputAndInput) {
  auto t = spawn("/bin/cat");
  auto sub = t->SubscribeWithScrollback();
  EXPECT_EQ(sub.scrollback, "");
  // Echo by the terminal, then cat's copy; bytes that are not UTF-8 pass as they are.
  ASSERT_TRUE(t->Write("hi\xff\n").ok());
  EXPECT_EQ(readUntil(*sub.queue, "hi\xff\r\nhi\xff\r\n"), "hi\xff\r\nhi\xff\r\n");
}

TEST_F(TerminalTest, SecondViewerTakesOverAndStaleUnsubscribeChangesNothing) {
  Terminal::Subscription first;
  auto t = fakeShell(first);
  auto second = t->SubscribeWithScrollback();
  EXPECT_EQ(second.scrollback, "R");
  EXPECT_TRUE(first.queue->closed());

  t->Unsubscribe(first.queue);
  ASSERT_TRUE(t->Write("5\n").ok());
  EXPECT_EQ(readBytes(*second.queue, 5), pattern(5));
  EXPECT_FALSE(second.queue->closed());
  EXPECT_EQ(TryPop(*first.queue), nullptr);

  // Unsubscribed: later output goes only to the scrollback.
  t->Unsubscribe(second.queue);
  EXPECT_TRUE(second.queue->closed());
  ASSERT_TRUE(t->Write("3\n").ok());
  EXPECT_TRUE(eventually(
      [&] { return t->SubscribeWithScrollback().scrollback == "R" + pattern(5) + pattern(3); }));
  EXPECT_EQ(TryPop(*second.queue), nullptr);
}

TEST_F(TerminalTest, TakeoversDuringOutputNeitherLoseNorRepeatAByte) {
  Terminal::Subscription sub;
  auto t = fakeShell(sub);
  // The output comes in rounds of at most 200 lines, each one write, so no
  // queue can hold more than 200 chunks however long this thread is held up
  // between two takeovers: a dropped chunk would be the terminal's fault. The
  // whole is over twice the scrollback.
  constexpr int kLines = 30000, kRound = 200;
  std::string want = "R", stream = "R";
  ViewerQueuePtr prev = sub.queue;
  auto end = std::chrono::steady_clock::now() + 60s;
  for (int first = 1; first <= kLines; first += kRound) {
    const int last = std::min(first + kRound - 1, kLines);
    for (int i = first; i <= last; ++i) want += std::to_string(i) + "\n";
    ASSERT_TRUE(t->Write("q" + std::to_string(first) + " " + std::to_string(last) + "\n").ok());
    // The shell stays, so a round ends on its last line, not on the end of
    // the session.
    while (stream.size() < want.size()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "stuck after line " << first - 1;
      auto next = t->SubscribeWithScrollback();
      ASSERT_TRUE(prev->closed());
      ASSERT_LT(prev->size(), kQueueCapacity);
      while (Chunk c = TryPop(*prev)) stream += *c;
      // The copy is exactly the tail of all output that went to earlier viewers.
      ASSERT_EQ(next.scrollback,
                stream.substr(stream.size() - std::min(stream.size(), kScrollbackSize)));
      prev = next.queue;
      std::this_thread::yield();
    }
  }
  // Not EXPECT_EQ: a diff of this many lines takes too long.
  auto diff = std::mismatch(stream.begin(), stream.end(), want.begin(), want.end());
  EXPECT_TRUE(stream == want) << "sizes " << stream.size() << " and " << want.size()
                              << ", first difference at " << (diff.first - stream.begin());
}

TEST_F(TerminalTest, ViewerThatNeverReadsLosesChunksBeyond256OnlyForItself) {
  Terminal::Subscription sub;
  auto t = fakeShell(sub);
  const std::size_t total = 12 << 20;  // far more than 256 reads
  ASSERT_TRUE(t->Write(std::to_string(total) + "\n").ok());
  // The output is over once the shell's pipeline has ended and the reader
  // has caught up; the scrollback then holds its tail.
  ASSERT_TRUE(eventually([&] { return sessionMembers(t->PID).size() == 1; }, 30s));
  std::string all = "R" + pattern(total);
  const std::string tail = all.substr(all.size() - kScrollbackSize);
  EXPECT_TRUE(eventually([&] { return t->SubscribeWithScrollback().scrollback == tail; }));
  EXPECT_TRUE(sub.queue->closed());
  EXPECT_EQ(sub.queue->size(), kQueueCapacity);
  // What it kept is the start of the output, in order.
  std::string kept;
  while (Chunk c = TryPop(*sub.queue)) kept += *c;
  EXPECT_EQ(kept, pattern(kept.size()));
  EXPECT_LT(kept.size(), total);
}

TEST_F(TerminalTest, ShellExitClosesViewerAfterAllOutputAndUnregisters) {
  Terminal::Subscription sub;
  auto t = fakeShell(sub);
  // All output is read before the exit; the queue must then close with
  // nothing more in it.
  ASSERT_TRUE(t->Write("100000\n").ok());
  ASSERT_EQ(readBytes(*sub.queue, 100000), pattern(100000));
  ASSERT_TRUE(t->Write("x\n").ok());
  auto out = readToEnd(*sub.queue);
  ASSERT_TRUE(out.has_value()) << "viewer queue never closed";
  EXPECT_EQ(*out, "");
  EXPECT_TRUE(eventually([&] { return mgr_->Get(t->ID) == nullptr; }));
  Status st = mgr_->Kill(t->ID);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "terminal " + t->ID + " not found");
  EXPECT_FALSE(t->Write("x").ok());
  // Attaching after the end gives the final output and an ended queue.
  auto late = t->SubscribeWithScrollback();
  EXPECT_EQ(late.scrollback.size(), kScrollbackSize);
  EXPECT_TRUE(late.queue->closed());
}

TEST_F(TerminalTest, ShellThatExitsAtOnceIsReturnedThenRemoved) {
  std::vector<std::shared_ptr<Terminal>> ts;
  for (int i = 0; i < 10; ++i) ts.push_back(spawn("/bin/true"));
  for (auto& t : ts) {
    ASSERT_TRUE(t);
    EXPECT_TRUE(eventually([&] { return mgr_->Get(t->ID) == nullptr; }));
    EXPECT_FALSE(mgr_->Kill(t->ID).ok());
    EXPECT_TRUE(eventually([&] { return !running(t->PID); }));
  }
  EXPECT_TRUE(mgr_->List().empty());
}

TEST_F(TerminalTest, ResizeAppliesAndAfterCloseFailsButKeepsFields) {
  auto t = spawn("/bin/sh");
  auto sub = t->SubscribeWithScrollback();
  ASSERT_TRUE(t->Resize(120, 40).ok());
  ASSERT_TRUE(t->Write("stty size\n").ok());
  EXPECT_NE(readUntil(*sub.queue, "40 120").find("40 120"), std::string::npos);

  ASSERT_TRUE(mgr_->Kill(t->ID).ok());
  Status st = t->Resize(100, 50);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(t->Cols.load(), 100);
  EXPECT_EQ(t->Rows.load(), 50);
  EXPECT_FALSE(t->Write("x").ok());
  EXPECT_TRUE(readToEnd(*sub.queue).has_value());
}

TEST_F(TerminalTest, BlockedWriteHoldsResizeAndBothEndAtClose) {
  Terminal::Subscription sub;
  auto t = fakeShell(sub);
  ASSERT_TRUE(t->Write("s\n").ok());  // the shell stops reading its input
  std::promise<Status> wrote, resized;
  t->AsyncWrite(std::string(1 << 20, 'a'), io_.get_executor(),
                [&](Status st) { wrote.set_value(st); });
  t->AsyncResize(90, 30, io_.get_executor(), [&](Status st) { resized.set_value(st); });
  auto w = wrote.get_future(), r = resized.get_future();
  EXPECT_EQ(w.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(r.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(t->Cols.load(), 80);

  ASSERT_TRUE(mgr_->Kill(t->ID).ok());
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(w.get().ok());
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(r.get().ok());
  EXPECT_EQ(t->Cols.load(), 90);
  EXPECT_EQ(t->Rows.load(), 30);
}

TEST_F(TerminalTest, WritesKeepOrderBehindInputThePtyCouldNotTakeAtOnce) {
  // cat in raw mode gives back exactly what it reads.
  auto script = dir_ / "raw-cat";
  std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nprintf R\nexec cat\n";
  fs::permissions(script, fs::perms::owner_all);
  auto t = spawn(script);
  auto sub = t->SubscribeWithScrollback();
  ASSERT_EQ(sub.scrollback + readBytes(*sub.queue, sub.scrollback.empty() ? 1 : 0), "R");

  // With nothing queued, a keystroke is written at once.
  std::string key = "k";
  auto now = t->TryWrite(key);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->ok());
  EXPECT_EQ(readBytes(*sub.queue, 1), "k");

  // Far more than the pty takes at once: the rest waits for the strand, and
  // the input after it must not overtake it, neither written at once nor
  // through the queue.
  const std::string big = pattern(256 << 10);
  // Drained meanwhile: cat's copy would otherwise fill the queue with as many
  // chunks as the reads happen to cut, and the queue drops beyond 256.
  auto echoed =
      std::async(std::launch::async, [&] { return readBytes(*sub.queue, big.size() + 3, 60s); });
  std::vector<std::promise<Status>> done(3);
  // cat held stopped until everything is queued: running, it could drain the
  // whole 256 KiB before the next line on a loaded machine, and the input
  // after it would then rightly be written at once.
  ASSERT_EQ(::kill(static_cast<pid_t>(t->PID), SIGSTOP), 0);
  t->AsyncWrite(big, io_.get_executor(), [&](Status st) { done[0].set_value(st); });
  std::string e = "E";
  EXPECT_FALSE(t->TryWrite(e).has_value());
  EXPECT_EQ(e, "E");
  t->AsyncWrite(e, io_.get_executor(), [&](Status st) { done[1].set_value(st); });
  t->AsyncResize(100, 30, io_.get_executor(), [&](Status st) { done[2].set_value(st); });
  ASSERT_EQ(::kill(static_cast<pid_t>(t->PID), SIGCONT), 0);
  ASSERT_TRUE(t->Write("ND").ok());
  EXPECT_TRUE(echoed.get() == big + "END");
  for (auto& d : done) {
    auto f = d.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
  }

  ASSERT_TRUE(mgr_->Kill(t->ID).ok());
  // After the end nothing is written at once; AsyncWrite reports the failure.
  std::string x = "x";
  EXPECT_FALSE(t->TryWrite(x).has_value());
  std::promise<Status> late;
  t->AsyncWrite("x", io_.get_executor(), [&](Status st) { late.set_value(st); });
  auto f = late.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get().ok());
}

TEST_F(TerminalTest, AsyncPopAllWaitsThenHandsOverEveryQueuedChunkInOrder) {
  auto popAll = [this](ViewerQueue& q) {
    auto p = std::make_shared<std::promise<std::vector<Chunk>>>();
    q.AsyncPopAll(io_.get_executor(), [p](std::vector<Chunk> cs) { p->set_value(std::move(cs)); });
    return p->get_future();
  };
  auto join = [](const std::vector<Chunk>& cs) {
    std::string out;
    for (const Chunk& c : cs) {
      EXPECT_TRUE(c && !c->empty() && c->size() <= kReadSize);
      out += *c;
    }
    return out;
  };

  // A waiting viewer is woken by output, and by the end with nothing.
  auto cat = spawn("/bin/cat");
  auto catSub = cat->SubscribeWithScrollback();
  auto first = popAll(*catSub.queue);
  ASSERT_TRUE(cat->Write("a").ok());
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(join(first.get()), "a");
  auto end = popAll(*catSub.queue);
  ASSERT_TRUE(mgr_->Kill(cat->ID).ok());
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(end.get().empty());

  // Output that waited in the queue comes out whole, in order, in one call;
  // then the end.
  Terminal::Subscription sub;
  auto t = fakeShell(sub);
  ASSERT_TRUE(t->Write("100000\nx\n").ok());
  ASSERT_TRUE(eventually([&] { return sub.queue->closed(); }));
  const std::size_t queued = sub.queue->size();
  ASSERT_GT(queued, 1u);
  auto all = popAll(*sub.queue);
  ASSERT_EQ(all.wait_for(5s), std::future_status::ready);
  auto chunks = all.get();
  EXPECT_EQ(chunks.size(), queued);
  EXPECT_TRUE(join(chunks) == pattern(100000));
  auto after = popAll(*sub.queue);
  ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(after.get().empty());
}

// ---- killSession ----

TEST_F(TerminalTest, KillSessionReachesOddNamesAndSparesTheLeaderAndOtherSessions) {
  fs::copy_file("/bin/sleep", dir_ / "a) b");
  fs::permissions(dir_ / "a) b", fs::perms::owner_all);
  // Another session that must survive.
  pid_t other = ::fork();
  if (other == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  auto t = spawn("/bin/bash");
  auto sub = t->SubscribeWithScrollback();
  ASSERT_TRUE(t->Write("'" + (dir_ / "a) b").string() + "' 1000 & echo JOB=$!.$((6*7))\n").ok());
  std::string out = readUntil(*sub.queue, ".42\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("JOB=(\\d+)\\.42\r\n"))) << out;
  long job = std::stol(m[1]);
  ASSERT_TRUE(eventually([&] { return statFields(job).size() > 3; }));
  EXPECT_EQ(statFields(job)[3], std::to_string(t->PID));

  // Nothing while the leader may no longer hold its number.
  killSession(t->PID, [] { return false; });
  EXPECT_TRUE(running(job));
  killSession(t->PID, [] { return true; });
  EXPECT_TRUE(eventually([&] { return !running(job); }));
  EXPECT_TRUE(running(t->PID));
  EXPECT_TRUE(running(other));
}

// ---- Manager ----

TEST_F(TerminalTest, KillAndShutdownLeaveNoProcessOfTheSessions) {
  std::vector<std::shared_ptr<Terminal>> ts;
  for (int i = 0; i < 3; ++i) {
    auto t = spawn("/bin/bash");
    auto sub = t->SubscribeWithScrollback();
    // A job in a process group of its own, and one that left the shell's group.
    ASSERT_TRUE(t->Write("sleep 1000 & sleep 1001 | cat & echo STARTED.$((6*7))\n").ok());
    readUntil(*sub.queue, "STARTED.42");
    ASSERT_TRUE(eventually([&] { return sessionMembers(t->PID).size() >= 4; }));
    ts.push_back(t);
  }
  ASSERT_TRUE(mgr_->Kill(ts[0]->ID).ok());
  EXPECT_TRUE(eventually([&] { return sessionMembers(ts[0]->PID).empty(); }));
  EXPECT_FALSE(sessionMembers(ts[1]->PID).empty());

  mgr_->Shutdown();
  EXPECT_TRUE(mgr_->List().empty());
  for (auto& t : ts) EXPECT_TRUE(eventually([&] { return sessionMembers(t->PID).empty(); }));
}

TEST_F(TerminalTest, KillTwiceAndEmptyRegistry) {
  EXPECT_TRUE(mgr_->List().empty());
  mgr_->Shutdown();
  auto t = spawn("/bin/cat");
  EXPECT_EQ(mgr_->Get(t->ID), t);
  ASSERT_EQ(mgr_->List().size(), 1u);
  EXPECT_TRUE(mgr_->Kill(t->ID).ok());
  Status again = mgr_->Kill(t->ID);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "terminal " + t->ID + " not found");
  EXPECT_EQ(mgr_->Get(t->ID), nullptr);
  EXPECT_TRUE(mgr_->List().empty());
}

TEST_F(TerminalTest, KillsExitsAndShutdownFromSeveralThreadsAtOnce) {
  // As in the agent: terminals spread over two single-threaded contexts, and
  // callers on threads of their own. Each session ends one way, racing the
  // others: its shell exits while it is killed, it is killed, or Shutdown
  // takes it while other sessions are still being reaped.
  asio::io_context a{1}, b{1};
  auto wa = asio::make_work_guard(a), wb = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });
  std::atomic<unsigned> next{0};
  auto mgr =
      NewManager([&]() -> Executor { return next++ % 2 ? a.get_executor() : b.get_executor(); });
  ::setenv("SHELL", fake_.c_str(), 1);

  constexpr int kThreads = 4, kEach = 6;
  std::mutex mu;
  std::vector<std::pair<long, ViewerQueuePtr>> all;  // shell and its viewer
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kThreads; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        auto t = mgr->Spawn(0, 0);
        if (!t.ok()) return fail("spawn: " + t.error().message());
        auto sub = (*t)->SubscribeWithScrollback();
        {
          std::lock_guard lock(mu);
          all.emplace_back((*t)->PID, sub.queue);
        }
        (void)mgr->List();
        switch ((c + i) % 3) {
          case 0: {
            (void)(*t)->Write("x\n");
            Status st = mgr->Kill((*t)->ID);
            if (!st.ok() && st.error().message() != "terminal " + (*t)->ID + " not found") {
              fail("kill after exit: " + st.error().message());
            }
            break;
          }
          case 1:
            if (Status st = mgr->Kill((*t)->ID); !st.ok()) fail("kill: " + st.error().message());
            if (mgr->Get((*t)->ID)) fail("killed terminal still registered");
            break;
          default:
            break;  // left for Shutdown
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  mgr->Shutdown();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(mgr->List().empty());
  // Whichever way a session ended, its viewer's queue closes and nothing of
  // the session is left running.
  ASSERT_EQ(all.size(), std::size_t(kThreads * kEach));
  for (auto& [pid, queue] : all) {
    EXPECT_TRUE(readToEnd(*queue).has_value()) << "viewer of " << pid << " never closed";
    EXPECT_TRUE(eventually([&, pid = pid] { return sessionMembers(pid).empty(); })) << pid;
  }
  mgr.reset();
  wa.reset();
  wb.reset();
  ta.join();
  tb.join();
}

TEST_F(TerminalTest, ReaperKeepsWatchingAShellThatIsStillRunning) {
  // The I/O library can complete a wait its descriptor did not earn: events
  // it has read but not yet handled for a descriptor that is then closed go
  // to whichever descriptor reuses its record, and a new session's exit
  // watch may be registered from any thread. Here a closed probe's event
  // reaches the next session's exit watch while that shell runs; its reaper
  // must keep watching, not block on the shell. The context is stepped by
  // hand to hold the event between read and handling.
  asio::io_context c{1};
  auto mgr = NewManager([&]() -> Executor { return c.get_executor(); });
  std::optional<asio::posix::stream_descriptor> probes[2];
  UniqueFd pokes[2];
  bool probed[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    probes[i].emplace(c, p[0]);
    pokes[i].reset(p[1]);
    probes[i]->async_wait(asio::posix::stream_descriptor::wait_read,
                          [&, i](const boost::system::error_code&) { probed[i] = true; });
  }
  for (auto& poke : pokes) ASSERT_EQ(::write(poke.get(), "x", 1), 1);
  // Reads both events and handles one; the other probe closes with its
  // event still queued.
  c.run_one_for(1s);
  ASSERT_NE(probed[0], probed[1]);
  probes[probed[0] ? 1 : 0].reset();
  // Two descriptors take the freed records and give them back in the order
  // that hands the probe's record to the next exit watch (the reactor reuses
  // the record freed last first, and a session registers its master first).
  {
    int q[2];
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    asio::posix::stream_descriptor x(c, q[0]), y(c, q[1]);
    x.close();
  }

  ::setenv("SHELL", fake_.c_str(), 1);
  auto next = mgr->Spawn(0, 0);
  ASSERT_TRUE(next.ok());
  std::shared_ptr<Terminal> t = *next;
  auto sub = t->SubscribeWithScrollback();
  std::thread runner([&] { c.run(); });
  struct Join {
    asio::io_context& c;
    std::thread& t;
    ~Join() {
      c.stop();
      t.join();
    }
  } join{c, runner};
  std::string said = sub.scrollback + readBytes(*sub.queue, sub.scrollback.empty() ? 1 : 0);
  // A reaper stuck waiting for the live shell holds the context; free it
  // before failing.
  if (said != "R") ::kill(static_cast<pid_t>(t->PID), SIGKILL);
  ASSERT_EQ(said, "R");
  EXPECT_NE(mgr->Get(t->ID), nullptr);
  EXPECT_TRUE(running(t->PID));

  // It still ends the normal way.
  ASSERT_TRUE(t->Write("x\n").ok());
  EXPECT_TRUE(readToEnd(*sub.queue).has_value());
  EXPECT_TRUE(eventually([&] { return mgr->Get(t->ID) == nullptr; }));
  EXPECT_FALSE(running(t->PID));
}

TEST_F(TerminalTest, ShellProgramSizeSessionAndSignals) {
  struct Case {
    std::optional<std::string> shell;
    std::uint16_t cols, rows;
    std::string argv0;
    std::uint16_t wantCols, wantRows;
  } cases[] = {
      {std::nullopt, 0, 0, "/bin/bash", 80, 24},
      {"", 100, 0, "/bin/bash", 100, 24},
      {"cat", 0, 30, "cat", 80, 30},
  };
  for (const auto& c : cases) {
    if (c.shell)
      ::setenv("SHELL", c.shell->c_str(), 1);
    else
      ::unsetenv("SHELL");
    auto r = mgr_->Spawn(c.cols, c.rows);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto t = *r;
    EXPECT_EQ(t->Cols.load(), c.wantCols);
    EXPECT_EQ(t->Rows.load(), c.wantRows);
    std::ifstream cmd("/proc/" + std::to_string(t->PID) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline, c.argv0 + '\0');
    // Session and group leader with the pseudo-terminal as controlling terminal.
    auto f = statFields(t->PID);
    ASSERT_GT(f.size(), 4u);
    EXPECT_EQ(f[2], std::to_string(t->PID));
    EXPECT_EQ(f[3], std::to_string(t->PID));
    EXPECT_NE(f[4], "0");
    if (c.argv0 == "cat") {
      std::ifstream st("/proc/" + std::to_string(t->PID) + "/status");
      std::string line, blk, ign;
      while (std::getline(st, line)) {
        if (line.starts_with("SigBlk:")) blk = line;
        if (line.starts_with("SigIgn:")) ign = line;
      }
      EXPECT_EQ(blk, "SigBlk:\t0000000000000000");
      // Signals 32 and 33 are the C library's own: no program can use them,
      // the library refuses to change them, and a parent started through
      // posix_spawn may have left them ignored. Every other one is default.
      ASSERT_TRUE(ign.starts_with("SigIgn:\t")) << ign;
      std::uint64_t ignored = std::stoull(ign.substr(8), nullptr, 16);
      EXPECT_EQ(ignored & ~(std::uint64_t{3} << 31), 0u) << ign;
    }
    ASSERT_TRUE(mgr_->Kill(t->ID).ok());
  }
}

TEST_F(TerminalTest, ShellOutlivesTheThreadThatSpawnedIt) {
  // The parent-death signal follows the forking thread; a caller's thread
  // that ends must not take the shell with it.
  std::shared_ptr<Terminal> t;
  std::thread([&] { t = spawn("/bin/cat"); }).join();
  ASSERT_TRUE(t);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(running(t->PID));
  EXPECT_NE(mgr_->Get(t->ID), nullptr);
}

TEST_F(TerminalTest, SpawnFailureRegistersNothing) {
  for (std::string shell : {(dir_ / "missing").string(), std::string("no-such-shell-here")}) {
    ::setenv("SHELL", shell.c_str(), 1);
    auto r = mgr_->Spawn(0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("failed to start pty: ")) << r.error().message();
    EXPECT_TRUE(mgr_->List().empty());
  }
}

TEST_F(TerminalTest, EnvironmentWithoutSignatureKeyAndTermLast) {
  ::setenv("SIGNATURE_KEY", "secret", 1);
  ::setenv("TERM", "dumb", 1);
  auto t = spawn("/usr/bin/env");
  auto sub = t->SubscribeWithScrollback();
  auto out = readToEnd(*sub.queue);
  ::unsetenv("SIGNATURE_KEY");
  ASSERT_TRUE(out.has_value());
  std::string all = sub.scrollback + *out;
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "TERM=xterm-256color");
  int terms = 0;
  for (const auto& l : lines) {
    EXPECT_FALSE(l.starts_with("SIGNATURE_KEY=")) << l;
    terms += l.starts_with("TERM=");
  }
  EXPECT_EQ(terms, 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PS1=$ "), lines.end());
}

// A shell gets 0-2 only (the agent's sockets are inheritable: a shell that
// held another client's connection would keep it open after the agent closed
// it) and the descriptor limit the agent was started with, not its raised one.
TEST_F(TerminalTest, ShellGetsTheStandardDescriptorsAndTheOriginalLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 512) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit low = own;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RaiseOpenFileLimit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, own.rlim_max);

  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_EQ(::dup2(fd, 123), 123);
  const fs::path script = dir_ / "fds";
  std::ofstream(script) << "#!/bin/sh\nulimit -Sn\nexec ls /proc/self/fd\n";
  fs::permissions(script, fs::perms::owner_all);
  auto t = spawn(script);
  ::close(123);
  ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &own);
  auto sub = t->SubscribeWithScrollback();
  auto out = readToEnd(*sub.queue);
  ASSERT_TRUE(out.has_value());
  std::istringstream words(sub.scrollback + *out);
  std::vector<std::string> got{std::istream_iterator<std::string>(words), {}};
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "512");
  // ls's own directory descriptor is 3.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
            (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(SessionIDTest, RandomVersion4UUIDs) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = newSessionID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// ---- JSON form ----

TEST_F(TerminalTest, JSONFormHasExactlyTheFiveMembers) {
  auto t = spawn("/bin/cat", 100, 0);
  json::Writer w;
  t->WriteJSON(w);
  EXPECT_EQ(w.str(), "{\"id\":\"" + t->ID + "\",\"pid\":" + std::to_string(t->PID) +
                         ",\"created_at\":\"" + FormatTime(t->CreatedAt) +
                         "\",\"cols\":100,\"rows\":24}");
  auto age = std::chrono::system_clock::now() - t->CreatedAt;
  EXPECT_LT(age, 10s);
  EXPECT_GE(age, 0s);
}

// Stands in for the scope units: notes each shell it is asked to place and
// what that process was running meanwhile.
class NotingPlacement : public ShellPlacement {
 public:
  explicit NotingPlacement(bool active) : active_(active) {}
  bool Active() override { return active_; }
  void Place(pid_t pid, const std::string& id) override {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    before.push_back(fs::read_symlink(exe));
    // Long enough for a shell that was let go to have started.
    std::this_thread::sleep_for(150ms);
    after.push_back(fs::read_symlink(exe));
    ids.push_back(id);
  }
  std::vector<fs::path> before, after;
  std::vector<std::string> ids;

 private:
  const bool active_;
};

TEST_F(TerminalTest, ShellIsPlacedBeforeItRunsAnythingAndExecFailuresStillFailTheSpawn) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto placement = std::make_shared<NotingPlacement>(true);
  mgr_->PlaceShellsWith(placement);
  Terminal::Subscription sub;
  auto t = fakeShell(sub);  // runs once placed: it said "R"
  ASSERT_TRUE(t);
  EXPECT_EQ(placement->ids, std::vector<std::string>{t->ID});
  // Still the agent's fork, not yet the shell, the whole time it was placed.
  EXPECT_EQ(placement->before, std::vector<fs::path>{self});
  EXPECT_EQ(placement->after, std::vector<fs::path>{self});

  // Executable, so the lookup passes, but no format the kernel runs.
  const fs::path junk = dir_ / "junk";
  std::ofstream(junk) << "\x01\x02 not a program\n";
  fs::permissions(junk, fs::perms::owner_all);
  ::setenv("SHELL", junk.c_str(), 1);
  auto r = mgr_->Spawn(0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to start pty: fork/exec " + junk.string() + ": exec format error");
  EXPECT_EQ(placement->ids.size(), 2u) << "placed, then its exec failed";
  EXPECT_EQ(mgr_->List().size(), 1u);

  auto off = std::make_shared<NotingPlacement>(false);
  mgr_->PlaceShellsWith(off);
  EXPECT_TRUE(spawn("/bin/cat"));
  EXPECT_TRUE(off->ids.empty());
}

}  // namespace
}  // namespace agent::terminal
