#include "http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/memory.h"
#include "common/text.h"
#include "http/detail/limits.h"
#include "http/detail/slab.h"
#include "http/detail/text.h"
#include "http/detail/upgrade.h"
#include "http/detail/wire.h"
#include "http/http_websocket.h"

namespace agent::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

class Session;
class Listener;

// An io_context whose services can be shut down ahead of its destruction
// (the base's documented protected operation): a handler still queued on one
// context may own an I/O object of another (a bridge on one thread holding a
// terminal served by another), so every context destroys its handlers before
// any context goes.
class IoContext : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
  using asio::io_context::io_context;
};

namespace detail {

// What the listener, the sessions and the shutdown share.
struct AppCore {
  explicit AppCore(Options o) : opts(o), cap(o.max_connections) {}

  Options opts;
  Router router;
  // Connections served (sessions) and closing (a last reply lingering, or
  // a refusal): together they stay within cap.
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> closing{0};
  std::atomic<std::size_t> refusing{0};
  // max_connections, lowered by Listen to leave a reserve of descriptors.
  std::size_t cap;
  // The most sessions open since memory was last handed back.
  std::atomic<std::size_t> peak{0};
  // Connections in the middle of a request, counted per I/O context, each
  // count on a cache line of its own: a connection changes its count twice
  // a request, and one counter shared by the threads passed from core to
  // core each time.
  struct alignas(64) BusyCount {
    std::atomic<std::size_t> n{0};
  };
  std::unique_ptr<BusyCount[]> busy_counts;
  std::size_t busy() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < contexts.size(); ++i) total += busy_counts[i].n.load();
    return total;
  }
  // The count of the context that serves sockets of executor ex.
  std::atomic<std::size_t>& busyCountOf(const asio::io_context::executor_type& ex) {
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (&ex.context() == contexts[i].get()) return busy_counts[i].n;
    }
    return busy_counts[0].n;
  }
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // One single-threaded context per I/O thread: a connection lives on one of
  // them for its whole life, so its handlers never need a strand or contend
  // for a shared scheduler. Declared after the state above: handlers still
  // queued own sessions, and destroying them touches that state.
  std::vector<std::unique_ptr<IoContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::atomic<std::size_t> next_context{0};

  asio::io_context& pick_context() {
    return *contexts[next_context.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }
  // The App's context that is `ctx`; none when it is not one of them.
  asio::io_context* contextOf(const asio::execution_context& ctx) {
    for (auto& c : contexts) {
      if (c.get() == &ctx) return c.get();
    }
    return nullptr;
  }
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
  std::once_flag started;
  // True while I/O threads run the contexts: from their start until Stop has
  // joined them. Otherwise nothing runs a handler but the owner's own thread.
  std::atomic<bool> serving{false};

  void startThreads() {
    std::call_once(started, [this] {
      if (opts.io_threads <= 0) return;
      serving.store(true);
      for (auto& ioc : contexts) threads.emplace_back([ctx = ioc.get()] { ctx->run(); });
    });
  }
};

}  // namespace detail

namespace {

// The Date header of the current second, formatted once per second per I/O
// thread rather than for every reply.
const std::string& CurrentHTTPDate() {
  thread_local time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached = HTTPDate(now);
    cached_second = second;
  }
  return cached;
}

// Closes a connection after its last reply without losing that reply: stop
// sending, then discard what the peer still sends until it closes or the
// limit passes, so the kernel does not answer unread data with a reset.
class Linger : public std::enable_shared_from_this<Linger> {
 public:
  Linger(tcp::socket socket, std::chrono::milliseconds limit, std::atomic<std::size_t>& count)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), limit_(limit), count_(count) {
    count_.fetch_add(1);
  }
  ~Linger() { count_.fetch_sub(1); }
  Linger(const Linger&) = delete;
  Linger& operator=(const Linger&) = delete;

  void run() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    timer_.expires_after(limit_);
    timer_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->close();
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (e) {
                                self->timer_.cancel();
                                self->close();
                                return;
                              }
                              self->read();
                            });
  }
  void close() {
    beast::error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::atomic<std::size_t>& count_;
  std::array<char, 4096> scratch_{};
};

