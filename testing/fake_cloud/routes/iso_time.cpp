/*
 * Turns ISO time text into a clock time and a clock time into its UTC date, without using the
 * machine's time zone: timegm and gmtime_r both work in UTC.
 */
#include "iso_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace fake_cloud {

std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string &text) {
  std::tm parts{};
  int consumed = 0;
  // %n does not count as a field, so a full match is 6; it leaves the position from which the
  // fraction and offset are read.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
    return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  size_t at = static_cast<size_t>(consumed);
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  }
  long offsetSeconds = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int hours = 0;
    int minutes = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &hours, &minutes) < 1) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+02:00 becomes
    // 10:00 UTC.
    offsetSeconds = (text[at] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  }
  return std::chrono::system_clock::from_time_t(timegm(&parts) - offsetSeconds);
}

std::string utcDate(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

}  // namespace fake_cloud
