#include "agentctl/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <csignal>
#include <deque>
#include <string>
#include <system_error>

#include "agentctl/escape.h"
#include "agentctl/replies.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace agentctl {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kNotFoundMessage = R"({"error":"terminal not found"})";

// How long after the replay is written the local terminal's answers to its
// queries are still expected on standard input.
constexpr auto kAnswerGrace = std::chrono::milliseconds(1000);

// Raw mode on the local terminal and the file status flags of standard input
// (Asio makes its descriptor non-blocking, and that flag is shared with the
// shell that started agentctl); both restored exactly once.
class LocalTerminal {
 public:
  LocalTerminal() {
    inFlags_ = ::fcntl(STDIN_FILENO, F_GETFL);
    outFlags_ = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios raw = saved_;
      ::cfmakeraw(&raw);
      raw_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
  }
  ~LocalTerminal() {
    if (raw_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    if (inFlags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, inFlags_);
    if (outFlags_ >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, outFlags_);
  }
  LocalTerminal(const LocalTerminal&) = delete;
  LocalTerminal& operator=(const LocalTerminal&) = delete;

 private:
  termios saved_{};
  bool raw_ = false;
  int inFlags_ = -1;
  int outFlags_ = -1;
};

// Writes all of `data` to `fd`, waiting while it is non-blocking and full;
// 0, or the errno of the failure. Safe in a signal handler.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void BlockStopSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  ::pthread_sigmask(how, &set, nullptr);
}

// What the handler below writes; changed only while the stop signals are
// blocked or not handled by it.
std::string gRestoreBytes;
std::string gStoppedTail;  // "; terminal ID keeps running\n"

// A stop signal between attachments: the terminal's mode is already back
// (raw mode ends with each attachment), its screen is not.
void OnStopSignal(int sig) {
  WriteAll(STDOUT_FILENO, gRestoreBytes);
  char number[4] = {char('0' + sig / 10 % 10), char('0' + sig % 10)};
  const std::string_view digits =
      sig >= 10 ? std::string_view(number, 2) : std::string_view(number + 1, 1);
  WriteAll(STDERR_FILENO, "agentctl: stopped by signal ");
  WriteAll(STDERR_FILENO, digits);
  WriteAll(STDERR_FILENO, gStoppedTail);
  ::_exit(128 + sig);
}

void HandleStopSignals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
}

// A descriptor of standard input for Asio to own; /dev/null when standard
// input is closed, so output still flows.
int DupInput() {
  int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "standard input");
  return fd;
}

std::string ResizeMessage(unsigned cols, unsigned rows) {
  return R"({"type":"resize","cols":)" + std::to_string(cols) + R"(,"rows":)" +
         std::to_string(rows) + "}";
}

class Session {
 public:
  Session(asio::io_context& ioc, WebSocket& ws, ScreenState& screen)
      : ioc_(ioc),
        ws_(ws),
        screen_(screen),
        in_(ioc, DupInput()),
        signals_(ioc, SIGWINCH, SIGINT, SIGTERM),
        answersTimer_(ioc) {
    signals_.add(SIGHUP);
  }

  AttachEnd Run(asio::io_context& ioc) {
    sendWindowSize();
    readSocket();
    readInput();
    waitSignal();
    ioc.run();
    return end_;
  }

