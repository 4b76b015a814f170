// An attached terminal session: the local terminal in raw mode, keystrokes to
// the agent, output to the screen, window sizes as resize messages.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "agentctl/connection.h"
#include "agentctl/sessions.h"

namespace agentctl {

struct AttachEnd {
  enum Kind {
    kDetached,      // the escape sequence was typed
    kConnection,    // the connection ended (`link`; `error` says how)
    kNotFound,      // the agent named no such session
    kSignal,        // SIGINT, SIGTERM or SIGHUP reached agentctl
    kOutputFailed,  // the local screen could not be written
    kLocalFailure,  // the local side could not be set up (`error`)
  };
  Kind kind = kConnection;
  Link link = Link::kClosed;
  int signal = 0;
  std::string error;
};

// Runs until the session ends for this client. The local terminal's mode is
// restored before it returns, on every path.
//
// The window size is the first message. The first output message (the
// replay of the session's recent output) may carry terminal queries: while
// it is written and for a moment after, the local terminal's answers are
// dropped from the input; then the shell is asked to redraw by a resize to
// one row less and back.
AttachEnd RunAttached(boost::asio::io_context& ioc, WebSocket& ws);

// The local window size, when standard input or output is a terminal.
bool LocalWindowSize(unsigned& cols, unsigned& rows);

}  // namespace agentctl
