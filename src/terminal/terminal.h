// Interactive shells on pseudo-terminals: a Terminal per shell with its
// scrollback and at most one viewer, and the Manager that starts, finds, lists
// and kills them.
//
// Threads: every operation on a terminal's master runs on the terminal's own
// serial executor (handed out by the Manager's ExecutorSource), except input
// that AsyncWrite can write at once on the caller's thread. The blocking
// Write/Resize wait for that executor, so call them only off it; I/O-thread
// callers use AsyncWrite/AsyncResize. A terminal is destroyed on its I/O
// thread, posted there when its last reference drops, so the contexts behind
// the executors must outlive every Terminal: call Manager::Shutdown and drop
// all Terminal references before the contexts are destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "terminal/kept_sessions.h"
#include "terminal/scopes.h"
#include "terminal/viewer_queue.h"

namespace agent::terminal {

inline constexpr std::size_t kReadSize = 32768;
inline constexpr std::size_t kScrollbackSize = 65536;
// A pty hands out about 4 KiB per read; what else is ready after a read is
// taken, up to this many bytes or reads, and delivered as one batch, which
// wakes the viewer once. The count keeps a batch of small reads far below a
// viewer queue's capacity.
inline constexpr std::size_t kBatchSize = 65536;
inline constexpr std::size_t kBatchReads = 16;
// A read shorter than this ends a batch at once: it drained what the shell
// had written (an echo, a prompt), and the viewer gets it without waiting
// for one more read that would find nothing.
inline constexpr std::size_t kShortRead = 1024;

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  struct Internals;
  // Made only by the Manager.
  Terminal(std::string id, std::int64_t pid, std::chrono::system_clock::time_point created_at,
           std::uint16_t cols, std::uint16_t rows, std::unique_ptr<Internals> in);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string ID;
  // The shell, which leads its own session and process group.
  const std::int64_t PID;
  const std::chrono::system_clock::time_point CreatedAt;
  // Stored only by Resize; read without a lock.
  std::atomic<std::uint16_t> Cols;
  std::atomic<std::uint16_t> Rows;

  // Writes all of `data` to the shell's input, in order with every other
  // Write and Resize; waits while the shell does not read. Fails once closed.
  // Blocks the calling thread: not for I/O threads.
  Result<std::size_t> Write(std::string_view data);
  // The same without blocking: `done` is posted to `ex` once all bytes are
  // written or the write failed. When nothing is queued before it, the bytes
  // the pty takes at once are written from the calling thread.
  void AsyncWrite(std::string data, Executor ex, std::function<void(Status)> done);
  // AsyncWrite's first step alone, for a caller that would rather not wait
  // for a completion: when nothing is queued before it, writes what the pty
  // takes now and removes it from `data`. Gives the outcome once `data` is
  // all written or the write failed; nothing while input remains, which then
  // goes to AsyncWrite.
  std::optional<Status> TryWrite(std::string& data);

  // Stores the size, then applies it to the pseudo-terminal; the stored size
  // stays even when applying fails. Waits behind pending writes. Blocking.
  Status Resize(std::uint16_t cols, std::uint16_t rows);
  void AsyncResize(std::uint16_t cols, std::uint16_t rows, Executor ex,
                   std::function<void(Status)> done);

  struct Subscription {
    ViewerQueuePtr queue;
    std::string scrollback;
  };
  // Makes the caller the only viewer (closing the previous viewer's queue).
  // Every chunk is either in the returned scrollback copy or offered to the
  // queue. Once the output has ended the queue comes already closed.
  Subscription SubscribeWithScrollback();
  // Ends the subscription if `queue` is still the current one.
  void Unsubscribe(const ViewerQueuePtr& queue);

  // The I/O thread the output is read on, from the executor source.
  Executor IOExecutor() const;

  // Kills the shell's whole session and closes the master; returns at once.
  // Called at most once, by the Manager.
  void Close();

  // The JSON form: {"id":..,"pid":..,"created_at":..,"cols":..,"rows":..}.
  void WriteJSON(json::Writer& w) const;

 private:
  friend class Manager;
  struct WriteOp;
  enum class ReadResult { kData, kWouldBlock, kEnded };

  // Starts reading the master; called once by the Manager.
  void startReader();
  // Waits for the shell to end, reaps it, closes the master, then calls
  // `unregister`.
  void startReaper(std::function<void()> unregister);
  void readMore();
  void onReadable();
  ReadResult readOnce(std::vector<Chunk>& batch);
  ReadResult readBatch(std::vector<Chunk>& batch);
  void endOutput();
  // Offers the read batch to the viewer and empties it.
  void deliver();
  void closeSubscriber();
  void closeMaster();
  void enqueue(WriteOp op);
  void post(WriteOp op);
  void finishWrite(std::function<void(Result<std::size_t>)>& done, Result<std::size_t> r);
  std::optional<Status> writeNow(std::string& data);
  void runWrites();

  std::unique_ptr<Internals> in_;
};

// RFC 3339 in the local time zone with up to nine fractional digits, trailing
// zeros removed: "2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00Z".
std::string FormatTime(std::chrono::system_clock::time_point t);

// Hands out the executor for the next terminal (e.g. round robin over the
// HTTP layer's I/O contexts). Each must be serial or is wrapped in a strand.
using ExecutorSource = std::function<Executor()>;

class Manager {
 public:
  explicit Manager(ExecutorSource executors);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a shell on a new pseudo-terminal (0 means 80 columns / 24 rows) and
  // registers it. Error: "failed to start pty: <cause>". Takes about a
  // millisecond (one fork), and with a placement the few more its scope
  // takes (bounded by its limit); fine on an I/O thread.
  Result<std::shared_ptr<Terminal>> Spawn(std::uint16_t cols, std::uint16_t rows);
  // nullptr when no session has this id.
  std::shared_ptr<Terminal> Get(const std::string& id) const;
  // Every registered terminal, in no particular order.
  std::vector<std::shared_ptr<Terminal>> List() const;
  // Unregisters and closes; error "terminal <id> not found".
  Status Kill(const std::string& id);
  // Kills every registered session; does not wait for them to end.
  void Shutdown();

  // From now on each new session keeps its master and its record (a memory
  // file with its fields and scrollback, always current) in `store` under
  // "term-<id>" while it lives, and its shell no longer dies with the agent:
  // a later agent adopts it. A session whose descriptors the store refuses
  // is started as without a store. Call before the first Spawn.
  void KeepSessionsIn(DescriptorStore store);
  // From now on each new shell is placed by `placement` before it runs
  // (its scope unit); a shell it fails to place runs all the same. Call
  // before the first Spawn.
  void PlaceShellsWith(std::shared_ptr<ShellPlacement> placement);
  // Registers the sessions an earlier agent kept, under their own ids, after
  // checking each pair named "term-<id>": a pseudo-terminal master, a record
  // that parses, and a shell that is alive and leads the session of that
  // very terminal, each shell, terminal and record kept under one name only.
  // Everything else is closed and dropped from the store. Output
  // the shells wrote meanwhile waits in the masters and is read now.
  AdoptReport Adopt(std::vector<PassedDescriptor> passed);

  struct Registry;

 private:
  // Registers `t`, then watches for its shell's end.
  void add(const std::shared_ptr<Terminal>& t);

  ExecutorSource executors_;
  std::shared_ptr<Registry> reg_;
};

std::unique_ptr<Manager> NewManager(ExecutorSource executors);

}  // namespace agent::terminal