// Hands a socket with nothing pending on it to another context. Should it not
// let go of its descriptor it stays; should the other context not take the
// descriptor, the connection closes.
void moveTo(tcp::socket& socket, asio::io_context& other) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return;
  const auto fd = socket.release(ec);
  if (ec) return;
  tcp::socket moved(other);
  moved.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  socket = std::move(moved);
}

void lingerClose(tcp::socket socket, std::chrono::milliseconds limit,
                 std::atomic<std::size_t>& count) {
  std::make_shared<Linger>(std::move(socket), limit, count)->run();
}

// A peer that has gone (powered off, cut off) acknowledges nothing: the
// kernel drops its connection after `limit` of unacknowledged data, or of
// unanswered keepalive probes, which begin after half of it in silence.
// Without this a vanished viewer would hold its buffers and its session's
// viewer slot for ever, as an upgraded connection has no deadline.
void setPeerTimeout(tcp::socket::native_handle_type fd, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  const int ms = static_cast<int>(std::min<long long>(limit.count(), 1 << 30));
  const int idle = std::max(1, ms / 2000);
  const int interval = std::max(1, ms / 6000);
  const int count = 3;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// The soft descriptor limit as it is now (the agent raises it at start).
std::size_t softDescriptorLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 30;
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

// Bytes of the empty lines (CRLF) at the start of s.
std::size_t leadingEmptyLines(std::string_view s) {
  std::size_t n = 0;
  while (s.size() - n >= 2 && s[n] == '\r' && s[n + 1] == '\n') n += 2;
  return n;
}

// What makes a parsed head unsafe to serve, or success. A body must be
// delimited the same way by every reader on the path, or what one takes for
// a body another serves as a request: so Transfer-Encoding must end in
// chunked and name it once. A folded field would be read cut at its line end,
// as handlers read fields from the head as sent.
beast::error_code framingFault(std::string_view head, const Request& req, bool parser_chunked) {
  if (head.find("\r\n ") != std::string_view::npos ||
      head.find("\r\n\t") != std::string_view::npos) {
    return bh::error::bad_obs_fold;
  }
  bool present = false;
  bool last_chunked = false;
  int chunked = 0;
  for (const auto& f : req) {
    if (f.name() != bh::field::transfer_encoding) continue;
    present = true;
    ForEachListElement(std::string_view(f.value().data(), f.value().size()),
                       [&](std::string_view item) {
                         last_chunked = beast::iequals(item, "chunked");
                         if (last_chunked) ++chunked;
                       });
  }
  if (present && (!last_chunked || chunked != 1 || !parser_chunked)) {
    return bh::error::bad_transfer_encoding;
  }
  return {};
}

Response plainReply(int code, std::string text) {
  Response res;
  res.version(11);
  res.result(static_cast<unsigned>(code));
  std::string_view reason = StatusText(code);
  if (!reason.empty()) res.reason(reason);
  res.set(bh::field::content_type, kTextPlain);
  res.body() = std::move(text);
  return res;
}

}  // namespace

