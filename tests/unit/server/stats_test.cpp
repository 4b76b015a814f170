#include "server/stats.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace agent::stats {
namespace {

namespace fs = std::filesystem;

// What the fake statfs reports, and how often it was asked.
struct FakeDisk {
  static inline struct statfs value {};
  static inline bool fail = false;
  static inline int calls = 0;
  static int Statfs(const char*, struct statfs* out) {
    ++calls;
    if (fail) return -1;
    *out = value;
    return 0;
  }
};

class StatsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stats_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
    src_.proc_stat = (dir_ / "stat").string();
    src_.meminfo = std::string(TEST_DATA_DIR) + "/meminfo";
    src_.statfs_fn = FakeDisk::Statfs;
    src_.clock_ticks = 100;
    FakeDisk::value = {};
    FakeDisk::value.f_bsize = 4096;
    FakeDisk::value.f_blocks = 1 << 20;  // 4 GiB
    FakeDisk::value.f_bfree = 3 << 18;
    FakeDisk::value.f_bavail = 3 << 18;
    FakeDisk::fail = false;
    FakeDisk::calls = 0;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
  void SetStat(const std::string& text) { Write("stat", text); }

  fs::path dir_;
  MetricsSource src_;
};

TEST(Round2Test, HalvesAwayFromZeroInDouble) {
  const struct {
    double in, want;
  } cases[] = {
      {0.125, 0.13}, {-0.125, -0.13},     {1.005, 1},  // 100.49999999999999 after scaling
      {2.675, 2.68}, {33.3333333, 33.33}, {66.6666666, 66.67}, {12.5, 12.5}, {100, 100}, {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(round2(c.in), c.want) << c.in;
}

TEST_F(StatsTest, ReadsFirstLineOfProcStatInSeconds) {
  src_.proc_stat = std::string(TEST_DATA_DIR) + "/stat";
  const CpuReading r = ReadCpuTimes(src_);
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->user, 60.94);
  EXPECT_DOUBLE_EQ(r->system, 25.98);
  EXPECT_DOUBLE_EQ(r->idle, 492.74);
  EXPECT_DOUBLE_EQ(r->iowait, 9.60);
  EXPECT_DOUBLE_EQ(r->softirq, 0.74);
  EXPECT_DOUBLE_EQ(r->steal, 4.08);
}

TEST_F(StatsTest, FirstLinesThatDoNotCount) {
  const char* lines[] = {
      "",
      "cpu 1 2 3 4 5 6\n",       // 7 fields
      "intr 1 2 3 4 5 6 7 8\n",  // not the CPU line
      "\ncpu 1 2 3 4 5 6 7\n",   // only the first line counts
      "cpu 1 2 x 4 5 6 7\n",     // unreadable number
      "cpu 1 2 3 4 5 6 7 8 9 -1\n",
      " cpu 1 2 3 4 5 6 7\n",          // leading blank
      "\tcpu 1 2 3 4 5 6 7\n",         // leading tab
      "cpu 1 2 3 4 5 6 7 8 9 10 x\n",  // a field past guest_nice that is no number
      "cpu 1 2 3 4 5 6 7 8 9 10 11 -\n",
  };
  for (const char* line : lines) {
    SetStat(line);
    EXPECT_FALSE(ReadCpuTimes(src_).has_value()) << line;
  }
  // A later kernel's extra counters are read past, not refused.
  SetStat("cpu0 1 2 3 4 5 6 7 8 9 10 11 12\n");
  const CpuReading more = ReadCpuTimes(src_);
  ASSERT_TRUE(more.has_value());
  EXPECT_DOUBLE_EQ(more->guest_nice, 0.10);
  src_.proc_stat = (dir_ / "missing").string();
  EXPECT_FALSE(ReadCpuTimes(src_).has_value());
}

// Each case: the baseline line, the line read by the request, the CPU count.
TEST_F(StatsTest, CpuFiguresAgainstBaseline) {
  const struct {
    const char* prev;
    const char* next;
    int cpus;
    std::int64_t millicores;
    double percent;
  } cases[] = {
      // busy +1s of +3s
      {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 200 0 100 1000 0 0 0 0 0 0", 1, 333, 33.33},
      {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 200 0 200 900 0 0 0 0 0 0", 1, 667, 66.67},
      {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 150 0 150 900 0 0 0 0 0 0", 3, 1500, 50},
      // nothing accrued: two readings within one tick
      {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 100 0 100 800 0 0 0 0 0 0", 2, 0, 0},
      // busy went up while the total did not (idle counter stepped back)
      {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 200 0 100 700 0 0 0 0 0 0", 2, 2000, 100},
      // guest time is inside user already and must not swell the total
      {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 200 0 100 900 0 0 0 0 500 500", 1, 500, 50},
      // iowait is idle time; steal, irq and softirq are busy
      {"cpu 100 0 100 800 0 0 0 0", "cpu 100 0 100 800 100 10 20 70", 1, 500, 50},
      // lines without steal/guest columns
      {"cpu 100 0 100 800 0 0 0", "cpu 200 0 100 900 0 0 0", 1, 500, 50},
  };
  for (const auto& c : cases) {
    SetStat(c.prev);
    CpuBaseline baseline(src_);
    SetStat(c.next);
    const Result<Metrics> m = ReadMetrics(baseline, src_, c.cpus);
    ASSERT_TRUE(m.ok()) << c.next;
    EXPECT_EQ(m->CPUMillicores, c.millicores) << c.next;
    EXPECT_EQ(m->CPUTotalMillicores, c.cpus * 1000) << c.next;
    EXPECT_EQ(m->CPUPercent, c.percent) << c.next;
  }
}

TEST_F(StatsTest, EachRequestMeasuresFromThePreviousOne) {
  SetStat("cpu 100 0 100 800 0 0 0 0 0 0");
  CpuBaseline baseline(src_);
  SetStat("cpu 200 0 100 900 0 0 0 0 0 0");
  EXPECT_EQ(ReadMetrics(baseline, src_, 1)->CPUPercent, 50);
  SetStat("cpu 200 0 100 1000 0 0 0 0 0 0");
  EXPECT_EQ(ReadMetrics(baseline, src_, 1)->CPUPercent, 0);
}

TEST_F(StatsTest, CpuFailsOnEmptyReadingAndBaselineMovesOn) {
  SetStat("cpu 100 0 100 800 0 0 0 0 0 0");
  CpuBaseline baseline(src_);
  SetStat("garbage");
  Result<Metrics> m = ReadMetrics(baseline, src_, 1);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), kErrCPU);
  EXPECT_EQ(FakeDisk::calls, 0);  // later readings are not taken

  // Empty against empty fails the same way.
  m = ReadMetrics(baseline, src_, 1);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), kErrCPU);

  // A good reading against the empty baseline fails too, then stores itself.
  SetStat("cpu 200 0 100 900 0 0 0 0 0 0");
  EXPECT_FALSE(ReadMetrics(baseline, src_, 1).ok());
  SetStat("cpu 300 0 100 1000 0 0 0 0 0 0");
  m = ReadMetrics(baseline, src_, 1);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->CPUPercent, 50);
}

class StatsMemDiskTest : public StatsTest {
 protected:
  void SetUp() override {
    StatsTest::SetUp();
    SetStat("cpu 100 0 100 800 0 0 0 0 0 0");
    baseline_.emplace(src_);
  }
  Result<Metrics> Read() { return ReadMetrics(*baseline_, src_, 2); }
  std::optional<CpuBaseline> baseline_;
};

TEST_F(StatsMemDiskTest, MemoryFromFixture) {
  const Result<Metrics> m = Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->MemTotalMiB, 2048);
  EXPECT_EQ(m->MemUsedMiB, 512);  // total - free - buffers - cached - sreclaimable
  EXPECT_EQ(m->MemPercent, 25);
}

TEST_F(StatsMemDiskTest, MemoryLineRules) {
  const struct {
    const char* text;
    std::int64_t used_mib;
  } cases[] = {
      {"MemTotal: 2048 kB\nMemFree: 1025 kB\n", 0},  // 1023 kB in use
      {"MemTotal: 2048 kB\nMemFree: 1024 kB\n", 1},  // 1024 kB in use
      // a line with two colons is skipped; other names are not parsed
      {"MemTotal: 4096 kB\nMemFree: 1024 kB\nMemFree: x: 1\nHugePages_Total: many\n", 3},
      // blanks around name and value, and no unit
      {"  MemTotal :\t3145728 kB \n MemFree:2097152\n", 1024},
  };
  for (const auto& c : cases) {
    src_.meminfo = Write("meminfo", c.text);
    const Result<Metrics> m = Read();
    ASSERT_TRUE(m.ok()) << c.text;
    EXPECT_EQ(m->MemUsedMiB, c.used_mib) << c.text;
  }
}

TEST_F(StatsMemDiskTest, UnreadableMemoryNumberFails) {
  for (const char* text : {"MemTotal: 2048 kB\nCached: -5 kB\n", "MemTotal: 2048 kB\nBuffers: kB\n",
                           "SReclaimable: 18446744073709551616 kB\n"}) {
    src_.meminfo = Write("meminfo", text);
    const Result<Metrics> m = Read();
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().message(), kErrMemory);
  }
  EXPECT_EQ(FakeDisk::calls, 0);
}

