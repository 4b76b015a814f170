#include "agentctl/attach_command.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "agentctl/attach.h"
#include "agentctl/sessions.h"
#include "agentctl/terminals.h"

namespace agentctl {
namespace {

// Reconnecting after a lost connection: the pause doubles from the first to
// the last; attempts stop once the connection has been lost this long.
constexpr std::chrono::seconds kFirstPause(1), kLastPause(16), kGiveUp(300);

// Whether the agent still lists session `id`; an error when it gave no answer.
agent::Result<bool> Listed(Connection& c, const std::string& id) {
  if (agent::Status st = c.refresh(); !st) return st.error();
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/v1/terminals", c.token, c.timeout);
  if (!r) return r.error();
  if (r->status != 200) {
    return agent::Error("list terminals failed (" + std::to_string(r->status) +
                        "): " + EnvelopeText(*r));
  }
  agent::Result<std::vector<std::string>> ids = IdsOf(*r);
  if (!ids) return ids.error();
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

int Ended(const std::string& id) {
  std::cerr << "agentctl: terminal " << id << " ended\n";
  return kEnded;
}

}  // namespace

int Attach(Connection& c, const std::string& id, bool retry) {
  using Clock = std::chrono::steady_clock;
  const std::string limit = std::to_string(c.timeout.count()) + " s";
  // Every way out gives the terminal back before it says why.
  LocalScreen screen(id);
  bool reconnecting = false;
  Clock::time_point lostAt;
  std::chrono::seconds pause{0};
  for (;;) {
    if (reconnecting) {
      if (Clock::now() - lostAt >= kGiveUp) {
        screen.Restore();
        return Fail(kUnreachable,
                    "connection to the agent lost; gave up reconnecting to terminal " + id +
                        " after " + std::to_string(kGiveUp.count()) + " s");
      }
      std::this_thread::sleep_for(pause);
      pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLastPause);
      // A session that is gone needs no connection to say so.
      agent::Result<bool> listed = Listed(c, id);
      if (listed && !*listed) {
        screen.Restore();
        return Ended(id);
      }
      if (!listed) {
        std::cerr << "agentctl: reconnecting: " << listed.error().message() << "; next try in "
                  << pause.count() << " s\n";
        continue;
      }
    }
    boost::asio::io_context ioc;
    agent::Result<Upgrade> up =
        OpenWebSocket(ioc, c.endpoint, "/v1/terminals/" + id + "/ws", c.token, c.timeout);
    if (!up) {
      if (!reconnecting) return Unreachable(up.error());
      std::cerr << "agentctl: reconnecting: " << up.error().message() << "; next try in "
                << pause.count() << " s\n";
      continue;
    }
    if (!up->ws) {
      screen.Restore();
      if (up->refused.status == 404) {
        return reconnecting ? Ended(id) : Fail(kNotFound, "terminal " + id + " not found");
      }
      return Unexpected(up->refused, "attach");
    }
    if (reconnecting) {
      std::cerr << "agentctl: reconnected to terminal " << id << "\n";
    } else {
      std::cerr << "agentctl: connected to terminal " << id << " (Enter ~ . detaches)\n";
    }
    AttachEnd end = RunAttached(ioc, *up->ws, screen.state);
    screen.Rearm();
    if (end.kind != AttachEnd::kConnection) screen.Restore();
    switch (end.kind) {
      case AttachEnd::kDetached:
        std::cerr << "agentctl: detached; terminal " << id << " keeps running\n";
        return kOK;
      case AttachEnd::kNotFound:
        return reconnecting ? Ended(id) : Fail(kNotFound, "terminal " + id + " not found");
      case AttachEnd::kSignal:
        std::cerr << "agentctl: stopped by signal " << end.signal << "; terminal " << id
                  << " keeps running\n";
        return 128 + end.signal;
      case AttachEnd::kOutputFailed:
        // Whoever read the output has gone: the end of a pipeline, as quiet
        // as the other commands are then.
        if (ReaderGone(end.writeError)) return kClosedPipe;
        return Fail(kLocal, "cannot write to standard output");
      case AttachEnd::kLocalFailure:
        return Fail(kLocal, end.error);
      case AttachEnd::kConnection:
        break;
    }
    std::optional<bool> listed;
    std::string noAnswer;
    if (end.link != Link::kSilent) {
      agent::Result<bool> l = Listed(c, id);
      if (l) {
        listed = *l;
      } else {
        noAnswer = l.error().message();
      }
    }
    switch (Judge(end.link, listed)) {
      case Verdict::kEnded:
        screen.Restore();
        return Ended(id);
      case Verdict::kTakenOver:
        screen.Restore();
        return Fail(kTakenOver, "another client attached to terminal " + id);
      case Verdict::kLost:
        break;
    }
    std::string why = end.link == Link::kSilent   ? "no answer to pings within " + limit
                      : end.link == Link::kClosed ? "closed by the agent, then " + noAnswer
                                                  : end.error;
    if (!retry) {
      screen.Restore();
      return Fail(kUnreachable, "connection to the agent lost (" + why + ")");
    }
    std::cerr << "agentctl: connection to the agent lost (" << why << "); reconnecting to terminal "
              << id << "\n";
    reconnecting = true;
    lostAt = Clock::now();
    pause = std::chrono::seconds(0);
  }
}

}  // namespace agentctl
