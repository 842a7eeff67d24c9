#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace fake_cloud {

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z", "+HH:MM", "-HH:MM" or nothing (UTC).
std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string &text);
// "YYYY-MM-DD" of the time in UTC.
std::string utcDate(std::chrono::system_clock::time_point time);

}  // namespace fake_cloud