// One connection: waits for a request (with the idle limit after the first),
// reads it under the size limits, answers it through the router, and repeats
// while the connection is kept alive. Everything runs on its own I/O thread,
// so the socket and timer use that context's executor directly.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>,
                                           asio::io_context::executor_type>;

  Session(Socket socket, detail::AppCore& core)
      : socket_(std::move(socket)),
        idle_timer_(socket_.get_executor()),
        core_(core),
        deadline_(core.opts.idle_timeout, core.opts.read_timeout),
        busy_count_(core.busyCountOf(socket_.get_executor())) {
    const std::size_t n = core_.open.fetch_add(1) + 1;
    std::size_t peak = core_.peak.load();
    while (n > peak && !core_.peak.compare_exchange_weak(peak, n)) {
    }
  }

  ~Session() {
    setBusy(false);
    {
      std::lock_guard lock(core_.mu);
      core_.sessions.erase(this);
    }
    // Once a burst of connections has mostly gone, what it freed is handed
    // back; halving the mark each time keeps this to a few asks per burst.
    const std::size_t n = core_.open.fetch_sub(1) - 1;
    std::size_t peak = core_.peak.load();
    if (peak >= kBurst && n <= peak / 2 && core_.peak.compare_exchange_strong(peak, n)) {
      ReleaseFreedMemorySoon();
    }
  }

  void run() {
    {
      std::lock_guard lock(core_.mu);
      core_.sessions.emplace(this, weak_from_this());
    }
    // Replies are first sent without waiting for the socket (see write).
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    deadline_.Opened(std::chrono::steady_clock::now());
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }

  // Called from the shutdown: a connection between requests is closed.
  void closeIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }

 private:
  void setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      busy_count_.fetch_add(1);
    } else {
      busy_count_.fetch_sub(1);
    }
  }

  void close() {
    phase_ = Phase::kClosed;
    deadline_.Done();
    idle_timer_.cancel();
    beast::error_code ec;
    socket_.close(ec);
  }

  // Reads what has arrived into buf, calling done(ec, n) with n > 0, or with
  // an error (eof included). The read is tried at once and waits for
  // readiness only if it finds nothing. Under load the next request is
  // usually there by the time the read after a reply starts (from the
  // scheduler, see onWrite), so a request costs one recv; an idle connection
  // pays one empty recv before it waits. Waiting
  // first (async_wait) would instead re-arm the descriptor with an epoll_ctl
  // for every request, busy or not. The completion always comes from the
  // scheduler, so pipelined requests do not deepen the stack.
  template <class Done>
  void readSome(asio::mutable_buffer buf, Done done) {
    // done holds the session.
    socket_.async_read_some(buf, std::move(done));
  }

  // Between requests a connection holds only its inbox (256 bytes, or 1 KiB
  // once its requests have been larger), so thousands of idle connections
  // cost little memory.
  void waitForRequest() {
    setBusy(false);
    if (core_.shutting_down.load() || !socket_.is_open()) return close();
    // Pipelined bytes already read count as the next request's beginning.
    if (buffer_.size() > 0) {
      phase_ = Phase::kServing;
      setBusy(true);
      deadline_.Began();
      armDeadline();
      return readHeader({});
    }
    phase_ = Phase::kWaiting;
    armDeadline();
    readSome(inbox(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onRequestBytes(ec, n);
    });
  }

  asio::mutable_buffer inbox() {
    return large_inbox_ ? asio::buffer(large_inbox_.get(), kLargeInbox) : asio::buffer(inbox_);
  }

  // One timer serves many requests: it is armed when a bounded wait begins
  // and none is pending (or only a later one), and on expiry acts on what
  // the deadline says then: close a connection that idled out its limit,
  // answer 408 to one whose request is late, or wait for the current due
  // time. Deadlines mostly move later, so a busy connection re-arms it about
  // once per idle limit, not once per request.
  void armDeadline() {
    const auto due = deadline_.Due();
    if (due == std::chrono::steady_clock::time_point::max()) return;
    if (timer_armed_ && due >= timer_due_) return;
    timer_armed_ = true;
    timer_due_ = due;
    idle_timer_.expires_at(due);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // re-armed earlier, or closed
      self->timer_armed_ = false;
      switch (self->deadline_.Check(std::chrono::steady_clock::now())) {
        case ReadDeadline::Expiry::kClose:
          return self->close();
        case ReadDeadline::Expiry::kTimeout:
          return self->timeOut();
        case ReadDeadline::Expiry::kNone:
          return self->armDeadline();
      }
    });
  }

  // The read in progress ends with operation_aborted, which onReadError
  // answers as the timeout it is.
  void timeOut() {
    if (phase_ != Phase::kClosed) phase_ = Phase::kLate;
    deadline_.Done();
    beast::error_code ec;
    socket_.cancel(ec);
  }

  void onRequestBytes(beast::error_code ec, std::size_t n) {
    if (phase_ == Phase::kLate) return onReadError(beast::error::timeout);
    // The idle limit or the shutdown closed the connection.
    if (phase_ != Phase::kWaiting) return;
    if (ec) return close();
    phase_ = Phase::kServing;
    setBusy(true);
    deadline_.Began();
    const char* data = static_cast<const char*>(inbox().data());
    // A request that filled the small inbox (one with a bearer token, say)
    // is likely followed by more like it: they are read whole from now on.
    // The bytes read stay where they are until the reply has gone.
    if (!large_inbox_ && n == inbox_.size()) large_inbox_ = std::make_unique<char[]>(kLargeInbox);
    readHeader(std::string_view(data, n));
  }

  // fresh: bytes just read into the inbox, which follow buffer_'s.
  void readHeader(std::string_view fresh) {
    parser_.emplace();
    parser_->header_limit(core_.opts.header_limit);
    parser_->body_limit(core_.opts.body_limit);
    raw_header_.clear();
    head_in_inbox_ = {};
    skipped_ = 0;
    started_ = false;
    parseHeader(fresh);
  }

  // Drops the empty lines a request line may follow (a stray CRLF after a
  // body), from fresh or, when that is empty, from buffer_, and notes whether
  // the request line has begun; a lone CR may still be the start of one more.
  void skipEmptyLines(std::string_view& fresh) {
    std::size_t n = leadingEmptyLines(fresh);
    fresh.remove_prefix(n);
    skipped_ += n;
    std::string_view rest = fresh;
    if (fresh.empty() && buffer_.size() > 0) {
      auto data = buffer_.data();
      rest = std::string_view(static_cast<const char*>(data.data()), data.size());
      n = leadingEmptyLines(rest);
      buffer_.consume(n);
      skipped_ += n;
      rest.remove_prefix(n);
    }
    started_ = !rest.empty() && rest != "\r";
  }

  // Feeds the parser by hand so the head's bytes are kept as received: the
  // parser trims header values, and handlers need them as sent. The parser
  // may take part of a head (the request line) and ask for more: those bytes
  // are consumed here, or the next read would feed them again.
  //
  // Fresh bytes from the inbox are parsed where they lie, and only what the
  // head leaves over (a body, a pipelined request, an unfinished line) moves
  // to buffer_; they only come when buffer_ is empty, so the order holds.
  //
  // Empty lines before the request line are dropped, but count toward the
  // limit, so a peer sending nothing else still reaches it.
  void parseHeader(std::string_view fresh = {}) {
    const std::size_t limit = core_.opts.header_limit;
    if (!started_) skipEmptyLines(fresh);
    const char* const head_start = fresh.data();
    while (started_ && !fresh.empty() && !parser_->is_header_done()) {
      beast::error_code ec;
      std::size_t n = parser_->put(asio::buffer(fresh.data(), fresh.size()), ec);
      fresh.remove_prefix(n);
      if (ec == bh::error::need_more) break;
      if (ec) return onReadError(ec);
    }
    // A head that came whole in one read is used where it lies, in the inbox,
    // which stays untouched until the reply has gone.
    const std::string_view taken(head_start, static_cast<std::size_t>(fresh.data() - head_start));
    if (parser_->is_header_done() && raw_header_.empty()) {
      head_in_inbox_ = taken;
    } else {
      raw_header_.append(taken);
    }
    if (!fresh.empty()) {
      auto dst = buffer_.prepare(fresh.size());
      std::memcpy(dst.data(), fresh.data(), fresh.size());
      buffer_.commit(fresh.size());
    }
    while (started_ && buffer_.size() > 0 && !parser_->is_header_done()) {
      beast::error_code ec;
      auto data = buffer_.data();
      std::size_t n = parser_->put(data, ec);
      raw_header_.append(static_cast<const char*>(data.data()), n);
      buffer_.consume(n);
      if (ec == bh::error::need_more) break;
      if (ec) return onReadError(ec);
    }
    // The limit covers the request line and the header fields together; the
    // parser alone would count them apart.
    if (parser_->is_header_done()) {
      if (skipped_ + head().size() > limit) return onReadError(bh::error::header_limit);
      if (auto ec = framingFault(head(), parser_->get(), parser_->chunked())) {
        return onReadError(ec);
      }
      return onHeader();
    }
    if (skipped_ + raw_header_.size() + buffer_.size() >= limit) {
      return onReadError(bh::error::header_limit);
    }
    readSome(buffer_.prepare(8192),
             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
               // Once late, late: bytes that came with the timeout change nothing.
               if (self->phase_ == Phase::kLate) return self->onReadError(beast::error::timeout);
               if (ec == asio::error::eof) {
                 if (self->buffer_.size() == 0) return self->close();
                 ec = bh::error::partial_message;
               }
               if (ec) return self->onReadError(ec);
               self->buffer_.commit(n);
               self->parseHeader();
             });
  }

  // The request line and headers as received.
  std::string_view head() const {
    return head_in_inbox_.empty() ? std::string_view(raw_header_) : head_in_inbox_;
  }

  void onHeader() {
    if (!parser_->is_done()) {
      deadline_.HeadDone(std::chrono::steady_clock::now());
      armDeadline();
    }
    if (!parser_->is_done() && beast::iequals(parser_->get()[bh::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code e, std::size_t) {
                          if (e) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Read by reads, so that each one that brings bytes moves the body's deadline.
  void readBody() {
    if (parser_->is_done()) return handle();
    bh::async_read_some(socket_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          if (ec || self->phase_ == Phase::kLate) return self->onReadError(ec);
                          if (n > 0) self->deadline_.Progress(std::chrono::steady_clock::now());
                          self->readBody();
                        });
  }

  // A request that cannot be read gets the library's reply and the connection ends.
  void onReadError(beast::error_code ec) {
    deadline_.Done();
    if (phase_ == Phase::kLate) ec = beast::error::timeout;
    if (ec == bh::error::end_of_stream || !socket_.is_open()) return close();
    int code;
    std::string text;
    if (ec == bh::error::header_limit) {
      code = 431;
    } else if (ec == bh::error::body_limit) {
      code = 413;
    } else if (ec == beast::error::timeout) {
      code = 408;
    } else if (ec.category() == bh::make_error_code(bh::error::bad_method).category()) {
      code = 400;
      text = ec.message();
    } else {
      code = 502;
    }
    if (text.empty()) text = std::string(StatusText(code));
    res_ = plainReply(code, std::move(text));
    res_.keep_alive(false);
    write(false);
  }

  void handle() {
    deadline_.Done();
    Request req = parser_->release();
    parser_.reset();
    PendingUpgrade upgrade;
    res_ = core_.router.Handle(req, head(), &upgrade);
    if (upgrade.handler) return handOver(std::move(upgrade));
    if (core_.shutting_down.load()) res_.keep_alive(false);
    // HTTP/1.0 has no transfer codings: a peer on the path may have framed
    // such a request otherwise, so nothing after it is trusted.
    if (req.version() < 11 && req.count(bh::field::transfer_encoding) != 0) res_.keep_alive(false);
    write(KeepAlive(res_));
  }

  // The connection leaves the App: no longer counted as served, never
  // closed as idle, no idle limit; the WebSocket side answers the upgrade.
  void handOver(PendingUpgrade upgrade) {
    phase_ = Phase::kClosed;
    deadline_.Done();
    idle_timer_.cancel();
    setBusy(false);
    {
      std::lock_guard lock(core_.mu);
      core_.sessions.erase(this);
    }
    auto early = buffer_.data();
    std::string pending(static_cast<const char*>(early.data()), early.size());
    buffer_.consume(buffer_.size());
    res_ = {};
    tcp::socket socket(std::move(socket_));
    // Contexts, not executors, are compared: an executor that went through
    // require or prefer never equals the plain one of the same thread.
    if (upgrade.serve_on) {
      const asio::execution_context& wanted =
          asio::query(upgrade.serve_on, asio::execution::context);
      if (&asio::query(socket.get_executor(), asio::execution::context) != &wanted) {
        if (asio::io_context* there = core_.contextOf(wanted)) moveTo(socket, *there);
      }
    }
    // On its new thread, if it moved, the connection starts there.
    const auto ex = socket.get_executor();
    asio::dispatch(ex, [socket = std::move(socket), pending = std::move(pending),
                        upgrade = std::move(upgrade)]() mutable {
      StartWebSocket(std::move(socket), std::move(pending), std::move(upgrade));
    });
  }

  // The head is built in the I/O thread's scratch string and sent together
  // with the body in one call; only what the socket does not take at once is
  // copied, into the session, for an asynchronous write.
  void write(bool keep_alive) {
    // 1xx, 204 and 304 replies carry no length (the message body is absent).
    const unsigned code = res_.result_int();
    const bool bodiless = code < 200 || code == 204 || code == 304;
    if (!bodiless && !HasField(res_, bh::field::content_length)) res_.prepare_payload();
    keep_alive_ = keep_alive;
    thread_local std::string head;
    head.clear();
    AppendResponseHead(res_, CurrentHTTPDate(), head);
    const std::string& body = res_.body();
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(head), asio::buffer(body)};
    beast::error_code ec;
    std::size_t sent = socket_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == head.size() + body.size()) {
      // Bytes of a pipelined request wait in buffer_: go on from the
      // scheduler rather than deeper into this call.
      if (buffer_.size() > 0 && !ec) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onWrite({}); });
        return;
      }
      return onWrite(ec);
    }
    std::size_t body_sent = 0;
    if (sent < head.size()) {
      unsent_head_.assign(head, sent);
    } else {
      body_sent = sent - head.size();
    }
    std::array<asio::const_buffer, 2> rest = {asio::buffer(unsent_head_),
                                              asio::buffer(body) + body_sent};
    asio::async_write(socket_, rest, [self = shared_from_this()](beast::error_code e, std::size_t) {
      self->onWrite(e);
    });
  }

  void onWrite(beast::error_code ec) {
    res_ = {};
    unsent_head_.clear();
    unsent_head_.shrink_to_fit();
    // Nothing of a finished request stays allocated while the connection idles.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    raw_header_.clear();
    raw_header_.shrink_to_fit();
    if (ec) return close();
    if (!keep_alive_) {
      setBusy(false);
      deadline_.Done();
      // Its wait would keep the session, and its place under the cap, alive.
      idle_timer_.cancel();
      return lingerClose(std::move(socket_), core_.opts.idle_timeout, core_.closing);
    }
    deadline_.Replied(std::chrono::steady_clock::now());
    // A client that waits for each reply cannot have sent the next request
    // yet, so a read tried now finds nothing and costs a recv for each
    // request. Started from the scheduler instead, the read comes after the
    // other connections' ready work, by which time the request has usually
    // arrived; when nothing else is ready it runs at once.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }

  // Sessions open at once from which a fall to half hands memory back.
  static constexpr std::size_t kBurst = 64;

  Socket socket_;
  // The idle limit and the read deadline (deadline_).
  Timer idle_timer_;
  detail::AppCore& core_;
  ReadDeadline deadline_;
  std::chrono::steady_clock::time_point timer_due_;
  std::atomic<std::size_t>& busy_count_;
  beast::flat_buffer buffer_;
  std::optional<bh::request_parser<bh::string_body>> parser_;
  std::string raw_header_;
  std::string_view head_in_inbox_;
  // Bytes of empty lines dropped before this request's line.
  std::size_t skipped_ = 0;
  bool started_ = false;
  Response res_;
  std::string unsent_head_;
  // Where the connection stands. Only the completions of reads ask it: a
  // read that ends after its connection moved on does nothing, and one that
  // ends after the deadline passed is answered with 408.
  enum class Phase : unsigned char {
    kWaiting,  // between requests, a read waits for the next one's first bytes
    kServing,  // a request has begun: it is read, handled and answered
    kLate,     // the read deadline passed; the read in progress ends in 408
    kClosed,   // closed, or handed over to the WebSocket side
  };
  Phase phase_ = Phase::kWaiting;
  // Mirrors this connection's place in the count of busy ones.
  bool busy_ = false;
  bool keep_alive_ = false;
  bool timer_armed_ = false;
  // Most requests arrive whole in one read of this size; longer ones go on
  // into buffer_, at the cost of a second receive and a heap buffer. Kept
  // small, so that thousands of idle connections cost little.
  std::array<char, 256> inbox_{};
  // Once a request has filled inbox_, the connection reads into this one: an
  // API request with its bearer token (about 600 bytes with a 2048-bit key)
  // then arrives whole.
  static constexpr std::size_t kLargeInbox = 1024;
  std::unique_ptr<char[]> large_inbox_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(detail::AppCore& core)
      : core_(core), acceptor_(*core.contexts.front()), retry_timer_(acceptor_.get_executor()) {}

  Status open(const tcp::endpoint& ep) {
    beast::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return Error(ErrorCodeText(ec));
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return OK();
  }

  // Takes over a socket that already listens: connections waiting in its
  // backlog are accepted like any later one.
  Status assign(int fd) {
    beast::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error(ErrorCodeText(ec));
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return OK();
  }

  int handle() { return acceptor_.is_open() ? acceptor_.native_handle() : -1; }

  std::uint16_t port() const { return port_; }

  void accept() {
    acceptor_.async_accept(core_.pick_context(),
                           [self = shared_from_this()](beast::error_code ec, Session::Socket s) {
                             self->onAccept(ec, std::move(s));
                           });
  }

  // Closes the listener and returns once it is closed. While an I/O thread
  // serves its context the close runs there, beside the accept handlers; once
  // none does (a polled App, or one Stop has ended, also while this waits),
  // nothing else touches the acceptor and it is closed on the caller's thread.
  void close() {
    if (!core_.serving.load()) return closeHere();
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), done] {
      self->closeHere();
      done->set_value();
    });
    while (closed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (!core_.serving.load()) return closeHere();
    }
  }

 private:
  void onAccept(beast::error_code ec, Session::Socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      retry_timer_.expires_after(std::chrono::milliseconds(100));
      retry_timer_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e && self->acceptor_.is_open()) self->accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    setPeerTimeout(socket.native_handle(), core_.opts.peer_timeout);
    if (core_.open.load() + core_.closing.load() >= core_.cap) {
      reject(std::move(socket));
    } else {
      std::allocate_shared<Session>(SlabAllocator<Session>(), std::move(socket), core_)->run();
    }
    accept();
  }

  void closeHere() {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_timer_.cancel();
  }

  // Refusals that may wait for their reply to be read are few: beyond them a
  // refusal is sent only if the socket takes it at once, and closed, so that
  // a flood holds no descriptors past the cap.
  void reject(tcp::socket socket) {
    Response res = plainReply(503, kConcurrencyLimitText);
    res.keep_alive(false);
    res.prepare_payload();
    auto wire = std::make_shared<std::string>();
    AppendResponseHead(res, CurrentHTTPDate(), *wire);
    wire->append(res.body());
    if (core_.refusing.load() >= kRefusingAtOnce) {
      beast::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(*wire), ignored);
      socket.close(ignored);
      return;
    }
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    auto counted = std::make_shared<Counting>(core_.refusing);
    auto limit = core_.opts.idle_timeout;
    asio::async_write(*sock, asio::buffer(*wire),
                      [sock, wire, counted, limit](beast::error_code ec, std::size_t) {
                        if (ec) {
                          beast::error_code ignored;
                          sock->close(ignored);
                          return;
                        }
                        lingerClose(std::move(*sock), limit, counted->count);
                      });
  }

  // Keeps a count raised for as long as it lives.
  struct Counting {
    explicit Counting(std::atomic<std::size_t>& c) : count(c) { count.fetch_add(1); }
    ~Counting() { count.fetch_sub(1); }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
    std::atomic<std::size_t>& count;
  };

  static constexpr std::size_t kRefusingAtOnce = 64;

  detail::AppCore& core_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::uint16_t port_ = 0;
};

