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
