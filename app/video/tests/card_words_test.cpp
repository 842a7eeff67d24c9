/*
 * Pins the exact wording of the card and battery texts, edge values included, and the rounding of
 * the number helpers behind the card's sizes and percentages. The functions are called directly on
 * hand-made maps.
 */
#include <gtest/gtest.h>

#include "app/ui/one_decimal.h"
#include "app/video/card_words.h"

namespace {

TEST(CardWords, RulesInOrder) {
  struct Case {
    CameraInfo info;
    std::optional<QString> words;
  };
  // The rows go from no information through the early returns to sizes and use. 8192 MB with 2048
  // free leaves 6144 used, which is 75%; 995 free of 1000 leaves 0.5%, which rounds up to 1%.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"cardTotalMb", "x"}}, std::nullopt},
      {{{"cardTotalMb", "32"}}, QString("No card")},
      {{{"card", "4"}, {"cardTotalMb", "0"}}, QString("Being formatted")},
      {{{"card", "3"}, {"cardTotalMb", "0"}}, QString("No card")},
      {{{"card", "3"}, {"cardTotalMb", "29000"}}, QString("Needs formatting")},
      {{{"card", "5"}, {"cardTotalMb", "29000"}}, QString("Needs formatting")},
      {{{"card", "2"}, {"cardTotalMb", "8192"}, {"cardFreeMb", "2048"}}, QString("Recording · 8.0 GB · 75% used")},
      {{{"card", "1"}, {"cardTotalMb", "512"}, {"cardFreeMb", "512"}}, QString("In place · 512 MB · 0% used")},
      {{{"card", "1"}, {"cardTotalMb", "29819"}, {"cardFreeMb", "0"}}, QString("In place · 29 GB · 100% used")},
      {{{"card", "1"}, {"cardTotalMb", "10240"}, {"cardFreeMb", "5120"}}, QString("In place · 10 GB · 50% used")},
      {{{"card", "1"}, {"cardTotalMb", "10239"}, {"cardFreeMb", "5120"}}, QString("In place · 10.0 GB · 50% used")},
      {{{"card", "1"}, {"cardTotalMb", "1000"}, {"cardFreeMb", "2000"}}, QString("In place · 1000 MB · 0% used")},
      {{{"cardTotalMb", "1000"}, {"cardFreeMb", "-500"}}, QString("In place · 1000 MB · 100% used")},
      {{{"card", "1"}, {"cardTotalMb", "1000"}, {"cardFreeMb", "995"}}, QString("In place · 1000 MB · 1% used")},
  };
  // EXPECT_EQ goes on after a mismatch, and the expected words help tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(cardWords(c.info), c.words) << c.words.value_or("none").toStdString();
}

// 0 and 100 are the ends of the accepted range. A number outside it, text or a missing key gives
// no words at all, not "0%".
TEST(CardWords, Battery) {
  EXPECT_EQ(batteryWords({{"battery", "100"}, {"charging", "1"}}), QString("100% · charging"));
  EXPECT_EQ(batteryWords({{"battery", "0"}}), QString("0%"));
  EXPECT_EQ(batteryWords({{"battery", "55"}, {"charging", "0"}}), QString("55%"));
  EXPECT_EQ(batteryWords({{"battery", "101"}}), std::nullopt);
  EXPECT_EQ(batteryWords({{"battery", "-1"}}), std::nullopt);
  EXPECT_EQ(batteryWords({{"battery", "full"}}), std::nullopt);
  EXPECT_EQ(batteryWords({}), std::nullopt);
}

TEST(OneDecimal, HalvesAwayFromZero) {
  EXPECT_EQ(ui::oneDecimal(1.25), "1.3");
  EXPECT_EQ(ui::oneDecimal(-1.25), "-1.3");
  // The double nearest to 0.15 lies just below it, so rounding its exact value would give 0.1; the
  // helper has to give 0.2.
  EXPECT_EQ(ui::oneDecimal(0.15), "0.2");
  EXPECT_EQ(ui::oneDecimal(6), "6.0");
  EXPECT_EQ(ui::oneDecimal(0.44), "0.4");
  EXPECT_EQ(ui::oneDecimal(9.96), "10.0");
  // A result that rounds to zero carries no minus sign.
  EXPECT_EQ(ui::oneDecimal(-0.04), "0.0");
  EXPECT_EQ(ui::wholeNumber(2.5), "3");
  EXPECT_EQ(ui::wholeNumber(-2.5), "-3");
  EXPECT_EQ(ui::wholeNumber(999.6), "1000");
}

}  // namespace
