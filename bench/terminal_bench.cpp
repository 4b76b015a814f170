// WebSocket client side of the terminal benchmark: creates a session on a
// running agent and measures, through the bridge, output throughput or the
// round trip of single keystrokes. The agent's shell must be a POSIX sh.
//
//   terminal_bench HOST PORT TOKEN throughput FILE
//   terminal_bench HOST PORT TOKEN echo [COUNT]
//   terminal_bench loopback [COUNT]
//
// throughput: the shell prints FILE with cat, then an end mark; prints bytes,
// seconds, bytes/s. cat writes large blocks, so the pty and the bridge are
// measured, not the producer (pty_bare bare reads the same command).
// echo: puts the terminal in raw mode under cat, sends COUNT (default 2000)
// single bytes one at a time and prints the p50 and p99 round trip.
// loopback: the same round trip against an in-process echo server, the
// network's share of echo.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Target {
  std::string host, port, token;
};

std::string createSession(asio::io_context& ioc, const Target& t) {
  tcp::resolver resolver(ioc);
  tcp::socket sock(ioc);
  asio::connect(sock, resolver.resolve(t.host, t.port));
  http::request<http::string_body> req(http::verb::post, "/v1/terminals", 11);
  req.set(http::field::host, t.host);
  req.set(http::field::authorization, "Bearer " + t.token);
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  if (res.result_int() != 201) throw std::runtime_error("create: " + res.body());
  return std::string(boost::json::parse(res.body()).at("data").at("id").as_string());
}

using WS = websocket::stream<tcp::socket>;

void attach(WS& ws, const Target& t, const std::string& id) {
  tcp::resolver resolver(ws.get_executor());
  asio::connect(ws.next_layer(), resolver.resolve(t.host, t.port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([&t](websocket::request_type& req) {
    req.set(http::field::authorization, "Bearer " + t.token);
  }));
  ws.handshake(t.host, "/v1/terminals/" + id + "/ws");
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(0);
}

// Reads messages until `mark` has arrived; returns the bytes received.
std::size_t readUntil(WS& ws, const std::string& mark) {
  beast::flat_buffer buf;
  std::string tail;
  std::size_t total = 0;
  for (;;) {
    ws.read(buf);
    auto data = buf.data();
    std::string_view chunk(static_cast<const char*>(data.data()), data.size());
    total += chunk.size();
    tail += chunk.substr(chunk.size() > 256 ? chunk.size() - 256 : 0);
    if (tail.find(mark) != std::string::npos) return total;
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    buf.clear();
  }
}

// The command line splits the mark so that its echo does not end the wait.
int throughput(const Target& t, const std::string& file) {
  asio::io_context ioc;
  std::string id = createSession(ioc, t);
  WS ws(ioc);
  attach(ws, t, id);
  auto start = Clock::now();
  ws.write(asio::buffer("stty -echo; cat '" + file + "'; echo END-OF-\"\"OUTPUT\n"));
  std::size_t total = readUntil(ws, "END-OF-OUTPUT");
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("websocket bytes=%zu seconds=%.3f bytes_per_s=%.0f\n", total, s, total / s);
  ws.next_layer().close();
  return 0;
}

// Sends `count` single keys one at a time, each timed until a message holding
// it comes back, and prints p50 and p99 under `label`.
void timeKeys(WS& ws, int count, const char* label) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  beast::flat_buffer buf;
  for (int i = 0; i < count; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    ws.write(asio::buffer(&key, 1));
    for (;;) {
      buf.clear();
      ws.read(buf);
      auto data = buf.data();
      std::string_view got(static_cast<const char*>(data.data()), data.size());
      if (got.find(key) != std::string_view::npos) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&us](double p) {
    return us[std::min(us.size() - 1,
                       static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  };
  std::printf("%s count=%d p50_us=%.1f p99_us=%.1f\n", label, count, pct(0.5), pct(0.99));
}

int echo(const Target& t, int count) {
  asio::io_context ioc;
  std::string id = createSession(ioc, t);
  WS ws(ioc);
  attach(ws, t, id);
  ws.write(asio::buffer(std::string("stty raw -echo; echo RE\"\"ADY; exec cat\n")));
  readUntil(ws, "READY");
  timeKeys(ws, count, "websocket_echo");
  ws.next_layer().close();
  return 0;
}

// The floor of any WebSocket bridge on this machine: a blocking echo server
// on its own thread in this process, timed as echo is, with no session
// behind it.
int loopback(int count) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&acceptor] {
    try {
      WS peer(acceptor.accept());
      peer.next_layer().set_option(tcp::no_delay(true));
      peer.accept();
      peer.binary(true);
      beast::flat_buffer buf;
      for (;;) {
        peer.read(buf);
        peer.write(buf.data());
        buf.clear();
      }
    } catch (const std::exception&) {
    }
  });
  WS ws(ioc);
  ws.next_layer().connect(acceptor.local_endpoint());
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  timeKeys(ws, count, "loopback_echo");
  ws.next_layer().close();
  server.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "loopback") {
    try {
      return loopback(argc > 2 ? std::atoi(argv[2]) : 2000);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "terminal_bench: %s\n", e.what());
      return 1;
    }
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT TOKEN throughput FILE | echo [N]\n", argv[0]);
    return 2;
  }
  Target t{argv[1], argv[2], argv[3]};
  std::string mode = argv[4];
  try {
    if (mode == "throughput" && argc > 5) return throughput(t, argv[5]);
    if (mode == "echo") return echo(t, argc > 5 ? std::atoi(argv[5]) : 2000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "terminal_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s HOST PORT TOKEN throughput FILE | echo [N]\n", argv[0]);
  return 2;
}
