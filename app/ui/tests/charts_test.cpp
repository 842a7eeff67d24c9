/*
 * Checks the chart widgets' geometry and row picking, and how the picture dialog fails and closes.
 * The chart tests compare computed fractions, heights and font sizes instead of pixels. The dialog
 * test needs a running event loop, because the failed request is reported through a signal.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>

#include "app/ui/bar_button.h"
#include "app/ui/charts.h"
#include "app/ui/hover_row.h"
#include "app/ui/show_picture.h"

using namespace ui;

TEST(RankBars, BarsFollowTheLargestCount) {
  RankBars bars({{10, "a", "Front door"}, {5, "b", "Garage"}, {0, "c", "Yard"}});
  EXPECT_DOUBLE_EQ(bars.barFraction(0), 1.0);
  EXPECT_DOUBLE_EQ(bars.barFraction(1), 0.5);
  EXPECT_DOUBLE_EQ(bars.barFraction(2), 0.0);
  // With a largest count of 0 the fraction must still be 0, not the result of 0 / 0.
  RankBars zeros({{0, "a", "Front door"}, {0, "b", "Garage"}});
  EXPECT_DOUBLE_EQ(zeros.barFraction(0), 0.0);
  EXPECT_DOUBLE_EQ(zeros.barFraction(1), 0.0);
}

TEST(RankBars, PicksOnlyWithAHandler) {
  QString picked;
  RankBars bars(
      {{3, "k1", "One"}, {1, "k2", "Two"}}, [&](const QString& k) { picked = k; }, "k2");
  bars.resize(300, 100);
  bars.show();
  // The last constructor argument is a key, so "k2" marks the second row before any click.
  EXPECT_TRUE(bars.row(1)->selected());
  QTest::mouseClick(bars.row(0), Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(picked, "k1");
  RankBars still({{3, "k1", "One"}});
  EXPECT_EQ(still.row(0)->cursor().shape(), Qt::ArrowCursor);
}

TEST(ColumnBars, HeightsKeepAFloorOfTwo) {
  ColumnBars flat(std::vector<int>(24, 0), {}, {}, {}, 96);
  for (int i = 0; i < 24; ++i) EXPECT_DOUBLE_EQ(flat.columnHeight(i), 2.0);
  ColumnBars two({7, 1}, {}, {}, {}, 96);
  EXPECT_DOUBLE_EQ(two.columnHeight(0), 96.0);
  // The floor of 2 is added to a share of the remaining 94: 7 gives 94 + 2 = 96, 1 gives about
  // 15.43.
  EXPECT_NEAR(two.columnHeight(1), 1.0 * 94 / 7 + 2, 1e-9);
  two.resize(200, two.height());
  EXPECT_EQ(two.columnAt(10), 0);
  // Two columns share the width of 200, so x = 150 falls in the second.
  EXPECT_EQ(two.columnAt(150), 1);
}

TEST(StatTile, LongValueShrinksInsteadOfWrapping) {
  StatTile small(QStringLiteral("Alerts"), QStringLiteral("12"));
  small.resize(200, small.sizeHint().height());
  EXPECT_DOUBLE_EQ(small.valueSize(), 30.0);
  StatTile big(QStringLiteral("Alerts"), QStringLiteral("1,234,567,890,123 events"));
  big.resize(120, big.sizeHint().height());
  EXPECT_LT(big.valueSize(), 30.0);
  EXPECT_GT(big.valueSize(), 1.0);
}

TEST(ShowPicture, UnreachablePictureAndTheTwoWaysToClose) {
  // A port that was just free on loopback: the request is refused.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  // Closing the listener frees the port, so the request fails without any outside server.
  probe.close();
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/p.jpg").arg(port));

  QWidget window;
  window.resize(900, 600);
  window.show();
  for (int way = 0; way < 2; ++way) {
    PictureDialog* d = showPicture(&window, url, {}, QStringLiteral("Front door · 09:05"));
    QSignalSpy settled(d, &PictureDialog::pictureSettled);
    QSignalSpy closed(d, &PictureDialog::closed);
    // This waits for a new signal, so the failure must arrive after showPicture has returned and
    // the spy is attached.
    ASSERT_TRUE(settled.wait(5000));
    EXPECT_TRUE(d->failed());
    if (way == 0) {
      auto* close = d->findChild<BarButton*>();
      ASSERT_NE(close, nullptr);
      QTest::mouseClick(close, Qt::LeftButton, {}, QPoint(4, 4));
    } else {
      QTest::keyClick(d, Qt::Key_Escape);
    }
    // Checked without waiting: closed must be emitted while the click or key is handled, and once
    // only.
    EXPECT_EQ(closed.count(), 1);
  }
}
