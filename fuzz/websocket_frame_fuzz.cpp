// The WebSocket frame parser: the first byte chooses how the rest is cut into
// reads; the events (a message's pieces joined) must not depend on the cuts,
// no piece may be larger than the read it came from, and every fault must
// name itself within a close frame's payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "http/detail/websocket_frame.h"

namespace {

using agent::http::websocket::FrameParser;

// Every event with its data, in order, over input read in pieces of `step`
// bytes (0: all at once).
std::vector<std::string> run(std::string_view input, std::size_t step) {
  FrameParser p;
  std::vector<std::string> out;
  std::string message;
  while (!input.empty()) {
    const std::size_t n = step == 0 ? input.size() : std::min(step, input.size());
    std::string_view in = input.substr(0, n);
    input.remove_prefix(n);
    for (;;) {
      const FrameParser::Event e = p.Parse(in);
      if (e == FrameParser::Event::kNone) {
        if (!in.empty()) return out;  // ended: nothing more is read
        break;
      }
      std::string rec(1, static_cast<char>('0' + static_cast<int>(e)));
      switch (e) {
        case FrameParser::Event::kData: {
          const std::string piece = p.TakeData();
          if (piece.size() > n) fuzz::Fail("a piece larger than its read");
          if (piece.empty() && !p.last()) fuzz::Fail("an empty piece before the last");
          message += piece;
          if (!p.last()) continue;
          rec += p.text() ? 't' : 'b';
          rec += message;
          message.clear();
          break;
        }
        case FrameParser::Event::kFault: {
          const std::string close = agent::http::websocket::ClosePayload(p.fault_code(), p.fault());
          if (p.fault().empty() || close.size() > 125) fuzz::Fail("fault without a short name");
          rec += close;
          break;
        }
        case FrameParser::Event::kClose:
          rec += std::to_string(p.close_code());
          [[fallthrough]];
        default:
          if (p.control().size() > 125) fuzz::Fail("control payload over 125 bytes");
          rec += p.control();
      }
      out.push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (run(input, 0) != run(input, step)) fuzz::Fail("events depend on how the input is read");
  return 0;
}
