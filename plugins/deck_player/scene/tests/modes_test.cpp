/*
 * Checks the running compositor from outside: which scene it puts on the output, which viewport
 * and crop its scene items get, and how it drains registered render hubs. Changes go through the
 * compositor's setters and are read back from libobs, from the compositor's getters or from its
 * log. The hub test works across threads: packets are queued first, the compositor then presents
 * them while composing, and the test polls a count kept under a mutex. A frame counter run by
 * libobs shows which presents shared a composed frame.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "replay_render_hub.h"

#include "started_compositor.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

// The output as libobs shows it: switches land on the graphics thread.
std::string OutputName(int channel) {
  GraphicsTasksDone();
  obs_source_t* output = obs_get_output_source(uint32_t(channel));
  std::string name = SourceName(output);
  // obs_get_output_source adds a reference, so it is released here. The name is already copied
  // into a std::string and outlives it.
  obs_source_release(output);
  return name;
}

TEST(Modes, PagesLayoutsAndModesSwitchTheOutput) {
  START_COMPOSITOR(m);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-0");
  m->SetTargetLayoutCurrentPageId(1, 64, 0);  // type 1 has pages 0..63
  EXPECT_EQ(m->CurrentPage(0, 1), 0);
  // Mode -1 stands for the current mode: the page change shows up under mode 0.
  m->SetTargetLayoutCurrentPageId(1, 5, -1);
  EXPECT_TRUE(h::LogContains("SetTargetLayoutCurrentPageId(1,5,-1)"));
  EXPECT_TRUE(h::LogContains("Updated current source reference"));
  EXPECT_EQ(m->CurrentPage(0, 1), 5);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-5");
  EXPECT_EQ(SourceName(m->CurrentOutputSource()), "Split4.Scene_0-5");

  // Mode 3 and layout type 12 are out of range, so mode 0 and its layout type 1 must still stand
  // after these calls.
  m->SetCurrentMode(3);
  m->SetLayoutType(3, 1);
  m->SetLayoutType(0, 12);
  EXPECT_EQ(m->CurrentMode(), 0);
  EXPECT_EQ(m->CurrentLayout(0), 1);

  m->SetLayoutType(0, 7);
  EXPECT_EQ(OutputName(0), "Split16.Scene_0-0");
  m->SetTargetLayoutCurrentPageId(7, 3, 0);
  EXPECT_EQ(OutputName(0), "Split16.Scene_0-3");
  m->SetLayoutType(0, 1);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-5");  // the page of type 1 was kept

  // Another mode's page changes nothing on the output.
  m->SetTargetLayoutCurrentPageId(1, 0, 1);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-5");
  m->SetCurrentMode(1);
  EXPECT_EQ(m->CurrentMode(), 1);
  // Mode 1 is read on output channel 1. Going back to mode 0 finds its page 5 unchanged on channel
  // 0.
  EXPECT_EQ(OutputName(1), "Split4.Scene_1-0");
  m->SetCurrentMode(0);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-5");
}

TEST(Modes, ViewportStores) {
  START_COMPOSITOR(m);
  // Each refused call has one bad argument: a position equal to the count, mode 3, then layout
  // type 12.
  EXPECT_FALSE(m->SetSceneItemViewportTransform(0, 1, m->PositionCount(), 2.0, 0, 0));
  EXPECT_FALSE(m->SetSceneItemViewportTransform(3, 1, 0, 2.0, 0, 0));
  EXPECT_FALSE(m->ResetSceneItemViewportTransform(0, 12, 0));
  // A zoom beyond the limit is accepted and cut to 6.0 when applied, with the pan kept.
  ASSERT_TRUE(m->SetSceneItemViewportTransform(0, 1, 7, 9.0, 0.25, -0.25));
  ViewportTransform t = m->ApplyPendingViewport(0, 1, 7);
  EXPECT_TRUE(t.enabled);
  EXPECT_DOUBLE_EQ(t.zoom, 6.0);
  EXPECT_DOUBLE_EQ(t.panY, -0.25);
  // A zoom this close to 1 counts as none: the transform is disabled, zoom becomes exactly 1.0 and
  // the pan is dropped.
  ASSERT_TRUE(m->SetSceneItemViewportTransform(0, 1, 7, 1.0005, 0.5, 0.5));
  t = m->ApplyPendingViewport(0, 1, 7);
  EXPECT_FALSE(t.enabled);
  EXPECT_DOUBLE_EQ(t.zoom, 1.0);
  EXPECT_DOUBLE_EQ(t.panX, 0.0);
  // Two stores before the next frame: only the second is applied.
  m->SetSceneItemViewportTransform(0, 1, 7, 2.0, 0.1, 0);
  m->SetSceneItemViewportTransform(0, 1, 7, 3.0, 0.2, 0);
  EXPECT_DOUBLE_EQ(m->ApplyPendingViewport(0, 1, 7).zoom, 3.0);
  EXPECT_DOUBLE_EQ(m->AppliedViewport(0, 1, 7).panX, 0.2);
}

TEST(Modes, DualSensorStitchCrop) {
  START_COMPOSITOR(m);
  obs_source_t* source = m->PositionSource(0, 12);
  // The third argument picks the half cut away: 1 crops the top, 0 the bottom. The crop must reach
  // the position's item in every layout, not just the one showing.
  m->SetDualSensorStitchCrop(source, 0, 1, 1440);
  for (int L = 0; L < kLayoutCount; ++L) {
    obs_sceneitem_crop crop{};
    obs_sceneitem_get_crop(m->LayoutItem(0, L, 12), &crop);
    EXPECT_EQ(crop.top, 720) << L;
    EXPECT_EQ(crop.bottom, 0) << L;
  }
  m->SetDualSensorStitchCrop(source, 0, 0, 1081);
  obs_sceneitem_crop crop{};
  obs_sceneitem_get_crop(m->LayoutItem(0, 4, 12), &crop);
  // An odd height keeps the rounded-down half: of 1081 rows 540 stay and 541 are cropped.
  EXPECT_EQ(crop.bottom, 1081 - 540);
  EXPECT_EQ(crop.top, 0);
  // Height 0 lifts the crop in every layout and also clears the stitch settings on the source.
  m->SetDualSensorStitchCrop(source, 0, 0, 0);
  for (int L = 0; L < kLayoutCount; ++L) {
    obs_sceneitem_get_crop(m->LayoutItem(0, L, 12), &crop);
    EXPECT_EQ(crop.top + crop.bottom + crop.left + crop.right, 0) << L;
  }
  obs_data_t* settings = obs_source_get_settings(source);
  EXPECT_FALSE(obs_data_get_bool(settings, "support_dual_sensor_stitch"));
  EXPECT_EQ(obs_data_get_int(settings, "dual_sensor_stitch_channel"), -1);
  obs_data_release(settings);
  m->SetDualSensorStitchCrop(source, 3, 0, 1440);  // ignored
  m->SetDualSensorStitchCrop(nullptr, 0, 0, 1440);
}

// A render callback of the test's own: libobs calls it in every composed frame, as it calls the
// compositor's, so the frame number tells the compositor's drains apart.
std::atomic<int> g_composedFrame{0};
void CountComposedFrame(void*, uint32_t, uint32_t) { g_composedFrame.fetch_add(1); }

// A hub whose displayed frames (one per track) are rendered and queued before the compositor
// drains it; records the composed frame of each present.
struct QueuedHub {
  ReplayRenderHub hub;
  std::mutex mutex;
  std::vector<int> presentFrames;

  void Queue(int frames, int firstMode = 0) {
    for (int i = 0; i < frames; ++i) {
      ReplayRenderHubFramePacket p;
      // Sixteen channels fill a mode before the next begins, so 20 frames cover mode 0 and
      // channels 0 to 3 of mode 1, with no track used twice.
      p.mode = firstMode + i / 16;
      p.channel = i % 16;
      p.generation = 1;
      p.sequence = 1;
      hub.Submit(
          std::move(p), [](const ReplayRenderHubFramePacket&) { return 0; }, [] { return true; },
          [this](const ReplayRenderHubFramePacket&) {
            std::lock_guard lock(mutex);
            presentFrames.push_back(g_composedFrame.load());
            return uint64_t(0);
          },
          nullptr, nullptr, /*compositorDrains=*/true);
    }
  }
  size_t Presents() {
    std::lock_guard lock(mutex);
    return presentFrames.size();
  }
  // Presents per composed frame, in frame order.
  std::vector<int> PerFrame() {
    std::lock_guard lock(mutex);
    std::vector<int> counts;
    for (size_t i = 0; i < presentFrames.size(); ++i) {
      // A new frame number opens a new count: presents in frames 5, 5, 6 give {2, 1}. Composed
      // frames without a present leave no entry.
      if (i == 0 || presentFrames[i] != presentFrames[i - 1]) counts.push_back(0);
      ++counts.back();
    }
    return counts;
  }
};

