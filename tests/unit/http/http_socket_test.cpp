#include "http/http_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace agent::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A read that empties the socket makes the next one wait without trying
// first: data that arrives later, in one piece or several, a full buffer and
// its rest, the end of the stream and a closed socket must all still complete it.
TEST(HttpSocket, ReadsAfterEmptyingTheSocketStillSeeLaterData) {
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  HttpSocket server(acceptor.accept(ioc.get_executor()));

  std::array<char, 8> buf{};
  std::string got;
  boost::system::error_code last;
  auto read = [&] {
    got.clear();
    last = {};
    bool done = false;
    server.async_read_draining(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      got.assign(buf.data(), n);
      last = ec;
      done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one_for(2s) > 0) {
    }
    return done;
  };
  auto send_later = [&](std::string s, std::chrono::milliseconds after) {
    return std::thread([&client, s, after] {
      std::this_thread::sleep_for(after);
      asio::write(client, asio::buffer(s));
    });
  };

  asio::write(client, asio::buffer(std::string("abc")));
  ASSERT_TRUE(read());
  EXPECT_EQ(got, "abc");  // short: the socket is empty now

  for (const std::string s : {"d", "efghijklmnop"}) {
    auto t = send_later(s, 50ms);
    ASSERT_TRUE(read()) << "stalled waiting for " << s;
    t.join();
    EXPECT_EQ(got, s.substr(0, buf.size()));
  }
  ASSERT_TRUE(read());  // the rest of the full read
  EXPECT_EQ(got, "mnop");

  client.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(read());
  EXPECT_EQ(last, asio::error::eof);

  server.close();
  ASSERT_TRUE(read());
  EXPECT_EQ(last, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace agent::http
