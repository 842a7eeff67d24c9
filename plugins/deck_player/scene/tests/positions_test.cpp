/*
 * Checks the compositor's table of playback positions from the outside: cameras are bound to
 * positions, then reset, released, swapped or looked up, and the outcome is read back from source
 * names, settings, scene items and log lines. Cases start a compositor of their own and mostly go
 * through Bind, which writes the ids that later lookups must answer. Two cases hold a reset
 * halfway, one in its picture call and one at its settings lock, and ask from other threads what
 * still answers. Those threads must be let go and joined before a fatal assertion may leave the
 * test.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "scene/module/ppcs_user_call.h"
#include "started_compositor.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

// The string belongs to the settings object, so it is copied before the reference that
// obs_source_get_settings took is given back.
std::string Setting(obs_source_t* source, const char* key) {
  obs_data_t* settings = obs_source_get_settings(source);
  std::string value = obs_data_get_string(settings, key);
  obs_data_release(settings);
  return value;
}

// A key that was never set reads as 0, so an expected 0 means "cleared or absent", while an
// expected -1 must have been put there.
int64_t IntSetting(obs_source_t* source, const char* key) {
  obs_data_t* settings = obs_source_get_settings(source);
  int64_t value = obs_data_get_int(settings, key);
  obs_data_release(settings);
  return value;
}

// Goes through PpcsUpdateSettings with an object that holds only the given keys, then drops its
// own reference to it.
void SetInts(obs_source_t* source, std::initializer_list<std::pair<const char*, int64_t>> values) {
  obs_data_t* settings = obs_data_create();
  for (const auto& [key, value] : values) obs_data_set_int(settings, key, value);
  PpcsUpdateSettings(source, settings);
  obs_data_release(settings);
}

// `position` goes in as the wanted position and comes out as the one given. Client 7, channel 0
// makes the suffix "-7-0", which becomes "liveplay-7-0" in mode 0 and "recordplay-7-0" in mode 1.
// The intent 11 and serial 12 are fixed so that lookups can be checked against them. The source is
// borrowed from the scene item: callers must not release it. When no position is free the result
// is null and no settings are written.
obs_source_t* Bind(VideoLayoutManager* m, int64_t client, int channel, int* position, int mode = 0) {
  const std::string suffix = "-" + std::to_string(client) + "-" + std::to_string(channel);
  obs_sceneitem_t* item = m->BindPositionSource(suffix, position, mode);
  if (!item) return nullptr;
  obs_source_t* source = obs_sceneitem_get_source(item);
  SetInts(
      source,
      {{"client_pid", client}, {"sensor_id", channel}, {"playback_intent_id", 11}, {"playback_binding_serial", 12}});
  return source;
}

TEST(Positions, ExpansionTargets) {
  START_COMPOSITOR(m);
  EXPECT_FALSE(m->ExpandLiveSourcePool(100));
  EXPECT_TRUE(h::LogContains("Invalid live source expansion target: 100"));
  // 64 is accepted although it adds nothing beyond positions 0 to 63: the next line still finds no
  // position 64.
  EXPECT_TRUE(m->ExpandLiveSourcePool(64));
  EXPECT_EQ(m->LiveCapacity(), 64);
  EXPECT_EQ(m->PositionSource(0, 64), nullptr);
  ASSERT_TRUE(m->ExpandLiveSourcePool(128));
  EXPECT_TRUE(h::LogContains("Expanded live source pool to 128"));
  // Kept to show by pointer that the next expansion leaves the sources already made in place.
  obs_source_t* kept = m->PositionSource(0, 100);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(m->PositionSource(0, 128), nullptr);
  ASSERT_TRUE(m->ExpandLiveSourcePool(192));
  EXPECT_EQ(m->PositionSource(0, 100), kept);  // only 128..191 are new
  EXPECT_NE(m->PositionSource(0, 191), nullptr);
  EXPECT_EQ(m->PositionSource(0, 192), nullptr);
  EXPECT_EQ(m->PositionCount(), 192);
  EXPECT_EQ(m->LayoutItem(0, 1, 100), nullptr);  // not in the page scenes
  // The expansion block starts at 128, so 130 is its cell 130 - 128 = 2, in the first row; a cell
  // is 640 / 8 = 80 wide, which puts it at x = 160.
  obs_sceneitem_t* item = m->ExpansionItem(130);
  ASSERT_NE(item, nullptr);
  obs_transform_info info;
  obs_sceneitem_get_info(item, &info);
  EXPECT_FLOAT_EQ(info.pos.x, 2 * 80.0f);  // cell 2 of 8 x 8 on 640 x 360
  EXPECT_FLOAT_EQ(info.bounds.x, 80.0f);
}

TEST(Positions, BindingPrefersTheWantedPositionInItsBlock) {
  START_COMPOSITOR(m);
  ASSERT_TRUE(m->ExpandLiveSourcePool(128));
  int position = 70;
  ASSERT_NE(Bind(m, 7, 0, &position), nullptr);
  EXPECT_EQ(position, 70);
  EXPECT_EQ(SourceName(m->PositionSource(0, 70)), "liveplay-7-0");
  int again = 66;  // the same name is found wherever it is in the block
  EXPECT_NE(Bind(m, 7, 0, &again), nullptr);
  EXPECT_EQ(again, 70);
  // 70 is taken by another camera, so the search goes upwards first and gives 71.
  int next = 70;
  ASSERT_NE(Bind(m, 8, 0, &next), nullptr);
  EXPECT_EQ(next, 71);
  // With 70 and 71 bound above, this fills the block to its end and leaves only 64 to 69 free.
  for (int p = 72; p < 128; ++p) {
    int wanted = p;
    ASSERT_NE(Bind(m, 100 + p, 0, &wanted), nullptr);
    ASSERT_EQ(wanted, p);
  }
  // Nothing is free from 70 up, so the search turns downwards and takes the nearest free position,
  // 69, not the block's first, 64.
  int last = 70;
  ASSERT_NE(Bind(m, 9, 0, &last), nullptr);
  EXPECT_EQ(last, 69);
  int clamped = 500;
  ASSERT_NE(Bind(m, 10, 1, &clamped), nullptr);  // clamped to 127, block 64..127: 68 is free
  EXPECT_EQ(clamped, 68);
}

TEST(Positions, RecordModeFull) {
  START_COMPOSITOR(m);
  int position = 0;
  ASSERT_NE(Bind(m, 5, 0, &position, 1), nullptr);
  EXPECT_EQ(SourceName(m->PositionSource(1, 0)), "recordplay-5-0");
  // A second camera finds no place in mode 1 once position 0 is bound: the bind fails and leaves
  // the wanted position as it was.
  int other = 0;
  EXPECT_EQ(Bind(m, 6, 0, &other, 1), nullptr);
  EXPECT_EQ(other, 0);
}

TEST(Positions, RetainedPictureThenRelease) {
  START_COMPOSITOR(m);
  int position = 9;
  obs_source_t* source = Bind(m, 21, 0, &position);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(position, 9);
  // Keeping the picture still makes the position idle: the client moves from client_pid to the
  // retained keys, which are what a later release goes by.
  m->ResetPositionSource(source, 0, kKeepPicture, nullptr, nullptr, 0, -1, 0, 21, 0);
  EXPECT_EQ(SourceName(source), "default_ppcs.0-9");
  EXPECT_EQ(IntSetting(source, "retained_live_client_pid"), 21);
  EXPECT_EQ(IntSetting(source, "retained_live_channel"), 0);
  EXPECT_EQ(IntSetting(source, "client_pid"), 0);
  // The setting already names the empty picture while the camera's last one is retained.
  EXPECT_EQ(Setting(source, "currentFrame").find("empty.png") != std::string::npos, true);

  auto found = m->FindPlaybackSources(21, 0);
  EXPECT_TRUE(found.empty());  // idle now

  m->ReleaseLiveSources(99, -1);  // another client: untouched
  EXPECT_EQ(IntSetting(source, "retained_live_client_pid"), 21);
  // Channel -1 stands for all of the client's channels, so it matches the retained channel 0.
  m->ReleaseLiveSources(21, -1);
  EXPECT_EQ(IntSetting(source, "retained_live_client_pid"), 0);
  // Cleared to -1, not 0, because 0 is a real channel.
  EXPECT_EQ(IntSetting(source, "retained_live_channel"), -1);
  EXPECT_NE(Setting(source, "currentFrame").find("empty.png"), std::string::npos);
}

// libobs keeps every former name of a source for as long as the source lives, and a position
// lives all session while cameras reconnect and pages turn: its bindings and resets must not
// rename it there.
TEST(Positions, BindingsAndResetsKeepNoFormerNames) {
  START_COMPOSITOR(m);
  obs_source_t* source = m->PositionSource(0, 5);
  ASSERT_NE(source, nullptr);
  // The name libobs itself holds. SourceName follows the binding instead, and the two differ while
  // a camera is bound.
  const std::string made = obs_source_get_name(source);
  // A signal callback runs on whichever thread emits the signal, hence the atomic counter.
  std::atomic<int> renames = 0;
  signal_handler_t* signals = obs_source_get_signal_handler(source);
  const signal_callback_t count = [](void* data, calldata_t*) { ++*static_cast<std::atomic<int>*>(data); };
  signal_handler_connect(signals, "rename", count, &renames);
  for (int i = 0; i < 20; ++i) {
    // Alternating channels give each bind another name than the one before, so a rename in libobs
    // could not go unnoticed as a change to the same name.
    const int channel = i % 2;
    int position = 5;
    ASSERT_EQ(Bind(m, 41, channel, &position), source);
    EXPECT_EQ(SourceName(source), "liveplay-41-" + std::to_string(channel));
    EXPECT_EQ(m->GetPositionSourceInfo(0, 5).sourceName, "liveplay-41-" + std::to_string(channel));
    m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, -1, 0, 41, channel);
    EXPECT_EQ(SourceName(source), made);
  }
  // Disconnected before the counter goes out of scope, since the source lives on after it.
  signal_handler_disconnect(signals, "rename", count, &renames);
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(obs_source_get_name(source), made);
}

TEST(Positions, ReleaseOfOneChannelAndLookups) {
  START_COMPOSITOR(m);
  int p0 = 20, p1 = 21;
  obs_source_t* s0 = Bind(m, 33, 0, &p0);
  obs_source_t* s1 = Bind(m, 33, 1, &p1);
  ASSERT_TRUE(s0 && s1);
  // The 0 does not select a channel: the source of channel 1 comes back as well.
  auto found = m->FindPlaybackSources(33, 0);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, s0);
  EXPECT_EQ(found[1].second, 1);
  // Sources found this way carry a reference each, unlike those from Bind, and the caller gives it
  // back.
  for (auto& f : found) obs_source_release(f.first);
  EXPECT_TRUE(m->FindPlaybackSources(33, 3).empty());

  PositionSourceInfo info = m->GetPositionSourceInfo(0, 21);
  EXPECT_EQ(info.sourceName, "liveplay-33-1");
  EXPECT_EQ(info.clientPid, 33);
  EXPECT_EQ(info.sensorId, 1);
  EXPECT_EQ(info.playbackIntentId, 11);
  EXPECT_EQ(info.playbackBindingSerial, 12);
  // A position outside the table answers channel -1, which cannot be mistaken for channel 0.
  EXPECT_EQ(m->GetPositionSourceInfo(0, 300).sensorId, -1);
  EXPECT_EQ(m->GetPositionSourceInfo(3, 0).sourceName, "");

  m->ReleaseLiveSources(33, 1);
  EXPECT_EQ(SourceName(s0), "liveplay-33-0");
  EXPECT_EQ(SourceName(s1), "default_ppcs.0-21");
  EXPECT_EQ(IntSetting(s1, "retained_live_client_pid"), 0);
}

TEST(Positions, StaleExpectedRecordChangesNothing) {
  START_COMPOSITOR(m);
  int position = 30;
  obs_source_t* source = Bind(m, 44, 0, &position);
  ASSERT_NE(source, nullptr);
  // This record holds intent 11. Once the source says 99, a reset that expects the record no
  // longer matches and must leave the new binding alone.
  PositionSourceInfo before = m->GetPositionSourceInfo(0, 30);
  SetInts(source, {{"playback_intent_id", 99}});  // re-bound in the meantime
  // The result is true for a skipped reset too, so only the source's name tells whether anything
  // was reset.
  EXPECT_TRUE(m->ResetSourceAtPosition(0, 30, before, kEmptyFrame, nullptr));
  EXPECT_EQ(SourceName(source), "liveplay-44-0");
  EXPECT_TRUE(m->ResetSourceAtPosition(0, 30, PositionSourceInfo{}, kEmptyFrame, nullptr));
  EXPECT_TRUE(m->ResetSourceAtPosition(5, 30, before, kEmptyFrame, nullptr));
  EXPECT_TRUE(m->ResetSourceAtPosition(0, 300, before, kEmptyFrame, nullptr));
  EXPECT_EQ(SourceName(source), "liveplay-44-0");
  // A record read just now matches the binding, so this reset goes through.
  EXPECT_TRUE(m->ResetSourceAtPosition(0, 30, m->GetPositionSourceInfo(0, 30), kTimeOutFrame, nullptr));
  EXPECT_EQ(SourceName(source), "default_ppcs.0-30");
  EXPECT_NE(Setting(source, "currentFrame").find("time_out.png"), std::string::npos);
  EXPECT_EQ(IntSetting(source, "playback_intent_id"), 0);
}

// A source whose picture call (the user call without a frame) waits until the test lets it go,
// as a camera source's waits for its decoder lock while a decode is in progress.
struct HeldPicture {
  // Guards both flags. The one condition variable serves both ways: the picture call announces
  // `entered`, Release announces `released`.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  // The flag is not set back, so picture calls that come after this pass without waiting.
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// The source type is registered once per process, by the static initializer. Its create callback
// has no captures and can't be handed the HeldPicture, so that travels through `current`. The
// caller owns the returned reference and must keep `held` alive as long as the source.
obs_source_t* MakeHeldPictureSource(HeldPicture* held) {
  static HeldPicture* current = nullptr;
  static const bool registered = [] {
    obs_source_info info{};
    info.id = "tvv_test_held_picture";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.get_name = [](void*) { return "Held picture"; };
    info.create = [](obs_data_t*, obs_source_t* source) -> void* {
      proc_handler_add(
          obs_source_get_proc_handler(source), PPCS_USER_PROC_DECL,
          [](void* data, calldata_t* cd) {
            auto* h = static_cast<HeldPicture*>(data);
            std::unique_lock lock(h->mutex);
            h->entered = true;
            h->changed.notify_all();
            // The wait gives up the mutex, which lets the test see `entered` and call Release
            // meanwhile.
            h->changed.wait(lock, [&] { return h->released; });
            calldata_set_int(cd, "result", PPCS_USER_OK);
          },
          current);
      return current;
    };
    // Nothing to free: the source's data is the test's own HeldPicture.
    info.destroy = [](void*) {};
    obs_register_source(&info);
    return true;
  }();
  (void)registered;
  // Must come before the source is made, since create reads it; each source keeps the pointer it
  // was created with.
  current = held;
  obs_data_t* settings = obs_data_create();
  // The name a reset gives back to the source; the test looks for it while the picture call is
  // held.
  obs_data_set_string(settings, "initName", "default_ppcs.held");
  obs_source_t* source = obs_source_create_private("tvv_test_held_picture", "liveplay-70-0", settings);
  obs_data_release(settings);
  return source;
}

TEST(Positions, AResetShowingItsPictureKeepsNoLookupOrLayoutChangeWaiting) {
  START_COMPOSITOR(m);
  int position = 12;
  obs_source_t* bound = Bind(m, 71, 0, &position);
  ASSERT_NE(bound, nullptr);
  HeldPicture held;
  obs_source_t* source = MakeHeldPictureSource(&held);
  ASSERT_NE(source, nullptr);
  // On a thread of its own, because the reset does not return until the picture is released.
  std::thread reset([&] { m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, -1, 0, 0, -1); });
  bool entered;
  {
    std::unique_lock lock(held.mutex);
    entered = held.changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.entered; });
  }
  if (!entered) {
    // Released before the join, which would otherwise never end; leaving with the thread unjoined
    // would end the whole process.
    held.Release();
    reset.join();
    FAIL() << "the reset never showed its picture";
  }
  EXPECT_EQ(SourceName(source), "default_ppcs.held");  // idle before its picture shows

  // What the UI thread asks meanwhile answers the binding in force.
  auto asked = std::async(std::launch::async, [&] {
    const PositionSourceInfo info = m->GetPositionSourceInfo(0, 12);
    auto found = m->FindPlaybackSources(71, 0);
    for (auto& f : found) obs_source_release(f.first);
    m->SetLayoutType(0, 2);
    m->SetLayoutType(0, 1);
    return std::make_pair(info, found.size());
  });
  // Taken while the picture is still held, which is what proves the lookups did not wait. It is
  // asserted only after the joins below, as a failed assertion returns at once.
  const bool answered = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

  // A bind meanwhile waits for the picture (a placeholder must not land on its pictures) and
  // goes on after it.
  std::atomic<bool> boundAnother{false};
  std::thread binder([&] {
    int other = 13;
    boundAnother = Bind(m, 72, 0, &other) != nullptr;
  });
  held.Release();
  reset.join();
  binder.join();
  ASSERT_TRUE(answered) << "a lookup waited for the reset's picture";
  const auto [info, found] = asked.get();
  EXPECT_EQ(info.sourceName, "liveplay-71-0");
  EXPECT_EQ(info.clientPid, 71);
  EXPECT_EQ(found, 1u);
  EXPECT_TRUE(boundAnother);
  EXPECT_EQ(SourceName(m->PositionSource(0, 13)), "liveplay-72-0");
  // Only this source was created by the test and is its to release; the bound ones belong to the
  // compositor.
  obs_source_release(source);
}

// A reset holds the binding lock only to check the binding and write the idle one: while it waits
// for its source's settings (a worker reading them for a frame holds them), a lookup of another
// position (the UI thread's, while a layout switch stops many cameras at once) answers at once.
TEST(Positions, ALookupDoesNotWaitForAResetWaitingForItsSource) {
  START_COMPOSITOR(m);
  int first = 14, second = 15;
  obs_source_t* resetting = Bind(m, 73, 0, &first);
  ASSERT_NE(Bind(m, 74, 0, &second), nullptr);
  ASSERT_NE(resetting, nullptr);
  ASSERT_EQ(second, 15);
  // Declared outside the block so that the settings lock is gone before the join; joining inside
  // it would wait for a reset that waits for this thread.
  std::thread reset;
  std::future<PositionSourceInfo> lookup;
  {
    PpcsSettingsLock busy(resetting);
    reset = std::thread([&] { m->ResetPositionSource(resetting, 0, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 0, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reset waits for the settings
    lookup = std::async(std::launch::async, [&] { return m->GetPositionSourceInfo(0, 15); });
    // Not an ASSERT: that would return with the reset thread still to be joined.
    EXPECT_EQ(lookup.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the lookup waited for the reset";
  }
  reset.join();
  EXPECT_EQ(lookup.get().sourceName, "liveplay-74-0");
  EXPECT_EQ(SourceName(resetting).rfind("default_ppcs.", 0), 0u);  // the reset went on after
}

TEST(Positions, SwapMovesSourcesZoomsAndRevision) {
  START_COMPOSITOR(m);
  obs_source_t* a = m->PositionSource(0, 3);
  obs_source_t* b = m->PositionSource(0, 5);
  ASSERT_TRUE(m->SetSceneItemViewportTransform(0, 1, 3, 2.0, 0.5, 0.0));
  m->ApplyPendingViewport(0, 1, 3);                                       // as a render pass would
  ASSERT_TRUE(m->SetSceneItemViewportTransform(0, 1, 5, 3.0, 0.0, 0.0));  // not applied yet
  const int64_t before = m->SwapRevision(0);
  int64_t revision = -1;
  // Refused swaps (a position with itself, one past the 64 there are, an unknown mode) must not
  // count: the revision below is only one above `before`.
  EXPECT_FALSE(m->SwapPositionSources(0, 3, 3, &revision));
  EXPECT_FALSE(m->SwapPositionSources(0, 3, 64, &revision));
  EXPECT_FALSE(m->SwapPositionSources(3, 3, 5, &revision));
  ASSERT_TRUE(m->SwapPositionSources(0, 3, 5, &revision));
  EXPECT_EQ(revision, before + 1);
  EXPECT_EQ(m->PositionSource(0, 3), b);
  EXPECT_EQ(m->PositionSource(0, 5), a);
  // Both settings belong to the place, not the camera: the source that came from 5 now carries the
  // id and idle name of 3.
  EXPECT_EQ(IntSetting(b, "position_id"), 3);
  EXPECT_EQ(Setting(b, "initName"), "default_ppcs.0-3");
  // Type 1: position 3 is cell 3 of page 0, position 5 cell 1 of page 1.
  EXPECT_EQ(m->LayoutItem(0, 1, 3) ? obs_sceneitem_get_source(m->LayoutItem(0, 1, 3)) : nullptr, b);
  auto page0 = SceneItemNames(m->PageScene(1, 0, 0));
  auto page1 = SceneItemNames(m->PageScene(1, 0, 1));
  EXPECT_NE(std::find(page0.begin(), page0.end(), SourceName(b)), page0.end());
  EXPECT_NE(std::find(page1.begin(), page1.end(), SourceName(a)), page1.end());
  EXPECT_EQ(page0.back(), "__shared_scene_grid_1_4");  // the grid stays on top
  obs_transform_info info;
  obs_sceneitem_get_info(m->LayoutItem(0, 1, 3), &info);
  // Cell 3 of the 2 x 2 layout is column 3 % 2 = 1, row 3 / 2 = 1, with cells of 320 x 180.
  EXPECT_FLOAT_EQ(info.pos.x, 320.0f);
  EXPECT_FLOAT_EQ(info.pos.y, 180.0f);
  // The applied zoom followed its camera; the unapplied one was dropped.
  EXPECT_DOUBLE_EQ(m->ApplyPendingViewport(0, 1, 5).zoom, 2.0);
  EXPECT_DOUBLE_EQ(m->ApplyPendingViewport(0, 1, 5).panX, 0.5);
  // The 3.0 asked for at position 5 was still pending at the swap, so its camera arrives here with
  // the plain zoom of 1.
  EXPECT_DOUBLE_EQ(m->ApplyPendingViewport(0, 1, 3).zoom, 1.0);
  EXPECT_EQ(m->SwapRevision(0), before + 1);
  // Layout changes move the same counter as swaps, and -1 reaches mode 0 too.
  m->BumpLayoutRevision(-1);
  EXPECT_EQ(m->SwapRevision(0), before + 2);
}

TEST(Positions, TextureSourceInfo) {
  START_COMPOSITOR(m);
  int position = 40;
  obs_source_t* bound = Bind(m, 55, 2, &position);
  ASSERT_NE(bound, nullptr);
  // Ties a texture id to a source; the position and ids below are then found through that source.
  m->CacheTextureSource(3001, bound);
  EXPECT_TRUE(h::LogContains("Cached texture 3001 with source"));
  TextureSourceInfo info = m->GetTextureSourceInfo(0, 3001);
  EXPECT_EQ(info.position, 40);
  EXPECT_EQ(info.clientPid, 55);
  EXPECT_EQ(info.sensorId, 2);
  EXPECT_EQ(info.playbackIntentId, 11);
  EXPECT_EQ(info.swapRevision, m->SwapRevision(0));
  // Texture id 0, an unknown mode and an id that was not cached all answer position -1.
  EXPECT_EQ(m->GetTextureSourceInfo(0, 0).position, -1);
  EXPECT_EQ(m->GetTextureSourceInfo(3, 3001).position, -1);
  EXPECT_EQ(m->GetTextureSourceInfo(0, 4242).position, -1);

  // A media-file source outside the position table answers its own position.
  obs_data_t* settings = obs_data_create();
  obs_data_set_int(settings, "position_id", 17);
  obs_data_set_bool(settings, "is_local_file", true);
  obs_source_t* file = obs_source_create_private("ffmpeg_source", "file_ffmpeg_1", settings);
  obs_data_release(settings);
  ASSERT_NE(file, nullptr);
  m->CacheTextureSource(3002, file);
  EXPECT_EQ(m->GetTextureSourceInfo(0, 3002).position, 17);
  m->UncacheTextureSource(3002);
  EXPECT_TRUE(h::LogContains("Uncached texture 3002 with source"));
  EXPECT_EQ(m->GetTextureSourceInfo(0, 3002).position, -1);
  // Unknown now: nothing logged. (Only its own lines count: the file source's thread may log
  // "cannot play" for its empty path at any time.)
  const auto uncached = [] {
    const auto all = h::LogLines();
    return std::count_if(all.begin(), all.end(), [](const std::string& line) {
      return line.find("Uncached texture 3002") != std::string::npos;
    });
  };
  // The line from the first uncache stays in the log, so the count is compared instead of asking
  // whether such a line exists.
  const auto before = uncached();
  m->UncacheTextureSource(3002);
  EXPECT_EQ(uncached(), before);
  obs_source_release(file);
}

}  // namespace
}  // namespace deck_player
