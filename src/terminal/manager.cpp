#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/process.h"
#include "common/text.h"
#include "terminal/internal.h"
#include "terminal/session_record.h"
#include "terminal/terminal.h"

namespace agent::terminal {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One read buffer per I/O thread rather than per session: an idle session
// holds none.
char* readBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique<char[]>(kReadSize);
  return buf.get();
}

Error closedError(std::string_view op) {
  return Error(std::string(op) + " /dev/ptmx: file already closed");
}

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reaps `pid` if it has ended; false while it runs. An error (nothing left to
// reap) counts as ended.
bool reapIfEnded(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

// The window size on the master (-1 once it is closed).
Status applySize(int master, std::uint16_t cols, std::uint16_t rows) {
  if (master < 0) return closedError("resize");
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return Error("ioctl TIOCSWINSZ: " + ErrnoText(errno));
  return OK();
}

}  // namespace

// ---- Terminal ----

// One Write or Resize; `done` runs on the strand.
struct Terminal::WriteOp {
  bool resize = false;
  std::string data;
  std::uint16_t cols = 0, rows = 0;
  std::function<void(Result<std::size_t>)> done;
};

struct Terminal::Internals {
  Internals(const Executor& ex, UniqueFd master_fd, UniqueFd pidfd_fd, UniqueFd exit_fd,
            SessionRecord rec, bool is_child)
      : strand(asio::make_strand(ex)),
        master(strand, master_fd.release()),
        pidfd(std::move(pidfd_fd)),
        exitWatch(strand, exit_fd.release()),
        child(is_child),
        record(std::move(rec)) {
    master.non_blocking(true);
    fd = master.native_handle();
    if (record) scrollback.attach(record.ring(), kRingSize, record.total());
  }

  // Every operation on the master and every reader step runs here, so the
  // descriptor is closed only between operations; the one exception is
  // AsyncWrite's immediate write, which ioMu keeps apart from the close.
  asio::strand<Executor> strand;
  asio::posix::stream_descriptor master;
  // Input that finds no write or resize before it goes to the master at once
  // from the caller's thread: a keystroke then needs no hop to the strand.
  // ioMu guards the count of queued writes and resizes and the descriptor
  // number (-1 once closed).
  std::mutex ioMu;
  std::size_t queued = 0;
  int fd = -1;
  // Signals the shell itself without the risk of a reused process id.
  UniqueFd pidfd;
  // A second descriptor of the shell's process: readable once it has ended.
  asio::posix::stream_descriptor exitWatch;
  // False for a shell an earlier agent started: not ours to reap.
  const bool child;
  // The session's record in the descriptor store; empty without one.
  SessionRecord record;

  // Set at Close or when the master is closed: later writes and resizes fail.
  std::atomic<bool> masterClosed{false};
  std::atomic<bool> closeCalled{false};
  // Held while the session is signalled and while the shell is reaped, so no
  // signal goes to a process id that was freed by the reaping and reused.
  std::mutex reapMu;
  bool reaped = false;

  // Input and size changes in order; strand only.
  std::deque<WriteOp> writes;
  bool writing = false;
  bool readerEnded = false;
  // The chunks of one read batch, and the scrollback's total after each;
  // kept for their capacity.
  std::vector<Chunk> batch;
  std::vector<std::uint64_t> ends;

  std::mutex mu;  // guards the four below
  ViewerQueuePtr sub;
  // With a record each chunk enters the scrollback as soon as it is read, so
  // the record never lags the master, and the viewer gets only chunks read
  // after it subscribed (the scrollback's total then); a viewer taken over
  // loses what was read but not yet offered, which the next one's copy holds.
  // Without one, chunks enter at delivery, together with the offer.
  Scrollback scrollback;
  std::uint64_t subFrom = 0;
  bool outputEnded = false;
};

Terminal::Terminal(std::string id, std::int64_t pid,
                   std::chrono::system_clock::time_point created_at, std::uint16_t cols,
                   std::uint16_t rows, std::unique_ptr<Internals> in)
    : ID(std::move(id)),
      PID(pid),
      CreatedAt(created_at),
      Cols(cols),
      Rows(rows),
      in_(std::move(in)) {}

Terminal::~Terminal() = default;

namespace {

// The last reference may drop on any thread (a caller's, another context's);
// the terminal is destroyed on its own I/O thread, so its descriptors close
// and leave the reactor where their operations run.
std::shared_ptr<Terminal> makeTerminal(std::string id, std::int64_t pid,
                                       std::chrono::system_clock::time_point created_at,
                                       std::uint16_t cols, std::uint16_t rows,
                                       std::unique_ptr<Terminal::Internals> in) {
  Executor ex = in->strand.get_inner_executor();
  return std::shared_ptr<Terminal>(
      new Terminal(std::move(id), pid, created_at, cols, rows, std::move(in)),
      [ex](Terminal* t) { asio::post(ex, [owned = std::unique_ptr<Terminal>(t)] {}); });
}

}  // namespace

Executor Terminal::IOExecutor() const { return in_->strand.get_inner_executor(); }

void Terminal::enqueue(WriteOp op) {
  {
    std::lock_guard lock(in_->ioMu);
    ++in_->queued;
  }
  post(std::move(op));
}

void Terminal::post(WriteOp op) {
  asio::post(in_->strand, [self = shared_from_this(), op = std::move(op)]() mutable {
    self->in_->writes.push_back(std::move(op));
    self->runWrites();
  });
}

void Terminal::finishWrite(std::function<void(Result<std::size_t>)>& done, Result<std::size_t> r) {
  auto d = std::move(done);
  in_->writes.pop_front();
  {
    std::lock_guard lock(in_->ioMu);
    --in_->queued;
  }
  d(std::move(r));
}

void Terminal::runWrites() {
  Internals& in = *in_;
  while (!in.writing && !in.writes.empty()) {
    WriteOp& op = in.writes.front();
    if (op.resize) {
      Cols.store(op.cols);
      Rows.store(op.rows);
      if (in.record) in.record.setSize(op.cols, op.rows);
      Status st =
          applySize(in.masterClosed || !in.master.is_open() ? -1 : in.master.native_handle(),
                    op.cols, op.rows);
      if (st)
        finishWrite(op.done, std::size_t{0});
      else
        finishWrite(op.done, st.error());
      continue;
    }
    if (in.masterClosed || !in.master.is_open()) {
      finishWrite(op.done, closedError("write"));
      continue;
    }
    in.writing = true;
    asio::async_write(
        in.master, asio::buffer(op.data),
        [self = shared_from_this()](const error_code& ec, std::size_t n) {
          Internals& in = *self->in_;
          in.writing = false;
          auto& done = in.writes.front().done;
          if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            self->finishWrite(done, closedError("write"));
          else if (ec)
            self->finishWrite(done, Error("write /dev/ptmx: " + ErrorCodeText(ec)));
          else
            self->finishWrite(done, n);
          self->runWrites();
        });
  }
}

namespace {

// Waits for the outcome a strand operation delivers through `p`. The promise
// is shared with the operation, which may finish after the waiter has its
// answer; an operation destroyed unrun (its context gone) reads as closed.
template <class T>
T awaitOutcome(std::future<T> f, std::string_view op) {
  try {
    return f.get();
  } catch (const std::future_error&) {
    return closedError(op);
  }
}

}  // namespace

Result<std::size_t> Terminal::Write(std::string_view data) {
  auto p = std::make_shared<std::promise<Result<std::size_t>>>();
  WriteOp op;
  op.data.assign(data);
  op.done = [p](Result<std::size_t> r) { p->set_value(std::move(r)); };
  auto f = p->get_future();
  enqueue(std::move(op));
  return awaitOutcome(std::move(f), "write");
}

std::optional<Status> Terminal::TryWrite(std::string& data) {
  Internals& in = *in_;
  std::lock_guard lock(in.ioMu);
  return writeNow(data);
}

// ioMu held.
std::optional<Status> Terminal::writeNow(std::string& data) {
  Internals& in = *in_;
  if (in.queued != 0 || in.masterClosed || in.fd < 0) return std::nullopt;
  std::size_t off = 0;
  std::optional<Status> st;
  while (!st && off < data.size()) {
    ssize_t n = ::write(in.fd, data.data() + off, data.size() - off);
    if (n > 0)
      off += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    else
      st = Error("write /dev/ptmx: " + ErrnoText(errno));
  }
  if (!st && off == data.size()) st = OK();
  if (!st) data.erase(0, off);
  return st;
}

void Terminal::AsyncWrite(std::string data, Executor ex, std::function<void(Status)> done) {
  Internals& in = *in_;
  std::unique_lock lock(in.ioMu);
  // Nothing before it: write what the pty takes now, queue the rest.
  if (auto st = writeNow(data)) {
    lock.unlock();
    asio::post(ex, [done = std::move(done), st = std::move(*st)] { done(st); });
    return;
  }
  WriteOp op;
  op.data = std::move(data);
  op.done = [ex = std::move(ex), done = std::move(done)](Result<std::size_t> r) mutable {
    Status st = r ? OK() : Status(r.error());
    asio::post(ex, [done = std::move(done), st = std::move(st)] { done(st); });
  };
  // Counted before the lock is released, so no later input overtakes it.
  ++in.queued;
  lock.unlock();
  post(std::move(op));
}

Status Terminal::Resize(std::uint16_t cols, std::uint16_t rows) {
  auto p = std::make_shared<std::promise<Status>>();
  WriteOp op;
  op.resize = true;
  op.cols = cols;
  op.rows = rows;
  op.done = [p](Result<std::size_t> r) { p->set_value(r ? OK() : Status(r.error())); };
  auto f = p->get_future();
  enqueue(std::move(op));
  return awaitOutcome(std::move(f), "resize");
}

void Terminal::AsyncResize(std::uint16_t cols, std::uint16_t rows, Executor ex,
                           std::function<void(Status)> done) {
  WriteOp op;
  op.resize = true;
  op.cols = cols;
  op.rows = rows;
  op.done = [ex = std::move(ex), done = std::move(done)](Result<std::size_t> r) mutable {
    Status st = r ? OK() : Status(r.error());
    asio::post(ex, [done = std::move(done), st = std::move(st)] { done(st); });
  };
  enqueue(std::move(op));
}

Terminal::Subscription Terminal::SubscribeWithScrollback() {
  Internals& in = *in_;
  Subscription s;
  s.queue = std::make_shared<ViewerQueue>();
  std::lock_guard lock(in.mu);
  if (in.sub) in.sub->close();
  in.sub = s.queue;
  // Output has ended: nothing will ever reach this queue, so the viewer
  // gets the final scrollback and then the end at once.
  if (in.outputEnded) {
    in.sub->close();
    in.sub.reset();
  }
  s.scrollback = in.scrollback.copy();
  in.subFrom = in.scrollback.total();
  return s;
}

void Terminal::Unsubscribe(const ViewerQueuePtr& queue) {
  Internals& in = *in_;
  std::lock_guard lock(in.mu);
  if (queue && in.sub == queue) {
    in.sub.reset();
    queue->close();
  }
}

void Terminal::deliver() {
  Internals& in = *in_;
  {
    std::lock_guard lock(in.mu);
    std::size_t from = 0;
    if (in.record) {
      // In the scrollback since its read; what was read before the viewer
      // subscribed is in its copy.
      while (from < in.batch.size() && in.ends[from] <= in.subFrom) ++from;
    } else {
      for (const Chunk& c : in.batch) in.scrollback.append(*c);
    }
    // A full queue drops chunks for this viewer only.
    if (in.sub && from < in.batch.size())
      in.sub->offer(std::span<const Chunk>(in.batch).subspan(from));
  }
  in.batch.clear();
  in.ends.clear();
}

void Terminal::closeSubscriber() {
  Internals& in = *in_;
  std::lock_guard lock(in.mu);
  in.outputEnded = true;
  if (in.sub) {
    in.sub->close();
    in.sub.reset();
  }
}

void Terminal::startReader() {
  asio::post(in_->strand, [self = shared_from_this()] { self->readMore(); });
}

void Terminal::readMore() {
  in_->master.async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](const error_code& ec) {
                           if (ec) {
                             self->endOutput();
                             return;
                           }
                           self->onReadable();
                         });
}

