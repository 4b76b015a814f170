#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/detail/wire.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

// One reply taken from the front of buf (headers and Content-Length bytes),
// or nullopt while it is not all there.
std::optional<std::string> takeReply(std::string& buf) {
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::size_t len = 0;
  auto cl = buf.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) len = std::stoul(buf.substr(cl + 16, 20));
  if (buf.size() < end + 4 + len) return std::nullopt;
  std::string r = buf.substr(0, end + 4 + len);
  buf.erase(0, r.size());
  return r;
}

// A blocking loopback client that reads one reply at a time.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Conn() { ::close(fd_); }

  void send(const std::string& s) {
    ASSERT_EQ(::write(fd_, s.data(), s.size()), ssize_t(s.size()));
  }

  // One reply (headers and Content-Length bytes), or what came before EOF.
  std::string reply(std::chrono::milliseconds limit = 2000ms) {
    while (true) {
      if (auto r = takeReply(buf_)) return *r;
      if (!fill(limit)) {
        std::string r;
        r.swap(buf_);
        return r;
      }
    }
  }

  // True when the server closed the connection within limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    while (fill(limit)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char tmp[8192];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, std::size_t(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

std::string body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

void addRoutes(Router& r) {
  r.Add(kGet, "/ok", [](Ctx& c) { return c.SendStatus(200); });
  r.Add(kPost, "/echo", [](Ctx& c) {
    c.SetBody(c.request().body());
    return OK();
  });
  r.Add(kGet, "/header", [](Ctx& c) {
    c.SetBody(std::string(c.Get("X-Value")));
    return OK();
  });
}

// The server run on the test's thread (io_threads 0), a connection one end of
// a socket pair: send returns once the server has run all that the piece led
// to, so each piece reaches it in a read of its own, whatever the scheduler
// and the kernel do. The way the fuzz target drives it.
class Stepped {
 public:
  explicit Stepped(Options o = {}) {
    o.io_threads = 0;
    app_ = std::make_unique<App>(o);
    addRoutes(app_->router());
  }

  class Peer {
   public:
    explicit Peer(App& app) : app_(app) {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      fd_ = sv[0];
      EXPECT_TRUE(app_.Adopt(sv[1]).ok());
      settle();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
      ::close(fd_);
      settle();
    }

    void send(const std::string& s) {
      ASSERT_EQ(::write(fd_, s.data(), s.size()), ssize_t(s.size()));
      settle();
    }

    // One reply, or what came before the server closed or fell silent.
    std::string reply() {
      for (;;) {
        if (auto r = takeReply(buf_)) return *r;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n > 0) {
          buf_.append(tmp, std::size_t(n));
          continue;
        }
        // The end, or nothing waiting here and nothing left for the server
        // to run.
        if (n == 0 || errno != EAGAIN || app_.Poll() == 0) {
          std::string r;
          r.swap(buf_);
          return r;
        }
      }
    }

   private:
    void settle() {
      while (app_.Poll() != 0) {
      }
    }

    App& app_;
    int fd_ = -1;
    std::string buf_;
  };

  Peer connect() { return Peer(*app_); }

 private:
  std::unique_ptr<App> app_;
};

class AppTest : public ::testing::Test {
 protected:
  void start(Options o) {
    app_ = std::make_unique<App>(o);
    addRoutes(app_->router());
    ASSERT_TRUE(app_->Listen("127.0.0.1", 0).ok());
  }
  std::uint16_t port() { return app_->port(); }
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, ReplyHeaders) {
  start({});
  Conn c(port());
  c.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.reply();
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(r.find(" GMT\r\n"), std::string::npos);
  EXPECT_EQ(r.find("\r\nServer:"), std::string::npos);
  EXPECT_NE(r.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(body(r), "OK");
}

TEST_F(AppTest, UnreadableRequestsCloseTheConnection) {
  Options o;
  o.body_limit = 16;
  o.header_limit = 256;
  start(o);
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'),
       "HTTP/1.1 413 Request Entity Too Large", "Request Entity Too Large"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "Request Entity Too Large"},
      {"GET /ok HTTP/1.1\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large"},
      {"GET /ok HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad version"},
  };
  for (const auto& tc : cases) {
    Conn c(port());
    c.send(tc.request);
    std::string r = c.reply();
    EXPECT_EQ(r.substr(0, r.find("\r\n")), tc.status_line) << tc.request;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(body(r), tc.body);
    EXPECT_TRUE(c.closedWithin(1000ms));
  }
  // At the limit the body is accepted.
  Conn c(port());
  c.send("POST /echo HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'y'));
  EXPECT_EQ(body(c.reply()), std::string(16, 'y'));
}

