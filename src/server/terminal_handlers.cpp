// Terminal endpoints and the WebSocket bridge: create, list and kill sessions,
// and attach a client to one.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<Status> writeInput(terminal::Terminal& t, std::string data,
                                   asio::any_io_executor ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      [&t, ex](auto handler, std::string bytes) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        t.AsyncWrite(std::move(bytes), ex, [h](Status st) { (*h)(std::move(st)); });
      },
      asio::use_awaitable, std::move(data));
}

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
  c.SetStatus(204);
  return OK();
}

Status Server::Impl::webSocketUpgradeCheck(http::Ctx& c) {
  if (!http::IsWebSocketUpgrade(c)) return Error("Upgrade Required", 426);
  return c.Next();
}

Status Server::Impl::webSocketEndpoint(http::Ctx& c) {
  // Sent from a thread other than the one reading the session's output, so
  // that a burst is read and sent side by side. On one thread the two take
  // turns, and a fast viewer falls 256 chunks behind and loses output.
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

  // One message at a time: a write the shell does not take holds up the
  // reading, and the client is slowed by flow control, not dropped.
  for (;;) {
    auto msg = co_await conn->Read();
    if (!msg) break;
    if (msg->text) {
      resizeMsg r;
      if (!ReadResizeMsg(msg->data, r)) continue;
      if (r.Type == "resize" && r.Cols != 0 && r.Rows != 0) {
        Status ignored = co_await resize(*term, r.Cols, r.Rows, ex);
        (void)ignored;
      }
    } else {
      // After the session has ended the input is lost. Input the pty takes
      // at once (a keystroke, usually) needs no completion to wait for.
      if (term->TryWrite(msg->data)) continue;
      Status ignored = co_await writeInput(*term, std::move(msg->data), ex);
      (void)ignored;
    }
  }

  term->Unsubscribe(sub.queue);
  conn->Close();
  co_await stopped->wait();
}

}  // namespace agent