bool WaitPresents(QueuedHub& hub, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hub.Presents() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Counts once more, so a present that lands just as the deadline passes still succeeds.
  return hub.Presents() >= count;
}

TEST(Modes, RenderHubsAreDrainedEightPacketsAFrame) {
  START_COMPOSITOR(m);
  obs_add_main_render_callback(CountComposedFrame, nullptr);
  QueuedHub hub;
  // Queued before registration, so the first drain finds all 20 waiting. Otherwise it could meet
  // fewer than eight and the split 8, 8, 4 would not be stable.
  hub.Queue(20);
  ASSERT_TRUE(m->RegisterRenderHub(&hub.hub));
  ASSERT_TRUE(m->RegisterRenderHub(&hub.hub));  // once in the set
  EXPECT_FALSE(m->RegisterRenderHub(nullptr));
  ASSERT_TRUE(WaitPresents(hub, 20));
  EXPECT_EQ(hub.PerFrame(), (std::vector<int>{8, 8, 4}));

  // An unregistered hub is not drained again.
  m->UnregisterRenderHub(&hub.hub);
  m->UnregisterRenderHub(&hub.hub);
  // Mode 2 is a track the first 20 frames did not use. The packet stays queued while the other
  // hub's three presents prove that drains have run since, so an unchanged count of 20 means this
  // hub was passed over.
  hub.Queue(1, 2);
  QueuedHub other;
  other.Queue(3);
  ASSERT_TRUE(m->RegisterRenderHub(&other.hub));
  ASSERT_TRUE(WaitPresents(other, 3));
  EXPECT_EQ(other.PerFrame(), (std::vector<int>{3}));
  // The compositor was given the address of a local hub, so it must be unregistered before the hub
  // goes out of scope.
  m->UnregisterRenderHub(&other.hub);
  EXPECT_EQ(hub.Presents(), 20u);

  // A closed hub is skipped.
  QueuedHub closed;
  closed.hub.Close();
  ASSERT_TRUE(m->RegisterRenderHub(&closed.hub));
  m->DrainRenderHubs();
  m->UnregisterRenderHub(&closed.hub);
  obs_remove_main_render_callback(CountComposedFrame, nullptr);
}

}  // namespace
}  // namespace deck_player