// A request whose body one reader could delimit differently from another, or
// whose fields one would read differently, is refused whole: 400 with the
// parser's text, and what follows it on the connection is never served.
TEST_F(AppTest, AmbiguousFramingIsRefusedAndNothingAfterItServed) {
  start({});
  const std::string next = "GET /header HTTP/1.1\r\nX-Value: smuggled\r\n\r\n";
  struct Case {
    std::string head;  // the fields after the request line, up to the blank line
    std::string body;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", "bad Transfer-Encoding"},
      {"Transfer-Encoding: deflate\r\n", "bad Transfer-Encoding"},
      {"Transfer-Encoding: chunked, gzip\r\n", "bad Transfer-Encoding"},
      {"Transfer-Encoding: chunked, chunked\r\n", "bad Transfer-Encoding"},
      {"Transfer-Encoding: chunked;x=1\r\n", "bad Transfer-Encoding"},
      {"Transfer-Encoding: \r\n", "bad Transfer-Encoding"},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "bad Transfer-Encoding"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "bad Transfer-Encoding"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "bad Transfer-Encoding"},
      {"X-Value: a\r\n b\r\n", "bad obs-fold"},
      {"X-Value: a\r\n\tb\r\n", "bad obs-fold"},
  };
  for (const auto& tc : cases) {
    Conn c(port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n0\r\n\r\n" + next);
    std::string r = c.reply();
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 400 Bad Request") << tc.head << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << tc.head;
    EXPECT_EQ(body(r), tc.body) << tc.head;
    EXPECT_TRUE(c.closedWithin(1000ms)) << tc.head;
    EXPECT_EQ(c.reply(), "") << tc.head;
  }
  // HTTP/1.0 knows no transfer coding: the request is served, but what
  // follows it is not, even when it asks to keep the connection.
  Conn c(port());
  c.send(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nab\r\n0\r\n\r\n" +
      next);
  EXPECT_EQ(body(c.reply()), "ab");
  EXPECT_TRUE(c.closedWithin(1000ms));
  EXPECT_EQ(c.reply(), "");
  // Codings that end in chunked once are delimited by it.
  for (std::string te : {"chunked", "gzip, chunked", "CHUNKED", ", chunked"}) {
    Conn ok(port());
    ok.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: " + te + "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
            next);
    EXPECT_EQ(body(ok.reply()), "abc") << te;
    EXPECT_EQ(body(ok.reply()), "smuggled") << te;
  }
}

