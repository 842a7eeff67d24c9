/*
 * Checks how the connect pool hands out its tickets and how both clocks run and cancel callbacks.
 * The pool tests compare the keys each request or release grants. The fake clock is driven by
 * advance, the system clock by a real Qt event loop.
 */
#include "core/clock.h"
#include "core/connect_pool.h"
#include "fake_clock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(ConnectPool, GrantsFourAndOnePerCall) {
  ConnectPool pool;
  EXPECT_EQ(pool.request(1), QList<int>{1});
  EXPECT_EQ(pool.request(2), QList<int>{2});
  EXPECT_EQ(pool.request(3), QList<int>{3});
  EXPECT_EQ(pool.request(4), QList<int>{4});
  // Four tickets are out, so 5 and 6 are granted nothing and wait in request order.
  EXPECT_EQ(pool.request(5), QList<int>{});
  EXPECT_EQ(pool.request(6), QList<int>{});
  EXPECT_EQ(pool.release(3), QList<int>{5});  // the oldest waiting, one only
  EXPECT_EQ(pool.active(), (QList<int>{1, 2, 4, 5}));
  EXPECT_EQ(pool.waiting(), QList<int>{6});
}

TEST(ConnectPool, WaitingAndUnknownReleases) {
  ConnectPool pool;
  for (int t = 1; t <= 6; ++t) pool.request(t);
  // 5 held no ticket, so its release frees none and must not promote 6.
  EXPECT_EQ(pool.release(5), QList<int>{});  // withdrawn, never granted later
  EXPECT_EQ(pool.release(42), QList<int>{});
  EXPECT_EQ(pool.release(1), QList<int>{6});
  EXPECT_EQ(pool.release(2), QList<int>{});
  EXPECT_EQ(pool.active(), (QList<int>{3, 4, 6}));
  EXPECT_TRUE(pool.waiting().isEmpty());
}

TEST(FakeClock, FiresInTimeOrderAndHonoursCancel) {
  FakeClock clock;
  QStringList fired;
  auto late = clock.schedule(3s, [&] { fired << QString::number(clock.nowMs()); });
  auto early = clock.schedule(1s, [&] { fired << QString::number(clock.nowMs()); });
  auto dropped = clock.schedule(2s, [&] { fired << "cancelled"; });
  dropped->cancel();
  clock.advance(5s);
  // Each callback sees its own due time, not the 5000 that advance ends at.
  EXPECT_EQ(fired, (QStringList{"1000", "3000"}));
  EXPECT_EQ(clock.nowMs(), 5000);
  late->cancel();  // after it fired: nothing
}

TEST(SystemClock, FiresOnTheLoopAndCancels) {
  int argc = 1;
  char name[] = "vve_core_test";
  char *argv[] = {name};
  // Qt timers need an application object and a running loop to fire.
  QCoreApplication app(argc, argv);
  SystemClock clock;
  const qint64 before = clock.nowMs();
  bool cancelledRan = false;
  auto cancelled = clock.schedule(1ms, [&] { cancelledRan = true; });
  cancelled->cancel();
  QEventLoop loop;
  bool ran = false;
  auto handle = clock.schedule(5ms, [&] {
    ran = true;
    loop.quit();
  });
  QTimer::singleShot(30s, &loop, &QEventLoop::quit);  // a broken clock must not hang the test
  loop.exec();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(cancelledRan);
  EXPECT_GE(clock.nowMs(), before);
  handle->cancel();  // already fired
}

}  // namespace
