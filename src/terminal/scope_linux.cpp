// Each shell in a transient scope unit of its own, made through the service
// manager's bus API as a login manager makes one per login session.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/text.h"
#include "terminal/terminal.h"

namespace agent::terminal {

namespace {

// sd-bus objects and the strings it allocates, owned.
struct BusClose {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Text = std::unique_ptr<char, FreeText>;
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
};

class SystemdScopes : public ShellPlacement {
 public:
  SystemdScopes(ScopeNotices notices, std::chrono::milliseconds limit);
  ~SystemdScopes() override;
  bool Active() override;
  void Place(pid_t pid, const std::string& id) override;

 private:
  Status decide();
  Status connect();
  void disconnect();
  Status place(pid_t pid, const std::string& unit, const std::string& description);
  static int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error* err);

  const ScopeNotices notices_;
  const std::chrono::milliseconds limit_;
  enum class State { kUnknown, kOn, kOff } state_ = State::kUnknown;
  // The slot goes first: it belongs to the connection.
  Bus bus_;
  Slot jobs_;
  // The job of the scope being made, and how it ended once it has.
  std::string waitingFor_;
  std::optional<std::string> jobResult_;
};

constexpr char kManager[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";

std::string scopeBusError(std::string_view step, int r, const sd_bus_error* e) {
  std::string out(step);
  out += ": ";
  if (e != nullptr && sd_bus_error_is_set(e))
    out += e->message ? e->message : e->name;
  else
    out += ErrnoText(-r);
  return out;
}

std::uint64_t scopeUsecUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(left).count());
}

}  // namespace

std::string ScopeUnitName(const std::string& id) { return "node-agent-term-" + id + ".scope"; }

SystemdScopes::SystemdScopes(ScopeNotices notices, std::chrono::milliseconds limit)
    : notices_(std::move(notices)), limit_(limit) {}

SystemdScopes::~SystemdScopes() { disconnect(); }

void SystemdScopes::disconnect() {
  jobs_.reset();
  bus_.reset();
}

int SystemdScopes::onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<SystemdScopes*>(userdata);
  std::uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0) return 0;
  if (job != nullptr && self->waitingFor_ == job) self->jobResult_ = result ? result : "";
  return 0;
}

Status SystemdScopes::connect() {
  if (bus_ && sd_bus_is_open(bus_.get()) > 0) return OK();
  disconnect();
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return Error(scopeBusError("system bus", r, nullptr));
  bus_.reset(bus);
  sd_bus_set_method_call_timeout(bus_.get(), static_cast<std::uint64_t>(limit_.count()) * 1000);
  // The end of each job this connection starts; the service manager sends it
  // to the job's client whether or not anyone subscribed.
  sd_bus_slot* slot = nullptr;
  r = sd_bus_match_signal(bus_.get(), &slot, kManager, kManagerPath, kManagerInterface,
                          "JobRemoved", &SystemdScopes::onJobRemoved, this);
  jobs_.reset(slot);
  if (r < 0) {
    Error e(scopeBusError("system bus: watch jobs", r, nullptr));
    disconnect();
    return e;
  }
  return OK();
}

// Whether the service manager runs this process as the main process of a
// service: only then are its shells its own to place (an agent started by
// hand, or by a test, in someone's unit leaves that unit alone).
Status SystemdScopes::decide() {
  if (sd_booted() <= 0) return Error("not booted with systemd");
  char* text = nullptr;
  if (int r = sd_pid_get_unit(0, &text); r < 0) return Error("no unit: " + ErrnoText(-r));
  const std::string unit(Text(text).get());
  if (!unit.ends_with(".service")) return Error("unit " + unit + " is not a service");
  if (Status st = connect(); !st) return st;
  if (int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &text); r < 0)
    return Error(scopeBusError("unit path", r, nullptr));
  const std::string unitPath(Text(text).get());
  BusError err;
  std::uint32_t mainPid = 0;
  int r = sd_bus_get_property_trivial(bus_.get(), kManager, unitPath.c_str(),
                                      "org.freedesktop.systemd1.Service", "MainPID", &err.e, 'u',
                                      &mainPid);
  if (r < 0) return Error(scopeBusError("main pid of " + unit, r, &err.e));
  if (mainPid != static_cast<std::uint32_t>(::getpid()))
    return Error("not the main process of " + unit);
  return OK();
}

bool SystemdScopes::Active() {
  if (state_ == State::kUnknown) {
    Status st = decide();
    state_ = st ? State::kOn : State::kOff;
    if (!st) {
      disconnect();
      if (notices_.off) notices_.off(st.error().message());
    }
  }
  return state_ == State::kOn;
}

Status SystemdScopes::place(pid_t pid, const std::string& unit, const std::string& description) {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  if (Status st = connect(); !st) return st;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, kManager, kManagerPath,
                                         kManagerInterface, "StartTransientUnit");
  Message call(raw);
  sd_bus_message* m = call.get();
  if (r >= 0) r = sd_bus_message_append(m, "ss", unit.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sv)");
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Description", "s", description.c_str());
  if (r >= 0)
    r = sd_bus_message_append(m, "(sv)", "PIDs", "au", 1, static_cast<std::uint32_t>(pid));
  // Gone from the manager's memory once it ends, however its last process ended.
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "CollectMode", "s", "inactive-or-failed");
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "a(sa(sv))", 0);
  if (r < 0) return Error(scopeBusError("start " + unit, r, nullptr));

  // 0 would mean the connection's default.
  const std::uint64_t limit = scopeUsecUntil(deadline);
  if (limit == 0) return Error("start " + unit + ": no answer in time");
  BusError err;
  raw = nullptr;
  r = sd_bus_call(bus_.get(), m, limit, &err.e, &raw);
  Message reply(raw);
  if (r < 0) {
    Error e(scopeBusError("start " + unit, r, &err.e));
    if (sd_bus_is_open(bus_.get()) <= 0) disconnect();
    return e;
  }
  const char* job = nullptr;
  if (r = sd_bus_message_read(reply.get(), "o", &job); r < 0 || job == nullptr)
    return Error(scopeBusError("start " + unit, r, nullptr));
  // The reply comes when the job is queued; the shell is in the scope once
  // the job has run.
  waitingFor_ = job;
  jobResult_.reset();
  while (!jobResult_) {
    r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) {
      waitingFor_.clear();
      disconnect();
      return Error(scopeBusError("start " + unit, r, nullptr));
    }
    if (r > 0) continue;
    const std::uint64_t left = scopeUsecUntil(deadline);
    if (left == 0) break;
    if (r = sd_bus_wait(bus_.get(), left); r < 0 && r != -EINTR) {
      waitingFor_.clear();
      disconnect();
      return Error(scopeBusError("start " + unit, r, nullptr));
    }
  }
  waitingFor_.clear();
  if (!jobResult_) return Error("start " + unit + ": no answer in time");
  if (*jobResult_ != "done") return Error("start " + unit + ": job " + *jobResult_);
  return OK();
}

void SystemdScopes::Place(pid_t pid, const std::string& id) {
  const std::string unit = ScopeUnitName(id);
  Status st = place(pid, unit, "node-agent terminal session " + id);
  if (!st && notices_.failed) notices_.failed(id, st.error());
}

std::shared_ptr<ShellPlacement> NewSystemdScopes(ScopeNotices notices,
                                                 std::chrono::milliseconds limit) {
  if (sd_booted() <= 0) return nullptr;
  return std::make_shared<SystemdScopes>(std::move(notices), limit);
}

}  // namespace agent::terminal
