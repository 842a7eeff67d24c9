/*
 * With no runner installed, the synchronous call throws to its caller, while the other returns
 * normally and its function has not run.
 */
#include <gtest/gtest.h>

#include "threadkit/main_thread_runner.h"

namespace {

TEST(MainThreadCalls, WithoutRunner) {
  ASSERT_EQ(IMainThreadRunner::instance(), nullptr);
  bool ran = false;
  try {
    runOnMainThreadSync([&] { ran = true; });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No main thread runner available");
  }
  runOnMainThread([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
