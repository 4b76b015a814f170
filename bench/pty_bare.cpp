// Output throughput of a pseudo-terminal: runs a command on a new one and
// reads the master as fast as it can. `bare` is the reference: one blocking
// read loop. `terminal` reads the same command's output through a terminal
// session (reader, scrollback, viewer queue drained by a consumer on another
// I/O thread), the path the agent's WebSocket writer takes. For the pty's own
// limit the command must not be the bottleneck: `cat` of a prepared file
// writes 128 KiB at a time, while a program whose stdio sees a terminal
// (base64, yes) is line-buffered and makes one write per line. `echo` times
// single keystrokes through a session running cat, `rawecho` the same on a
// bare pty with no session; `idle` measures the memory
// that idle sessions add to this process.
//
//   pty_bare bare|terminal [command...]
//   pty_bare echo [count]
//   pty_bare rawecho [count]
//   pty_bare idle [sessions]
//
// The default command prints 100 MB of base64 (one write per 77-byte line, so
// it measures the producer rather than the pty) and an end mark.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "terminal/internal.h"
#include "terminal/terminal.h"

namespace asio = boost::asio;
using namespace agent;
using namespace agent::terminal;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kDefaultCommand = {
    "/bin/sh", "-c", "head -c 75000000 /dev/zero | base64; echo END-OF-OUTPUT"};

void report(const char* mode, std::size_t bytes, Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  std::printf("%s bytes=%zu seconds=%.3f bytes_per_s=%.0f\n", mode, bytes, s, bytes / s);
}

