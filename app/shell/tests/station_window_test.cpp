// The station window on the suite's X server: what its preparation means for the clips shown in it.
#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/shell/window_setup.h"
#include "app/ui/video_player.h"
#include "app/ui/video_view.h"

// The window a clip's view first appears in keeps its native window: a new one would show black
// until everything in the window had painted again.
TEST(StationWindow, KeepsItsNativeWindowWhenTheFirstClipViewShows) {
  ui::initVideoKit();
  QWidget window;
  prepareWindow(&window, kStationTitle);
  window.resize(960, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const WId before = window.winId();

  ui::VideoPlayer player;
  auto* view = new ui::VideoView(&player, &window);
  view->setGeometry(100, 100, 480, 270);
  view->show();
  ASSERT_TRUE(view->isReady()) << "the player cannot draw into the view";
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  QCoreApplication::processEvents();
  EXPECT_EQ(window.winId(), before) << "the window was replaced";
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
}
