#include "server/stats.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace agent::stats {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

// A plain unsigned decimal: digits only, no sign, no blanks, no overflow.
bool ParseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(kBlanks, pos);
    if (pos == std::string_view::npos) break;
    auto end = line.find_first_of(kBlanks, pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Reads up to limit bytes of a file with plain syscalls: these proc files are
// read on every stats request, and a stream costs a third more than the read.
bool ReadFile(const std::string& path, std::size_t limit, std::string& out) {
  out.clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

long ClockTicks(const MetricsSource& src) {
  if (src.clock_ticks > 0) return src.clock_ticks;
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

// Guest time is already counted in user and nice, so it stays out of the total.
double Total(const CpuTimes& t) {
  return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

struct Memory {
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, sreclaimable = 0;
};

// Unreadable file: all zero and no error. Unreadable number in a used field:
// error. Other names are not looked at.
Result<Memory> ReadMemory(const std::string& path) {
  Memory mem;
  std::string text;
  if (!ReadFile(path, 1 << 20, text)) return mem;
  const std::array<std::pair<std::string_view, std::uint64_t*>, 5> wanted{{
      {"MemTotal", &mem.total},
      {"MemFree", &mem.free},
      {"Buffers", &mem.buffers},
      {"Cached", &mem.cached},
      {"SReclaimable", &mem.sreclaimable},
  }};
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    const std::string_view name = Trim(line.substr(0, colon));
    const auto it =
        std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == name; });
    if (it == wanted.end()) continue;
    std::string_view value = Trim(line.substr(colon + 1));
    if (value.ends_with(" kB")) value.remove_suffix(3);
    std::uint64_t n = 0;
    if (!ParseUint(value, n)) return Error(kErrMemory);
    *it->second = n * 1024;
  }
  return mem;
}

}  // namespace

CpuReading ReadCpuTimes(const MetricsSource& src) {
  // The first line is some 100 bytes; the rest of the file is never needed.
  std::string text;
  if (!ReadFile(src.proc_stat, 4096, text) || text.empty()) return std::nullopt;
  const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  // The line itself must begin with "cpu": leading blanks make it not count.
  if (!line.starts_with("cpu")) return std::nullopt;
  const auto fields = Fields(line);
  if (fields.size() < 8) return std::nullopt;
  // user nice system idle iowait irq softirq [steal [guest [guest_nice]]];
  // fields beyond these are not used but must be numbers all the same.
  std::array<double, 10> values{};
  const double ticks = static_cast<double>(ClockTicks(src));
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::uint64_t n = 0;
    if (!ParseUint(fields[i], n)) return std::nullopt;
    if (i <= values.size()) values[i - 1] = static_cast<double>(n) / ticks;
  }
  return CpuTimes{values[0], values[1], values[2], values[3], values[4],
                  values[5], values[6], values[7], values[8], values[9]};
}

CpuBaseline::CpuBaseline(const MetricsSource& src) : prev_(ReadCpuTimes(src)) {}

CpuReading CpuBaseline::Swap(CpuReading next) {
  std::lock_guard lock(mu_);
  std::swap(prev_, next);
  return next;
}

int CpuCount() {
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
  }();
  return count;
}

Result<double> BusyPercent(const CpuReading& prev, const CpuReading& next) {
  if (!prev || !next) return Error(kErrCPU);
  const double prev_total = Total(*prev);
  const double next_total = Total(*next);
  const double prev_busy = prev_total - prev->idle - prev->iowait;
  const double next_busy = next_total - next->idle - next->iowait;
  if (next_busy <= prev_busy) return 0.0;
  if (next_total <= prev_total) return 100.0;
  return std::clamp((next_busy - prev_busy) / (next_total - prev_total) * 100, 0.0, 100.0);
}

double round2(double x) { return std::round(x * 100) / 100; }

Result<Metrics> ReadMetrics(CpuBaseline& baseline, const MetricsSource& src, int cpu_count) {
  Metrics m;

  const CpuReading next = ReadCpuTimes(src);
  const CpuReading prev = baseline.Swap(next);
  const Result<double> busy = BusyPercent(prev, next);
  if (!busy) return busy.error();
  const double p = *busy;
  m.CPUPercent = round2(p);
  m.CPUTotalMillicores = static_cast<std::int64_t>(cpu_count) * 1000;
  m.CPUMillicores =
      static_cast<std::int64_t>(std::round(static_cast<double>(m.CPUTotalMillicores) * (p / 100)));

  const Result<Memory> mem = ReadMemory(src.meminfo);
  if (!mem) return mem.error();
  // Unsigned on purpose: counters that do not add up wrap rather than go negative.
  const std::uint64_t cached = mem->cached + mem->sreclaimable;
  const std::uint64_t used = mem->total - mem->free - mem->buffers - cached;
  m.MemUsedMiB = static_cast<std::int64_t>(used >> 20);
  m.MemTotalMiB = static_cast<std::int64_t>(mem->total >> 20);
  // A zero total (unreadable file) gives NaN, which the JSON writer refuses.
  m.MemPercent = round2(static_cast<double>(used) / static_cast<double>(mem->total) * 100);

  struct statfs fs {};
  if (src.statfs_fn(src.root.c_str(), &fs) != 0) return Error(kErrDisk);
  const auto bsize = static_cast<std::uint64_t>(fs.f_bsize);
  const std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * bsize;
  // Blocks reserved for the superuser are neither used nor free here, so a
  // file system only root could still write to shows 100.
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * bsize;
  const std::uint64_t used_disk = static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * bsize;
  m.DiskUsedMiB = static_cast<std::int64_t>(used_disk >> 20);
  m.DiskTotalMiB = static_cast<std::int64_t>(total >> 20);
  const std::uint64_t usable = used_disk + free;
  m.DiskPercent = usable == 0
                      ? 0.0
                      : round2(static_cast<double>(used_disk) / static_cast<double>(usable) * 100);
  return m;
}

void WriteMetricsJson(json::Writer& w, const Metrics& m) {
  w.begin_object()
      .key("cpuMillicores")
      .int64(m.CPUMillicores)
      .key("cpuTotalMillicores")
      .int64(m.CPUTotalMillicores)
      .key("cpuPercent")
      .number(m.CPUPercent)
      .key("memUsedMiB")
      .int64(m.MemUsedMiB)
      .key("memTotalMiB")
      .int64(m.MemTotalMiB)
      .key("memPercent")
      .number(m.MemPercent)
      .key("diskUsedMiB")
      .int64(m.DiskUsedMiB)
      .key("diskTotalMiB")
      .int64(m.DiskTotalMiB)
      .key("diskPercent")
      .number(m.DiskPercent)
      .end_object();
}

}  // namespace agent::stats
