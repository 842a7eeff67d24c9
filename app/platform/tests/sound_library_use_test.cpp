// PortAudio's start and stop keep unguarded state of their own: two threads must never be inside
// them at once, whichever part of the station (a player's stream, the look for sound devices, the
// chime) starts it. This program stands in front of PortAudio's Pa_Initialize and Pa_Terminate to
// see whether a second thread ever gets in while one is there.
#include <dlfcn.h>

#include <portaudio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "app/platform/chime.h"
#include "app/platform/sound_devices.h"
#include "portaudio_use.h"

namespace {

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_starts{0};
// Run once from inside the next start, while that thread is still in it.
std::function<void()> g_during;
std::atomic<bool> g_armed{false};

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Inside {
  Inside() {
    if (g_inside.fetch_add(1) > 0) ++g_overlaps;
  }
  ~Inside() { --g_inside; }
};

}  // namespace

extern "C" PaError Pa_Initialize(void) {
  static const auto real = next<PaError (*)()>("Pa_Initialize");
  Inside inside;
  ++g_starts;
  if (g_armed.exchange(false)) g_during();
  return real();
}

extern "C" PaError Pa_Terminate(void) {
  static const auto real = next<PaError (*)()>("Pa_Terminate");
  Inside inside;
  return real();
}

namespace {

struct Route {
  const char* name;
  std::function<void()> run;
};

const Route kPlayer{"a player's stream", [] {
                      if (AcquirePortAudio() == paNoError) ReleasePortAudio();
                    }};
const Route kLook{"the look for sound devices", [] { lookForSoundDevices(); }};

TEST(SoundLibraryUse, NoTwoThreadsStartOrStopPortAudioAtOnce) {
  struct Case {
    const Route& first;
    const Route& second;  // started on another thread while the first is inside the start
  };
  const Case cases[] = {{kLook, kPlayer}, {kPlayer, kLook}, {kPlayer, kPlayer}, {kLook, kLook}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first.name) + ", then " + c.second.name);
    ASSERT_EQ(PortAudioUseCount(), 0);
    g_overlaps = 0;
    g_starts = 0;
    std::future<void> second;
    g_during = [&] {
      second = std::async(std::launch::async, c.second.run);
      // Held back by the first, the second cannot finish; let in beside it, it would be inside now
      // or soon. Either way the first goes on after this.
      second.wait_for(std::chrono::milliseconds(300));
    };
    g_armed = true;
    c.first.run();
    ASSERT_TRUE(second.valid()) << "the first route did not start PortAudio";
    second.get();
    EXPECT_EQ(g_overlaps.load(), 0);
    // The second may come in while the first still holds its use (under load the wait above ends
    // first) and then shares that start: one start or two, never more.
    EXPECT_GE(g_starts.load(), 1);
    EXPECT_LE(g_starts.load(), 2) << "each route starts PortAudio at most once";
    EXPECT_EQ(PortAudioUseCount(), 0);
  }
}

// The chime holds its use while it is ready: a player's stream that ends meanwhile does not stop
// PortAudio under it. At rest (signed out) it gives the use back and takes one again when asked.
TEST(SoundLibraryUse, TheChimeCountsAmongTheUsesUntilItRests) {
  Chime::instance().hasOutput();
  EXPECT_EQ(PortAudioUseCount(), 1);
  ASSERT_EQ(AcquirePortAudio(), paNoError);
  ReleasePortAudio();
  EXPECT_EQ(PortAudioUseCount(), 1);
  const int starts = g_starts;
  Chime::instance().hasOutput();
  EXPECT_EQ(g_starts.load(), starts) << "a ready chime asks without starting PortAudio again";

  Chime::instance().rest();
  EXPECT_EQ(PortAudioUseCount(), 0);
  Chime::instance().rest();
  EXPECT_EQ(PortAudioUseCount(), 0) << "resting twice gives back one use";
  Chime::instance().hasOutput();
  EXPECT_EQ(PortAudioUseCount(), 1);
  EXPECT_EQ(g_starts.load(), starts + 1);
  Chime::instance().rest();
  EXPECT_EQ(g_inside.load(), 0);
}

}  // namespace
