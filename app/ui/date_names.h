#pragma once
// Weekdays and months as the station writes them in dates ("Mon 5 Jan"), in every language.
#include <QLatin1String>

namespace ui {

// `dayOfWeek` 1 (Monday) to 7, as QDate counts.
inline QLatin1String shortWeekday(int dayOfWeek) {
  static const char* const kNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  return QLatin1String(kNames[(dayOfWeek - 1) % 7]);
}

// `month` 1 to 12.
inline QLatin1String shortMonth(int month) {
  static const char* const kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return QLatin1String(kNames[(month - 1) % 12]);
}

}  // namespace ui
