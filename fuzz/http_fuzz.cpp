// The HTTP layer as a client meets it, in process: each input is the raw
// bytes of one connection, handed to the layer as one end of a socket pair,
// which then half-closes and reads the replies until the layer closes. The
// route table has the agent's shape (an authentication step over /v1, route
// parameters, body readers, a WebSocket upgrade that echoes pieces), so the
// parser feeding, limits, dispatch, framework replies and the upgrade run as
// they do in the agent, without a listener or TCP. The layer runs on the
// fuzzer's own thread (no I/O thread), so an input costs no thread switch and
// everything it allocated is freed before it ends.
//
// The step over /v1 lets a request through when it carries
// "Authorization: Bearer $T", the token placeholder of the seeds.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/detail/upgrade.h"
#include "http/http_body.h"
#include "http/http_server.h"
#include "http/http_websocket.h"

namespace {

namespace http = agent::http;
namespace asio = boost::asio;

// Reads a body the way the agent's handlers do and answers with what it held.
agent::Status readBody(http::Ctx& c) {
  std::string out;
  const std::string& body = c.request().body();
  switch (http::ClassifyContentType(c.Get("Content-Type"))) {
    case http::BodyFormat::kJSON: {
      boost::system::error_code ec;
      auto v = boost::json::parse(body, ec);
      out = ec ? "bad json" : "json";
      break;
    }
    case http::BodyFormat::kForm:
      for (const auto& [k, v] : http::ParseURLEncoded(body)) out += k + "=" + v + ";";
      break;
    case http::BodyFormat::kMultipart: {
      auto fields = http::ParseMultipart(c.Get("Content-Type"), body);
      if (!fields) return agent::Error(fields.error().message(), 400);
      for (const auto& [k, v] : *fields) out += k + "=" + v + ";";
      break;
    }
    case http::BodyFormat::kXML: {
      auto fields = http::ParseXMLRootChildren(body);
      if (!fields) return agent::Error(fields.error().message(), 400);
      for (const auto& [k, v] : *fields) out += k + "=" + v + ";";
      break;
    }
    case http::BodyFormat::kUnsupported:
      break;
  }
  c.SetStatus(201);
  c.SetBody(std::move(out), http::kApplicationJSON);
  return agent::OK();
}

asio::awaitable<void> echo(std::shared_ptr<http::WebSocket> ws) {
  for (;;) {
    auto m = co_await ws->ReadPiece();
    if (!m) co_return;
    if (!co_await ws->Write(m->data, !m->text)) co_return;
  }
}

void routes(http::Router& r) {
  r.Add(http::kGet, "/healthz", [](http::Ctx& c) { return c.SendStatus(200); });
  r.Use("/v1", [](http::Ctx& c) -> agent::Status {
    if (c.Get("Authorization") != "Bearer $T") return agent::Error("Unauthorized", 401);
    return c.Next();
  });
  r.Add(http::kPost, "/v1/reboot", [](http::Ctx& c) { return c.SendStatus(202); });
  r.Add(http::kPost, "/v1/trigger-reconcile", [](http::Ctx& c) { return c.SendStatus(202); });
  r.Add(http::kGet, "/v1/stats", [](http::Ctx& c) {
    c.SetBody(R"({"status":"success","data":{}})", http::kApplicationJSON);
    return agent::OK();
  });
  r.Add(http::kPost, "/v1/terminals", readBody);
  r.Add(http::kGet, "/v1/terminals", [](http::Ctx& c) {
    c.SetBody("[]", http::kApplicationJSON);
    return agent::OK();
  });
  r.Add(http::kDelete, "/v1/terminals/:id", [](http::Ctx& c) -> agent::Status {
    if (c.Param("id").size() % 2 == 0) return agent::Error("terminal not found", 404);
    return c.SendStatus(204);
  });
  r.Use("/v1/terminals/:id/ws", [](http::Ctx& c) -> agent::Status {
    if (!http::IsWebSocketUpgrade(c)) return agent::Error("Upgrade Required", 426);
    return c.Next();
  });
  r.Add(http::kGet, "/v1/terminals/:id/ws", [](http::Ctx& c) {
    return c.UpgradeWebSocket([](std::shared_ptr<http::WebSocket> ws) {
      auto ex = ws->executor();
      asio::co_spawn(ex, echo(std::move(ws)), asio::detached);
    });
  });
}

http::App& app() {
  static http::App* a = [] {
    http::Options o;
    o.io_threads = 0;  // served on this thread, by Poll
    auto* made = new http::App(o);
    routes(made->router());
    // The digest library sets itself up on first use; done here, so that is
    // not taken for a leak of the first input that upgrades.
    (void)http::WebSocketAccept("x");
    return made;
  }();
  return *a;
}

// Writes all of in to fd while the layer runs, then half-closes and serves
// until the layer closes its end and has nothing left to run, so each input
// frees what it allocated before the next begins.
std::string Exchange(http::App& a, int fd, std::string_view in) {
  std::string out;
  bool shut = false, closed = false;
  char buf[16384];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::size_t ran = a.Poll();
    if (!shut) {
      if (!in.empty()) {
        ssize_t n = ::send(fd, in.data(), in.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
          in = {};  // the layer closed its side: what remains is never read
        } else if (n > 0) {
          in.remove_prefix(static_cast<std::size_t>(n));
        }
      }
      if (in.empty()) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
    while (!closed) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || errno != EAGAIN;  // end, or a reset when the layer closed early
      break;
    }
    if (closed && ran == 0) return out;
    if (std::chrono::steady_clock::now() > give_up) {
      fuzz::Fail("the layer neither read nor closed for 10 s");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::App& a = app();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fuzz::Fail("socketpair");
  if (!a.Adopt(sv[1])) fuzz::Fail("the layer refused a connection");
  const std::string reply =
      Exchange(a, sv[0], std::string_view(reinterpret_cast<const char*>(data), size));
  ::close(sv[0]);
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0 && reply.rfind("HTTP/1.0 ", 0) != 0) {
    fuzz::Fail("reply is not HTTP");
  }
  return 0;
}
