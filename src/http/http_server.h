// The HTTP application: a listener and one session object per connection,
// served by a few I/O threads, dispatching through a Router.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/http_router.h"

namespace agent::http {

namespace detail {
struct AppCore;
}

// The limits and threads of an App; the defaults are the library's.
struct Options {
  // A kept-alive connection must begin its next request within this time.
  std::chrono::milliseconds idle_timeout{2000};
  // A request's head must be complete within this time of the connection's
  // start or of the previous reply's end, and its body must keep arriving
  // with no gap this long; otherwise 408 and the connection closes. 0: none.
  std::chrono::milliseconds read_timeout{30000};
  // The kernel drops a connection whose peer acknowledges nothing sent to
  // it for this long (TCP_USER_TIMEOUT), and probes one that has been quiet
  // for half of it (keepalive), upgraded connections included. 0: the
  // system's defaults.
  std::chrono::milliseconds peer_timeout{60000};
  std::uint64_t body_limit = 4u << 20;
  // Request line and headers together.
  std::uint32_t header_limit = 4096;
  // Lowered at Listen to leave a reserve of the soft descriptor limit free
  // (ConnectionCap in detail/limits.h).
  std::size_t max_connections = 262144;
  // 0: no thread of its own; the owner serves by calling Poll.
  int io_threads = 2;
};

// The one-line body sent to a connection beyond max_connections.
inline constexpr char kConcurrencyLimitText[] =
    "The connection cannot be served because the server's concurrency limit is exceeded";

// An HTTP server: the listener, its connections on a few I/O threads, their
// limits, and the ordered shutdown; requests go to its Router.
class App {
 public:
  explicit App(Options opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Routes are registered before Listen and never changed afterwards.
  Router& router();

  // The executor of the next I/O thread, round robin; each is serial.
  boost::asio::any_io_executor NextExecutor();
  // The executor of every I/O thread, one each.
  std::vector<boost::asio::any_io_executor> Executors();

  // Opens the IPv4 listener and serves in the background. The error is the
  // system's text ("Address already in use").
  Status Listen(const std::string& host, std::uint16_t port);
  // The same on an IPv4 socket that already listens (one a service manager
  // kept for this process). Takes fd over, closing it on failure.
  Status ListenOn(int fd);
  // The listener's descriptor, still owned by the App; -1 when not listening.
  int ListenerHandle() const;
  // Serves a connected stream socket (TCP, or one end of a socket pair in a
  // test) as one more connection, and serves in the background. Takes fd
  // over, closing it on failure.
  Status Adopt(int fd);
  // Runs the handlers that are ready, on the caller's thread, and returns how
  // many ran. Only for an App with io_threads 0 (a fuzzer, a test).
  std::size_t Poll();
  // The bound port, 0 before Listen.
  std::uint16_t port() const;

  // Stops the I/O threads and returns once they have ended: no handler runs
  // afterwards, and the ones still queued are destroyed, unrun, with the App
  // (those of every context before any context goes).
  // An owner whose state the handlers use calls this before that state goes.
  // Must not be called from an I/O thread.
  void Stop();

  // Closes the listener, then every 100 ms closes the connections that wait
  // between requests, until no connection is being served. Fails with
  // "context deadline exceeded" once limit has passed. Nothing to do when
  // never listening. Safe before and after Stop; must not be called from an
  // I/O thread, and with io_threads 0 only from the thread that calls Poll
  // (it then runs the handlers itself while it waits).
  Status Shutdown(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<detail::AppCore> core_;
};

}  // namespace agent::http