Terminal::ReadResult Terminal::readOnce(std::vector<Chunk>& batch) {
  Internals& in = *in_;
  // Close takes effect for every read after it, even before the strand
  // gets to close the descriptor.
  if (in.readerEnded || in.masterClosed || !in.master.is_open()) return ReadResult::kEnded;
  char* buf = readBuffer();
  ssize_t n;
  do {
    n = ::read(in.master.native_handle(), buf, kReadSize);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    batch.push_back(std::make_shared<const std::string>(buf, static_cast<std::size_t>(n)));
    if (in.record) {
      // A kept session's record must hold every byte taken from the master
      // the moment it is taken: the next agent reads on from there.
      std::lock_guard lock(in.mu);
      in.scrollback.append(*batch.back());
      in.ends.push_back(in.scrollback.total());
    }
    return ReadResult::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::kWouldBlock;
  // End of data, or EIO once no process holds the slave side any more.
  return ReadResult::kEnded;
}

// Reads until nothing more is ready or the batch is full; kData means it is
// full and more may wait.
Terminal::ReadResult Terminal::readBatch(std::vector<Chunk>& batch) {
  std::size_t bytes = 0;
  for (std::size_t reads = 0; reads < kBatchReads && bytes < kBatchSize; ++reads) {
    ReadResult r = readOnce(batch);
    if (r != ReadResult::kData) return r;
    const std::size_t n = batch.back()->size();
    // Drained, most likely: the next read is left to the wait, after the
    // delivery.
    if (n < kShortRead) return ReadResult::kWouldBlock;
    bytes += n;
  }
  return ReadResult::kData;
}

void Terminal::onReadable() {
  std::vector<Chunk>& batch = in_->batch;
  ReadResult r = readBatch(batch);
  if (!batch.empty()) deliver();
  switch (r) {
    case ReadResult::kData:
      // Back to the queue so other sessions on this executor get their turn.
      asio::post(in_->strand, [self = shared_from_this()] { self->onReadable(); });
      return;
    case ReadResult::kWouldBlock:
      readMore();
      return;
    case ReadResult::kEnded:
      endOutput();
      return;
  }
}

void Terminal::endOutput() {
  if (in_->readerEnded) return;
  in_->readerEnded = true;
  closeSubscriber();
}

void Terminal::closeMaster() {
  Internals& in = *in_;
  if (!in.master.is_open()) return;
  in.masterClosed = true;
  error_code ec;
  std::lock_guard lock(in.ioMu);
  in.fd = -1;
  // Cancels the reader's wait and any write in progress; they run their
  // handlers after this one.
  in.master.close(ec);
}

void Terminal::Close() {
  Internals& in = *in_;
  if (in.closeCalled.exchange(true)) return;
  in.masterClosed = true;
  {
    std::lock_guard lock(in.reapMu);
    // The shell's number names its group and session only while the shell
    // holds it: until it is reaped, which for a child happens only under
    // this lock, and for an adopted shell (reaped elsewhere) until its pidfd
    // shows its end, asked right before each kill. Stopped first, it cannot
    // end by itself in between.
    auto held = [&] { return in.child || !pidfdEnded(in.pidfd.get()); };
    if (!in.reaped) {
      pidfdSendSignal(in.pidfd.get(), SIGSTOP);
      killSession(PID, held);
      if (held()) ::kill(static_cast<pid_t>(-PID), SIGKILL);
      pidfdSendSignal(in.pidfd.get(), SIGKILL);
    }
  }
  asio::post(in.strand, [self = shared_from_this()] { self->closeMaster(); });
}

void Terminal::startReaper(std::function<void()> unregister) {
  in_->exitWatch.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [self = shared_from_this(), unregister = std::move(unregister)](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        Internals& in = *self->in_;
        {
          std::lock_guard lock(in.reapMu);
          // The wait can complete for an event that was not this shell's: the
          // reactor hands events it has read but not yet handled for a
          // descriptor that is then closed to whichever descriptor reuses its
          // record. A terminal closes its own descriptors on this thread, but
          // registrations come from any thread (Spawn runs on the caller's),
          // so a new exit watch can take a record with such an event queued.
          // So reap without blocking, and keep watching a shell that still
          // runs.
          const bool ended =
              in.child ? reapIfEnded(static_cast<pid_t>(self->PID)) : pidfdEnded(in.pidfd.get());
          if (!ended) {
            self->startReaper(unregister);
            return;
          }
          in.reaped = true;
        }
        // What the shell wrote just before it ended may still wait in the
        // master when its exit is noticed first; take it before closing, or
        // the session's last output would be lost. Bounded, since a process
        // left in the background may keep writing.
        std::vector<Chunk>& batch = in.batch;
        for (int i = 0; i < 16; ++i) {
          ReadResult r = self->readBatch(batch);
          if (!batch.empty()) self->deliver();
          if (r != ReadResult::kData) break;
        }
        // Unregistered before the master closes, as Kill does: a viewer learns
        // of the end from the close and may ask for the list at once, and must
        // not find the session still there (that reads as a takeover).
        unregister();
        self->closeMaster();
      });
}

