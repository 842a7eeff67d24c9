#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/shell/window_setup.h"

namespace {

// Counts the window's repaints that got through (installed before the pacer, so it sees what the
// pacer lets pass).
class Rounds : public QObject {
 public:
  int seen = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) ++seen;
    return false;
  }
};

class Counted : public QWidget {
 public:
  Counted(QWidget* parent, const Rounds& rounds) : QWidget(parent), rounds_(rounds) {}
  int paints = 0;
  int round = -1;  // the repaint this widget was last painted in

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    round = rounds_.seen;
  }

 private:
  const Rounds& rounds_;
};

}  // namespace

// Two widgets asked to repaint right after a repaint: neither is painted before the gap, both
// are painted then, in one repaint, and nothing asked for is lost.
TEST(RepaintPacing, RepaintsAskedWithinTheGapAreHeldAndJoined) {
  QWidget window;
  window.resize(300, 200);
  Rounds rounds;
  window.installEventFilter(&rounds);
  paceRepaints(&window, 1500);
  Counted a(&window, rounds), b(&window, rounds);
  a.setGeometry(0, 0, 100, 100);
  b.setGeometry(150, 0, 100, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.paints > 0 && b.paints > 0; }, 10000));

  const int before = a.paints;
  a.update();
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.paints > before; }, 10000));

  const int paintsA = a.paints, paintsB = b.paints;
  a.update();
  b.update();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(a.paints, paintsA);
  EXPECT_EQ(b.paints, paintsB);

  ASSERT_TRUE(QTest::qWaitFor([&] { return a.paints > paintsA && b.paints > paintsB; }, 10000));
  EXPECT_EQ(a.paints, paintsA + 1);
  EXPECT_EQ(b.paints, paintsB + 1);
  EXPECT_EQ(a.round, b.round);
}
