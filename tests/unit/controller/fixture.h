// Shared pieces of the controller tests: access to the pass's steps, a fake
// heartbeat client, a fake clock, a captured log and a scratch directory.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "gtest/gtest.h"
#include "logger/logger.h"

namespace agent {

// A step's outcome as one comparable text.
inline std::string Msg(const Status& st) { return st.ok() ? "<ok>" : st.error().message(); }

class ControllerPeer {
 public:
  static Status SSHKeys(Controller& c, const std::vector<std::string>& keys) {
    return c.reconcileSSHKeys(keys);
  }
  static Status UFW(Controller& c, const std::vector<IngressPort>& ports) {
    return c.reconcileUFW(ports);
  }
  static void Pass(Controller& c, const ContextPtr& ctx) { c.reconcile(ctx); }
  static std::optional<std::vector<IngressPort>> RecordedPorts(Controller& c) {
    std::lock_guard lock(c.mu_);
    return c.currentState_.IngressPorts;
  }
  static std::optional<Clock::time_point> LastReconcile(Controller& c) { return c.lastReconcile(); }
};

namespace testing_support {

// The settings the controller reads: node name and API port.
inline Config TestConfig() {
  Config cfg;
  cfg.NodeName = "node-1";
  cfg.Port = 8080;
  return cfg;
}

// Reads a whole file ("" when missing).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// An in-memory file that collects what is written to it.
class Capture {
 public:
  Capture() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {}
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // The log lines, each cut after its time field.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      auto level = line.find(" level=");
      lines.push_back(level == std::string::npos ? line : line.substr(level + 1));
    }
    return lines;
  }

 private:
  int fd_;
};

// Routes the process log into a Capture for the test's lifetime.
class LogCapture : public Capture {
 public:
  LogCapture() {
    log::SetOutputFd(fd());
    log::SetThreshold(log::Level::Debug);
  }
  ~LogCapture() { log::SetOutputFd(2); }
};

// A scratch directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ctrl-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the test's lifetime and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A heartbeat client whose replies come from a function; counts calls and
// the largest number of exchanges in flight at once.
class FakeClient : public HeartbeatClient {
 public:
  using Fn = std::function<Result<HeartbeatResponse>(const ContextPtr&)>;
  explicit FakeClient(Fn fn) : fn_(std::move(fn)) {}

  Result<HeartbeatResponse> ReportHeartbeat(const ContextPtr& ctx, const std::string& machine_id,
                                            std::int64_t version) override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      ++active_;
      max_active_ = std::max(max_active_, active_);
      machine_id_ = machine_id;
      version_ = version;
      cv_.notify_all();
    }
    auto r = fn_(ctx);
    std::lock_guard lock(mu_);
    --active_;
    return r;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int max_active() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  std::string machine_id() {
    std::lock_guard lock(mu_);
    return machine_id_;
  }
  std::int64_t version() {
    std::lock_guard lock(mu_);
    return version_;
  }
  // Waits (up to 10 s) until at least n exchanges have started.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }

 private:
  Fn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, active_ = 0, max_active_ = 0;
  std::string machine_id_;
  std::int64_t version_ = 0;
};

// Time that moves only when the test moves it. The loop's waits observe it.
class FakeClock : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(const ContextPtr& ctx, time_point deadline) override {
    auto reg = Context::on_cancel(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    waiting_ = true;
    deadline_ = deadline;
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ctx->cancelled() || now_ >= deadline; });
    waiting_ = false;
    return ctx->cancelled();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  void AdvanceTo(time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }
  // Waits (up to 10 s) until the loop waits for the n-th time; returns its deadline.
  std::optional<time_point> WaitForWait(int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= n && waiting_; })) {
      return std::nullopt;
    }
    return deadline_;
  }
  time_point start() const { return start_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const time_point start_ = time_point() + std::chrono::hours(1000);
  time_point now_ = start_;
  time_point deadline_;
  bool waiting_ = false;
  int waits_ = 0;
};

}  // namespace testing_support
}  // namespace agent
