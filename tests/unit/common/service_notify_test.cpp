#include "common/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/unique_fd.h"

namespace agent {
namespace {

// A datagram socket bound to `name` ('@' = abstract), standing in for the
// service manager's notify socket.
struct Listener {
  UniqueFd fd;
  explicit Listener(const std::string& name) : fd(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
  }
  std::string Receive() {
    char buf[256];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
  }
};

struct NotifySocketEnv {
  explicit NotifySocketEnv(const char* value) {
    if (value) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocketEnv() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(ServiceNotify, SendsOneDatagramToPathAndAbstractSockets) {
  std::string path = ::testing::TempDir() + "notify-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  std::string abstract = "@agent-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Listener l(name);
    NotifySocketEnv env(name.c_str());
    ASSERT_TRUE(NotifyServiceManager("READY=1").ok());
    EXPECT_EQ(l.Receive(), "READY=1");
    ASSERT_TRUE(NotifyServiceManager("STOPPING=1").ok());
    EXPECT_EQ(l.Receive(), "STOPPING=1");
  }
  ::unlink(path.c_str());
}

TEST(ServiceNotify, UnsetOrEmptyDoesNothingAndBadAddressesFail) {
  {
    NotifySocketEnv env(nullptr);
    EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  }
  {
    NotifySocketEnv env("");
    EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  }
  struct Case {
    const char* value;
    const char* error;
  };
  std::string longName = "/" + std::string(200, 'x');
  for (const Case& c : {Case{"relative/sock", "unsupported notify socket address"},
                        Case{longName.c_str(), "notify socket name too long"},
                        Case{"/nonexistent-dir/sock", "notify send: no such file or directory"}}) {
    NotifySocketEnv env(c.value);
    Status st = NotifyServiceManager("READY=1");
    ASSERT_FALSE(st.ok()) << c.value;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace agent
