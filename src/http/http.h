// The HTTP layer of the agent API: request context, handlers and the replies
// the layer gives by itself. Connections, routing and limits live in the
// http_* files beside this one.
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

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr char kTextPlain[] = "text/plain; charset=utf-8";
inline constexpr char kApplicationJSON[] = "application/json";

// The methods the layer serves, in the order an Allow header lists them.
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

// The bit of a method token (case-sensitive), or 0 for any other token.
unsigned MethodBit(std::string_view token);
// "GET, HEAD" style list of the methods in mask.
std::string AllowList(unsigned mask);

// The standard reason phrase of a status code, empty when there is none.
std::string_view StatusText(int code);

class Router;
class Ctx;
class WebSocket;

// A handler or a step that runs before one. An error becomes the layer's
// plain-text error reply with the error's HTTP status, or 500.
using Handler = std::function<Status(Ctx&)>;

// Runs on the connection's I/O thread once the upgrade has been answered; the
// connection closes when the last reference to it goes.
using WebSocketHandler = std::function<void(std::shared_ptr<WebSocket>)>;

// An upgrade a handler accepted: the layer answers 101 and hands the
// connection over instead of sending the reply.
struct PendingUpgrade {
  WebSocketHandler handler;
  std::string key;  // Sec-WebSocket-Key as sent
  std::vector<std::pair<std::string, std::string>> params;
  // The I/O thread to keep the connection off, if any.
  boost::asio::any_io_executor apart_from;
};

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
  // "Upgrade Required"; on success the layer switches protocols and runs
  // handler with a connection that carries this request's route parameters.
  // Given one of the layer's executors, the connection is served by another
  // I/O thread when there is one: a connection that relays what is produced
  // on that thread then sends while the producer goes on, rather than the
  // two taking turns on one thread.
  Status UpgradeWebSocket(WebSocketHandler handler, boost::asio::any_io_executor apart_from = {});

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
