#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

#include "app/shell/display_fence.h"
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

// A display that takes frames when the test says so, and counts the repaints that marked it.
class HeldDisplay : public DisplayFence {
 public:
  struct State {
    bool taken = true;
    int marks = 0;
  };
  explicit HeldDisplay(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void mark() override { ++state_->marks; }
  bool passed() override { return state_->taken; }

 private:
  std::shared_ptr<State> state_;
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

// While the display has not taken the last frame, a repaint waits however long the gap is over;
// widgets asked meanwhile are painted together once it has, and that repaint marks the display
// again.
TEST(RepaintPacing, RepaintsWaitForTheDisplayToTakeTheLastFrame) {
  QWidget window;
  window.resize(300, 200);
  Rounds rounds;
  window.installEventFilter(&rounds);
  auto display = std::make_shared<HeldDisplay::State>();
  paceRepaints(&window, 1, std::make_unique<HeldDisplay>(display));
  Counted a(&window, rounds), b(&window, rounds);
  a.setGeometry(0, 0, 100, 100);
  b.setGeometry(150, 0, 100, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.paints > 0 && b.paints > 0 && display->marks > 0; }, 10000));

  display->taken = false;
  const int paintsA = a.paints, paintsB = b.paints, marks = display->marks;
  a.update();
  QTest::qWait(20);
  b.update();
  QTest::qWait(80);
  EXPECT_EQ(a.paints, paintsA) << "painted while the display still read the last frame";
  EXPECT_EQ(b.paints, paintsB);

  display->taken = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.paints > paintsA && b.paints > paintsB; }, 10000));
  EXPECT_EQ(a.paints, paintsA + 1);
  EXPECT_EQ(b.paints, paintsB + 1);
  EXPECT_EQ(a.round, b.round);
  EXPECT_TRUE(QTest::qWaitFor([&] { return display->marks > marks; }, 10000));
}

// With no other display an extra screen opens a step right of and below the top-left of the
// visible area, where the maximised station starts, so the station's edge shows beside it; never
// under the smallest window size, and inside the visible area whenever that can hold it.
TEST(ExtraScreenPlace, BesideTheStationOnItsOnlyDisplay) {
  const QSize minimum(960, 600);
  struct Case {
    const char* name;
    QRect available;
  };
  for (const Case& c : {Case{"720p", QRect(0, 0, 1280, 720)}, Case{"1080p with a taskbar", QRect(0, 0, 1920, 1040)},
                        Case{"display right of another", QRect(1920, 0, 2560, 1400)},
                        Case{"just over the smallest window", QRect(0, 0, 1024, 640)}}) {
    SCOPED_TRACE(c.name);
    const QRect r = besideTheStation(c.available, minimum);
    EXPECT_TRUE(c.available.contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    EXPECT_GE(r.width(), minimum.width());
    EXPECT_GE(r.height(), minimum.height());
    // Its top-left corner stands clear of the station's, and the station shows to its right or below.
    EXPECT_GE(r.left() - c.available.left(), 32);
    EXPECT_GE(r.top() - c.available.top(), 32);
    EXPECT_LT(r.width(), c.available.width());
    EXPECT_LT(r.height(), c.available.height());
  }
  // A display smaller than the smallest window: the window starts at its corner.
  const QRect small(0, 0, 800, 600);
  EXPECT_EQ(besideTheStation(small, minimum), QRect(QPoint(0, 0), minimum));
}
