/*
 * Exercises the runner against a real engine, with the test thread acting as the UI thread. Posted
 * work and timer callbacks therefore run just while a test pumps the queue, and helper threads
 * stand in for callers elsewhere. The later tests go through the process-wide instance, which the
 * fixture clears after each test.
 */
#include "main_thread_runner.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.h"
#include "toolkit/engine.h"

extern "C" void AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(ToolkitPluginRegistrarRef registrar);

namespace {

using toolkit_test::pumpPending;
using toolkit_test::pumpUntil;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<toolkit::Engine>(toolkit::Project{}, nullptr, 320, 240);
    runner = std::make_unique<MainThreadRunner>();
    runner->setView(engine->view());
    ui = std::this_thread::get_id();
  }
  // Clears the process-wide instance, since the registration test expects to start without one.
  void TearDown() override { IMainThreadRunner::setInstance(nullptr); }

  // Runs `fn` on a thread that is not the UI thread and waits for it.
  static void fromWorker(const std::function<void()>& fn) { std::thread(fn).join(); }

  // Declared before the runner and so destroyed after it: the timer thread is joined while the
  // engine still exists, unless a test has reset the engine itself.
  std::unique_ptr<toolkit::Engine> engine;
  std::unique_ptr<MainThreadRunner> runner;
  std::thread::id ui;
};

TEST_F(Runner, PostRunsOnceOnTheUiThread) {
  int inline_runs = 0;
  runner->post([&] { ++inline_runs; });
  EXPECT_EQ(inline_runs, 1);  // on the UI thread: before post returns

  std::atomic<int> runs{0};
  std::thread::id ranOn;
  fromWorker([&] {
    EXPECT_FALSE(runner->isMainThread());
    runner->post([&] {
      ranOn = std::this_thread::get_id();
      ++runs;
    });
  });
  // The worker has been joined, so post has returned, but nothing has pumped the queue yet.
  EXPECT_EQ(runs, 0);  // never inside post
  ASSERT_TRUE(pumpUntil([&] { return runs == 1; }));
  // A second pump would expose a callback that was queued twice.
  pumpPending();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, ui);
  // On the UI thread an empty function is called directly, hence the exception.
  EXPECT_THROW(runner->post(nullptr), std::bad_function_call);
}

TEST_F(Runner, DelayedTimersAndCancel) {
  int first = 0, second = 0;
  std::atomic<int> cancelled{0};
  std::thread::id ranOn;
  Clock::time_point armedAt, ranAt;
  fromWorker([&] {
    // Taken before the timer is armed, so the measured gap cannot come out below the 300 ms delay.
    armedAt = Clock::now();
    first = runner->postDelayed(
        [&] {
          ranAt = Clock::now();
          ranOn = std::this_thread::get_id();
        },
        300);
  });
  // Armed with a shorter delay than the first timer, so by the time that one has run, a failed
  // cancel would have shown up.
  second = runner->postDelayed([&] { ++cancelled; }, 200);
  EXPECT_TRUE(runner->cancelTimer(second));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_FALSE(runner->cancelTimer(second));
  EXPECT_FALSE(runner->cancelTimer(99));
  ASSERT_TRUE(pumpUntil([&] { return ranOn != std::thread::id(); }));
  EXPECT_EQ(ranOn, ui);
  EXPECT_GE(ranAt - armedAt, 300ms);
  EXPECT_EQ(cancelled, 0);                         // it was due before the other one
  EXPECT_FALSE(runner->cancelTimer(first));        // one-shot: gone once due
  EXPECT_EQ(runner->postDelayed([] {}, 1000), 3);  // ids are never reused
}

