// What `agentctl stats --watch` shows: the figures, a sparkline of the last
// minute per figure, and the state of the connection in words; or one JSON
// line per sample. Pure text, so every byte is pinned by a unit test.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <ctime>
#include <deque>
#include <optional>
#include <string>

namespace agentctl {

// One request's outcome: the agent's `data` object, or why there is none.
struct WatchSample {
  std::time_t time = 0;
  std::optional<boost::json::object> data;
  std::string error;
};

// The samples of the last minute, oldest first, and the latest figures.
class WatchHistory {
 public:
  explicit WatchHistory(std::size_t capacity) : capacity_(capacity) {}
  void Add(WatchSample s);
  const std::deque<WatchSample>& samples() const { return samples_; }
  // The newest sample that has figures, if any.
  const WatchSample* LastGood() const;

 private:
  std::size_t capacity_;
  std::deque<WatchSample> samples_;
};

// How many samples a minute holds at one every `seconds` (at least one).
std::size_t SamplesPerMinute(unsigned seconds);

// One block character per value, its height the percentage (0 to 100) in
// eight steps; a missing value is a blank.
std::string Sparkline(const std::deque<std::optional<double>>& percents);

// The whole screen: a title line, the three figures with their sparklines,
// and a line on the latest request. Lines end with "erase to end of line" so
// a redraw over the previous screen leaves nothing behind.
std::string WatchFrame(const std::string& agent, unsigned seconds, const WatchHistory& h);

// {"time":"...Z","data":{...}} or {"time":"...Z","error":"..."}, no newline.
std::string WatchJsonLine(const WatchSample& s);

// Wall-clock time as the frames show it (local HH:MM:SS).
std::string ClockText(std::time_t t);

}  // namespace agentctl
