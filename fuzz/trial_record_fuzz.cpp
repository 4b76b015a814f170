// The self-update's trial and hold records, read as outside input: a record
// is accepted exactly when it is what the writer makes of its own fields, so
// that nothing but a well-formed record can keep a trial going.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/trial.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = agent::ParseTrialRecord(text)) {
    if (agent::FormatTrialRecord(*r) != text) fuzz::Fail("trial record accepted but not canonical");
    if (r->version < 0 || r->began < 0 || r->starts < 0) fuzz::Fail("negative field accepted");
  }
  if (auto b = agent::ParseBackoffRecord(text)) {
    const std::string again = "version=" + std::to_string(b->version) +
                              "\nuntil=" + std::to_string(b->until) +
                              "\ncount=" + std::to_string(b->count) + "\n";
    if (again != text) fuzz::Fail("hold record accepted but not canonical");
  }
  return 0;
}
