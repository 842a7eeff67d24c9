// The start and stop workers on a real device (intents are plain state), their log lines caught
// from the compositing library's log.
#include <gtest/gtest.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/qel_device.h"
#include "live_play_args.h"
#include "playback_workers.h"
#include "threadkit/heap_trim.h"

namespace deck_player {
namespace {

struct LogCapture {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::pair<int, std::string>>& Lines() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
  }
  static void Handler(int level, const char* format, va_list args, void*) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(level, text);
  }
  LogCapture() {
    base_set_log_handler(&LogCapture::Handler, nullptr);
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  ~LogCapture() { base_set_log_handler(nullptr, nullptr); }
  // Every captured line of that level containing `part`.
  std::vector<std::string> Matching(int level, const std::string& part) const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> found;
    for (auto& [l, text] : Lines())
      if (l == level && text.find(part) != std::string::npos) found.push_back(text);
    return found;
  }
};

const PlaybackEventCallback kNoEvents = [](const std::string&, int64_t, int64_t, int32_t, int32_t) { return 0; };

struct StartCase {
  const char* name;
  bool alive;
  bool replaceBeforeRun;  // a newer start of the same channel before the worker runs
  int32_t nativeResult;
  bool stopDuringStart;  // a stop of the channel while the device's start runs
  bool throws;
  bool expected;
  bool startCalled;
  const char* line;  // expected log line, empty for none
  int level;
};

TEST(PlaybackStartWorker, StagesOfAStart) {
  const std::vector<StartCase> cases = {
      {"started", true, false, 0, false, false, true, true, "", 0},
      {"already running", true, false, 1, false, false, true, true, "", 0},
      {"plugin gone", false, false, 0, false, false, false, false, "", 0},
      {"intent replaced before the run", true, true, 0, false, false, false, false,
       "[PLAYBACK_CONTROL] start_rejected client=41 mode=1 revision=100 stage=before_start_token_invalid", LOG_WARNING},
      {"device refused", true, false, -1, false, false, false, true,
       "[PLAYBACK_CONTROL] start_rejected client=41 mode=1 revision=100 stage=native_result native_result=-1",
       LOG_WARNING},
      {"stopped while starting", true, false, 0, true, false, false, true,
       "[PLAYBACK_CONTROL] start_rejected client=41 mode=1 revision=100 stage=after_start_token_invalid "
       "native_result=0",
       LOG_WARNING},
      {"start throws", true, false, 0, false, true, false, true,
       "Playback start exception client=41 mode=1 error=no camera", LOG_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto device = std::make_shared<QelDevice>(41);
    const PlaybackIntentToken token = device->BeginPlaybackIntent(1, 100, 0b10, false);
    ASSERT_EQ(token.channelMask, 0b10u);
    if (c.replaceBeforeRun) device->BeginPlaybackIntent(1, 101, 0b10, false);
    bool called = false;
    uint64_t passedMask = 0;
    const bool result = RunPlaybackStart(c.alive, *device, 41, 1, token, kNoEvents,
                                         [&](const PlaybackEventCallback&, uint64_t mask) -> int32_t {
                                           called = true;
                                           passedMask = mask;
                                           if (c.stopDuringStart) device->SetPlaybackIntent(1, 100, false, 1);
                                           if (c.throws) throw std::runtime_error("no camera");
                                           return c.nativeResult;
                                         });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(called, c.startCalled);
    if (called) {
      EXPECT_EQ(passedMask, 0b10u);
    }
    if (*c.line) {
      EXPECT_EQ(log.Matching(c.level, c.line).size(), 1u) << c.line;
    }
    EXPECT_TRUE(log.Matching(LOG_WARNING, "start_rejected").size() == (c.level == LOG_WARNING ? 1u : 0u));
  }
}

TEST(PlaybackStopWorker, AThrowingQuitAnswersFalseWithItsLine) {
  LogCapture log;
  PlaybackStopRequest request;
  request.mode = 2;
  request.revision = 77;
  EXPECT_TRUE(RunPlaybackStop([] { return true; }, 42, request));
  EXPECT_FALSE(RunPlaybackStop([]() -> bool { throw std::runtime_error("quit failed"); }, 42, request));
  EXPECT_FALSE(RunPlaybackStop([]() -> bool { throw 5; }, 42, request));
  EXPECT_EQ(log.Matching(LOG_ERROR, "Playback stop exception client=42 mode=2 revision=77 error=quit failed").size(),
            1u);
  EXPECT_EQ(log.Matching(LOG_ERROR, "Playback stop unknown exception client=42 mode=2").size(), 1u);
}

TEST(PlaybackStopWorker, QuitsTheChannelsStoppedAtTheRevision) {
  auto device = std::make_shared<QelDevice>(43);
  device->BeginPlaybackIntent(2, 500, 0xffff, false);
  ASSERT_TRUE(device->SetPlaybackIntent(2, 500, false, -1));
  PlaybackStopRequest request;
  request.mode = 2;
  request.revision = 500;
  EXPECT_TRUE(RunPlaybackStop(*device, 43, request));
  EXPECT_TRUE(device->QueryPlaybackIntent(2, -1, 500).resourcesStopped);
}

// A camera that goes (its link dropped, its tile gone) leaves what its threads made freed in their
// arenas: its device asks for that memory to go back to the system once the device has gone.
TEST(DeviceRelease, ADeviceGoneAsksForAHeapTrim) {
  auto device = std::make_shared<QelDevice>(44);
  const uint64_t asked = threadkit::heapTrimsAsked();
  device.reset();
  EXPECT_GT(threadkit::heapTrimsAsked(), asked);
}

// A stop is routine (a tile leaving the wall, the station closing): its steps are debug lines,
// not warnings on the station's standard error.
TEST(DeviceRelease, AStopsStepsAreDebugLines) {
  LogCapture log;
  auto device = std::make_shared<QelDevice>(45);
  device->QuitLivePlay(-1, 0);
  EXPECT_EQ(log.Matching(LOG_DEBUG, "QuitLivePlay begin client=45").size(), 1u);
  EXPECT_EQ(log.Matching(LOG_DEBUG, "QuitLivePlay complete client=45").size(), 1u);
  for (int level : {LOG_ERROR, LOG_WARNING, LOG_INFO})
    EXPECT_TRUE(log.Matching(level, "QuitLivePlay").empty()) << level;
}

TEST(LivePlayArgs, ScopeRequestAndPositions) {
  struct Case {
    int64_t requested, scope;
    uint64_t requestedMask, intentMask;
  };
  for (const Case& c : std::vector<Case>{
           {-1, -1, 0xFFFF, 0xFFFF},       // all channels
           {7, 3, 7, 3},                   // the scope narrows the intent, not the request
           {7, -1, 7, 7},                  // no scope: the request
           {0x1FFFF, -1, 0xFFFF, 0xFFFF},  // low 16 bits
           {-1, 0x10004, 0xFFFF, 4},
       }) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(LiveRequestedMask(c.requested), c.requestedMask);
    EXPECT_EQ(LiveIntentScope(c.requested, c.scope), c.intentMask);
  }
  std::vector<int32_t> positions(18);
  for (int i = 0; i < 18; ++i) positions[i] = 100 + i;
  const auto sent = LivePositionsFor(positions, 0xFFFF);
  EXPECT_EQ(sent[15], 115);
  EXPECT_EQ(sent[16], -1);
  EXPECT_EQ(sent[17], -1);
  EXPECT_EQ(LivePositionsFor({4, 5, 6}, 0b101), (std::vector<int32_t>{4, -1, 6}));
}

}  // namespace
}  // namespace deck_player