TEST_F(StatsMemDiskTest, MissingMeminfoGivesZerosAndAnUnwritablePercent) {
  src_.meminfo = (dir_ / "missing").string();
  const Result<Metrics> m = Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->MemUsedMiB, 0);
  EXPECT_EQ(m->MemTotalMiB, 0);
  EXPECT_TRUE(std::isnan(m->MemPercent));
  json::Writer w;
  WriteMetricsJson(w, *m);
  EXPECT_FALSE(w.status().ok());
}

TEST_F(StatsMemDiskTest, Disk) {
  const struct {
    std::uint64_t blocks, bfree, bavail;
    std::int64_t used_mib, total_mib;
    double percent;
  } cases[] = {
      {1 << 20, 3 << 18, 3 << 18, 1024, 4096, 25},
      // full for ordinary users; the reserved blocks are neither used nor free
      {1 << 20, 1 << 16, 0, 3840, 4096, 100},
      {1 << 20, 1 << 16, 1 << 15, 3840, 4096, 96.77},
      {0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    FakeDisk::value.f_blocks = c.blocks;
    FakeDisk::value.f_bfree = c.bfree;
    FakeDisk::value.f_bavail = c.bavail;
    const Result<Metrics> m = Read();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->DiskUsedMiB, c.used_mib) << c.blocks << " " << c.bfree << " " << c.bavail;
    EXPECT_EQ(m->DiskTotalMiB, c.total_mib);
    EXPECT_EQ(m->DiskPercent, c.percent);
  }
}

TEST_F(StatsMemDiskTest, StatfsFailureIsDiskError) {
  FakeDisk::fail = true;
  const Result<Metrics> m = Read();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), kErrDisk);
}

TEST(MetricsJsonTest, ExactBytes) {
  const Metrics m{250, 2000, 12.5, 512, 2048, 25, 1024, 4096, 25};
  json::Writer w;
  WriteMetricsJson(w, m);
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(w.str(), R"({"cpuMillicores":250,"cpuTotalMillicores":2000,"cpuPercent":12.5,)"
                     R"("memUsedMiB":512,"memTotalMiB":2048,"memPercent":25,)"
                     R"("diskUsedMiB":1024,"diskTotalMiB":4096,"diskPercent":25})");
}

TEST(CpuCountTest, MatchesAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(CpuCount(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace agent::stats
