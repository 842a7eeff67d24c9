// On a real X server (the suite's virtual one).
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

#include "app/shell/display_fence.h"
#include "app/shell/window_setup.h"

namespace {

class Painted : public QWidget {
 public:
  using QWidget::QWidget;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
};

}  // namespace

// Passed with nothing marked; after a mark, passed once the server answers, without waiting for
// it; a new mark replaces the one before.
TEST(DisplayFence, TheXServersPassesOnceTheServerAnswers) {
  std::unique_ptr<DisplayFence> fence = xDisplayFence();
  ASSERT_NE(fence, nullptr) << "not on an X display";
  EXPECT_TRUE(fence->passed());
  fence->mark();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fence->passed(); }, 10000));
  EXPECT_TRUE(fence->passed());
  fence->mark();
  fence->mark();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fence->passed(); }, 10000));
}

// A window paced behind the X server's fence is painted each time it asks, one after another.
TEST(DisplayFence, AWindowPacedBehindItKeepsRepainting) {
  QWidget window;
  window.resize(400, 300);
  paceRepaints(&window);
  Painted picture(&window);
  picture.setGeometry(0, 0, 400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return picture.paints > 0; }, 10000));
  for (int i = 0; i < 20; ++i) {
    const int before = picture.paints;
    picture.update();
    ASSERT_TRUE(QTest::qWaitFor([&] { return picture.paints > before; }, 10000)) << "repaint " << i;
  }
}