// Empty lines before a request line are dropped, split anywhere and after a
// body alike; they count toward the head limit.
TEST_F(AppTest, EmptyLinesBeforeARequestAreIgnored) {
  Options o;
  o.header_limit = 256;
  start(o);
  Conn c(port());
  c.send("\r\n\r\nGET /header HTTP/1.1\r\nX-Value: 1\r\n\r\n");
  EXPECT_EQ(body(c.reply()), "1");
  // A stray CRLF after a body, then a pipelined request.
  c.send(
      "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\nGET /header HTTP/1.1\r\nX-Value: "
      "2\r\n\r\n");
  EXPECT_EQ(body(c.reply()), "ab");
  EXPECT_EQ(body(c.reply()), "2");
  // The CR and the LF of an empty line in separate reads.
  Stepped stepped(o);
  auto split = stepped.connect();
  for (std::string piece : {"\r", "\n\r", "\n", "GET /header HTTP/1.1\r\nX-Value: 3\r\n\r\n"}) {
    split.send(piece);
  }
  EXPECT_EQ(body(split.reply()), "3");
  // Nothing but empty lines: refused at the head limit.
  Conn flood(port());
  std::string lines;
  for (int i = 0; i < 130; ++i) lines += "\r\n";
  flood.send(lines);
  std::string r = flood.reply();
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(flood.closedWithin(1000ms));
  // A bare LF is no empty line.
  Conn lf(port());
  lf.send("\nGET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(lf.reply().substr(0, 24), "HTTP/1.1 400 Bad Request");
}

// On a real link a head arrives in pieces: every cut point, on a new and on a
// kept-alive connection, must give the same reply as the whole head.
TEST_F(AppTest, HeadSplitAnywhere) {
  Stepped app;
  const std::string head = "GET /header?q=1 HTTP/1.1\r\nHost: x\r\nX-Value: v1 \r\n\r\n";
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    auto c = app.connect();
    for (int round = 0; round < 2; ++round) {  // the second one on the kept-alive connection
      c.send(head.substr(0, cut));
      c.send(head.substr(cut));
      std::string r = c.reply();
      ASSERT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK") << "cut at " << cut << ": " << r;
      ASSERT_EQ(body(r), "v1 ") << "cut at " << cut;
    }
  }
  // Line by line, then a body-carrying request in three pieces.
  auto c = app.connect();
  for (std::string line : {"GET /header HTTP/1.1\r\n", "Host: x\r\n", "X-Value: abc\r\n", "\r\n"}) {
    EXPECT_EQ(c.reply(), "") << "replied before the head's end";
    c.send(line);
  }
  EXPECT_EQ(body(c.reply()), "abc");
  c.send("POST /echo HTTP/1.1\r\nContent-Le");
  c.send("ngth: 5\r\n\r");
  c.send("\nhello");
  EXPECT_EQ(body(c.reply()), "hello");
}

