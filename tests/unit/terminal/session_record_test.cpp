#include "terminal/session_record.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "terminal/scrollback.h"

namespace agent::terminal {
namespace {

constexpr char kID[] = "0f8e3c2a-5b7d-4e19-a3c6-9d2f1b0e7a54";

std::vector<unsigned char> fileOf(const SessionRecord& r) {
  std::vector<unsigned char> out(kRecordSize);
  EXPECT_EQ(::pread(r.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

std::string text(std::size_t n, char& next) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(next = next == 'z' ? 'a' : next + 1);
  return s;
}

SessionRecord started() {
  Result<SessionRecord> r = SessionRecord::Create(kID, 100, 30);
  EXPECT_TRUE(r.ok());
  r->setStarted(4242, std::chrono::system_clock::time_point(std::chrono::nanoseconds(1234567)));
  return std::move(*r);
}

TEST(SessionRecordTest, FieldsAndScrollbackReadBackFromTheFile) {
  SessionRecord r = started();
  r.setSize(132, 43);
  Scrollback sb;
  sb.attach(r.ring(), kRingSize, r.total());
  char next = 'a';
  sb.append(text(1000, next));

  std::string scroll;
  Result<RecordFields> f = ParseRecord(fileOf(r), &scroll);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->id, kID);
  EXPECT_EQ(f->pid, 4242);
  EXPECT_EQ(f->createdAt.time_since_epoch(), std::chrono::nanoseconds(1234567));
  EXPECT_EQ(f->cols, 132);
  EXPECT_EQ(f->rows, 43);
  EXPECT_EQ(f->total, 1000u);
  EXPECT_EQ(scroll, sb.copy());
  EXPECT_EQ(scroll.size(), 1000u);
}

// Every field is checked; the first that fails is named.
TEST(SessionRecordTest, GarbledRecordsAreRefusedWithTheReason) {
  const std::vector<unsigned char> good = fileOf(started());
  struct Case {
    const char* want;
    std::size_t at;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"not a session record", 0, {'X'}},
      {"version 2", 8, {2, 0, 0, 0}},
      {"ring size", 12, {0, 0, 0, 0}},
      {"malformed id", 16, {'G'}},
      {"malformed id", 24, {'x'}},
      {"pid 0", 56, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"pid 1", 56, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"pid -1", 56, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"pid 4294967296", 56, {0, 0, 0, 0, 1, 0, 0, 0}},
      // Above the kernel's highest pid.
      {"pid 4194305", 56, {0x01, 0x00, 0x40, 0, 0, 0, 0, 0}},
      {"creation time", 64, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"creation time", 64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      // The year 2262.
      {"creation time in the future", 64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {"window size", 72, {0, 0}},
      {"window size", 74, {0, 0}},
      // A total that a few reads would wrap, and one just past the limit.
      {"total 18446744073709551615", 80, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"total 9223372036854775809", 80, {1, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> file = good;
    std::memcpy(file.data() + c.at, c.bytes.data(), c.bytes.size());
    Result<RecordFields> f = ParseRecord(file);
    ASSERT_FALSE(f.ok()) << c.want;
    EXPECT_EQ(f.error().message(), c.want);
  }
  std::vector<unsigned char> shorter(good.begin(), good.end() - 1);
  Result<RecordFields> f = ParseRecord(shorter);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "size 102399, want 102400");
  // The largest total taken, and the largest pid, read back; the scrollback
  // lies within the ring.
  std::vector<unsigned char> file = good;
  const std::uint64_t total = std::uint64_t{1} << 63;
  const std::int64_t pid = 4194304;
  std::memcpy(file.data() + 80, &total, sizeof total);
  std::memcpy(file.data() + 56, &pid, sizeof pid);
  std::string scroll;
  f = ParseRecord(file, &scroll);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->total, total);
  EXPECT_EQ(f->pid, pid);
  EXPECT_EQ(scroll.size(), kScrollbackSize);
}

// The ring keeps the same bytes as a scrollback of its own, and a write
// touches nothing of the scrollback it replaces: a crash during a write
// leaves the previous scrollback readable from the file.
TEST(SessionRecordTest, RingMatchesAPlainScrollbackAndWritesOnlyOutsideTheLastOne) {
  const std::vector<std::vector<std::size_t>> cases = {
      {32768, 32768},
      {32768, 32768, 1},
      {1, 32768, 7, 32768, 4095, 32768, 32768, 13, 32768, 32768, 32768},
      {10, 20},
  };
  for (const auto& chunks : cases) {
    SessionRecord r = started();
    Scrollback ring, plain;
    ring.attach(r.ring(), kRingSize, r.total());
    char next = 'a';
    for (std::size_t n : chunks) {
      const std::string before = ring.copy();
      const std::uint64_t total = ring.total();
      const std::string chunk = text(n, next);
      ring.append(chunk);
      plain.append(chunk);
      // The previous window, read from the file as it is now with the old total.
      std::vector<unsigned char> now = fileOf(r);
      std::memcpy(now.data() + 80, &total, sizeof total);
      std::string kept;
      ASSERT_TRUE(ParseRecord(now, &kept).ok());
      EXPECT_EQ(kept, before) << "chunk of " << n;
      EXPECT_EQ(ring.copy(), plain.copy());
      EXPECT_EQ(ring.total(), plain.total());
    }
  }
}

TEST(SessionRecordTest, OpenTakesOnlyASealedFileOfTheRecordSize) {
  RecordFields f;
  SessionRecord r = started();
  Result<SessionRecord> same = SessionRecord::Open(UniqueFd(::dup(r.fd())), f);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(f.pid, 4242);
  // Both mappings show the same file.
  r.setSize(7, 8);
  ASSERT_TRUE(ParseRecord(fileOf(*same)).ok());
  EXPECT_EQ(ParseRecord(fileOf(*same))->cols, 7);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  Result<SessionRecord> pipe = SessionRecord::Open(UniqueFd(p[0]), f);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message(), "not a sealed memory file");
}

}  // namespace
}  // namespace agent::terminal
