// An attached terminal session: the local terminal in raw mode, keystrokes to
// the agent, output to the screen, window sizes as resize messages.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "agentctl/connection.h"
#include "agentctl/screen.h"
#include "agentctl/sessions.h"

namespace agentctl {

struct AttachEnd {
  enum Kind {
    kDetached,      // the escape sequence was typed
    kConnection,    // the connection ended (`link`; `error` says how)
    kNotFound,      // the agent named no such session
    kSignal,        // SIGINT, SIGTERM or SIGHUP reached agentctl
    kOutputFailed,  // the local screen could not be written (`writeError`)
    kLocalFailure,  // the local side could not be set up (`error`)
  };
  Kind kind = kConnection;
  Link link = Link::kClosed;
  int signal = 0;
  int writeError = 0;  // errno of the failed write
  std::string error;
};

// Runs until the session ends for this client. The local terminal's mode
// (raw, and the descriptors' flags) is restored before it returns, on every
// path; SIGINT, SIGTERM and SIGHUP are then blocked, for LocalScreen::Rearm.
//
// The window size is the first message. The first output message is the
// replay of the session's recent output: where `screen` shows output of the
// session already (a reconnection), only the part of the replay after it is
// written, or kGapLine and the whole replay when it reaches back no further.
// The replay may carry terminal queries: while it is written and for a
// moment after, the local terminal's answers are dropped from the input;
// then the shell is asked to redraw by a resize to one row less and back.
AttachEnd RunAttached(boost::asio::io_context& ioc, WebSocket& ws, ScreenState& screen);

// The local terminal as a session's programs leave it, for as long as
// agentctl attaches to session `id` (reconnections included): given back by
// RestoreSequence once, on Restore() or at the latest when this goes. While
// no session is attached, SIGINT, SIGTERM and SIGHUP give it back too, then
// end agentctl with 128 + the signal's number, as an attached session does.
class LocalScreen {
 public:
  explicit LocalScreen(const std::string& id);
  ~LocalScreen();
  LocalScreen(const LocalScreen&) = delete;
  LocalScreen& operator=(const LocalScreen&) = delete;

  // After RunAttached: the signals are handled here again.
  void Rearm();
  // Writes the restoring bytes when session output reached a terminal;
  // the signals take their default action from here on.
  void Restore();

  ScreenState state;

 private:
  bool restored_ = false;
};

// The local window size, when standard input or output is a terminal.
bool LocalWindowSize(unsigned& cols, unsigned& rows);

}  // namespace agentctl
