#include "agentctl/watch.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agentctl/watch_view.h"

namespace agentctl {

namespace {

constexpr unsigned kDefaultWatchSeconds = 2;
// How often the screen side looks for a signal or a new sample.
constexpr long kPollNanoseconds = 100'000'000;

WatchSample Fetch(Connection& c) {
  WatchSample s;
  s.time = std::time(nullptr);
  if (agent::Status st = c.refresh(); !st) {
    s.error = st.error().message();
    return s;
  }
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/v1/stats", c.token, c.timeout);
  if (!r) {
    s.error = "agent unreachable: " + r.error().message();
  } else if (r->status == 401) {
    s.error = "token refused by the agent: " + EnvelopeText(*r);
  } else if (r->status != 200) {
    s.error = "stats failed (" + std::to_string(r->status) + "): " + EnvelopeText(*r);
  } else if (agent::Result<boost::json::value> data = SuccessData(*r);
             !data || !data->is_object()) {
    s.error = "unreadable reply from the agent";
  } else {
    s.data = data->as_object();
  }
  return s;
}

// 0, or the errno of the failed write.
int Write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return 0;
  }
  return errno != 0 ? errno : EIO;
}

// The alternate screen with the cursor hidden, for as long as it lives.
class AlternateScreen {
 public:
  AlternateScreen() { Write("\x1b[?1049h\x1b[?25l"); }  // a failure shows at the first frame
  ~AlternateScreen() { Write("\x1b[?25h\x1b[?1049l"); }
  AlternateScreen(const AlternateScreen&) = delete;
  AlternateScreen& operator=(const AlternateScreen&) = delete;
};

// Between the requesting thread and the screen.
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<WatchSample> ready;
  bool stop = false;
  bool busy = false;  // a request is under way
};

// Asks every `seconds` until told to stop; a slow answer delays the next
// request, never the screen or Ctrl-C.
void Requests(std::shared_ptr<Mailbox> box, Connection c, unsigned seconds) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> l(box->m);
      if (box->stop) return;
      box->busy = true;
    }
    WatchSample s = Fetch(c);
    next = std::max(next + std::chrono::seconds(seconds), Clock::now());
    std::unique_lock<std::mutex> l(box->m);
    box->busy = false;
    box->ready.push_back(std::move(s));
    if (box->cv.wait_until(l, next, [&] { return box->stop; })) return;
  }
}

}  // namespace

agent::Result<unsigned> WatchSeconds(const Args& a) {
  const std::string v = a.get("watch");
  if (v.empty()) return kDefaultWatchSeconds;
  if (v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
      std::stoi(v) > 3600) {
    return agent::Error("--watch takes a whole number of seconds from 1 to 3600");
  }
  return static_cast<unsigned>(std::stoi(v));
}

int CmdWatch(const Connection& c, unsigned seconds, bool json) {
  // Signals are taken by sigtimedwait below; blocked before the requesting
  // thread starts, so it inherits the mask and never receives them.
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  auto box = std::make_shared<Mailbox>();
  std::thread requests(Requests, box, c, seconds);
  const std::string agent = c.endpoint.host + ":" + c.endpoint.port;
  WatchHistory history(SamplesPerMinute(seconds));
  std::optional<AlternateScreen> screen;
  int writeError = 0;
  if (!json) {
    screen.emplace();
    writeError = Write(WatchFrame(agent, seconds, history));
  }

  int status = kOK;
  while (writeError == 0) {
    timespec pause{0, kPollNanoseconds};
    if (int sig = sigtimedwait(&signals, nullptr, &pause); sig > 0) {
      status = sig == SIGINT ? kOK : 128 + sig;
      break;
    }
    std::deque<WatchSample> fresh;
    {
      std::lock_guard<std::mutex> l(box->m);
      fresh.swap(box->ready);
    }
    for (WatchSample& s : fresh) {
      if (json && writeError == 0) writeError = Write(WatchJsonLine(s) + "\n");
      history.Add(std::move(s));
    }
    if (!json && !fresh.empty()) writeError = Write(WatchFrame(agent, seconds, history));
  }
  if (writeError != 0) {
    status = ReaderGone(writeError) ? kClosedPipe : Fail(kLocal, "cannot write to standard output");
  }

  bool busy;
  {
    std::lock_guard<std::mutex> l(box->m);
    box->stop = true;
    busy = box->busy;
  }
  box->cv.notify_all();
  screen.reset();
  if (busy) {
    // A request to a silent agent may take the whole time limit; Ctrl-C
    // does not wait for it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  requests.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

}  // namespace agentctl