 private:
  void finish(AttachEnd::Kind kind, int sig = 0) {
    if (done_) return;
    done_ = true;
    end_.kind = kind;
    end_.signal = sig;
    beast::error_code ec;
    signals_.cancel(ec);
    answersTimer_.cancel();
    in_.close(ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // The WebSocket's idle-ping timer would hold the loop for up to half the
    // time limit. The verdict must come at once: an agent that ended (a crash,
    // a self-update) is back a second later with the session, and a late look
    // would take that for another client's takeover.
    ioc_.stop();
  }

  void sendWindowSize() {
    unsigned cols = 0, rows = 0;
    if (LocalWindowSize(cols, rows)) send(true, ResizeMessage(cols, rows));
  }

  // A size change makes full-screen programs redraw what the replay drew.
  void nudgeRedraw() {
    unsigned cols = 0, rows = 0;
    if (!LocalWindowSize(cols, rows) || rows < 2) return;
    send(true, ResizeMessage(cols, rows - 1));
    send(true, ResizeMessage(cols, rows));
  }

  void endAnswerWindow() {
    dropAnswers_ = false;
    std::string held, out;
    replies_.Flush(held);
    bool detach = escape_.Feed(held, out);
    if (!out.empty()) send(false, std::move(out));
    if (detach) finish(AttachEnd::kDetached);
  }

  void send(bool text, std::string payload) {
    if (done_) return;
    queue_.push_back({text, std::move(payload)});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty() || done_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(queue_.front().text);
    ws_.async_write(asio::buffer(queue_.front().payload),
                    [this](beast::error_code ec, std::size_t) {
                      queue_.pop_front();
                      if (ec) {
                        // The reading side reports how the connection ended.
                        writing_ = false;
                        return;
                      }
                      writeNext();
                    });
  }

  void connectionEnded(const beast::error_code& ec) {
    if (done_) return;
    if (ec == beast::error::timeout) {
      end_.link = Link::kSilent;
    } else if (ec == asio::error::eof || ec == beast::websocket::error::closed) {
      end_.link = Link::kClosed;
    } else {
      end_.link = Link::kBroken;
    }
    end_.error = ec == beast::error::timeout ? "no answer to pings" : agent::ErrorCodeText(ec);
    finish(AttachEnd::kConnection);
  }

  void readSocket() {
    ws_.async_read(incoming_, [this](beast::error_code ec, std::size_t) {
      if (ec) return connectionEnded(ec);
      std::string msg = beast::buffers_to_string(incoming_.data());
      incoming_.consume(incoming_.size());
      if (!ws_.got_binary()) {
        if (msg == kNotFoundMessage) return finish(AttachEnd::kNotFound);
        return readSocket();
      }
      const bool replay = !replayed_;
      replayed_ = true;
      std::string_view fresh = msg;
      if (replay) {
        dropAnswers_ = true;
        if (screen_.Touched()) {
          ReplayCut cut = CutReplay(screen_.Tail(), fresh);
          if (cut.gap) {
            if (!writeOut(kGapLine, false)) return;
            screen_.Gap();
          }
          fresh.remove_prefix(cut.from);
        }
      }
      if (!writeOut(fresh, true)) return;
      if (replay) {
        nudgeRedraw();
        answersTimer_.expires_after(kAnswerGrace);
        answersTimer_.async_wait([this](beast::error_code e) {
          if (!e && !done_) endAnswerWindow();
        });
      }
      readSocket();
    });
  }

  // Output to the local screen; false when it failed, and the session ends.
  bool writeOut(std::string_view out, bool fromSession) {
    if (int err = WriteAll(STDOUT_FILENO, out); err != 0) {
      end_.writeError = err;
      finish(AttachEnd::kOutputFailed);
      return false;
    }
    if (fromSession) screen_.Wrote(out);
    return true;
  }

  void readInput() {
    in_.async_read_some(asio::buffer(inBuf_), [this](beast::error_code ec, std::size_t n) {
      if (ec) return;  // end of input: keep showing output until the session ends
      std::string_view typed(inBuf_.data(), n);
      std::string kept;
      if (dropAnswers_) {
        replies_.Feed(typed, kept);
        typed = kept;
      }
      std::string out;
      bool detach = escape_.Feed(typed, out);
      if (!out.empty()) send(false, std::move(out));
      if (detach) return finish(AttachEnd::kDetached);
      readInput();
    });
  }

  void waitSignal() {
    signals_.async_wait([this](beast::error_code ec, int sig) {
      if (ec) return;
      if (sig == SIGWINCH) {
        sendWindowSize();
        return waitSignal();
      }
      finish(AttachEnd::kSignal, sig);
    });
  }

  struct Outgoing {
    bool text;
    std::string payload;
  };

  asio::io_context& ioc_;
  WebSocket& ws_;
  ScreenState& screen_;
  asio::posix::stream_descriptor in_;
  asio::signal_set signals_;
  asio::steady_timer answersTimer_;
  beast::flat_buffer incoming_;
  std::array<char, 4096> inBuf_{};
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool done_ = false;
  EscapeFilter escape_;
  ReplyFilter replies_;
  bool replayed_ = false;     // the first output message has arrived
  bool dropAnswers_ = false;  // the local terminal may be answering the replay
  AttachEnd end_;
};

}  // namespace

bool LocalWindowSize(unsigned& cols, unsigned& rows) {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) {
    return false;
  }
  if (ws.ws_col == 0 || ws.ws_row == 0) return false;
  cols = ws.ws_col;
  rows = ws.ws_row;
  return true;
}

AttachEnd RunAttached(asio::io_context& ioc, WebSocket& ws, ScreenState& screen) {
  // The stop signals are blocked until the session's signal set has them:
  // LocalScreen's handler does not undo raw mode.
  BlockStopSignals(SIG_BLOCK);
  LocalTerminal local;
  // Asio reports setup failures (no descriptor left, signal handlers) by
  // throwing; the terminal is restored on that path too.
  try {
    Session session(ioc, ws, screen);
    BlockStopSignals(SIG_UNBLOCK);
    AttachEnd end = session.Run(ioc);
    // The session's signal set gives the stop signals their default action
    // as it goes; blocked, one that comes now waits for LocalScreen::Rearm.
    BlockStopSignals(SIG_BLOCK);
    return end;
  } catch (const std::exception& e) {
    AttachEnd end;
    end.kind = AttachEnd::kLocalFailure;
    end.error = e.what();
    return end;
  }
}

LocalScreen::LocalScreen(const std::string& id) {
  gStoppedTail = "; terminal " + id + " keeps running\n";
  Rearm();
}

LocalScreen::~LocalScreen() { Restore(); }

void LocalScreen::Rearm() {
  if (restored_) return;
  BlockStopSignals(SIG_BLOCK);
  gRestoreBytes = state.Touched() && ::isatty(STDOUT_FILENO) == 1
                      ? RestoreSequence(state.AlternateMode())
                      : std::string();
  HandleStopSignals(OnStopSignal);
  BlockStopSignals(SIG_UNBLOCK);
}

void LocalScreen::Restore() {
  if (restored_) return;
  restored_ = true;
  BlockStopSignals(SIG_BLOCK);
  HandleStopSignals(SIG_DFL);
  if (state.Touched() && ::isatty(STDOUT_FILENO) == 1) {
    WriteAll(STDOUT_FILENO, RestoreSequence(state.AlternateMode()));
  }
  BlockStopSignals(SIG_UNBLOCK);
}

}  // namespace agentctl
