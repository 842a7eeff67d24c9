#pragma once
// A moment's local civil time, for log stamps. The C library's localtime_r takes the process's
// time-zone lock on every call, and the UI thread's own local-time conversions waited for it while
// a lowered thread writing a log line held it. Here the zone's offset from UTC is looked up once
// per minute (zones change offset only at minute boundaries); the rest is arithmetic.
#include <time.h>

namespace zr_log {

// Year (since 1900), month, day, hour, minute and second of `seconds` in the local zone.
struct tm localCivil(time_t seconds);

}  // namespace zr_log
