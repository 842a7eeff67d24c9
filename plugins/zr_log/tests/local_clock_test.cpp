#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <tuple>

#include "local_clock.h"

namespace {

// Sets TZ for the test's life and back after.
class Zone {
 public:
  explicit Zone(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

auto Fields(const struct tm& t) { return std::tuple(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec); }

// The stamp's civil time is the C library's local time, across zones with daylight saving (on
// both sides of its changes), half- and three-quarter-hour offsets, far from 1970 and before it.
// Each zone's moments lie in minutes no other zone's do: the offset is kept per minute.
TEST(LocalClock, AgreesWithTheCLibrarysLocalTime) {
  const struct {
    const char* zone;
    time_t moments[6];
  } cases[] = {
      {"UTC", {0, 59, 951782400, 1772841903, 4102444799, -86401}},
      {"America/New_York", {1772953199, 1772953200, 1793512799, 1793512800, 1700000000, -2000000000}},
      {"Europe/Berlin", {1774746000 - 1, 1774746000, 1792890000 - 1, 1792890000, 1234567890, 1}},
      {"Australia/Lord_Howe", {1775314800 - 1, 1775314800, 1791041400 - 1, 1791041400, 1600000000, 86400 * 400}},
      {"Asia/Kathmandu", {1765000000, 1765000061, 1000000000, 2000000000, 3000000000, -1000000000}},
      {"Asia/Tokyo", {1765000200, 1765000263, 1000000200, 2000000200, 3000000200, -1000000200}},
  };
  for (const auto& c : cases) {
    Zone zone(c.zone);
    for (time_t moment : c.moments) {
      struct tm expected = {};
      ASSERT_NE(localtime_r(&moment, &expected), nullptr);
      EXPECT_EQ(Fields(zr_log::localCivil(moment)), Fields(expected)) << c.zone << " at " << moment;
    }
  }
}

}  // namespace
