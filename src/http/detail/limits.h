// The bounds on what a connection may hold, as pure state: the deadline of
// the wait for a request, and the connection cap the descriptor limit allows.
// No I/O, so the unit tests drive them with their own clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace agent::http {

// Tracks what bounds a connection's wait for its peer. Between requests a
// kept-alive connection must begin the next one within the idle limit, or
// it is closed without a word; a request's head must then be complete within
// the read bound of the connection's start (its first request, which has no
// idle limit) or of the previous reply's end; a body must keep arriving,
// with no gap as long as the read bound. Missing either read bound is a
// timeout (408). While a request is handled, its reply written, or the
// connection upgraded, nothing is bounded. A bound of 0 is no bound.
class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;
  enum class Expiry { kNone, kClose, kTimeout };

  ReadDeadline(Duration idle, Duration read) : idle_(idle), read_(read) {}

  void Opened(Clock::time_point now) {
    phase_ = Phase::kFirst;
    head_due_ = after(now, read_);
  }
  void Replied(Clock::time_point now) {
    phase_ = Phase::kIdle;
    idle_due_ = after(now, idle_);
    head_due_ = after(now, read_);
  }
  // The first bytes of a request have arrived.
  void Began() {
    if (phase_ == Phase::kFirst || phase_ == Phase::kIdle) phase_ = Phase::kHead;
  }
  void HeadDone(Clock::time_point now) {
    phase_ = Phase::kBody;
    body_due_ = after(now, read_);
  }
  // Body bytes have arrived.
  void Progress(Clock::time_point now) {
    if (phase_ == Phase::kBody) body_due_ = after(now, read_);
  }
  // The request is read, or the connection has left the wait for good.
  void Done() { phase_ = Phase::kNone; }

  // When the state must next be looked at; Clock::time_point::max() when
  // nothing is bounded.
  Clock::time_point Due() const {
    switch (phase_) {
      case Phase::kFirst:
      case Phase::kHead:
        return head_due_;
      case Phase::kIdle:
        return std::min(idle_due_, head_due_);
      case Phase::kBody:
        return body_due_;
      case Phase::kNone:
        break;
    }
    return Clock::time_point::max();
  }

  // What a wait still going on at `now` has run into.
  Expiry Check(Clock::time_point now) const {
    switch (phase_) {
      case Phase::kIdle:
        if (now >= idle_due_) return Expiry::kClose;
        return now >= head_due_ ? Expiry::kTimeout : Expiry::kNone;
      case Phase::kFirst:
      case Phase::kHead:
        return now >= head_due_ ? Expiry::kTimeout : Expiry::kNone;
      case Phase::kBody:
        return now >= body_due_ ? Expiry::kTimeout : Expiry::kNone;
      case Phase::kNone:
        break;
    }
    return Expiry::kNone;
  }

 private:
  enum class Phase { kNone, kFirst, kIdle, kHead, kBody };

  static Clock::time_point after(Clock::time_point now, Duration d) {
    return d.count() > 0 ? now + d : Clock::time_point::max();
  }

  Duration idle_;
  Duration read_;
  Phase phase_ = Phase::kNone;
  Clock::time_point idle_due_ = Clock::time_point::max();
  Clock::time_point head_due_ = Clock::time_point::max();
  Clock::time_point body_due_ = Clock::time_point::max();
};

// Descriptors kept out of the connection cap for everything else the
// process opens (pseudo-terminals, pidfds, files, the control plane's
// connections): a quarter of the soft limit, at least 256 (half the limit
// below 512), at most 16,384.
inline std::size_t DescriptorReserve(std::size_t soft_limit) {
  return std::clamp<std::size_t>(soft_limit / 4, std::min<std::size_t>(256, soft_limit / 2), 16384);
}

// Connections served at once: the configured cap, lowered so that the
// connections leave the reserve free.
inline std::size_t ConnectionCap(std::size_t configured, std::size_t soft_limit) {
  return std::min(configured, soft_limit - DescriptorReserve(soft_limit));
}

}  // namespace agent::http