TEST_F(Runner, RepeatingTimersUntilCancelled) {
  std::vector<Clock::time_point> runs;
  const auto armedAt = Clock::now();
  int ticker = runner->postRepeating([&] { runs.push_back(Clock::now()); }, 30);
  ASSERT_TRUE(pumpUntil([&] { return runs.size() >= 3; }));
  // Each tick is rearmed from the scan that found it due, so the third comes no sooner than 3 * 30
  // = 90 ms after arming.
  EXPECT_GE(runs[2] - armedAt, 90ms);
  EXPECT_TRUE(runner->cancelTimer(ticker));
  const size_t atCancel = runs.size();
  bool marker = false;
  // The marker timer keeps the queue pumping for about 100 ms, room for three more ticks if the
  // cancel had not worked.
  runner->postDelayed([&] { marker = true; }, 100);
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  EXPECT_LE(runs.size(), atCancel + 1);  // one already posted may still run

  int a = 0, b = 0;
  runner->postRepeating([&] { ++a; }, 20);
  runner->postRepeating([&] { ++b; }, 25);
  ASSERT_TRUE(pumpUntil([&] { return a >= 1 && b >= 1; }));
  runner->cancelAllTimers();
  const int seenA = a, seenB = b;
  marker = false;
  // Armed after cancelAllTimers, which also shows that the runner still accepts timers.
  runner->postDelayed([&] { marker = true; }, 100);
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  EXPECT_LE(a, seenA + 1);
  EXPECT_LE(b, seenB + 1);
}

TEST_F(Runner, SyncCallWaitsAndRethrows) {
  // The instance takes ownership, so the fixture's own pointer is null from here on.
  IMainThreadRunner::setInstance(std::move(runner));
  // The blocking calls need a thread of their own, because this one has to pump the queue for them
  // to finish.
  auto worker = std::async(std::launch::async, [&] {
    std::thread::id ranOn;
    runOnMainThreadSync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, ui);
    runOnMainThreadSync([] { throw std::logic_error("from the UI thread"); });
  });
  // Waits by pumping: calling get() at once would block the UI thread while the worker waits for
  // it.
  ASSERT_TRUE(pumpUntil([&] { return worker.wait_for(0s) == std::future_status::ready; }));
  try {
    worker.get();
    FAIL() << "not rethrown";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "from the UI thread");
  }
  int direct = 0;
  runOnMainThreadSync([&] { ++direct; });  // on the UI thread: inline, never waits for itself
  runOnMainThread([&] { ++direct; });
  EXPECT_EQ(direct, 2);
}

TEST_F(Runner, PostAfterTheEngineWentIsDroppedWithAMessage) {
  // The runner keeps its view pointer; with the engine gone the view refuses the post, which leads
  // to the message.
  engine.reset();
  bool ran = false;
  testing::internal::CaptureStdout();
  fromWorker([&] { runner->post([&] { ran = true; }); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Run on main thread faild for windows \n");
  pumpPending();
  EXPECT_FALSE(ran);
}

TEST_F(Runner, RegistrationInstallsTheFirstRunnerOnly) {
  ASSERT_EQ(IMainThreadRunner::instance(), nullptr);
  // A null registrar gives no view, so nothing is installed.
  AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(nullptr);
  EXPECT_EQ(IMainThreadRunner::instance(), nullptr);

  AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(
      engine->registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"));
  IMainThreadRunner* first = IMainThreadRunner::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isMainThread());
  // A second engine registers with a valid view of its own, yet the first runner has to stay.
  toolkit::Engine other(toolkit::Project{}, nullptr, 320, 240);
  AaaZsdkMainThreadRunnerPluginCApiRegisterWithRegistrar(other.registrarForPlugin("AaaZsdkMainThreadRunnerPluginCApi"));
  EXPECT_EQ(IMainThreadRunner::instance(), first);

  // Posts through the installed runner, which shows that registration also gave it a working view.
  std::atomic<bool> ran{false};
  fromWorker([&] { runOnMainThread([&] { ran = true; }); });
  EXPECT_TRUE(pumpUntil([&] { return ran.load(); }));
}

}  // namespace