App::App(Options opts) : core_(std::make_unique<detail::AppCore>(opts)) {
  for (int i = 0; i < std::max(1, opts.io_threads); ++i) {
    core_->contexts.push_back(std::make_unique<IoContext>(1));
    core_->keep_running.push_back(asio::make_work_guard(*core_->contexts.back()));
  }
  core_->busy_counts = std::make_unique<detail::AppCore::BusyCount[]>(core_->contexts.size());
}

App::~App() {
  Stop();
  for (auto& ioc : core_->contexts) ioc->shutdown();
}

void App::Stop() {
  for (auto& ioc : core_->contexts) ioc->stop();
  for (auto& t : core_->threads) {
    if (t.joinable()) t.join();
  }
  core_->serving.store(false);
}

Router& App::router() { return core_->router; }

std::size_t App::Poll() {
  std::size_t n = 0;
  for (auto& ioc : core_->contexts) n += ioc->poll();
  return n;
}

asio::any_io_executor App::NextExecutor() { return core_->pick_context().get_executor(); }

std::vector<asio::any_io_executor> App::Executors() {
  std::vector<asio::any_io_executor> out;
  for (auto& ioc : core_->contexts) out.push_back(ioc->get_executor());
  return out;
}

std::uint16_t App::port() const { return core_->listener ? core_->listener->port() : 0; }