void Terminal::WriteJSON(json::Writer& w) const {
  w.begin_object()
      .key("id")
      .string(ID)
      .key("pid")
      .int64(PID)
      .key("created_at")
      .string(FormatTime(CreatedAt))
      .key("cols")
      .uint64(Cols.load())
      .key("rows")
      .uint64(Rows.load())
      .end_object();
}

// ---- Manager ----

struct Manager::Registry {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Terminal>> terminals;
  // Set before the first session; read-only afterwards.
  std::optional<DescriptorStore> store;
  std::shared_ptr<ShellPlacement> placement;

  // Drops a session that was kept in the store from it.
  void forget(const std::string& id, bool kept) const {
    if (store && kept) store->remove(StoreName(id));
  }
};

Manager::Manager(ExecutorSource executors)
    : executors_(std::move(executors)), reg_(std::make_shared<Registry>()) {}

Manager::~Manager() { Shutdown(); }

void Manager::KeepSessionsIn(DescriptorStore store) { reg_->store = std::move(store); }

void Manager::PlaceShellsWith(std::shared_ptr<ShellPlacement> placement) {
  reg_->placement = std::move(placement);
}

namespace {

// Ends a shell that was started but cannot be made a session.
void abandon(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::shared_ptr<Terminal>> Manager::Spawn(std::uint16_t cols, std::uint16_t rows) {
  auto fail = [](const Error& e) { return e.wrap("failed to start pty"); };
  const std::string program = shellProgram();
  const std::vector<std::string> env = shellEnvironment();
  if (cols == 0) cols = 80;
  if (rows == 0) rows = 24;
  StartAttributes attrs;
  setSysProcAttr(attrs);

  Result<PtyPair> pty = openPty();
  if (!pty) return fail(pty.error());
  if (Status st = applySize(pty->master.get(), cols, rows); !st) return fail(st.error());
  Result<std::string> path = LookPath(program);
  if (!path) return fail(path.error());
  Result<std::string> id = newSessionID();
  if (!id) return fail(id.error());

  // Kept before the shell starts, so a shell that outlives the agent is
  // always one the store holds; only then may it outlive the agent.
  SessionRecord record;
  const std::string name = StoreName(*id);
  if (reg_->store) {
    if (Result<SessionRecord> r = SessionRecord::Create(*id, cols, rows)) {
      const int fds[2] = {pty->master.get(), r->fd()};
      if (reg_->store->store(name, fds)) {
        record = std::move(*r);
        attrs.pdeathsig = 0;
      }
    }
  }
  // Decided here: the record itself moves into the terminal below.
  const bool kept = static_cast<bool>(record);
  auto unstore = [&] {
    if (kept) reg_->store->remove(name);
  };

  Result<pid_t> pid =
      startProcess(*path, {program}, env, pty->slave.get(), attrs, reg_->placement, *id);
  // From here on only the shell's processes hold the slave side.
  pty->slave.reset();
  if (!pid) {
    unstore();
    return fail(pid.error());
  }

  UniqueFd pidfd(PidfdOpen(*pid));
  if (!pidfd) {
    Error e("pidfd_open: " + ErrnoText(errno));
    abandon(*pid);
    unstore();
    return fail(e);
  }
  UniqueFd exitFd(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!exitFd) {
    Error e("dup: " + ErrnoText(errno));
    abandon(*pid);
    unstore();
    return fail(e);
  }
  const auto createdAt = std::chrono::system_clock::now();
  if (record) record.setStarted(*pid, createdAt);

  std::unique_ptr<Terminal::Internals> in;
  try {
    in = std::make_unique<Terminal::Internals>(executors_(), std::move(pty->master),
                                               std::move(pidfd), std::move(exitFd),
                                               std::move(record), true);
  } catch (const boost::system::system_error& e) {
    abandon(*pid);
    unstore();
    return fail(Error(ErrorCodeText(e.code())));
  }
  auto t = makeTerminal(std::move(*id), *pid, createdAt, cols, rows, std::move(in));
  add(t);
  return t;
}

void Manager::add(const std::shared_ptr<Terminal>& t) {
  t->startReader();
  {
    std::unique_lock lock(reg_->mu);
    reg_->terminals[t->ID] = t;
  }
  // Started after the registration, so its removal cannot come first.
  t->startReaper([weak = std::weak_ptr<Registry>(reg_), id = t->ID, raw = t.get()] {
    auto reg = weak.lock();
    if (!reg) return;
    bool removed = false;
    {
      std::unique_lock lock(reg->mu);
      auto it = reg->terminals.find(id);
      if (it != reg->terminals.end() && it->second.get() == raw) {
        reg->terminals.erase(it);
        removed = true;
      }
    }
    if (removed) reg->forget(id, static_cast<bool>(raw->in_->record));
  });
}

AdoptReport Manager::Adopt(std::vector<PassedDescriptor> passed) {
  AdoptReport report;
  auto refuse = [&](const std::string& name, Error err) {
    report.refused.emplace_back(name, std::move(err));
    if (reg_->store) reg_->store->remove(name);
  };
  for (auto& [name, kept] : checkPassed(std::move(passed), refuse)) {
    const RecordFields& f = kept.fields;
    std::unique_ptr<Terminal::Internals> in;
    try {
      in = std::make_unique<Terminal::Internals>(executors_(), std::move(kept.master),
                                                 std::move(kept.pidfd), std::move(kept.exitFd),
                                                 std::move(kept.record), false);
    } catch (const boost::system::system_error& e) {
      refuse(name, Error(ErrorCodeText(e.code())));
      continue;
    }
    auto t = makeTerminal(f.id, f.pid, f.createdAt, f.cols, f.rows, std::move(in));
    add(t);
    report.adopted.push_back(std::move(t));
  }
  return report;
}

std::shared_ptr<Terminal> Manager::Get(const std::string& id) const {
  std::shared_lock lock(reg_->mu);
  auto it = reg_->terminals.find(id);
  return it == reg_->terminals.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Terminal>> Manager::List() const {
  std::shared_lock lock(reg_->mu);
  std::vector<std::shared_ptr<Terminal>> out;
  out.reserve(reg_->terminals.size());
  for (const auto& [id, t] : reg_->terminals) out.push_back(t);
  return out;
}

Status Manager::Kill(const std::string& id) {
  std::shared_ptr<Terminal> t;
  {
    std::unique_lock lock(reg_->mu);
    auto it = reg_->terminals.find(id);
    if (it != reg_->terminals.end()) {
      t = std::move(it->second);
      reg_->terminals.erase(it);
    }
  }
  if (!t) return Error("terminal " + id + " not found");
  reg_->forget(id, static_cast<bool>(t->in_->record));
  t->Close();
  return OK();
}

void Manager::Shutdown() {
  std::vector<std::string> ids;
  {
    std::unique_lock lock(reg_->mu);
    for (const auto& [id, t] : reg_->terminals) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Kill(id);
}

std::unique_ptr<Manager> NewManager(ExecutorSource executors) {
  return std::make_unique<Manager>(std::move(executors));
}

}  // namespace agent::terminal
