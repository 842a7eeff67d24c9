// Authorization, refresh and sensor positions against the started compositor's position sources.
#include <gtest/gtest.h>
#include <obs.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "device/qel_device.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/tests/started_compositor.h"

namespace deck_player {
namespace {

// Checks how QelDevice authorises compositor sources for a playback intent. The tests put sources
// into the layout manager under a client number, drive a QelDevice built with that same number,
// and read the outcome back from the source's settings, its enabled flag or the submitted frame
// block. A test that binds position sources has to end with Release for its client. Settings holds
// one reference for its own lifetime, so a temporary in each expectation reads the values current
// at that moment.
struct Settings {
  explicit Settings(obs_source_t* source) : data(obs_source_get_settings(source)) {}
  ~Settings() { obs_data_release(data); }
  // True only for a value set explicitly, so it tells a stored false from a missing key; Bool
  // gives false for both.
  bool Has(const char* key) const { return obs_data_has_user_value(data, key); }
  int64_t Int(const char* key) const { return obs_data_get_int(data, key); }
  bool Bool(const char* key) const { return obs_data_get_bool(data, key); }
  obs_data_t* data;
};

// A live position bound as the live worker binds it.
obs_source_t* Bind(VideoLayoutManager* m, int mode, int64_t client, int channel, int position, int sensor) {
  // Client 12 on channel 3 gives "-12-3"; in mode 0 the full name becomes "liveplay-12-3".
  const std::string suffix = "-" + std::to_string(client) + "-" + std::to_string(channel);
  obs_sceneitem_t* item = m->BindPositionSource(suffix, &position, mode);
  if (!item) return nullptr;
  // libobs adds no reference here, so callers get a borrowed pointer and must not release it.
  obs_source_t* source = obs_sceneitem_get_source(item);
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "client_pid", client);
  obs_data_set_int(settings, "sensor_id", sensor);
  obs_data_set_int(settings, "position_id", position);
  // The update merges these values into the source's own settings, which is why the local object
  // can be released straight after.
  obs_source_update(source, settings);
  obs_data_release(settings);
  return source;
}

void Release(VideoLayoutManager* m, int64_t client) {
  for (int mode = 0; mode < 3; ++mode)
    for (auto& [source, channel] : m->FindPlaybackSources(client, mode)) {
      // The reset comes first because the reference obtained from the lookup keeps the source
      // alive during it; that reference is given back on the next line.
      m->ResetPositionSource(source, mode, kEmptyFrame, nullptr, nullptr, 0, 0, 0, client, channel);
      obs_source_release(source);
    }
}

// Channels 3 and 30 are chosen because "-12-3" is also the beginning of "-12-30": a prefix
// comparison would authorise both sources.
TEST(SceneAuthorization, NamesCompareWhole) {
  START_COMPOSITOR(m);
  QelDevice d(12);
  obs_source_t* three = Bind(m, 0, 12, 3, 1, 3);
  obs_source_t* thirty = Bind(m, 0, 12, 30, 2, 3);
  ASSERT_TRUE(three && thirty);
  d.ApplyPlaybackSourceAuthorization(three, 0, 3);
  // Asks for channel 3 on the channel 30 source, which must leave its settings untouched.
  d.ApplyPlaybackSourceAuthorization(thirty, 0, 3);
  EXPECT_TRUE(Settings(three).Has("playback_revoked"));
  EXPECT_FALSE(Settings(three).Bool("playback_revoked"));  // never used: current
  EXPECT_EQ(Settings(three).Int("playback_intent_id"), 0);
  EXPECT_TRUE(obs_source_enabled(three));
  EXPECT_FALSE(Settings(thirty).Has("playback_revoked"));

  // Record mode also takes the media-file sources of play by path, whatever follows the prefix.
  obs_source_t* file = obs_source_create_private("image_source", "file_ffmpeg_12_3_clip.mp4", nullptr);
  obs_source_t* other = obs_source_create_private("image_source", "file_ffmpeg_12_30_clip", nullptr);
  d.ApplyPlaybackSourceAuthorization(file, 1, 3);
  d.ApplyPlaybackSourceAuthorization(other, 1, 3);
  EXPECT_TRUE(Settings(file).Has("playback_revoked"));
  EXPECT_FALSE(Settings(other).Has("playback_revoked"));
  d.ApplyPlaybackSourceAuthorization(file, 0, 3);  // not in live mode
  obs_source_release(file);
  obs_source_release(other);
  Release(m, 12);
}

TEST(SceneAuthorization, StopRevokesAndStartRebinds) {
  START_COMPOSITOR(m);
  QelDevice d(13);
  obs_source_t* source = Bind(m, 0, 13, 0, 4, 0);
  ASSERT_TRUE(source);
  // The third argument is a bit mask of channels: 1 is channel 0, 2 is channel 1, and 3 is both.
  PlaybackIntentToken token = d.BeginPlaybackIntent(0, 100, 1, false);
  d.StorePlaybackIntentToken(token, d.CurrentIntentMask(token));
  d.CommitPlaybackBinding(0, -1);
  d.Slot(0, 0).source = source;
  d.RefreshBoundChannels(0, 1, false);
  EXPECT_FALSE(Settings(source).Bool("playback_revoked"));
  EXPECT_EQ(Settings(source).Int("playback_intent_id"), 100);
  EXPECT_EQ(Settings(source).Int("dual_sensor_session_id"), 100);
  EXPECT_EQ(Settings(source).Int("playback_binding_serial"), 1);

  // Read before both stops, so the difference of 2 checked below covers the refused and the
  // accepted one together.
  const int64_t revision = m->SwapRevision(0);
  EXPECT_FALSE(d.SetPlaybackIntent(0, 50, false, 0));  // older stop: refused, still re-authorised
  EXPECT_TRUE(obs_source_enabled(source));
  // 101 is newer than the committed 100, so this stop is accepted; -1 in place of a channel number
  // still reaches channel 0.
  EXPECT_TRUE(d.SetPlaybackIntent(0, 101, false, -1));
  EXPECT_TRUE(Settings(source).Bool("playback_revoked"));
  EXPECT_FALSE(obs_source_enabled(source));
  EXPECT_EQ(m->SwapRevision(0), revision + 2);
  // The slot was handed the bare pointer without a reference of its own, so it is cleared before
  // Release resets the source.
  d.Slot(0, 0).source = nullptr;
  Release(m, 13);
}

// The UI thread stops cameras and looks positions up while the manager is busy elsewhere (a
// layout change waiting for a render pass, a reset): neither may wait for it.
TEST(SceneAuthorization, AStopAndLookupsGoOnWhileTheManagerIsBusy) {
  START_COMPOSITOR(m);
  QelDevice d(14);
  obs_source_t* source = Bind(m, 0, 14, 0, 6, 0);
  ASSERT_TRUE(source);
  std::unique_lock busy(m->ManagerMutex());
  // The async policy forces a second thread. A deferred task would never become ready in wait_for
  // and would run on this thread, which holds the mutex.
  auto asked = std::async(std::launch::async, [&] {
    const bool accepted = d.SetPlaybackIntent(0, 7, false, -1);
    return std::make_pair(accepted, m->GetPositionSourceInfo(0, 6));
  });
  const bool answered = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Unlock before the assertion: if it fails, the test returns and the future's destructor waits
  // for the task, which would hang for good if the task were still blocked on this mutex.
  busy.unlock();
  ASSERT_TRUE(answered) << "a stop or a lookup waited for the manager mutex";
  const auto [accepted, info] = asked.get();
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(Settings(source).Bool("playback_revoked"));
  EXPECT_FALSE(obs_source_enabled(source));
  EXPECT_EQ(info.sourceName, "liveplay-14-0");
  EXPECT_EQ(info.clientPid, 14);
  EXPECT_EQ(info.sensorId, 0);
  Release(m, 14);
}

TEST(SceneAuthorization, RefreshNotifiesOnlySlotsWithTextureAndFrame) {
  START_COMPOSITOR(m);
  QelDevice d(14);
  std::vector<std::string> events;
  d.SetLiveEventCallback([&](const std::string& e, int64_t a, int64_t b, int32_t ch, int32_t x) {
    events.push_back(e + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(ch) + " " +
                     std::to_string(x));
    return 0;
  });
  obs_source_t* a = Bind(m, 0, 14, 0, 5, 0);
  obs_source_t* b = Bind(m, 0, 14, 1, 6, 1);
  ASSERT_TRUE(a && b);
  PlaybackIntentToken token = d.BeginPlaybackIntent(0, 7, 3, false);
  d.StorePlaybackIntentToken(token, 3);
  d.CommitPlaybackBinding(0, -1);
  QelRender& withTexture = d.Slot(0, 0);
  withTexture.source = a;
  withTexture.textureId = 3001;
  withTexture.position = 5;
  withTexture.firstFrameRendered = true;
  // Has a source and a rendered frame but no texture id, so it must produce no event.
  QelRender& noTexture = d.Slot(0, 1);
  noTexture.source = b;
  noTexture.firstFrameRendered = true;
  d.RefreshBoundChannels(0, 3, true);
  // The text reads texture 3001, position 5, channel 0, and a final 0.
  EXPECT_EQ(events, std::vector<std::string>{"LivePlayOK 3001 5 0 0"});
  EXPECT_EQ(Settings(b).Int("playback_intent_id"), 7);  // re-authorised all the same
  events.clear();
  // With the last argument false, even the slot that has both texture and frame stays silent.
  d.RefreshBoundChannels(0, 3, false);
  EXPECT_TRUE(events.empty());
  withTexture.source = noTexture.source = nullptr;
  Release(m, 14);
}

TEST(SceneAuthorization, SensorPositions) {
  START_COMPOSITOR(m);
  QelDevice d(15);
  EXPECT_TRUE(d.GetSensorPositionIds().empty());
  ASSERT_TRUE(Bind(m, 0, 15, 0, 7, 0));
  ASSERT_TRUE(Bind(m, 0, 15, 2, 9, 2));
  // The list is indexed by sensor: 7 at index 0, 9 at index 2, and -1 filling the gap at sensor 1,
  // where nothing is bound.
  EXPECT_EQ(d.GetSensorPositionIds(), (std::vector<int32_t>{7, -1, 9}));
  Release(m, 15);
}

TEST(SceneAuthorization, FramesCarryTheChannelsIntent) {
  START_COMPOSITOR(m);
  QelDevice d(17);
  obs_source_t* source = compositor_harness::FeedPosition(0, 8, 17, 1, {});
  ASSERT_TRUE(source);
  const auto units = compositor_harness::EncodeSolidH264(64, 36, 200, 40, 40, 2);
  // The block stores only the address of the encoded bytes, so `units` must outlive each submit.
  // The identity flag is set up front so that its removal can be observed.
  auto block = [&](size_t i) {
    ppcs_frame_block b{};
    b.type = units[i].key ? 0 : 1;
    b.length = uint32_t(units[i].bytes.size());
    b.flags = PPCS_BLOCK_VALID | (units[i].key ? PPCS_BLOCK_KEY : 0) | PPCS_BLOCK_IDENTITY;
    b.data = uint64_t(uintptr_t(units[i].bytes.data()));
    return b;
  };

  // Never used: passed on without the identity.
  ppcs_frame_block first = block(0);
  EXPECT_EQ(d.SubmitFrameToSource(source, &first, int32_t(first.length), 1), PPCS_USER_OK);
  EXPECT_EQ(first.flags & PPCS_BLOCK_IDENTITY, 0u);

  PlaybackIntentToken token = d.BeginPlaybackIntent(0, 9, 2, false);
  d.StorePlaybackIntentToken(token, 2);
  d.CommitPlaybackBinding(0, 1);
  d.ApplyPlaybackSourceAuthorization(source, 0, 1);
  // Submitting writes into the caller's block: the identity fields start at zero here and are
  // filled from the channel's committed intent.
  ppcs_frame_block second = block(1);
  EXPECT_EQ(d.SubmitFrameToSource(source, &second, int32_t(second.length), 1), PPCS_USER_OK);
  EXPECT_NE(second.flags & PPCS_BLOCK_IDENTITY, 0u);
  EXPECT_EQ(second.client_id, 17);
  EXPECT_EQ(second.mode, 0);
  EXPECT_EQ(second.channel, 1);
  EXPECT_EQ(second.intent_id, 9);

  d.SetPlaybackIntent(0, 10, false, 1);  // stale from now on
  ppcs_frame_block third = block(1);
  EXPECT_EQ(d.SubmitFrameToSource(source, &third, int32_t(third.length), 1), PPCS_USER_STALE);
  // Channel 16 and, below, a null source also get the stale answer.
  EXPECT_EQ(d.SubmitFrameToSource(source, &third, int32_t(third.length), 16), PPCS_USER_STALE);
  EXPECT_EQ(d.SubmitFrameToSource(nullptr, &third, int32_t(third.length), 1), PPCS_USER_STALE);
  Release(m, 17);
}

TEST(SceneAuthorization, SlotResetInsideTheGraphicsContext) {
  START_COMPOSITOR(m);
  QelDevice d(16);
  QelRender& slot = d.Slot(1, 4);
  obs_enter_graphics();
  slot.target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
  slot.staging = gs_stagesurface_create(16, 16, GS_RGBA);
  // The context is left before ResetSlot runs, so the reset gets no graphics context from its
  // caller, though destroying these objects needs one.
  obs_leave_graphics();
  ASSERT_TRUE(slot.target && slot.staging);
  ResetSlot(slot);
  EXPECT_EQ(slot.target, nullptr);
  EXPECT_EQ(slot.staging, nullptr);
}

}  // namespace
}  // namespace deck_player
