/*
 * Turns log records into single text lines and writes them to a file descriptor. Begin starts a
 * line with time, level and message, the header's templates add the attributes, and Finish ends
 * and writes it. The threshold and descriptor are atomics shared by all threads, while the mutex
 * covers just the write, so lines are formatted in parallel.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

namespace agent::log {
namespace {

// Logging works before Init is called, at Info level and on descriptor 1, standard output.
std::atomic<int> g_threshold{static_cast<int>(Level::Info)};
std::atomic<int> g_fd{1};
std::mutex g_write_mu;

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached for a Level cast from a number that has no enumerator.
  return "INFO";
}

// Needs v within 0..99; 7 becomes "07".
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void Init() {
  const char* v = std::getenv("DEBUG");
  std::string_view s = v ? v : "";
  SetThreshold(s == "true" || s == "1" ? Level::Debug : Level::Info);
}

void SetThreshold(Level threshold) {
  // Relaxed order is enough, as no other data is published through this value.
  g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

void SetOutputFd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

bool Enabled(Level level) {
  // Levels compare as numbers: with Info (0) as threshold, Debug (-4) is dropped and Warn (4)
  // passes.
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the milliseconds within 0..999 before 1970 too: -1 ms gives
  // second -1 and 999 ms.
  auto secs = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Fills the caller's own tm, which matters because threads format times without holding the
  // mutex.
  localtime_r(&tt, &tm);
  out += std::to_string(tm.tm_year + 1900);
  out.push_back('-');
  Append2(out, tm.tm_mon + 1);
  out.push_back('-');
  Append2(out, tm.tm_mday);
  out.push_back('T');
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  Append2(out, static_cast<int>(millis % 100));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  // The sign is already written, so the digits come from the magnitude: -12600 gives "-03:30".
  if (off < 0) off = -off;
  Append2(out, static_cast<int>(off / 3600));
  out.push_back(':');
  Append2(out, static_cast<int>(off / 60 % 60));
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // Largest unit first: 1h2m3.5s, 20s, 1.5ms, 0s.
  long long ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  if (ns < 0) {
    out.push_back('-');
    ns = -ns;
  }
  auto frac = [&](long long v, long long unit, const char* suffix) {
    out += std::to_string(v / unit);
    long long rest = v % unit;
    if (rest) {
      // Adding unit keeps leading zeros, given a power of ten: 1050000 ns in ms leaves 50000, then
      // "1050000", "050000" and finally "05", for 1.05ms.
      std::string digits = std::to_string(rest + unit).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out.push_back('.');
      out += digits;
    }
    out += suffix;
  };
  if (ns < 1000) {
    out += std::to_string(ns) + "ns";
  } else if (ns < 1000000) {
    frac(ns, 1000, "\xC2\xB5s");
  } else if (ns < 1000000000) {
    frac(ns, 1000000, "ms");
  } else {
    long long h = ns / 3600000000000LL;
    long long m = ns / 60000000000LL % 60;
    long long s_ns = ns % 60000000000LL;
    if (h) out += std::to_string(h) + "h";
    // Zero minutes are kept after hours, as in 1h0m5s.
    if (h || m) out += std::to_string(m) + "m";
    frac(s_ns, 1000000000LL, "s");
  }
}

namespace detail {

std::string Begin(Level level, std::string_view msg) {
  std::string line;
  line.reserve(128);
  line += "time=";
  AppendTime(line, std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogText(line, msg);
  return line;
}

void Finish(std::string& line) {
  line.push_back('\n');
  std::lock_guard lock(g_write_mu);
  // One write per line; a failed or short write is not retried.
  ssize_t rc = ::write(g_fd.load(std::memory_order_relaxed), line.data(), line.size());
  (void)rc;
}

}  // namespace detail
}  // namespace agent::log
