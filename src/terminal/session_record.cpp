#include "terminal/session_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/text.h"

namespace agent::terminal {

namespace {

// Fixed offsets in the header, in the machine's own byte order: the file
// never leaves the machine, and only an agent of the same build family
// reads it.
constexpr char kMagic[8] = {'T', 'E', 'R', 'M', 'S', 'E', 'S', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kOffMagic = 0, kOffVersion = 8, kOffRingSize = 12, kOffID = 16, kOffPID = 56,
                      kOffCreated = 64, kOffCols = 72, kOffRows = 74, kOffTotal = 80;
constexpr std::size_t kIDSize = 36;
// The kernel's highest possible pid (PID_MAX_LIMIT on 64-bit machines).
constexpr std::int64_t kMaxPID = 4 * 1024 * 1024;
// A total this far from the wrap takes centuries of output to reach it, so
// the ring's positions and a viewer's start never wrap around.
constexpr std::uint64_t kMaxTotal = std::uint64_t{1} << 63;
// Clocks of two agents on one machine agree; a day covers a clock set back
// since the shell started.
constexpr std::chrono::hours kClockSlack{24};
constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW;

template <class T>
T load(const unsigned char* p, std::size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

template <class T>
void store(unsigned char* p, std::size_t off, T v) {
  std::memcpy(p + off, &v, sizeof v);
}

bool isSessionID(std::string_view s) {
  if (s.size() != kIDSize) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<unsigned char*> mapShared(int fd) {
  void* p = ::mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error("mmap: " + ErrnoText(errno));
  return static_cast<unsigned char*>(p);
}

}  // namespace

Result<RecordFields> ParseRecord(std::span<const unsigned char> file, std::string* scrollback) {
  if (file.size() != kRecordSize)
    return Error("size " + std::to_string(file.size()) + ", want " + std::to_string(kRecordSize));
  const unsigned char* p = file.data();
  if (std::memcmp(p + kOffMagic, kMagic, sizeof kMagic) != 0) return Error("not a session record");
  if (const auto v = load<std::uint32_t>(p, kOffVersion); v != kVersion)
    return Error("version " + std::to_string(v));
  if (load<std::uint32_t>(p, kOffRingSize) != kRingSize) return Error("ring size");
  RecordFields f;
  f.id.assign(reinterpret_cast<const char*>(p + kOffID), kIDSize);
  if (!isSessionID(f.id)) return Error("malformed id");
  f.pid = load<std::int64_t>(p, kOffPID);
  // 0 until the shell ran: the agent ended in between.
  if (f.pid < 2 || f.pid > kMaxPID) return Error("pid " + std::to_string(f.pid));
  const auto ns = load<std::int64_t>(p, kOffCreated);
  if (ns <= 0) return Error("creation time");
  f.createdAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
  if (f.createdAt > std::chrono::system_clock::now() + kClockSlack)
    return Error("creation time in the future");
  f.cols = load<std::uint16_t>(p, kOffCols);
  f.rows = load<std::uint16_t>(p, kOffRows);
  if (f.cols == 0 || f.rows == 0) return Error("window size");
  f.total = load<std::uint64_t>(p, kOffTotal);
  if (f.total > kMaxTotal) return Error("total " + std::to_string(f.total));
  if (scrollback) {
    const std::uint64_t len = std::min<std::uint64_t>(f.total, kScrollbackSize);
    const std::size_t start = static_cast<std::size_t>((f.total - len) % kRingSize);
    const unsigned char* ring = p + kRecordHeaderSize;
    const std::size_t first = std::min<std::size_t>(len, kRingSize - start);
    scrollback->assign(reinterpret_cast<const char*>(ring + start), first);
    scrollback->append(reinterpret_cast<const char*>(ring), len - first);
  }
  return f;
}

SessionRecord::~SessionRecord() {
  if (map_) ::munmap(map_, kRecordSize);
}

SessionRecord::SessionRecord(SessionRecord&& o) noexcept
    : fd_(std::move(o.fd_)), map_(std::exchange(o.map_, nullptr)) {}

SessionRecord& SessionRecord::operator=(SessionRecord&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(map_, kRecordSize);
    fd_ = std::move(o.fd_);
    map_ = std::exchange(o.map_, nullptr);
  }
  return *this;
}

Result<SessionRecord> SessionRecord::Create(const std::string& id, std::uint16_t cols,
                                            std::uint16_t rows) {
  SessionRecord r;
  r.fd_ = UniqueFd(::memfd_create("terminal-session", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!r.fd_) return Error("memfd_create: " + ErrnoText(errno));
  if (::ftruncate(r.fd_.get(), kRecordSize) < 0) return Error("ftruncate: " + ErrnoText(errno));
  if (::fcntl(r.fd_.get(), F_ADD_SEALS, kSeals) < 0)
    return Error("seal record: " + ErrnoText(errno));
  Result<unsigned char*> m = mapShared(r.fd_.get());
  if (!m) return m.error();
  r.map_ = *m;
  std::memcpy(r.map_ + kOffMagic, kMagic, sizeof kMagic);
  store<std::uint32_t>(r.map_, kOffVersion, kVersion);
  store<std::uint32_t>(r.map_, kOffRingSize, kRingSize);
  std::memcpy(r.map_ + kOffID, id.data(), std::min(id.size(), kIDSize));
  r.setSize(cols, rows);
  return r;
}

Result<SessionRecord> SessionRecord::Open(UniqueFd fd, RecordFields& fields) {
  // Only a sealed memory file keeps its size, so the mapping can never
  // fault on a page cut off behind it.
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals)
    return Error("not a sealed memory file");
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return Error("fstat: " + ErrnoText(errno));
  if (static_cast<std::size_t>(st.st_size) != kRecordSize)
    return Error("size " + std::to_string(st.st_size) + ", want " + std::to_string(kRecordSize));
  SessionRecord r;
  r.fd_ = std::move(fd);
  Result<unsigned char*> m = mapShared(r.fd_.get());
  if (!m) return m.error();
  r.map_ = *m;
  Result<RecordFields> f = ParseRecord({r.map_, kRecordSize});
  if (!f) return f.error();
  fields = std::move(*f);
  return r;
}

void SessionRecord::setStarted(std::int64_t pid, std::chrono::system_clock::time_point createdAt) {
  store<std::int64_t>(
      map_, kOffCreated,
      std::chrono::duration_cast<std::chrono::nanoseconds>(createdAt.time_since_epoch()).count());
  store<std::int64_t>(map_, kOffPID, pid);
}

void SessionRecord::setSize(std::uint16_t cols, std::uint16_t rows) {
  store<std::uint16_t>(map_, kOffCols, cols);
  store<std::uint16_t>(map_, kOffRows, rows);
}

char* SessionRecord::ring() { return reinterpret_cast<char*>(map_ + kRecordHeaderSize); }

std::uint64_t* SessionRecord::total() { return reinterpret_cast<std::uint64_t*>(map_ + kOffTotal); }

}  // namespace agent::terminal