// The limit covers the request line and the header fields together, up to and
// including the blank line that ends the head.
TEST_F(AppTest, HeadLimitCoversRequestLineAndHeaders) {
  Options o;
  o.header_limit = 256;
  Stepped app(o);
  auto headOf = [](std::size_t total) {
    std::string start = "GET /header?p=";
    std::string rest = " HTTP/1.1\r\nX-Value: " + std::string(100, 'h') + "\r\n\r\n";
    return start + std::string(total - start.size() - rest.size(), 'q') + rest;
  };
  struct Case {
    std::size_t size;
    bool split;
    std::string status_line;
  } cases[] = {
      {256, false, "HTTP/1.1 200 OK"},
      {256, true, "HTTP/1.1 200 OK"},
      {257, false, "HTTP/1.1 431 Request Header Fields Too Large"},
      {257, true, "HTTP/1.1 431 Request Header Fields Too Large"},
      // A request line and headers that fit the limit one by one but not together.
      {320, false, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    std::string head = headOf(tc.size);
    ASSERT_EQ(head.size(), tc.size);
    auto c = app.connect();
    if (tc.split) {
      c.send(head.substr(0, 150));
      c.send(head.substr(150));
    } else {
      c.send(head);
    }
    std::string r = c.reply();
    EXPECT_EQ(r.substr(0, r.find("\r\n")), tc.status_line) << tc.size << (tc.split ? " split" : "");
  }
}

// A read that fills the connection's buffer is followed by one more read at
// once; when that finds nothing the connection must still wait for and serve
// what comes later. Head sizes around the 256-byte first read, around the
// 1 KiB one a connection reads with once a request has filled that, and
// beyond; each size three times on one connection, so that the later rounds
// read with the larger inbox.
TEST_F(AppTest, ReadsAfterAFullBufferStillSeeLaterData) {
  Stepped app;
  auto headOf = [](std::size_t total) {
    std::string start = "GET /header HTTP/1.1\r\nX-Pad: ";
    std::string rest = "\r\nX-Value: v\r\n\r\n";
    return start + std::string(total - start.size() - rest.size(), 'p') + rest;
  };
  for (std::size_t size : {255u, 256u, 257u, 600u, 1023u, 1024u, 1025u, 2400u}) {
    const std::string head = headOf(size);
    ASSERT_EQ(head.size(), size);
    auto c = app.connect();
    for (int round = 0; round < 3; ++round) {
      c.send(head);
      std::string r = c.reply();
      ASSERT_EQ(body(r), "v") << size << " round " << round << ": " << r;
    }
    // The rest of a head that filled the (now larger) buffer, late.
    if (size <= 1024) continue;
    c.send(head.substr(0, 1024));
    c.send(head.substr(1024));
    EXPECT_EQ(body(c.reply()), "v") << size;
  }
}

TEST_F(AppTest, IdleLimitOnlyBetweenRequests) {
  Options o;
  o.idle_timeout = 500ms;
  start(o);
  Conn c(port());
  // The first request may come late.
  std::this_thread::sleep_for(600ms);
  c.send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body(c.reply()), "OK");
  // The next one within the limit is served on the same connection.
  std::this_thread::sleep_for(100ms);
  c.send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body(c.reply()), "OK");
  // A request that has begun has no idle limit, only the read bound.
  c.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\na");
  std::this_thread::sleep_for(600ms);
  c.send("bc");
  EXPECT_EQ(body(c.reply()), "abc");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedWithin(2000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

// A head still incomplete at the read bound, and a body that stops, get 408
// and the connection closes; a body that keeps coming is read however long
// it takes.
TEST_F(AppTest, ReadBoundAnswers408) {
  Options o;
  o.read_timeout = 400ms;
  start(o);
  const std::string timeout_reply = "HTTP/1.1 408 Request Timeout\r\n";
  for (const std::string sent :
       {"", "GET /ok HTT", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\na"}) {
    Conn c(port());
    c.send(sent);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = c.reply(3000ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms) << sent;
    EXPECT_EQ(r.substr(0, timeout_reply.size()), timeout_reply) << sent;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << sent;
    EXPECT_EQ(body(r), "Request Timeout") << sent;
    EXPECT_TRUE(c.closedWithin(3000ms)) << sent;
  }
  // Six pauses that together outlast the bound, each far within it, also
  // under the sanitizers on a loaded machine.
  Conn c(port());
  c.send("POST /echo HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
  for (const char* b : {"a", "b", "c", "d", "e", "f"}) {
    std::this_thread::sleep_for(100ms);
    c.send(b);
  }
  EXPECT_EQ(body(c.reply()), "abcdef");
}

// The limit counts from the end of the latest reply, however many requests
// the connection has served since it began waiting.
TEST_F(AppTest, IdleLimitCountsFromTheLatestReply) {
  Options o;
  // Six pauses that together outlast the limit, each far within it, also
  // under the sanitizers on a loaded machine.
  o.idle_timeout = 600ms;
  start(o);
  Conn c(port());
  for (int i = 0; i < 6; ++i) {
    c.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body(c.reply()), "OK") << i;
    std::this_thread::sleep_for(150ms);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedWithin(3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

// Replies larger than the socket takes at once, to a client that reads late,
// and requests pipelined in one write all arrive whole and in order.
TEST_F(AppTest, LargeRepliesAndPipelinedRequests) {
  start({});
  const std::string big(3u << 20, 'b');
  app_->router().Add(kGet, "/big", [&big](Ctx& c) {
    c.SetBody(big);
    return OK();
  });
  Conn c(port());
  std::string requests;
  for (int i = 0; i < 200; ++i) {
    requests += i % 50 == 7 ? "GET /big HTTP/1.1\r\n\r\n"
                            : "GET /header HTTP/1.1\r\nX-Value: " + std::to_string(i) + "\r\n\r\n";
  }
  c.send(requests);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 200; ++i) {
    std::string r = c.reply();
    ASSERT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(body(r), i % 50 == 7 ? big : std::to_string(i)) << i;
  }
}

TEST(ResponseHead, MatchesTheGeneralSerializerWithDateLast) {
  namespace bh = boost::beast::http;
  auto beast = [](Response res, const std::string& date) {
    res.set(bh::field::date, date);
    bh::response_serializer<bh::string_body> sr(res);
    sr.split(true);
    std::string out;
    boost::beast::error_code ec;
    sr.next(ec, [&](boost::beast::error_code&, const auto& bufs) {
      for (auto b : boost::beast::buffers_range_ref(bufs)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(boost::beast::buffer_bytes(bufs));
    });
    return out;
  };
  const std::string date = "Wed, 16 Dec 2026 06:29:33 GMT";
  std::vector<Response> cases;
  Response ok;
  ok.result(200);
  ok.reason("OK");
  ok.set(bh::field::content_type, kTextPlain);
  ok.body() = "OK";
  ok.prepare_payload();
  cases.push_back(ok);
  Response closing = ok;
  closing.version(10);
  closing.keep_alive(false);
  closing.set(bh::field::date, "stale");  // replaced, and moved last
  closing.insert("X-Custom", "a, b ");
  cases.push_back(closing);
  Response no_reason;
  no_reason.result(299);
  cases.push_back(no_reason);
  Response no_content;
  no_content.result(204);
  no_content.reason("No Content");
  cases.push_back(no_content);
  for (const auto& res : cases) {
    std::string head;
    AppendResponseHead(res, date, head);
    EXPECT_EQ(head, beast(res, date));
  }
  std::string head;
  AppendResponseHead(ok, date, head);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "2\r\nDate: Wed, 16 Dec 2026 06:29:33 GMT\r\n\r\n");
}

TEST_F(AppTest, ConnectionsBeyondTheLimitGet503) {
  Options o;
  o.max_connections = 1;
  start(o);
  Conn first(port());
  first.send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body(first.reply()), "OK");
  Conn second(port());
  std::string r = second.reply();
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(r), kConcurrencyLimitText);
  EXPECT_TRUE(second.closedWithin(1000ms));
  // The first connection is still served.
  first.send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body(first.reply()), "OK");
}

TEST_F(AppTest, ShutdownClosesIdleConnections) {
  start({});
  Conn never_sent(port());
  Conn kept(port());
  kept.send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body(kept.reply()), "OK");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(app_->Shutdown(3000ms).ok());
  EXPECT_TRUE(never_sent.closedWithin(1000ms));
  EXPECT_TRUE(kept.closedWithin(1000ms));
}

