// The reader of a kept session's record, which a new agent takes from the
// service manager as outside input. The input replaces the start of a valid
// record (the header and what follows), so every field is reached. Checks
// that an accepted record holds only what the checks allow (a pid the kernel
// can give, a creation time not ahead of the clock, a total far from the
// wrap), that its scrollback is the size its total says, and that the ring
// takes output on from that total without wrapping, so a viewer that
// subscribes then gets what follows.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "terminal/scrollback.h"
#include "terminal/session_record.h"

namespace {

std::vector<unsigned char> validRecord() {
  using namespace agent::terminal;
  auto r = SessionRecord::Create("0f8e3c2a-5b7d-4e19-a3c6-9d2f1b0e7a54", 80, 24);
  if (!r) fuzz::Fail("cannot make a record");
  r->setStarted(4242, std::chrono::system_clock::now());
  std::vector<unsigned char> out(kRecordSize);
  if (::pread(r->fd(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
    fuzz::Fail("cannot read the record back");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agent::terminal;
  static const std::vector<unsigned char> valid = validRecord();
  std::vector<unsigned char> file = valid;
  std::memcpy(file.data(), data, std::min(size, file.size()));
  std::string scrollback;
  auto f = ParseRecord(file, &scrollback);
  if (!f) return 0;
  if (f->id.size() != 36) fuzz::Fail("id of another length");
  if (f->pid < 2 || f->pid > 4 * 1024 * 1024) fuzz::Fail("pid out of range");
  if (f->cols == 0 || f->rows == 0) fuzz::Fail("empty window");
  if (f->createdAt.time_since_epoch().count() <= 0 ||
      f->createdAt > std::chrono::system_clock::now() + std::chrono::hours(25))
    fuzz::Fail("creation time out of range");
  if (f->total > std::uint64_t{1} << 63) fuzz::Fail("total near the wrap");
  if (scrollback.size() != std::min<std::uint64_t>(f->total, kScrollbackSize))
    fuzz::Fail("scrollback of the wrong size");

  // Output goes on from the record's total, as in an adopted session: a few
  // full reads, each ending past where a viewer subscribed before it.
  std::uint64_t total = f->total;
  Scrollback ring;
  ring.attach(reinterpret_cast<char*>(file.data() + kRecordHeaderSize), kRingSize, &total);
  const std::string chunk(kReadSize, 'x');
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t from = ring.total();
    ring.append(chunk);
    if (ring.total() != from + chunk.size() || ring.total() <= from) fuzz::Fail("total wrapped");
  }
  const std::string tail = ring.copy();
  if (tail.size() != kScrollbackSize ||
      tail.compare(tail.size() - chunk.size(), chunk.size(), chunk) != 0)
    fuzz::Fail("scrollback does not end with the latest output");
  return 0;
}
