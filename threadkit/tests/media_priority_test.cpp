#include "threadkit/media_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace {

int ownNice() { return getpriority(PRIO_PROCESS, 0); }  // of the calling thread (Linux)

// Media work must not lower the thread that asks for it: that thread (a pool worker) runs
// UI-facing tasks next and could never get its priority back without privilege.
TEST(MediaPriority, WorkRunsBelowItsCallerWhichKeepsItsOwnPriority) {
  const int base = ownNice();
  struct Case {
    int callerSteps;  // how far below the process's priority the caller runs
  };
  for (const Case c : {Case{0}, Case{12}}) {
    SCOPED_TRACE(c.callerSteps);
    std::thread([&] {
      ASSERT_EQ(setpriority(PRIO_PROCESS, 0, base + c.callerSteps), 0);
      const int caller = ownNice();
      const std::thread::id callerThread = std::this_thread::get_id();
      std::thread::id workThread;
      int inWork = -100, inStarted = -100;
      threadkit::runAtMediaPriority([&] {
        workThread = std::this_thread::get_id();
        inWork = ownNice();
        std::thread([&] { inStarted = ownNice(); }).join();
      });
      EXPECT_NE(workThread, callerThread);
      EXPECT_EQ(inWork, std::min(caller + threadkit::kMediaNiceSteps, 19));
      EXPECT_EQ(inStarted, inWork);
      EXPECT_EQ(ownNice(), caller);
    }).join();
  }
}

TEST(MediaPriority, AnExceptionOfTheWorkReachesTheCaller) {
  EXPECT_THROW(threadkit::runAtMediaPriority([] { throw std::runtime_error("decoder gone"); }),
               std::runtime_error);
}

}  // namespace
