// File names of recordings, copies and saved clips.
#include "app/recordings/local_recorder.h"
#include "app/recordings/savers.h"

#include <gtest/gtest.h>

namespace {

// The fallback is cleaned by the same rules as the name and is used only when nothing of the name
// is left; "_" stands in when both come out empty, as "../.." does once its slash is a space and
// its trailing dots go.
TEST(RecordingNames, SafeName) {
  struct Case {
    const char *name;
    const char *fallback;
    const char *safe;
  };
  const Case cases[] = {
      {"Front door", "S1", "Front door"},
      {"  Gate:\t2 / back\\yard  ", "S1", "Gate 2 back yard"},
      {"a<b>c\"d|e?f*g", "S1", "a b c d e f g"},
      {"Line\nbreak\x01", "S1", "Line break"},
      {"Porch...  . ", "S1", "Porch"},
      {"...", "S1", "S1"},
      {"", "TWK/0001", "TWK 0001"},
      {" ", "../..", "_"},
      {"", "..", "_"},
      {"", "", "_"},
  };
  for (const Case &c : cases) EXPECT_EQ(safeName(QString::fromUtf8(c.name), c.fallback), c.safe) << c.name;
}

TEST(RecordingNames, StampsWrittenAndRead) {
  const QDateTime time(QDate(2026, 1, 5), QTime(14, 3, 9));
  EXPECT_EQ(_stamp(time), "2026-01-05 14.03.09");
  // The year is not zero-padded, so one before 1000 gives three digits.
  EXPECT_EQ(_stamp(QDateTime(QDate(987, 12, 31), QTime(0, 0))), "987-12-31 00.00.00");
  struct Case {
    const char *name;
    std::optional<QDateTime> time;
  };
  // A stamp counts only directly before a lower-case extension, with at most a numbered copy
  // suffix such as "(2)" between; month 13 fails as a date.
  const Case cases[] = {
      {"Gate 2026-01-05 14.03.09.mp4", time},
      {"/v/Gate/Gate 2026-01-05 14.03.09 (2).mp4", time},
      {"Gate 2026-01-05 14.03.09.ts", time},
      {"2026-01-05 14.03.09.mp4", time},
      {"Gate 2026-01-05 14.03.09.MP4", std::nullopt},
      {"Gate 2026-01-05 14.03.09.mp4.part", std::nullopt},
      {"Gate 2026-01-05 14.03.09 (x).mp4", std::nullopt},
      {"Gate.mp4", std::nullopt},
      {"Gate 2026-13-05 14.03.09.mp4", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(stampOf(c.name), c.time) << c.name;
  EXPECT_EQ(stampOf("x " + _stamp(time) + ".mp4"), time);
}

TEST(RecordingNames, SavedClipFile) {
  const QDateTime time(QDate(2026, 3, 5), QTime(9, 58));
  EXPECT_EQ(savedClipFile("/v/Gate", "Gate", "TWK1", time), "/v/Gate/Saved/Gate 2026-03-05 09.58.00.mp4");
  // A blank name gives way to the serial, whose slashes become spaces while its inner dots stay,
  // so it adds no folder level.
  EXPECT_EQ(savedClipFile("/v/Gate", " ", "TWK/../1", time, "ts"), "/v/Gate/Saved/TWK .. 1 2026-03-05 09.58.00.ts");
}

}  // namespace