// Sorts the round trips and prints their p50 and p99 under `mode`.
void reportLatency(const char* mode, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  std::printf("%s count=%zu p50_us=%.1f p99_us=%.1f\n", mode, us.size(), us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

int bare(const std::vector<std::string>& argv) {
  auto pty = openPty();
  if (!pty) return std::fprintf(stderr, "%s\n", pty.error().message().c_str()), 1;
  auto path = LookPath(argv[0]);
  if (!path) return std::fprintf(stderr, "%s\n", path.error().message().c_str()), 1;
  StartAttributes attrs;
  setSysProcAttr(attrs);
  auto start = Clock::now();
  auto pid = startProcess(*path, argv, shellEnvironment(), pty->slave.get(), attrs);
  pty->slave.reset();
  if (!pid) return std::fprintf(stderr, "%s\n", pid.error().message().c_str()), 1;
  std::vector<char> buf(kReadSize);
  std::size_t total = 0;
  while (true) {
    ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
    if (n > 0)
      total += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;  // EIO once the command and its children have ended
  }
  auto d = Clock::now() - start;
  ::waitpid(*pid, nullptr, 0);
  report("bare", total, d);
  return 0;
}

struct IO {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread th{[this] { ctx.run(); }};
  ~IO() {
    work.reset();
    ctx.stop();
    th.join();
  }
};

// A script for SHELL, since sessions take no arguments.
std::string writeScript(const std::vector<std::string>& argv) {
  std::string path = "/tmp/pty_bare_cmd_" + std::to_string(::getpid());
  std::ofstream f(path);
  f << "#!/bin/sh\nexec";
  for (const auto& a : argv) {
    f << " '";
    for (char c : a) c == '\'' ? f << "'\\''" : f << c;
    f << "'";
  }
  f << "\n";
  f.close();
  ::chmod(path.c_str(), 0700);
  return path;
}

int throughSession(const std::vector<std::string>& argv) {
  IO term, viewer;
  std::string script = writeScript(argv);
  ::setenv("SHELL", script.c_str(), 1);
  auto mgr = NewManager([&] { return term.ctx.get_executor(); });
  auto start = Clock::now();
  auto t = mgr->Spawn(0, 0);
  if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
  auto sub = (*t)->SubscribeWithScrollback();
  std::size_t total = sub.scrollback.size();
  std::promise<void> done;
  std::function<void(std::vector<Chunk>)> next = [&](std::vector<Chunk> cs) {
    if (cs.empty()) return done.set_value();
    for (const Chunk& c : cs) {
      total += c->size();
      if (std::getenv("PTY_BARE_SHOW")) std::fwrite(c->data(), 1, c->size(), stderr);
    }
    sub.queue->AsyncPopAll(viewer.ctx.get_executor(), next);
  };
  sub.queue->AsyncPopAll(viewer.ctx.get_executor(), next);
  done.get_future().wait();
  report("terminal", total, Clock::now() - start);
  ::unlink(script.c_str());
  mgr.reset();
  return 0;
}

int echo(int count) {
  IO term, viewer;
  ::setenv("SHELL", "/bin/cat", 1);
  auto mgr = NewManager([&] { return term.ctx.get_executor(); });
  auto t = mgr->Spawn(0, 0);
  if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
  auto sub = (*t)->SubscribeWithScrollback();
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    std::promise<void> got;
    auto start = Clock::now();
    sub.queue->AsyncPopAll(viewer.ctx.get_executor(), [&](std::vector<Chunk>) { got.set_value(); });
    (*t)->AsyncWrite("x", viewer.ctx.get_executor(), [](Status) {});
    got.get_future().wait();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportLatency("echo", us);
  return 0;
}

// The pty's own keystroke round trip: cat in raw mode on a new pty, one
// blocking write and one blocking read per byte, no session and no event loop.
int rawEcho(int count) {
  auto pty = openPty();
  if (!pty) return std::fprintf(stderr, "%s\n", pty.error().message().c_str()), 1;
  const std::vector<std::string> argv = {"/bin/sh", "-c", "stty raw -echo; echo READY; exec cat"};
  StartAttributes attrs;
  setSysProcAttr(attrs);
  auto pid = startProcess("/bin/sh", argv, shellEnvironment(), pty->slave.get(), attrs);
  pty->slave.reset();
  if (!pid) return std::fprintf(stderr, "%s\n", pid.error().message().c_str()), 1;
  const int fd = pty->master.get();
  std::string seen;
  char buf[4096];
  while (seen.find("READY") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::fprintf(stderr, "raw echo: no prompt\n"), 1;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    if (::write(fd, &key, 1) != 1) return std::fprintf(stderr, "raw echo: write\n"), 1;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::fprintf(stderr, "raw echo: read\n"), 1;
      if (std::string_view(buf, static_cast<std::size_t>(n)).find(key) != std::string_view::npos)
        break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
  reportLatency("raw_echo", us);
  return 0;
}

long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

int idle(int n) {
  IO term;
  ::setenv("SHELL", "/bin/cat", 1);
  auto mgr = NewManager([&] { return term.ctx.get_executor(); });
  // One session first, so one-time costs (threads, buffers) are not counted.
  auto warm = mgr->Spawn(0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = statusKiB("RssAnon:");
  std::vector<std::shared_ptr<Terminal>> ts;
  for (int i = 0; i < n; ++i) {
    auto t = mgr->Spawn(0, 0);
    if (!t) return std::fprintf(stderr, "%s\n", t.error().message().c_str()), 1;
    (void)(*t)->Write("prompt\n");
    ts.push_back(*t);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = statusKiB("RssAnon:");
  std::printf("idle sessions=%d rss_anon_kib_per_session=%.1f\n", n,
              static_cast<double>(after - before) / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "bare";
  std::vector<std::string> cmd(argv + std::min(argc, 2), argv + argc);
  if (mode == "bare") return bare(cmd.empty() ? kDefaultCommand : cmd);
  if (mode == "terminal") return throughSession(cmd.empty() ? kDefaultCommand : cmd);
  if (mode == "echo") return echo(cmd.empty() ? 2000 : std::atoi(cmd[0].c_str()));
  if (mode == "rawecho") return rawEcho(cmd.empty() ? 2000 : std::atoi(cmd[0].c_str()));
  if (mode == "idle") return idle(cmd.empty() ? 100 : std::atoi(cmd[0].c_str()));
  std::fprintf(stderr,
               "usage: pty_bare bare|terminal [command...] | echo [n] | rawecho [n] | idle [n]\n");
  return 2;
}
