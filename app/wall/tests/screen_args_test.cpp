/*
 * Checks how the command line of an extra screen is read: whether it asks for one at all, and what
 * becomes of missing, malformed or outsized values.
 */
#include <gtest/gtest.h>

#include "app/wall/screen_args.h"

TEST(ScreenArgs, NoScreenSwitchMeansTheMainStation) {
  EXPECT_FALSE(ScreenArgs::parse({}).has_value());
  // Other options do not make it a screen, nor does "--screen" with a value or without its dashes.
  EXPECT_FALSE(ScreenArgs::parse({"--display=3", "--site=abc", "--screen=1", "screen"}).has_value());
}

TEST(ScreenArgs, Table) {
  using Opt = std::optional<QString>;
  // Numbers always end up in range: display in 0 to 15, from at most 99999, and text that is no
  // number gives 0, even after a good value. A refused site or layout instead leaves the earlier
  // one standing, so "a" survives "bad id". An empty site is a value of its own, unlike an absent
  // one.
  struct Case {
    QStringList args;
    int display;
    int from;
    Opt site;
    Opt layout;
  } cases[] = {
      {{"--screen"}, 0, 0, {}, {}},
      {{"--screen", "--display=-3", "--from=abc", "--site=bad/id", "--layout=12345678"}, 0, 0, {}, {}},
      {{"--screen", "--site="}, 0, 0, QString(""), {}},
      {{"--site=s1", "--screen", "--from=16", "--layout=16", "--display=2"}, 2, 16, QString("s1"), QString("16")},
      {{"--screen", "--display=99", "--from=123456"}, 15, 99999, {}, {}},
      {{"--screen", "--display=99999999999999999999999"}, 15, 0, {}, {}},
      {{"--screen", "--display=4", "--display=x"}, 0, 0, {}, {}},
      {{"--screen", "--site=a", "--site=bad id", "--layout=1+5", "--layout="}, 0, 0, QString("a"), QString("1+5")},
      {{"--screen", "--site=" + QString(65, 'a')}, 0, 0, {}, {}},
      {{"--screen", "--site=ok\n", "--layout=4\n"}, 0, 0, {}, {}},
      {{"--screen", "--unknown=1", "--from=+7"}, 0, 7, {}, {}},
  };
  for (const auto& c : cases) {
    const auto a = ScreenArgs::parse(c.args);
    ASSERT_TRUE(a.has_value()) << c.args.join(' ').toStdString();
    EXPECT_EQ(a->display, c.display) << c.args.join(' ').toStdString();
    EXPECT_EQ(a->from, c.from) << c.args.join(' ').toStdString();
    EXPECT_EQ(a->site, c.site) << c.args.join(' ').toStdString();
    EXPECT_EQ(a->layout, c.layout) << c.args.join(' ').toStdString();
  }
}
