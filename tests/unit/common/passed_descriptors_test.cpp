#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/service_notify.h"
#include "common/unique_fd.h"

namespace agent {
namespace {

struct Env {
  explicit Env(std::vector<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
  }
  ~Env() {
    for (const char* k : {"NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
      ::unsetenv(k);
  }
};

ino_t inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(PassedDescriptors, StoreMessageCarriesItsDescriptors) {
  const std::string path = ::testing::TempDir() + "fdstore-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  {
    Env env({{"NOTIFY_SOCKET", path}});
    const int fds[2] = {r.get(), w.get()};
    ASSERT_TRUE(NotifyServiceManagerWithFds("FDSTORE=1\nFDNAME=term-x", fds).ok());
  }
  char buf[64];
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(sock.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "FDSTORE=1\nFDNAME=term-x");
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->cmsg_type, SCM_RIGHTS);
  ASSERT_EQ(c->cmsg_len, CMSG_LEN(2 * sizeof(int)));
  int got[2];
  std::memcpy(got, CMSG_DATA(c), sizeof got);
  UniqueFd g0(got[0]), g1(got[1]);
  EXPECT_EQ(inode(g0.get()), inode(r.get()));
  EXPECT_EQ(inode(g1.get()), inode(w.get()));
  ::unlink(path.c_str());

  // Nobody to keep them: an error, not a silent success.
  const int fds[1] = {r.get()};
  Result<void> st = NotifyServiceManagerWithFds("FDSTORE=1", fds);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no notify socket");
}

TEST(PassedDescriptors, TakenOnlyWhenMeantForThisProcessAndTheRestClosed) {
  // Descriptors 3 and 4 stand for what a service manager passes; whatever
  // the test program had there is put back afterwards.
  UniqueFd saved[2];
  for (int i = 0; i < 2; ++i) saved[i] = UniqueFd(::fcntl(3 + i, F_DUPFD_CLOEXEC, 100));
  // The process's own descriptor, opened close-on-exec as all of its are.
  UniqueFd null(
      ::fcntl(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get(), F_DUPFD_CLOEXEC, 100));
  ASSERT_TRUE(null);
  // Whatever this test program itself inherited goes first.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  (void)TakePassedDescriptors();
  const std::string self = std::to_string(::getpid());

  struct Case {
    const char* what;
    std::string pid, count, names;
    std::vector<std::pair<int, std::string>> want;
    int closed;
    std::string reason;
  } cases[] = {
      {"two named", self, "2", "term-a:term-b", {{3, "term-a"}, {4, "term-b"}}, 0, ""},
      {"fewer names than descriptors", self, "2", "only", {{3, "only"}, {4, ""}}, 0, ""},
      {"one of two", self, "1", "a", {{3, "a"}}, 1, "beyond LISTEN_FDS 1"},
      {"another process's", "1", "2", "a:b", {}, 2, "LISTEN_PID \"1\" is not this process"},
      {"malformed count",
       self,
       "2x",
       "a:b",
       {},
       2,
       "LISTEN_FDS \"2x\" is not a count from 1 to 65536"},
      {"negative count",
       self,
       "-2",
       "a:b",
       {},
       2,
       "LISTEN_FDS \"-2\" is not a count from 1 to 65536"},
      {"count too large",
       self,
       "65537",
       "a:b",
       {},
       2,
       "LISTEN_FDS \"65537\" is not a count from 1 to 65536"},
      {"no count", self, "", "", {}, 2, "LISTEN_FDS \"\" is not a count from 1 to 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::dup2(null.get(), 3), 3);
    ASSERT_EQ(::dup2(null.get(), 4), 4);
    std::vector<PassedDescriptor> got;
    InheritedDescriptors closed;
    {
      Env env({{"LISTEN_PID", c.pid}, {"LISTEN_FDS", c.count}, {"LISTEN_FDNAMES", c.names}});
      got = TakePassedDescriptors(&closed);
      for (const char* k : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
        EXPECT_EQ(::getenv(k), nullptr) << k;
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fd, c.want[i].first);
      EXPECT_EQ(got[i].name, c.want[i].second);
      EXPECT_TRUE(::fcntl(got[i].fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(closed.closed, c.closed);
    EXPECT_EQ(closed.reason, c.reason);
    // Taken or closed: none of them is left to be inherited.
    for (int fd : {3, 4})
      EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, fd - 3 < static_cast<int>(c.want.size())) << fd;
    EXPECT_GE(::fcntl(null.get(), F_GETFD), 0);
  }
  for (int i = 0; i < 2; ++i) {
    if (saved[i])
      ::dup2(saved[i].get(), 3 + i);
    else
      ::close(3 + i);
  }
}

}  // namespace
}  // namespace agent