TEST_F(AppTest, ShutdownGivesUpOnBusyConnections) {
  start({});
  Conn slow(port());
  slow.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  Status st = app_->Shutdown(400ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1000ms);
  // The request still completes, with the connection closed after it.
  slow.send("cdefghij");
  std::string r = slow.reply();
  EXPECT_EQ(body(r), "abcdefghij");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
}

TEST(App, ShutdownWithoutListenerSucceeds) {
  App app;
  EXPECT_TRUE(app.Shutdown(100ms).ok());
}

// Shutdown closes the listener whether or not an I/O thread runs: on an App
// served by polling, and on one whose threads were stopped first, it must
// return rather than wait for a close that no thread would run.
TEST(App, ShutdownWithoutRunningThreadsClosesTheListener) {
  for (bool polled : {true, false}) {
    Options o;
    if (polled) o.io_threads = 0;
    auto app = std::make_shared<App>(o);
    ASSERT_TRUE(app->Listen("127.0.0.1", 0).ok());
    const std::uint16_t port = app->port();
    if (!polled) app->Stop();
    std::packaged_task<Status()> shutdown([app] { return app->Shutdown(500ms); });
    auto result = shutdown.get_future();
    std::thread(std::move(shutdown)).detach();  // left behind, with the App, if it hangs
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << (polled ? "polled" : "stopped");
    EXPECT_TRUE(result.get().ok());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd);
  }
}

TEST(App, ListenFailureCarriesSystemText) {
  App a, b;
  ASSERT_TRUE(a.Listen("127.0.0.1", 0).ok());
  Status st = b.Listen("127.0.0.1", a.port());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "address already in use");
}

}  // namespace
}  // namespace agent::http
