#include "local_clock.h"

#include <atomic>
#include <cstdint>

namespace zr_log {
namespace {

// The minute last looked up (plus one: zero is none) above, its offset in seconds below.
std::atomic<uint64_t> g_offset{0};

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Civil date and time of `seconds` since 1970 in a zone without offset (days to civil date after
// Howard Hinnant's algorithm, valid over the whole proleptic Gregorian calendar).
struct tm civil(int64_t seconds) {
  const int64_t days = floorDiv(seconds, 86400);
  const int64_t rest = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  struct tm out = {};
  out.tm_year = int(yoe + era * 400 + (month <= 2) - 1900);
  out.tm_mon = int(month - 1);
  out.tm_mday = int(doy - (153 * mp + 2) / 5 + 1);
  out.tm_hour = int(rest / 3600);
  out.tm_min = int(rest % 3600 / 60);
  out.tm_sec = int(rest % 60);
  return out;
}

}  // namespace

struct tm localCivil(time_t seconds) {
  const uint64_t minute = uint32_t(floorDiv(seconds, 60)) + uint64_t(1);
  uint64_t known = g_offset.load(std::memory_order_relaxed);
  if (known >> 32 != minute) {
    struct tm local = {};
    localtime_r(&seconds, &local);
    known = minute << 32 | uint32_t(int32_t(local.tm_gmtoff));
    g_offset.store(known, std::memory_order_relaxed);
  }
  return civil(int64_t(seconds) + int32_t(uint32_t(known)));
}

}  // namespace zr_log
