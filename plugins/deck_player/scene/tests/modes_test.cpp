#include <atomic>
#include <vector>

#include "started_compositor.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

std::string OutputName(int channel) {
  obs_source_t* output = obs_get_output_source(uint32_t(channel));
  std::string name = SourceName(output);
  obs_source_release(output);
  return name;
}

TEST(Modes, PagesLayoutsAndModesSwitchTheOutput) {
  START_COMPOSITOR(m);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-0");
  m->SetTargetLayoutCurrentPageId(1, 64, 0);  // type 1 has pages 0..63
  EXPECT_EQ(m->CurrentPage(0, 1), 0);
  m->SetTargetLayoutCurrentPageId(1, 5, -1);
  EXPECT_TRUE(h::LogContains("SetTargetLayoutCurrentPageId(1,5,-1)"));
  EXPECT_TRUE(h::LogContains("Updated current source reference"));
  EXPECT_EQ(m->CurrentPage(0, 1), 5);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-5");
  EXPECT_EQ(SourceName(m->CurrentOutputSource()), "Split4.Scene_0-5");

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
  EXPECT_EQ(OutputName(1), "Split4.Scene_1-0");
  m->SetCurrentMode(0);
  EXPECT_EQ(OutputName(0), "Split4.Scene_0-5");
}

TEST(Modes, ViewportStores) {
  START_COMPOSITOR(m);
  EXPECT_FALSE(m->SetSceneItemViewportTransform(0, 1, m->PositionCount(), 2.0, 0, 0));
  EXPECT_FALSE(m->SetSceneItemViewportTransform(3, 1, 0, 2.0, 0, 0));
  EXPECT_FALSE(m->ResetSceneItemViewportTransform(0, 12, 0));
  ASSERT_TRUE(m->SetSceneItemViewportTransform(0, 1, 7, 9.0, 0.25, -0.25));
  ViewportTransform t = m->ApplyPendingViewport(0, 1, 7);
  EXPECT_TRUE(t.enabled);
  EXPECT_DOUBLE_EQ(t.zoom, 6.0);
  EXPECT_DOUBLE_EQ(t.panY, -0.25);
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
  EXPECT_EQ(crop.bottom, 1081 - 540);
  EXPECT_EQ(crop.top, 0);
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

// A hub with a queue of packets; records how many were rendered in each drain.
class FakeHub : public IReplayRenderHub {
 public:
  explicit FakeHub(int pending) : pending_(pending) {}
  bool TryEnterDrain() override {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    ++drainers_;
    drains_.push_back(0);
    return true;
  }
  ReplayRenderStep RenderNextPending() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (pending_ == 0) return {};
    --pending_;
    ++drains_.back();
    return {false};
  }
  void LeaveDrain() override {
    std::lock_guard lock(mutex_);
    --drainers_;
  }
  std::vector<int> Drains() {
    std::lock_guard lock(mutex_);
    return drains_;
  }
  int Pending() {
    std::lock_guard lock(mutex_);
    return pending_;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }

 private:
  std::mutex mutex_;
  int pending_;
  int drainers_ = 0;
  int calls_ = 0;
  bool closing_ = false;
  std::vector<int> drains_;
};

TEST(Modes, RenderHubsAreDrainedEightPacketsAFrame) {
  START_COMPOSITOR(m);
  FakeHub hub(20);
  ASSERT_TRUE(m->RegisterRenderHub(&hub));
  ASSERT_TRUE(m->RegisterRenderHub(&hub));  // once in the set
  EXPECT_FALSE(m->RegisterRenderHub(nullptr));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hub.Drains().size() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<int> drains = hub.Drains();
  ASSERT_GE(drains.size(), 5u);
  EXPECT_EQ(std::vector<int>(drains.begin(), drains.begin() + 4), (std::vector<int>{8, 8, 4, 0}));
  EXPECT_EQ(hub.Pending(), 0);

  // A closing hub is skipped; an unregistered one is not drained again.
  hub.Close();
  const size_t seen = hub.Drains().size();
  m->DrainRenderHubs();
  EXPECT_EQ(hub.Drains().size(), seen);
  m->UnregisterRenderHub(&hub);
  m->UnregisterRenderHub(&hub);
  FakeHub other(3);
  ASSERT_TRUE(m->RegisterRenderHub(&other));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (other.Pending() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(other.Pending(), 0);
  m->UnregisterRenderHub(&other);
  EXPECT_EQ(hub.Drains().size(), seen);
}

}  // namespace
}  // namespace deck_player
