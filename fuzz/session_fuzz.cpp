// The session scan's reading of /proc/<pid>/stat: the session id is the
// fourth field after the parenthesised command name. Checks that the field is
// one blank-free run of the text after the last ")".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "terminal/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stat(reinterpret_cast<const char*>(data), size);
  std::string_view sid = agent::terminal::sessionField(stat);
  if (sid.empty()) return 0;
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || sid.data() <= stat.data() + close ||
      sid.data() + sid.size() > stat.data() + stat.size()) {
    fuzz::Fail("session field outside the text after the command name");
  }
  if (sid.find_first_of(std::string_view(" \t\n\r\v\f")) != std::string_view::npos) {
    fuzz::Fail("session field holds a blank");
  }
  return 0;
}
