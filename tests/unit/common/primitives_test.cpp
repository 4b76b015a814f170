#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/process.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesWaitersAndRunsCallbacksOnce) {
  auto ctx = Context::Make();
  std::atomic<int> calls{0};
  auto reg = Context::on_cancel(ctx, [&] { ++calls; });
  auto dropped = Context::on_cancel(ctx, [&] { calls += 100; });
  dropped.reset();
  EXPECT_FALSE(ctx->wait_for(20ms));

  std::thread t([&] { ctx->cancel(); });
  EXPECT_TRUE(ctx->wait_for(5s));
  t.join();
  ctx->cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ctx->cancelled());

  // Registering on a cancelled context runs the callback at once.
  auto late = Context::on_cancel(ctx, [&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(BoundedQueue, ClosedQueueYieldsWhatItHolds) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));  // full: dropped, not waited for
  EXPECT_TRUE(q.close());
  EXPECT_FALSE(q.close());
  EXPECT_FALSE(q.try_push(4));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), std::nullopt);

  BoundedQueue<int> w(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    w.close();
  });
  EXPECT_EQ(w.pop(), std::nullopt);  // a blocked pop learns of the close
  closer.join();
}

TEST(Process, RunCommandCapturesOutputAndFormatsFailures) {
  std::string out;
  ASSERT_TRUE(RunCommand({"sh", "-c", "echo one; echo two >&2; echo three"}, out));
  EXPECT_EQ(out, "one\ntwo\nthree\n");

  Status s = RunCommand({"sh", "-c", "echo boom; exit 3"}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 3");
  EXPECT_EQ(out, "boom\n");

  // Signal names read as the system writes them, less the capital of a
  // plain first word.
  const struct {
    const char* sig;
    const char* text;
  } signals[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"XCPU", "signal: CPU time limit exceeded"},
      {"IO", "signal: I/O possible"},
      {"SEGV", "signal: segmentation fault"},
  };
  for (const auto& c : signals) {
    s = RunCommand({"sh", "-c", std::string("ulimit -c 0; kill -s ") + c.sig + " $$"}, out);
    ASSERT_FALSE(s) << c.sig;
    EXPECT_EQ(s.error().message(), c.text);
  }

  s = RunCommand({"no-such-command-here"}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "exec: \"no-such-command-here\": executable file not found in $PATH");

  // A script whose interpreter is missing cannot be started at all.
  char dir[] = "/tmp/process_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/ufw";
  std::ofstream(script) << "#!/no/such/interpreter\n";
  ::chmod(script.c_str(), 0755);
  s = RunCommand({script}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "fork/exec " + script + ": no such file or directory");
  ::chmod(script.c_str(), 0644);
  s = RunCommand({script}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exec: \"" + script + "\": permission denied");
  ::unlink(script.c_str());
  ::rmdir(dir);
}

TEST(Process, ChildrenNeverSeeTheSigningKey) {
  ::setenv("SIGNATURE_KEY", "secret-pem", 1);
  ::setenv("OTHER_SETTING", "visible", 1);
  std::string out;
  ASSERT_TRUE(RunCommand({"sh", "-c", "cat </dev/stdin; env"}, out));
  EXPECT_EQ(out.find("SIGNATURE_KEY"), std::string::npos);
  EXPECT_NE(out.find("OTHER_SETTING=visible"), std::string::npos);
  ::unsetenv("SIGNATURE_KEY");
}

// The agent's sockets are opened without close-on-exec by the I/O library;
// none of them may reach a command.
TEST(Process, ChildrenGetOnlyTheStandardDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 123), 123);
  std::string out;
  EXPECT_TRUE(RunCommand({"test", "-e", "/proc/self/fd/2"}, out));
  Status s = RunCommand({"test", "-e", "/proc/self/fd/123"}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 1");
  ::close(123);
  ::close(fd);
}

}  // namespace
}  // namespace agent
