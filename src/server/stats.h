// Machine usage figures for GET /v1/stats: CPU share since the previous
// reading, memory in use and space in use on the root file system.
//
// Usage by the server (one instance of each, created with the server):
//   stats::MetricsSource source;            // the real /proc files and statfs("/")
//   stats::CpuBaseline baseline(source);    // first reading, taken now
//   int cpus = stats::CpuCount();           // affinity mask, counted once
//   Result<Metrics> m = stats::ReadMetrics(baseline, source, cpus);
//   if (!m) -> JSONError 500 with m.error().message()
//   else    -> JSONSuccess 200 with data written by stats::WriteMetricsJson(w, *m)
// A NaN percent (unreadable /proc/meminfo) makes the writer fail; that error
// goes back to the framework as a plain-text 500.
#pragma once

#include <sys/vfs.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json_writer.h"

namespace agent::stats {

inline constexpr char kErrCPU[] = "failed to read CPU metrics";
inline constexpr char kErrMemory[] = "failed to read memory metrics";
inline constexpr char kErrDisk[] = "failed to read disk metrics";

// Where the readings come from; tests point these at fixtures.
struct MetricsSource {
  std::string proc_stat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string root = "/";
  int (*statfs_fn)(const char*, struct statfs*) = ::statfs;
  // Clock ticks per second; 0 means sysconf(_SC_CLK_TCK).
  long clock_ticks = 0;
};

// The machine-wide CPU counters, in seconds.
struct CpuTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;
};
// Empty when /proc/stat could not be read or its first line does not count.
using CpuReading = std::optional<CpuTimes>;

CpuReading ReadCpuTimes(const MetricsSource& src);

// The previous CPU reading, shared by all requests. The lock is held only for
// the swap, so concurrent requests each measure against what they swapped out.
class CpuBaseline {
 public:
  // Takes the first reading now.
  explicit CpuBaseline(const MetricsSource& src);
  // Stores next as the baseline and returns the one it replaces.
  CpuReading Swap(CpuReading next);

 private:
  std::mutex mu_;
  CpuReading prev_;
};

// Logical CPUs this process may run on (affinity mask), at least 1; counted on
// the first call and cached for the life of the process.
int CpuCount();

// Busy share in percent between two readings, clamped to 0..100; fails when
// either reading is empty.
Result<double> BusyPercent(const CpuReading& prev, const CpuReading& next);

// x rounded to 2 decimals, halves away from zero, in double (1.005 gives 1).
double round2(double x);

// The stats record, members in wire order.
struct Metrics {
  std::int64_t CPUMillicores = 0;
  std::int64_t CPUTotalMillicores = 0;
  double CPUPercent = 0;
  std::int64_t MemUsedMiB = 0;
  std::int64_t MemTotalMiB = 0;
  double MemPercent = 0;
  std::int64_t DiskUsedMiB = 0;
  std::int64_t DiskTotalMiB = 0;
  double DiskPercent = 0;
};

// CPU, then memory, then disk; the first failure ends the reading with one of
// kErrCPU, kErrMemory, kErrDisk. The baseline moves on even when CPU fails.
Result<Metrics> ReadMetrics(CpuBaseline& baseline, const MetricsSource& src, int cpu_count);

// Writes the record as one JSON object value (the envelope's data).
void WriteMetricsJson(json::Writer& w, const Metrics& m);

}  // namespace agent::stats
