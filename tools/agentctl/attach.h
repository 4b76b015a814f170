// An attached terminal session: the local terminal in raw mode, keystrokes to
// the agent, output to the screen, window sizes as resize messages.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "agentctl/connection.h"

namespace agentctl {

struct AttachEnd {
  enum Kind {
    kDetached,      // the escape sequence was typed
    kClosed,        // the agent closed the connection
    kNotFound,      // the agent named no such session
    kSignal,        // SIGINT, SIGTERM or SIGHUP reached agentctl
    kOutputFailed,  // the local screen could not be written
    kLocalFailure,  // the local side could not be set up (`error`)
  };
  Kind kind = kClosed;
  int signal = 0;
  std::string error;
};

// Runs until the session ends for this client. The local terminal's mode is
// restored before it returns, on every path.
AttachEnd RunAttached(boost::asio::io_context& ioc, WebSocket& ws);

// The local window size, when standard input or output is a terminal.
bool LocalWindowSize(unsigned& cols, unsigned& rows);

}  // namespace agentctl
