// Placeholder bodies so that users of the header link; replaced next.
#include "terminal/terminal.h"

namespace agent::terminal {

struct ViewerQueue::State {};
struct Terminal::Internals {};
struct Manager::Registry {};

ViewerQueue::ViewerQueue() : st_(std::make_unique<State>()) {}
ViewerQueue::~ViewerQueue() = default;
void ViewerQueue::AsyncPop(Executor, std::function<void(Chunk)>) {}
Chunk ViewerQueue::TryPop() { return nullptr; }
Chunk ViewerQueue::PopFor(std::chrono::milliseconds) { return nullptr; }
bool ViewerQueue::closed() const { return true; }
std::size_t ViewerQueue::size() const { return 0; }
bool ViewerQueue::offer(Chunk) { return false; }
bool ViewerQueue::close() { return false; }

Terminal::Terminal(std::string id, std::int64_t pid,
                   std::chrono::system_clock::time_point created_at, std::uint16_t cols,
                   std::uint16_t rows, std::unique_ptr<Internals> in)
    : ID(std::move(id)),
      PID(pid),
      CreatedAt(created_at),
      Cols(cols),
      Rows(rows),
      in_(std::move(in)) {}
Terminal::~Terminal() = default;
Result<std::size_t> Terminal::Write(std::string_view) { return Error("not implemented"); }
void Terminal::AsyncWrite(std::string, Executor, std::function<void(Status)>) {}
Status Terminal::Resize(std::uint16_t, std::uint16_t) { return Error("not implemented"); }
void Terminal::AsyncResize(std::uint16_t, std::uint16_t, Executor, std::function<void(Status)>) {}
Terminal::Subscription Terminal::SubscribeWithScrollback() { return {}; }
void Terminal::Unsubscribe(const ViewerQueuePtr&) {}
void Terminal::Close() {}
void Terminal::WriteJSON(json::Writer&) const {}
void Terminal::startReader() {}
void Terminal::readMore() {}
void Terminal::onReadable() {}
void Terminal::deliver(Chunk) {}
void Terminal::closeSubscriber() {}
void Terminal::runWrites() {}
std::string FormatTime(std::chrono::system_clock::time_point) { return {}; }

Manager::Manager(ExecutorSource executors) : executors_(std::move(executors)) {}
Manager::~Manager() = default;
Result<std::shared_ptr<Terminal>> Manager::Spawn(std::uint16_t, std::uint16_t) {
  return Error("failed to start pty: not implemented");
}
std::shared_ptr<Terminal> Manager::Get(const std::string&) const { return nullptr; }
std::vector<std::shared_ptr<Terminal>> Manager::List() const { return {}; }
Status Manager::Kill(const std::string& id) { return Error("terminal " + id + " not found"); }
void Manager::Shutdown() {}
std::unique_ptr<Manager> NewManager(ExecutorSource executors) {
  return std::make_unique<Manager>(std::move(executors));
}

}  // namespace agent::terminal
