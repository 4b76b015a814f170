// The process-wide structured logger: one key=value line per record on
// standard output. Debug/Info/Warn/Error take a message and alternating
// key/value arguments.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace agent::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Reads DEBUG once: exactly "true" or "1" selects debug, anything else info.
void Init();
// For tests: set the threshold and the output descriptor directly.
void SetThreshold(Level threshold);
void SetOutputFd(int fd);

bool Enabled(Level level);

// Default text forms of values (no quoting; the caller quotes the result).
// Records provide `void AppendText(std::string&, const T&)` in their own
// namespace, written as {Member:value Member:value}.
inline void AppendText(std::string& out, std::string_view s) { out.append(s); }
inline void AppendText(std::string& out, const std::string& s) { out.append(s); }
inline void AppendText(std::string& out, const char* s) { out.append(s); }
inline void AppendText(std::string& out, const Error& e) { out.append(e.message()); }
inline void AppendText(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
requires(!std::same_as<T, bool>) void AppendText(std::string& out, T v) {
  out.append(std::to_string(v));
}
// Durations in the largest-unit-first form, such as 20s or 1m30s.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
template <class Rep, class Period>
void AppendText(std::string& out, std::chrono::duration<Rep, Period> d) {
  AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
void AppendText(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendText(out, list[i]);
  }
  out.push_back(']');
}

namespace detail {

// Builds "time=... level=... msg=..." into a fresh line (time read here).
std::string Begin(Level level, std::string_view msg);
// Appends the newline and writes the line with one write(2) under the mutex.
void Finish(std::string& line);

template <class V>
void AppendValue(std::string& out, const V& v) {
  if constexpr (std::is_same_v<V, bool> || (std::is_integral_v<V>)) {
    AppendText(out, v);
  } else {
    std::string text;
    AppendText(text, v);
    AppendLogText(out, text);
  }
}

inline void AppendAttrs(std::string&) {}
template <class K, class V, class... Rest>
void AppendAttrs(std::string& out, const K& key, const V& value, const Rest&... rest) {
  out.push_back(' ');
  AppendLogText(out, std::string_view(key));
  out.push_back('=');
  AppendValue(out, value);
  AppendAttrs(out, rest...);
}

template <class... KV>
void Write(Level level, std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "attributes come as key/value pairs");
  if (!Enabled(level)) return;
  std::string line = Begin(level, msg);
  AppendAttrs(line, kv...);
  Finish(line);
}

}  // namespace detail

template <class... KV>
void Debug(std::string_view msg, const KV&... kv) {
  detail::Write(Level::Debug, msg, kv...);
}
template <class... KV>
void Info(std::string_view msg, const KV&... kv) {
  detail::Write(Level::Info, msg, kv...);
}
template <class... KV>
void Warn(std::string_view msg, const KV&... kv) {
  detail::Write(Level::Warn, msg, kv...);
}
template <class... KV>
void Error(std::string_view msg, const KV&... kv) {
  detail::Write(Level::Error, msg, kv...);
}

// The record time in RFC 3339 with milliseconds in the local zone.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace agent::log