Status App::Listen(const std::string& host, std::uint16_t port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) return Error(ErrorCodeText(ec));
  auto listener = std::make_shared<Listener>(*core_);
  if (Status st = listener->open(tcp::endpoint(addr, port)); !st) return st;
  core_->cap = ConnectionCap(core_->opts.max_connections, softDescriptorLimit());
  core_->listener = listener;
  listener->accept();
  core_->startThreads();
  return OK();
}

Status App::ListenOn(int fd) {
  auto listener = std::make_shared<Listener>(*core_);
  if (Status st = listener->assign(fd); !st) return st;
  core_->listener = listener;
  listener->accept();
  core_->startThreads();
  return OK();
}

int App::ListenerHandle() const { return core_->listener ? core_->listener->handle() : -1; }

Status App::Adopt(int fd) {
  Session::Socket socket(core_->pick_context());
  beast::error_code ec;
  // The protocol only matters for socket options, which are left as they are.
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ErrorCodeText(ec));
  }
  std::allocate_shared<Session>(SlabAllocator<Session>(), std::move(socket), *core_)->run();
  core_->startThreads();
  return OK();
}

Status App::Shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!core_->listener) return OK();
  core_->shutting_down.store(true);
  core_->listener->close();
  for (;;) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(core_->mu);
      for (auto& [ptr, weak] : core_->sessions) {
        if (auto s = weak.lock()) sessions.push_back(std::move(s));
      }
    }
    for (auto& s : sessions) s->closeIfIdle();
    sessions.clear();
    // Without I/O threads the closes and the requests in progress run here.
    if (!core_->serving.load()) Poll();
    if (core_->busy() == 0) return OK();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error("context deadline exceeded");
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), deadline - now));
  }
}

}  // namespace agent::http
