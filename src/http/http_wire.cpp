#include <time.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <cstdio>

#include "http/detail/wire.h"

namespace agent::http {

namespace bh = boost::beast::http;

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

void AppendResponseHead(const Response& res, std::string_view date, std::string& out) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  std::string_view reason = res.reason();
  if (reason.empty()) reason = bh::obsolete_reason(static_cast<bh::status>(code));
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10 % 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100 % 10),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  // Literals as string_view: appending a const char* measures it each time.
  using namespace std::string_view_literals;
  out.append(line, sizeof line);
  out.append(reason);
  out.append("\r\n"sv);
  for (const auto& f : res) {
    if (f.name() == bh::field::date) continue;
    out.append(f.name_string());
    out.append(": "sv);
    out.append(f.value());
    out.append("\r\n"sv);
  }
  out.append("Date: "sv);
  out.append(date);
  out.append("\r\n\r\n"sv);
}

}  // namespace agent::http
