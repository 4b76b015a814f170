// The resize message reader of the terminal WebSocket bridge, which reads a
// message in pieces as it arrives. The first byte chooses how the rest is cut;
// the outcome must be the strict tree reader's over the whole text, and must
// not depend on the cuts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_reader.h"
#include "fuzz_support.h"
#include "server/terminal_requests.h"

namespace {

// The strict tree reader over the whole text.
agent::Status readWhole(std::string_view text, agent::resizeMsg& out) {
  auto size = [](std::uint16_t& field) {
    return [&field](const agent::json::Node& v) -> agent::Status {
      std::int64_t n = field;
      if (agent::Status st = agent::json::ReadJson(v, n); !st) return st;
      if (n < 0 || n > 65535) return agent::Error("out of range");
      field = static_cast<std::uint16_t>(n);
      return agent::OK();
    };
  };
  auto v = agent::json::ParseTree(text);
  if (!v) return v.error();
  return agent::json::ReadObject(
      *v,
      {{"type", agent::json::Into(out.Type)}, {"cols", size(out.Cols)}, {"rows", size(out.Rows)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  agent::resizeMsg whole;
  const bool want = readWhole(text, whole).ok();
  agent::ResizeMsgReader once;
  once.Feed(text);
  agent::ResizeMsgReader cut;
  for (std::size_t at = 0; at < text.size(); at += step) cut.Feed(text.substr(at, step));
  const bool got_once = once.Finish().ok();
  const bool got_cut = cut.Finish().ok();
  if (got_once != want || got_cut != want) fuzz::Fail("outcome differs from the strict reader");
  if (!want) return 0;
  for (const agent::ResizeMsgReader* r : {&once, &cut}) {
    const agent::resizeMsg& m = r->msg();
    if (m.Cols != whole.Cols || m.Rows != whole.Rows) fuzz::Fail("sizes differ");
    if (m.Type.size() < 64 && m.Type != whole.Type) fuzz::Fail("types differ");
  }
  return 0;
}
