// An HTTP/1.1 server library on Asio and Beast: the request context handlers
// see, and the handler types. The application includes this header,
// http_router.h (routes), http_server.h (App: listener, connections, limits,
// shutdown), http_websocket.h (upgraded connections) and http_body.h (body
// readers); detail/ holds what only the library itself uses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace agent::http {

// A request as parsed, its body whole; and the reply a handler builds.
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The content type of the library's own replies, and of JSON.
inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";
inline constexpr char kApplicationJSON[] = "application/json";

// The methods the library serves, in the order an Allow header lists them.
enum Method : unsigned {
  kGet = 1u << 0,
  kHead = 1u << 1,
  kPost = 1u << 2,
  kPut = 1u << 3,
  kDelete = 1u << 4,
  kConnect = 1u << 5,
  kOptions = 1u << 6,
  kTrace = 1u << 7,
  kPatch = 1u << 8,
};

class Router;
class Ctx;
class WebSocket;
struct PendingUpgrade;

// A handler or a step that runs before one. An error becomes the library's
// plain-text error reply with the error's HTTP status, or 500.
using Handler = std::function<Status(Ctx&)>;

// Runs on the connection's I/O thread once the upgrade has been answered; the
// connection closes when the last reference to it goes.
using WebSocketHandler = std::function<void(std::shared_ptr<WebSocket>)>;

// What a handler reads of its request and sets of its reply.
class Ctx {
 public:
  // raw_header: the request line and headers as received, when known; header
  // values are then read from it with trailing blanks kept.
  Ctx(const Router& router, const Request& req, Response& res, std::string_view raw_header = {});

  const Request& request() const { return req_; }
  Response& response() { return res_; }

  std::string_view Method() const;
  // The path as sent, without the query (of an absolute-form target, its path).
  std::string_view Path() const { return path_; }
  // A route parameter (":id" is asked for as "id"), with the request's letters.
  std::string_view Param(std::string_view name) const;
  // The first occurrence of a request header (name in any letter case), empty
  // when absent. Leading blanks are dropped, trailing ones kept as sent.
  std::string_view Get(std::string_view header) const;

  void SetStatus(int code);
  // Replaces the body; an empty content type leaves the header as it is.
  void SetBody(std::string body, std::string_view content_type = {});
  // Sets the status and, unless a body is set already, its reason phrase as body.
  Status SendStatus(int code);

  // Hands the request on to the next matching route.
  Status Next();

  // Checks the WebSocket handshake (GET, Connection "upgrade", Upgrade
  // "websocket", Sec-WebSocket-Version "13", a key), failing with 426
  // "Upgrade Required"; on success the App switches protocols and runs
  // handler with a connection that carries this request's route parameters.
  // Given one of the App's executors, the connection is served by that
  // executor's I/O thread, so that what the handler relays from work on that
  // thread (a terminal's output) is sent without a hand-over between threads.
  Status UpgradeWebSocket(WebSocketHandler handler, boost::asio::any_io_executor serve_on = {});

 private:
  friend class Router;
  const Router& router_;
  const Request& req_;
  Response& res_;
  std::string_view raw_header_;
  PendingUpgrade* upgrade_ = nullptr;
  std::string_view path_;
  // The path used for matching: lowered, no trailing slashes.
  std::string match_path_;
  std::size_t next_route_ = 0;
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace agent::http
