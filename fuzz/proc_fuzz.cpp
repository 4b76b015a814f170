// The /proc readers of the stats route: the input is split into the text of
// /proc/stat and of /proc/meminfo (written to private files) and the statfs
// figures of the root file system.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/json_writer.h"
#include "fuzz_support.h"
#include "server/stats.h"

namespace {

struct statfs g_fs;

int FakeStatfs(const char*, struct statfs* out) {
  *out = g_fs;
  return 0;
}

// A private folder for the two files, removed when the run ends (kept as a
// plain array: the exit handler runs after static strings are gone).
char g_dir[] = "/dev/shm/agent-fuzz-proc-XXXXXX";

std::string Dir() {
  static const bool made = [] {
    if (mkdtemp(g_dir) == nullptr) fuzz::Fail("mkdtemp");
    std::atexit([] {
      for (const char* f : {"/stat", "/meminfo"}) unlink((std::string(g_dir) + f).c_str());
      rmdir(g_dir);
    });
    return true;
  }();
  (void)made;
  return g_dir;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  g_fs = {};
  g_fs.f_bsize = in.ConsumeIntegralInRange<long>(0, 1 << 16);
  g_fs.f_blocks = in.ConsumeIntegral<std::uint32_t>();
  g_fs.f_bfree = in.ConsumeIntegral<std::uint32_t>();
  g_fs.f_bavail = in.ConsumeIntegral<std::uint32_t>();
  const bool readable_stat = in.ConsumeBool();
  const std::string baseline_stat = in.ConsumeRandomLengthString(256);
  const std::string stat = in.ConsumeRandomLengthString(512);
  const std::string meminfo = in.ConsumeRemainingBytesAsString();

  agent::stats::MetricsSource src;
  src.proc_stat = Dir() + "/stat";
  src.meminfo = Dir() + "/meminfo";
  src.statfs_fn = &FakeStatfs;
  src.clock_ticks = 100;

  if (readable_stat) {
    Write(src.proc_stat, baseline_stat);
  } else {
    unlink(src.proc_stat.c_str());
  }
  agent::stats::CpuBaseline baseline(src);
  Write(src.proc_stat, stat);
  Write(src.meminfo, meminfo);

  auto m = agent::stats::ReadMetrics(baseline, src, 2);
  if (!m) return 0;
  if (!(m->CPUPercent >= 0 && m->CPUPercent <= 100)) fuzz::Fail("CPU percent outside 0..100");
  if (m->CPUMillicores < 0 || m->CPUMillicores > m->CPUTotalMillicores) {
    fuzz::Fail("CPU millicores outside 0..total");
  }
  agent::json::Writer w;
  agent::stats::WriteMetricsJson(w, *m);
  if (w.status() && std::isnan(m->MemPercent)) fuzz::Fail("NaN written as JSON");
  return 0;
}
