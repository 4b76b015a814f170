#include "agentctl/watch_view.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>

#include "agentctl/client.h"

namespace agentctl {

namespace json = boost::json;

namespace {

constexpr const char* kEraseLine = "\x1b[K";

// U+2581 to U+2588, lowest to full.
constexpr std::array<const char*, 8> kBlocks = {"\u2581", "\u2582", "\u2583", "\u2584",
                                                "\u2585", "\u2586", "\u2587", "\u2588"};

struct Figure {
  const char* label;
  const char* percent;
  const char* used;
  const char* total;
  const char* unit;
};
constexpr std::array<Figure, 3> kFigures = {{
    {"CPU", "cpuPercent", "cpuMillicores", "cpuTotalMillicores", "millicores"},
    {"Memory", "memPercent", "memUsedMiB", "memTotalMiB", "MiB"},
    {"Disk /", "diskPercent", "diskUsedMiB", "diskTotalMiB", "MiB"},
}};

std::optional<double> Percent(const WatchSample& s, const char* field) {
  if (!s.data) return std::nullopt;
  const json::value* v = s.data->if_contains(field);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::string Field(const WatchSample* s, const char* field) {
  if (s == nullptr || !s->data) return "?";
  const json::value* v = s->data->if_contains(field);
  return v ? Number(*v) : "?";
}

std::string Printf(const char* format, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

void WatchHistory::Add(WatchSample s) {
  samples_.push_back(std::move(s));
  while (samples_.size() > capacity_) samples_.pop_front();
}

const WatchSample* WatchHistory::LastGood() const {
  for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
    if (it->data) return &*it;
  }
  return nullptr;
}

std::size_t SamplesPerMinute(unsigned seconds) {
  if (seconds == 0) return 60;
  return std::max<std::size_t>(1, (60 + seconds - 1) / seconds);
}

std::string Sparkline(const std::deque<std::optional<double>>& percents) {
  std::string out;
  for (const std::optional<double>& p : percents) {
    if (!p || std::isnan(*p)) {
      out += ' ';
      continue;
    }
    double level = std::clamp(*p, 0.0, 100.0) / 100.0 * (kBlocks.size() - 1);
    out += kBlocks[static_cast<std::size_t>(std::lround(level))];
  }
  return out;
}

std::string ClockText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string WatchFrame(const std::string& agent, unsigned seconds, const WatchHistory& h) {
  const WatchSample* good = h.LastGood();
  std::string out = "\x1b[H";
  auto line = [&](const std::string& text) { out += text + kEraseLine + "\n"; };
  line("agentctl stats --watch: " + agent + ", every " + std::to_string(seconds) + " s");
  line("");
  line(Printf("%-8s %9s  %23s   %s", "", "now", "in use / total", "last minute"));
  for (const Figure& f : kFigures) {
    std::deque<std::optional<double>> spark;
    for (const WatchSample& s : h.samples()) spark.push_back(Percent(s, f.percent));
    std::optional<double> now = good ? Percent(*good, f.percent) : std::nullopt;
    std::string percent = now ? Printf("%.2f %%", *now) : "? %";
    std::string amount = Field(good, f.used) + " / " + Field(good, f.total) + " " + f.unit;
    line(Printf("%-8s %9s  %23s   ", f.label, percent.c_str(), amount.c_str()) + Sparkline(spark));
  }
  line("");
  if (h.samples().empty()) {
    line("waiting for the first answer");
  } else if (const WatchSample& last = h.samples().back(); last.data) {
    line(ClockText(last.time) + " figures read. Ctrl-C quits.");
  } else {
    std::string shown = good ? " Figures above from " + ClockText(good->time) + "." : "";
    line(ClockText(last.time) + " no figures: " + last.error + "; trying again every " +
         std::to_string(seconds) + " s." + shown);
  }
  return out + "\x1b[J";
}

std::string WatchJsonLine(const WatchSample& s) {
  std::tm tm{};
  gmtime_r(&s.time, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out = std::string(R"({"time":")") + when + "\",";
  if (!s.data) return out + R"("error":)" + json::serialize(json::string(s.error)) + "}";
  // Fractions as the agent wrote them (12.5, not the serializer's 1.25E1).
  out += R"("data":{)";
  bool first = true;
  for (const auto& [key, value] : *s.data) {
    if (!first) out += ',';
    first = false;
    out += json::serialize(json::string(key)) + ':';
    if (value.is_double() && std::isfinite(value.as_double())) {
      out += Printf("%.15g", value.as_double());
    } else {
      out += json::serialize(value);
    }
  }
  return out + "}}";
}

}  // namespace agentctl
