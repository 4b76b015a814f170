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

#include "common/error.h"
#include "http/http_router.h"

namespace agent::http {

struct Options {
  // A kept-alive connection must begin its next request within this time.
  std::chrono::milliseconds idle_timeout{2000};
  std::uint64_t body_limit = 4u << 20;
  // Request line and headers together.
  std::uint32_t header_limit = 4096;
  std::size_t max_connections = 262144;
  int io_threads = 2;
};

// The one-line body sent to a connection beyond max_connections.
inline constexpr char kConcurrencyLimitText[] =
    "The connection cannot be served because the server's concurrency limit is exceeded";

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

  // Opens the IPv4 listener and serves in the background. The error is the
  // system's text ("Address already in use").
  Status Listen(const std::string& host, std::uint16_t port);
  // The bound port, 0 before Listen.
  std::uint16_t port() const;

  // Closes the listener, then every 100 ms closes the connections that wait
  // between requests, until no connection is being served. Fails with
  // "context deadline exceeded" once limit has passed. Nothing to do when
  // never listening.
  Status Shutdown(std::chrono::milliseconds limit);

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

// An HTTP date for the Date header: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// Appends a reply's status line and header fields as they go on the wire, up
// to and including the blank line. The Date field is the given one, written
// last in place of any the reply holds. A status without a reason phrase
// gets the generic one.
void AppendResponseHead(const Response& res, std::string_view date, std::string& out);

}  // namespace agent::http
