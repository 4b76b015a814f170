// Terminal endpoints and the WebSocket bridge: create, list and kill sessions,
// and attach a client to one.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "common/memory.h"
#include "http/http_websocket.h"
#include "server/helpers.h"
#include "server/server_impl.h"
#include "server/terminal_requests.h"

namespace agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTerminalNotFound = R"({"error":"terminal not found"})";

// The terminal's callback operations as awaitables; each result is posted to ex.
// Every chunk ready in the queue; none once it has ended.
asio::awaitable<std::vector<terminal::Chunk>> nextChunks(terminal::ViewerQueue& q,
                                                         asio::any_io_executor ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::vector<terminal::Chunk>)>(
      [&q, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        q.AsyncPopAll(ex, [h](std::vector<terminal::Chunk> cs) { (*h)(std::move(cs)); });
      },
      asio::use_awaitable);
}

// Input handed to the terminal and not yet written. A message is passed on
// piece by piece; waiting for each piece's completion would cost a hand-off
// between threads per read, so a few pieces may be on their way at once.
// The reading waits while more than kInputWindow bytes are: a shell that
// does not read still holds the client back, with memory bounded. Four
// reads' worth keeps a paste flowing; 256 KiB cost a viewer of a shell that
// does not read about 270 KiB of heap.
constexpr std::size_t kInputWindow = 64 * 1024;

class InputWindow : public std::enable_shared_from_this<InputWindow> {
 public:
  explicit InputWindow(asio::any_io_executor ex)
      : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}

  // Writes data after everything handed over before it; after the session
  // has ended the input is lost.
  void write(terminal::Terminal& t, std::string data) {
    // Input the pty takes at once (a keystroke, usually) needs no completion.
    if (t.TryWrite(data)) return;
    const std::size_t n = data.size();
    queued_ += n;
    t.AsyncWrite(std::move(data), ex_, [self = shared_from_this(), n](Status) {
      self->queued_ -= n;
      self->timer_.cancel();
    });
  }

  asio::awaitable<void> waitBelow(std::size_t limit) {
    while (queued_ > limit) {
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::size_t queued_ = 0;
};

asio::awaitable<Status> resize(terminal::Terminal& t, std::uint16_t cols, std::uint16_t rows,
                               asio::any_io_executor ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      [&t, cols, rows, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        t.AsyncResize(cols, rows, ex, [h](Status st) { (*h)(std::move(st)); });
      },
      asio::use_awaitable);
}

