#include "agentctl/connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "common/text.h"

namespace agentctl {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

agent::Error Failed(const char* step, const beast::error_code& ec, std::chrono::seconds limit) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return agent::Error(std::string(step) + ": no answer within " + std::to_string(limit.count()) +
                        " s");
  }
  return agent::Error(std::string(step) + ": " + agent::ErrorCodeText(ec));
}

// Resolves and connects within `limit`; runs `ioc` until done.
agent::Status Connect(asio::io_context& ioc, beast::tcp_stream& stream, const Endpoint& ep,
                      std::chrono::seconds limit) {
  tcp::resolver resolver(ioc);
  asio::steady_timer timer(ioc);
  timer.expires_after(limit);
  timer.async_wait([&](beast::error_code e) {
    if (!e) resolver.cancel();
  });
  beast::error_code ec;
  tcp::resolver::results_type results;
  resolver.async_resolve(ep.host, ep.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    results = std::move(r);
    timer.cancel();
  });
  ioc.run();
  ioc.restart();
  if (ec) return Failed("resolve", ec, limit);
  stream.expires_after(limit);
  stream.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
  ioc.run();
  ioc.restart();
  if (ec) return Failed("connect", ec, limit);
  return agent::OK();
}

}  // namespace

agent::Result<Endpoint> ParseURL(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.rfind("https://", 0) == 0) {
    return agent::Error("the agent serves plain HTTP: use an http:// address");
  }
  if (url.rfind(scheme, 0) != 0) return agent::Error("agent address must begin with http://");
  std::string rest = url.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) {
    return agent::Error("agent address must be http://HOST[:PORT]");
  }
  Endpoint ep;
  if (rest.front() == '[') {  // [IPv6]:port
    auto close = rest.find(']');
    if (close == std::string::npos) return agent::Error("agent address: unclosed [");
    ep.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return agent::Error("agent address: bad port");
    ep.port = rest.empty() ? "80" : rest.substr(1);
  } else {
    auto colon = rest.rfind(':');
    ep.host = rest.substr(0, colon);
    ep.port = colon == std::string::npos ? "80" : rest.substr(colon + 1);
  }
  if (ep.host.empty() || ep.port.empty() ||
      ep.port.find_first_not_of("0123456789") != std::string::npos || ep.port.size() > 5 ||
      std::stoi(ep.port) > 65535) {
    return agent::Error("agent address must be http://HOST[:PORT]");
  }
  return ep;
}

agent::Result<Reply> Exchange(const Endpoint& ep, const std::string& method,
                              const std::string& target, const std::string& token,
                              std::chrono::seconds limit, const std::string& body) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (agent::Status st = Connect(ioc, stream, ep, limit); !st) return st.error();

  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, ep.HostHeader());
  req.set(http::field::user_agent, "agentctl");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kReplyLimit);
  if (method == "HEAD") parser.skip(true);
  beast::error_code ec;
  stream.expires_after(limit);
  http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
    ec = e;
    if (ec) return;
    http::async_read(stream, buffer, parser, [&](beast::error_code e2, std::size_t) { ec = e2; });
  });
  ioc.run();
  if (ec) return Failed("request", ec, limit);
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);

  auto& res = parser.get();
  Reply reply;
  reply.status = res.result_int();
  reply.contentType = std::string(res[http::field::content_type]);
  reply.body = std::move(res.body());
  return reply;
}

agent::Result<Upgrade> OpenWebSocket(asio::io_context& ioc, const Endpoint& ep,
                                     const std::string& target, const std::string& token,
                                     std::chrono::seconds limit) {
  auto ws = std::make_unique<WebSocket>(ioc);
  if (agent::Status st = Connect(ioc, beast::get_lowest_layer(*ws), ep, limit); !st) {
    return st.error();
  }
  ws->set_option(
      beast::websocket::stream_base::decorator([token](beast::websocket::request_type& r) {
        r.set(http::field::user_agent, "agentctl");
        if (!token.empty()) r.set(http::field::authorization, "Bearer " + token);
      }));
  // Once attached, a ping goes out after half the limit without a message
  // (output or pong), and a whole limit of silence ends the connection: the
  // agent answers pings but sends none, and a frozen agent or a dropped link
  // is otherwise never noticed.
  beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = limit;
  t.idle_timeout = limit;
  t.keep_alive_pings = true;
  ws->set_option(t);

  beast::websocket::response_type res;
  beast::error_code ec;
  bool done = false;
  ws->async_handshake(res, ep.HostHeader(), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  // Only until the handshake ends: a declined one leaves the stream's
  // handshake timer pending, and running out of work would wait for it.
  while (!done && ioc.run_one()) {
  }
  ioc.restart();
  Upgrade up;
  if (ec == beast::websocket::error::upgrade_declined) {
    up.refused.status = res.result_int();
    up.refused.contentType = std::string(res[http::field::content_type]);
    up.refused.body = res.body();
    return up;
  }
  if (ec) return Failed("websocket handshake", ec, limit);
  beast::get_lowest_layer(*ws).expires_never();
  ws->binary(true);
  up.ws = std::move(ws);
  return up;
}

}  // namespace agentctl
