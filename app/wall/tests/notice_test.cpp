/*
 * Shows the wall's notice in a real window, with and without an action, and checks where its
 * action can be clicked and how wide its text runs. Both tests also save a picture of the window.
 */
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/ui/icons.h"
#include "app/wall/notice.h"

namespace {

void shoot(QWidget& w, const QString& name) {
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  // QPixmap::save does not create folders, so the folder has to exist first.
  QDir().mkpath(dir);
  w.grab().save(dir + '/' + name);
}

TEST(Notice, ActionLineRunsItsAction) {
  int loads = 0;
  _Notice notice(ui::icon::cloudOff, "Could not load the cameras",
                 "The cloud did not answer. Check the connection of this computer and try again.",
                 QStringLiteral("Try again"), [&] { ++loads; });
  notice.resize(900, 520);
  notice.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
  const QRectF action = notice.actionRect();
  ASSERT_FALSE(action.isEmpty());
  // The action is centred: half of the 900 pixel width, give or take one for rounding.
  EXPECT_NEAR(action.center().x(), 450, 1);
  QTest::mouseClick(&notice, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(loads, 0);
  QTest::mouseClick(&notice, Qt::LeftButton, {}, action.center().toPoint());
  EXPECT_EQ(loads, 1);
  shoot(notice, "wall_notice_try_again.png");
  // The column stays at most 380 pixels wide: the body wraps.
  const QImage picture = notice.grab().toImage();
  // Finds the first column with anything brighter than grey 60, which counts as drawn content. A
  // centred 380 pixel column starts at (900 - 380) / 2 = 260, and one pixel of slack makes the
  // limit 259.
  int leftmost = picture.width();
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (qGray(picture.pixel(x, y)) > 60) leftmost = std::min(leftmost, x);
  EXPECT_GE(leftmost, (900 - 380) / 2 - 1);
}

TEST(Notice, WithoutActionNothingIsClickable) {
  _Notice notice(ui::icon::videocam, "Video could not start on this computer",
                 "The video engine did not start. The cameras stay listed; restart the station to try again.");
  notice.resize(640, 400);
  notice.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
  EXPECT_TRUE(notice.actionRect().isEmpty());
  shoot(notice, "wall_notice_video_failed.png");
}

}  // namespace