// Lets the handler wait until its writer task has stopped.
struct Stopped {
  explicit Stopped(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  void set() {
    done = true;
    timer.cancel();
  }
  asio::awaitable<void> wait() {
    while (!done) {
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }
  asio::steady_timer timer;
  bool done = false;
};

// The only sender once the bridge runs: scrollback first, then each chunk as
// one binary message. Whatever the queue holds goes out in one gathered write.
// The end of the viewer queue closes the connection.
asio::awaitable<void> writeOutput(std::shared_ptr<http::WebSocket> conn,
                                  terminal::ViewerQueuePtr queue, std::string scrollback) {
  if (!scrollback.empty()) {
    Status st = co_await conn->Write(scrollback, true);
    if (!st) co_return;
    scrollback = std::string();
  }
  std::vector<std::string_view> messages;
  for (;;) {
    std::vector<terminal::Chunk> chunks = co_await nextChunks(*queue, conn->executor());
    if (chunks.empty()) {
      conn->Close();
      co_return;
    }
    messages.clear();
    for (const auto& c : chunks) messages.push_back(*c);
    Status st = co_await conn->WriteBinary(messages);
    if (!st) co_return;
  }
}

// Keeps wsWg raised for as long as it lives.
struct Counted {
  explicit Counted(WaitGroup& wg) : wg(wg) { wg.Add(); }
  ~Counted() { wg.Done(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  WaitGroup& wg;
};

}  // namespace

Status Server::Impl::CreateTerminal(http::Ctx& c) {
  spawnRequest req;
  // An unreadable body never fails the request: the session gets the default size.
  if (!ReadSpawnRequest(c.Get("Content-Type"), c.request().body(), req)) {
    req.Cols = 80;
    req.Rows = 24;
  }
  auto term = terms->Spawn(req.Cols, req.Rows);
  if (!term) return JSONError(c, 500, term.error().message());
  const terminal::Terminal& t = **term;
  return JSONSuccess(c, 201, [&t](json::Writer& w) { t.WriteJSON(w); });
}

Status Server::Impl::ListTerminals(http::Ctx& c) {
  const auto list = terms->List();
  return JSONSuccess(c, 200, [&list](json::Writer& w) {
    w.begin_array();
    for (const auto& t : list) t->WriteJSON(w);
    w.end_array();
  });
}

Status Server::Impl::KillTerminal(http::Ctx& c) {
  if (Status st = terms->Kill(std::string(c.Param("id"))); !st) {
    return JSONFail(c, 404, st.error().message());
  }
  // Its scrollback, its viewer's queue and input go now.
  ReleaseFreedMemorySoon();
  c.SetStatus(204);
  return OK();
}

Status Server::Impl::webSocketUpgradeCheck(http::Ctx& c) {
  if (!http::IsWebSocketUpgrade(c)) return Error("Upgrade Required", 426);
  return c.Next();
}

Status Server::Impl::webSocketEndpoint(http::Ctx& c) {
  // Served by the thread that reads the session's output: an echo is then
  // read and sent with no hand-over between threads, which cost a keystroke
  // about a fifth of its round trip. The writer takes all that is queued at
  // each turn, so reading and sending taking turns keeps up with the reader.
  auto term = terms->Get(std::string(c.Param("id")));
  return c.UpgradeWebSocket(
      [this](std::shared_ptr<http::WebSocket> conn) {
        auto counted = std::make_shared<Counted>(wsWg);
        auto ex = conn->executor();
        asio::co_spawn(ex, TerminalWebSocket(std::move(conn)),
                       [counted](std::exception_ptr) mutable { counted.reset(); });
      },
      term ? term->IOExecutor() : asio::any_io_executor());
}

asio::awaitable<void> Server::Impl::TerminalWebSocket(std::shared_ptr<http::WebSocket> conn) {
  auto term = terms->Get(std::string(conn->Param("id")));
  if (!term) {
    // Whether it arrives changes nothing: the connection closes either way.
    Status ignored = co_await conn->Write(kTerminalNotFound, false);
    (void)ignored;
    co_return;
  }
  const auto ex = conn->executor();
  terminal::Terminal::Subscription sub = term->SubscribeWithScrollback();
  auto stopped = std::make_shared<Stopped>(ex);
  asio::co_spawn(ex, writeOutput(conn, sub.queue, std::move(sub.scrollback)),
                 [stopped](std::exception_ptr) { stopped->set(); });

  // Pieces as they arrive: a message of any size is never held whole. Binary
  // ones go on to the shell; a shell that does not read holds up the reading,
  // and the client is slowed by flow control, not dropped. Text ones go
  // through the resize reader, and a resize waits behind the input before it.
  auto input = std::make_shared<InputWindow>(ex);
  std::optional<ResizeMsgReader> text;
  for (;;) {
    auto piece = co_await conn->ReadPiece();
    if (!piece) break;
    if (piece->text) {
      if (!text) text.emplace();
      text->Feed(piece->data);
      if (!piece->last) continue;
      const bool read = text->Finish().ok();
      const resizeMsg r = text->msg();
      text.reset();
      if (read && r.Type == "resize" && r.Cols != 0 && r.Rows != 0) {
        Status ignored = co_await resize(*term, r.Cols, r.Rows, ex);
        (void)ignored;
      }
    } else if (!piece->data.empty()) {
      input->write(*term, std::move(piece->data));
      co_await input->waitBelow(kInputWindow);
    }
  }

  term->Unsubscribe(sub.queue);
  conn->Close();
  co_await stopped->wait();
  // The input that was on its way and the queue of a viewer go with it.
  ReleaseFreedMemorySoon();
}

}  // namespace agent
