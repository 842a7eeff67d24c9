// The replay render session against the real compositor on the test's X display, with the
// device's hooks played by ReplayHooksDouble and recordings made by camera_sim --make-clip.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <obs.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_source_frame.h"
#include "compositor_harness.h"
#include "deck_harness.h"
#include "replay_clip.h"
#include "replay_hooks_double.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/position_name.h"

namespace {

// Every user call with a frame block, as the source's proc handler received it.
struct UserCall {
  // Compared with a source's own proc handler in CallsSince to pick out the calls of one source;
  // it is never called through here.
  proc_handler_t* handler;
  // Copied by value, so the fields stay readable after the caller's calldata is gone. The block's
  // data address is only good for a non-zero check later, not for reading the payload.
  ppcs_frame_block block;
  long long length;
  long long flags;
  void* user;
  // What the source itself answered, read after its handler has run; the tests expect 0 for an
  // accepted frame.
  long long result;
};
// Guards g_calls, which the interposed call below fills on whichever thread makes the proc call
// while the test thread reads it.
std::mutex g_callsMutex;
// Grows for the whole process and is not cleared between tests, so a test takes a CallMark first
// and looks only at the entries after it.
std::vector<UserCall> g_calls;

}  // namespace

// The session reaches a source through libobs's proc call: this definition sits in front of
// libobs's own, records the frame blocks and forwards every call.
extern "C" bool proc_handler_call(proc_handler_t* handler, const char* name, calldata_t* params) {
  using Real = bool (*)(proc_handler_t*, const char*, calldata_t*);
  // RTLD_NEXT finds the next definition after this one, which is libobs's; a plain lookup could
  // come back here and recurse. The static is set once, on the first call.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "proc_handler_call"));
  // The real handler runs before anything is recorded, because it is what puts "result" into the
  // calldata.
  const bool handled = real(handler, name, params);
  if (handled && name && std::strcmp(name, PPCS_USER_PROC) == 0) {
    // A call without a data pointer is still forwarded but leaves no record, since there would be
    // no block to copy.
    if (const void* data = calldata_ptr(params, "data")) {
      UserCall call{handler,
                    *static_cast<const ppcs_frame_block*>(data),
                    calldata_int(params, "length"),
                    calldata_int(params, "flags"),
                    calldata_ptr(params, "user"),
                    calldata_int(params, "result")};
      // Taken only after the real call has returned: the mutex is not recursive, so a handler that
      // made another proc call in turn would otherwise deadlock.
      std::lock_guard lock(g_callsMutex);
      g_calls.push_back(call);
    }
  }
  return handled;
}

namespace deck_player {
namespace {

namespace h = compositor_harness;
using replay_double::ReplayHooksDouble;

// Mode numbers as the hooks, the session and the compositor take them; they also show up as mode=1
// in the expected log lines.
constexpr int kRecord = 1;
constexpr int kCloud = 2;

// The compositor of this process: 16 positions in every mode, the record mode shown.
VideoLayoutManager* Compositor() {
  // Built once, on first use, and shared by all tests of the process. A failed start is remembered
  // as null, so every later test stops at its START_COMPOSITOR too. Because positions outlive a
  // test, each test ends by cleaning up the channels it bound.
  static VideoLayoutManager* manager = [] {
    h::UseSmallCanvas();
    // Static, so the fixture with its data folder lives as long as the manager that was started
    // from it.
    static h::Fixture fixture = h::MakeFixture();
    VideoLayoutManager* m = VideoLayoutManager::GetInstance();
    if (!m->InitializeOBS(fixture.dataFolder, 1.0, "", "", {16, 16, 16})) return (VideoLayoutManager*)nullptr;
    m->SetCurrentMode(kRecord);
    return m;
  }();
  return manager;
}

// A macro and not a function, because ASSERT_NE returns from the function it stands in: here that
// has to be the test body. It also declares the manager under the name given.
#define START_COMPOSITOR(m)             \
  VideoLayoutManager* m = Compositor(); \
  ASSERT_NE(m, nullptr)

// Copies the calls recorded from index `from` on, all of them when source is null, otherwise only
// those whose handler belongs to that source. The result is a snapshot, so it can be examined
// without the lock while other threads go on recording.
std::vector<UserCall> CallsSince(size_t from, obs_source* source = nullptr) {
  std::lock_guard lock(g_callsMutex);
  std::vector<UserCall> out;
  for (size_t i = from; i < g_calls.size(); ++i)
    if (!source || g_calls[i].handler == obs_source_get_proc_handler(source)) out.push_back(g_calls[i]);
  return out;
}

// The index the next recorded call will get; pass it to CallsSince to leave out everything
// earlier.
size_t CallMark() {
  std::lock_guard lock(g_callsMutex);
  return g_calls.size();
}

// True if a log line from index `from` on contains the text anywhere. A start index equal to the
// number of lines searches nothing and gives false, which is what the "refused silently" check
// relies on.
bool LogSince(size_t from, const std::string& text) {
  const std::vector<std::string> lines = h::LogLines();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return true;
  return false;
}

// Reads one integer setting under the manager's mutex first and the settings lock second. libobs
// gives 0 for a key that was not set, so an expected 0 does not tell "zero" from "absent".
int64_t IntSetting(obs_source* source, const char* key) {
  std::lock_guard scene(VideoLayoutManager::GetInstance()->ManagerMutex());
  PpcsSettingsLock settingsLock(source);
  obs_data_t* settings = obs_source_get_settings(source);
  const int64_t value = obs_data_get_int(settings, key);
  // obs_source_get_settings added a reference, which has to be given back here.
  obs_data_release(settings);
  return value;
}

std::string Name(obs_source* source) { return PositionName(source); }

// Every slot of the mode back at its zero values.
void ExpectModeEmpty(ReplayHooksDouble& hooks, int mode) {
  // Goes over all channels and not just the ones a test used, so a slot bound by mistake shows up
  // as well; the channel number is printed on failure.
  for (int c = 0; c < ReplayHooksDouble::kChannels; ++c) {
    QelRender& slot = hooks.Slot(mode, c);
    EXPECT_EQ(slot.source, nullptr) << c;
    EXPECT_EQ(slot.textureId, 0) << c;
    EXPECT_FALSE(slot.binding.bound) << c;
    EXPECT_EQ(slot.lastAnnouncedGeneration, 0u) << c;
  }
}

// The wall cell of a record position in the composed output (current layout, first page).
struct Cell {
  int x, y, width, height;
};
Cell CellOf(VideoLayoutManager* m, int position) {
  const int layout = m->CurrentLayout(kRecord);
  CellRect r;
  // EXPECT and not ASSERT: the fatal form needs a function returning void.
  EXPECT_TRUE(m->GetCellRect(layout, position, &r));
  return {int(r.x), int(r.y), int(r.width), int(r.height)};
}

// Feeds 30 frames in lockstep with their presents, then checks the same run from five sides: the
// picture, the blocks at the source, the presents, the facts and the cleanup.
TEST(ReplayRenderSession, AClipPlaysFrameByFrameIntoTheComposedWall) {
  START_COMPOSITOR(m);
  auto clip = replay_double::MakeClip("h264", "640x360", 2);
  ASSERT_TRUE(clip);
  // Length 2 gives 30 frames and length 3 gives 45 in the next test, so 15 frames for each unit of
  // length.
  ASSERT_EQ(clip->frames.size(), 30u);

  ReplayHooksDouble hooks(7001);
  hooks.SetPosition(kRecord, 0, 0);
  hooks.SetGeneration(kRecord, 1);
  hooks.SetOperationId(kRecord, 31);
  auto session = hooks.MakeSession();
  EXPECT_FALSE(session->Synchronous());
  // Both marks are taken before the first frame, so the checks after the loop cover the complete
  // run.
  const size_t calls = CallMark();
  const size_t log = h::LogLines().size();
  const Cell cell = CellOf(m, 0);
  h::Image kept;

  for (size_t i = 0; i < clip->frames.size(); ++i) {
    const app_source_frame* frame = (*clip)[i];
    ASSERT_TRUE(session->RenderFrame(frame, 0, kRecord, true)) << i;
    if (i == 0) {
      // The first frame binds the channel, registers its texture and announces it.
      QelRender& slot = hooks.Slot(kRecord, 0);
      // Fatal, since the name and settings checks below use this source.
      ASSERT_NE(slot.source, nullptr);
      EXPECT_EQ(Name(slot.source), "recordplay-7001-0");
      // The decode id follows the codec of the clip: 27 for h264 here, 173 for h265 and 7 for jpeg
      // in the table of the last test.
      EXPECT_EQ(IntSetting(slot.source, "decode_id"), 27);
      EXPECT_EQ(IntSetting(slot.source, "client_pid"), 7001);
      EXPECT_EQ(IntSetting(slot.source, "sensor_id"), 0);
      EXPECT_EQ(IntSetting(slot.source, "play_type"), kRecord);
      // Carries the generation set on the hooks, 1 here; the next test sees it change to 5
      // together with the generation.
      EXPECT_EQ(IntSetting(slot.source, "dual_sensor_session_id"), 1);
      ASSERT_EQ(hooks.Textures().size(), 1u);
      EXPECT_EQ(slot.textureId, hooks.Textures()[0]);
      EXPECT_TRUE(slot.binding.bound);
      EXPECT_EQ(slot.binding.codecId, 27);
      EXPECT_EQ(hooks.Authorizations(), 1);
      auto ready = hooks.Events("RecordPlayOK");
      ASSERT_EQ(ready.size(), 1u);
      // In this event a is the texture, b the position and channel the channel, so a listener can
      // tie the picture to its cell.
      EXPECT_EQ(ready[0].a, hooks.Textures()[0]);
      EXPECT_EQ(ready[0].b, 0);
      EXPECT_EQ(ready[0].channel, 0);
      EXPECT_EQ(ready[0].extra, 0);
      EXPECT_EQ(m->FindSceneTexture(slot.textureId), 0u);  // recorded, no frame marked yet
    }
    // Sequences count from 1, so frame i is present number i + 1. Waiting here before the next
    // frame is sent keeps frames from overtaking each other, and the exact counts after the loop
    // depend on that.
    ASSERT_TRUE(hooks.WaitPresent(kRecord, 0, i + 1)) << i;
    // Frames 9, 19 and 29 are read back from the output, three samples in place of thirty slow
    // waits.
    if (i % 10 == 9) {
      // The composed wall shows this very picture: its frame-number blocks read back.
      const int want = int(frame->head.frame_no);
      // A present does not mean that the composed output shows the picture already, so the output
      // is polled until the wanted number can be read in the cell.
      h::Image image = h::WaitForOutput(
          [&](const h::Image& im) {
            return deck_harness::ReadFrameNumber(im, cell.x, cell.y, cell.width, cell.height) == want;
          },
          10000);
      // The number is read once more from the returned image, so a failed wait is reported with
      // the number found beside the one wanted.
      EXPECT_EQ(deck_harness::ReadFrameNumber(image, cell.x, cell.y, cell.width, cell.height), want);
      // After the loop this is the picture of frame 29, the last one, and it is what gets written
      // as the PNG.
      kept = image;
    }
  }
  std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
  EXPECT_TRUE(h::WritePng(kept, TVV_BUILD_DIR "/artifacts/replay_render_session.png"));

  QelRender& slot = hooks.Slot(kRecord, 0);
  // Kept in a variable because the cleanup sets the slot's texture id back to 0, while the checks
  // after it still need the number.
  const int64_t texture = slot.textureId;
  EXPECT_TRUE(slot.firstFrameRendered);
  EXPECT_EQ(hooks.Events("RecordPlayOK").size(), 1u) << "announced once per generation";
  EXPECT_TRUE(LogSince(log, "[NVR_TRACE][RENDER] EnsureChannel new_ready_callback mode=1 channel=0 texture=" +
                                std::to_string(texture) + " position=0 generation=1"));

  // Each frame reached the source as one 48-byte block: key frames flagged, the device passed.
  auto blocks = CallsSince(calls, slot.source);
  // Fatal on a mismatch, as the loop uses the same index for the blocks and the clip's frames.
  ASSERT_EQ(blocks.size(), clip->frames.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const app_source_frame* frame = (*clip)[i];
    // Type 0 is the key frame: 0x21 is the 0x01 that every block here carries plus 0x20 for the
    // key frame.
    const uint32_t want = frame->head.type == 0 ? 0x21u : 0x01u;
    EXPECT_EQ(blocks[i].block.flags, want) << i;
    EXPECT_EQ(blocks[i].block.type, frame->head.type) << i;
    EXPECT_EQ(blocks[i].block.length, frame->head.len) << i;
    // The call's own length argument repeats the payload length; it is not the size of the block.
    EXPECT_EQ(blocks[i].length, frame->head.len) << i;
    EXPECT_NE(blocks[i].block.data, 0u) << i;
    // No intent id was set on these hooks, so the block has no playback identity and client_id
    // stays 0 although the device is 7001. The last test shows the other case.
    EXPECT_EQ(blocks[i].block.client_id, 0) << i;
    EXPECT_EQ(blocks[i].flags, 0) << i;
    // The user pointer is the address of the hooks object, which is how the device travels along
    // with the frame.
    EXPECT_EQ(blocks[i].user, &hooks) << i;
    EXPECT_EQ(blocks[i].result, 0) << i;
  }
  EXPECT_EQ(blocks[0].block.flags, 0x21u);

  // Presents came from the compositor's thread with rising sequences, one per frame here.
  auto presents = hooks.Presents();
  ASSERT_EQ(presents.size(), clip->frames.size());
  for (size_t i = 0; i < presents.size(); ++i) {
    EXPECT_EQ(presents[i].sequence, i + 1);
    EXPECT_EQ(presents[i].operationId, 31u);
    // Sequence i + 1 has to carry the timestamp of frame i, so a present matched to the wrong
    // frame fails even when the counts agree.
    EXPECT_EQ(presents[i].time, (*clip)[i]->head.timestamp);
    // RenderFrame was called on this thread, so a different id proves that the present was not
    // made from inside that call.
    EXPECT_NE(presents[i].thread, std::this_thread::get_id());
  }
  // One fact per render (no output asked yet) and one per present.
  auto facts = hooks.Facts();
  // Thirty frames give 60 facts. They are counted by kind below and not by place, so the order in
  // which the two kinds arrive is left open.
  ASSERT_EQ(facts.size(), 2 * clip->frames.size());
  size_t renders = 0, shown = 0;
  for (const auto& f : facts) {
    EXPECT_EQ(f.operationId, 31u);
    EXPECT_TRUE(f.applies);
    EXPECT_TRUE(f.displayed);
    // frameVersion is the sequence counted from 1, hence the - 1: version 1 belongs to frame 0 of
    // the clip.
    EXPECT_EQ(f.pts, int64_t((*clip)[f.frameVersion - 1]->head.timestamp));
    // notifyOnly marks the fact of a present. Only this kind has an output requested and a surface
    // version above 0.
    if (f.notifyOnly) {
      ++shown;
      EXPECT_TRUE(f.outputRequested);
      EXPECT_GT(f.surfaceVersion, 0u);
    } else {
      ++renders;
      EXPECT_FALSE(f.outputRequested);
      EXPECT_EQ(f.surfaceVersion, 0u);
    }
  }
  EXPECT_EQ(renders, clip->frames.size());
  EXPECT_EQ(shown, clip->frames.size());

  // Cleanup: one size event per bound channel, every slot empty, the position idle again.
  obs_source* bound = slot.source;
  // The source pointer was copied just before, because this call empties the slot and the
  // position's new state is checked through that pointer.
  session->CleanupRecordTextures();
  auto gone = hooks.Events("RecordModeTextureSizeChanged");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].a, texture);
  // -1 stands where the ready event carried the position, since the texture has no cell any more.
  EXPECT_EQ(gone[0].b, -1);
  EXPECT_EQ(gone[0].channel, 0);
  ExpectModeEmpty(hooks, kRecord);
  // rfind with start 0 can only match at the beginning, so this tests for the prefix of an idle
  // position's name.
  EXPECT_EQ(Name(bound).rfind("default_ppcs.", 0), 0u) << Name(bound);
  EXPECT_EQ(IntSetting(bound, "client_pid"), 0);
  EXPECT_TRUE(LogSince(log, "Replay texture cleanup completed, mode=1 channel=0 texture=" + std::to_string(texture)));
  EXPECT_TRUE(LogSince(log, "Uncached texture " + std::to_string(texture)));
}

// One channel is taken through generations 4, 5 and 6. Steps build on each other: accepted frames
// count up the sequence, refused ones do not, and each flush closes the generation that is current
// at that moment.
TEST(ReplayRenderSession, RefusalsGenerationsHiddenFramesAndFlushes) {
  START_COMPOSITOR(m);
  auto clip = replay_double::MakeClip("h264", "640x360", 3);  // key frames at 0 and 30
  ASSERT_TRUE(clip);
  ASSERT_EQ(clip->frames.size(), 45u);
  ReplayHooksDouble hooks(7002);
  hooks.SetGeneration(kRecord, 4);
  hooks.SetOperationId(kRecord, 5);
  auto session = hooks.MakeSession();
  const size_t log = h::LogLines().size();

  ASSERT_TRUE(session->RenderFrame((*clip)[0], 0, kRecord, true));
  // The second frame has the same generation as the first, so the single RecordPlayOK below covers
  // both.
  ASSERT_TRUE(session->RenderFrame((*clip)[1], 0, kRecord, true));
  ASSERT_EQ(hooks.Events("RecordPlayOK").size(), 1u);
  QelRender& slot = hooks.Slot(kRecord, 0);
  const int64_t texture = slot.textureId;

  // A new generation on a bound channel: announced again with the same texture.
  hooks.SetGeneration(kRecord, 5);
  ASSERT_TRUE(session->RenderFrame((*clip)[2], 0, kRecord, true));
  auto ready = hooks.Events("RecordPlayOK");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].a, texture);
  EXPECT_EQ(slot.textureId, texture);
  EXPECT_EQ(IntSetting(slot.source, "dual_sensor_session_id"), 5);
  EXPECT_TRUE(LogSince(log, "Record texture ready reused, generation=5 channel=0 texture=" + std::to_string(texture)));
  // Generation 5 was announced with the frame before, so this one leaves the count at 2.
  ASSERT_TRUE(session->RenderFrame((*clip)[3], 0, kRecord, true));
  EXPECT_EQ(hooks.Events("RecordPlayOK").size(), 2u);

  // Refusals: nothing reaches a source.
  size_t calls = CallMark();
  // Type, length and data are all filled in, so the frame type is the only thing that can cause
  // the refusal.
  app_source_frame audio{};
  audio.head.type = APP_SOURCE_TYPE_ADPCM;
  audio.head.len = 160;
  std::vector<uint8_t> bytes(160, 0x11);
  audio.data = bytes.data();
  // Taken anew before each refusal, so a line left by an earlier one cannot satisfy the check.
  size_t mark = h::LogLines().size();
  EXPECT_FALSE(session->RenderFrame(&audio, 0, kRecord, true));
  EXPECT_TRUE(LogSince(mark, "Skip unsupported record frame type, mode=1 channel=0 type=6 len=160"));
  EXPECT_TRUE(LogSince(mark, "[NVR_TRACE][RENDER] RenderFrame unsupported_codec mode=1 channel=0 type=6"));
  struct Reject {
    const app_source_frame* frame;
    int channel, mode;
    std::string line;
  };
  // Type 0 would be accepted; the null data and zero length are what make this frame invalid.
  app_source_frame empty{};
  empty.head.type = 0;
  // Each row breaks one condition: a channel one past either end of 0 to 15, an unknown mode, no
  // frame, no data. The blank after the channel number keeps 16 from matching a longer number, and
  // (nil) is how glibc prints a null pointer.
  const Reject rejects[] = {
      {(*clip)[4], 16, kRecord, "RenderFrame reject mode=1 channel=16 "},
      {(*clip)[4], -1, kRecord, "RenderFrame reject mode=1 channel=-1 "},
      {(*clip)[4], 0, 3, "RenderFrame reject mode=3 channel=0 "},
      {nullptr, 0, kRecord, "RenderFrame reject mode=1 channel=0 frame=(nil)"},
      {&empty, 0, kRecord, "data=(nil) len=0"},
  };
  for (const Reject& r : rejects) {
    mark = h::LogLines().size();
    EXPECT_FALSE(session->RenderFrame(r.frame, r.channel, r.mode, true)) << r.line;
    EXPECT_TRUE(LogSince(mark, "[NVR_TRACE][RENDER] RenderFrame reject mode=")) << r.line;
    EXPECT_TRUE(LogSince(mark, r.line)) << r.line;
  }
  // The frame, channel and mode are valid here, so only the stale binding can refuse it. It is set
  // back below, or every later frame of the test would be refused too.
  hooks.SetBindingCurrent(false);
  mark = h::LogLines().size();
  EXPECT_FALSE(session->RenderFrame((*clip)[4], 0, kRecord, true));
  EXPECT_FALSE(LogSince(mark, "RenderFrame")) << "a stale binding is refused silently";
  hooks.SetBindingCurrent(true);
  // No source is given, so this covers all sources and every refusal since the mark: audio, the
  // five rows and the stale binding.
  EXPECT_TRUE(CallsSince(calls).empty());

  // A frame that is only decoded: flagged 0x80 and never presented. Sequences so far: 1..4.
  ASSERT_TRUE(session->RenderFrame((*clip)[4], 0, kRecord, false));  // sequence 5
  auto hidden = CallsSince(calls, slot.source);
  ASSERT_EQ(hidden.size(), 1u);
  // 0x01 plus 0x80 for decode only; frame 4 is no key frame, so 0x20 is missing.
  EXPECT_EQ(hidden[0].block.flags, 0x81u);
  EXPECT_EQ(hidden[0].result, 0);
  ASSERT_TRUE(session->RenderFrame((*clip)[5], 0, kRecord, true));  // sequence 6
  // Present 6 comes after 5 would have, so once it is seen the loop below can tell that 5 was left
  // out and not merely late.
  ASSERT_TRUE(hooks.WaitPresent(kRecord, 0, 6));
  for (const auto& p : hooks.Presents()) EXPECT_NE(p.sequence, 5u);

  // After a flush only a newer generation gets through; the old one reaches no source.
  session->FlushChannel(kRecord, 0);
  calls = CallMark();
  // The hooks still report generation 5, which is the one just flushed.
  EXPECT_FALSE(session->RenderFrame((*clip)[6], 0, kRecord, true));
  EXPECT_TRUE(CallsSince(calls).empty());
  hooks.SetGeneration(kRecord, 6);
  // Frame 30 is a key frame, so decoding can start afresh after the flush. The new generation also
  // brings the third announcement.
  ASSERT_TRUE(session->RenderFrame((*clip)[30], 0, kRecord, true));
  EXPECT_EQ(CallsSince(calls, slot.source).size(), 1u);
  EXPECT_EQ(hooks.Events("RecordPlayOK").size(), 3u);

  // A whole-mode flush, and a present that the device does not allow now.
  hooks.SetMayPresent(false);
  // RenderFrame still succeeds: the permission to present does not decide whether a frame is taken
  // in.
  ASSERT_TRUE(session->RenderFrame((*clip)[31], 0, kRecord, true));
  // Channel -1 means all channels of the mode.
  session->FlushChannel(kRecord, -1);
  hooks.SetMayPresent(true);
  // Presenting is allowed again, so this refusal comes from the flush alone: the generation is
  // still 6.
  EXPECT_FALSE(session->RenderFrame((*clip)[32], 0, kRecord, true));

  session->CleanupTextures(kRecord);
  // A single channel was bound throughout, so three generations still end in one size event.
  EXPECT_EQ(hooks.Events("RecordModeTextureSizeChanged").size(), 1u);
  ExpectModeEmpty(hooks, kRecord);
}

// With all sixteen positions taken, a frame has to be refused without side effects: no texture, no
// event, no source in the slot. Once positions are free, the same frame is accepted.
TEST(ReplayRenderSession, NoIdlePositionLeftIsARejectedFrame) {
  START_COMPOSITOR(m);
  auto clip = replay_double::MakeClip("h264", "320x180", 1);
  ASSERT_TRUE(clip);
  // Every record position taken by someone else.
  std::vector<obs_source*> taken;
  for (int p = 0; p < 16; ++p) {
    // The call takes the position by pointer, so it gets a copy and cannot change the loop
    // counter.
    int position = p;
    if (obs_scene_item* item = m->BindPositionSource("-occupied-" + std::to_string(p), &position, kRecord))
      taken.push_back(obs_sceneitem_get_source(item));
  }
  // Fatal, because one position left free would let the frame bind and the test would prove
  // nothing.
  ASSERT_EQ(taken.size(), 16u);

  ReplayHooksDouble hooks(7003);
  hooks.SetGeneration(kRecord, 1);
  auto session = hooks.MakeSession();
  const size_t log = h::LogLines().size();
  const size_t calls = CallMark();
  EXPECT_FALSE(session->RenderFrame((*clip)[0], 3, kRecord, true));
  EXPECT_TRUE(LogSince(log, "[NVR_TRACE][RENDER] EnsureChannel no_empty_scene_item mode=1 channel=3 position=0"));
  // -2 is also the result when the texture registration fails in the next test: both mean that the
  // channel could not be bound.
  EXPECT_TRUE(LogSince(log, "[REPLAY_TRACE] source rejected frame mode=1 channel=3 type=0 result=-2"));
  EXPECT_TRUE(hooks.Events("RecordPlayOK").empty());
  EXPECT_TRUE(hooks.Textures().empty());
  EXPECT_EQ(hooks.Slot(kRecord, 3).source, nullptr);
  EXPECT_TRUE(CallsSince(calls).empty());

  // A position freed: the next frame binds.
  for (obs_source* source : taken)
    m->ResetPositionSource(source, kRecord, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 0, -1);
  // The loop above gave all sixteen positions back. The refused frame left nothing behind in the
  // slot, so it can simply be sent again.
  EXPECT_TRUE(session->RenderFrame((*clip)[0], 3, kRecord, true));
  EXPECT_EQ(hooks.Events("RecordPlayOK").size(), 1u);
  session->CleanupTextures(kRecord);
  ExpectModeEmpty(hooks, kRecord);
}

// The registration fails after a position was already taken, so the session has to give that
// position back, announce nothing and still be able to bind with the next frame.
TEST(ReplayRenderSession, AFailedTextureRegistrationLeavesTheSlotUnboundAndIsRetried) {
  START_COMPOSITOR(m);
  auto clip = replay_double::MakeClip("h264", "320x180", 1);
  ASSERT_TRUE(clip);
  ReplayHooksDouble hooks(7004);
  hooks.SetGeneration(kRecord, 2);
  // Channel 2 is sent to position 5, so a mix-up of the two numbers would show in the checks
  // below.
  hooks.SetPosition(kRecord, 2, 5);
  // Only the next registration fails; the retry further down succeeds without changing the hooks.
  hooks.FailTextureRegistrations(1);
  auto session = hooks.MakeSession();
  const size_t log = h::LogLines().size();

  EXPECT_FALSE(session->RenderFrame((*clip)[0], 2, kRecord, true));
  EXPECT_TRUE(LogSince(log, "[NVR_TRACE][RENDER] EnsureChannel texture_register_failed mode=1 channel=2 texture=-7"));
  EXPECT_TRUE(LogSince(log, "initialRcordPlayRender failed to register texture, mode=1 channel=2"));
  EXPECT_TRUE(LogSince(log, "[REPLAY_TRACE] source rejected frame mode=1 channel=2 type=0 result=-2"));
  QelRender& slot = hooks.Slot(kRecord, 2);
  EXPECT_EQ(slot.source, nullptr);
  EXPECT_EQ(slot.sceneItem, nullptr);
  // The failed id stays in the slot, so a non-zero texture id alone does not mean a bound channel;
  // the null source does.
  EXPECT_EQ(slot.textureId, -7);
  EXPECT_EQ(slot.position, 5);
  EXPECT_TRUE(hooks.Events("RecordPlayOK").empty());
  // The position is idle again by name, so the failed attempt does not keep it occupied.
  EXPECT_EQ(Name(m->PositionSource(kRecord, 5)).rfind("default_ppcs.", 0), 0u) << Name(m->PositionSource(kRecord, 5));

  // The next frame tries again.
  ASSERT_TRUE(session->RenderFrame((*clip)[0], 2, kRecord, true));
  auto ready = hooks.Events("RecordPlayOK");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_GT(ready[0].a, 0);
  EXPECT_EQ(ready[0].b, 5);
  EXPECT_EQ(ready[0].channel, 2);
  // The retry took the same position as the failed attempt, not another free one.
  EXPECT_EQ(slot.source, m->PositionSource(kRecord, 5));
  session->CleanupTextures(kRecord);
  EXPECT_EQ(hooks.Events("RecordModeTextureSizeChanged").size(), 1u);
  ExpectModeEmpty(hooks, kRecord);
}

// Sends one frame per channel, so each source has exactly one block and one call mark serves all
// cases.
TEST(ReplayRenderSession, IdentityAndCodecsOfTheFrameBlocks) {
  START_COMPOSITOR(m);
  auto h264 = replay_double::MakeClip("h264", "320x180", 1);
  auto h265 = replay_double::MakeClip("h265", "320x180", 1);
  auto jpeg = replay_double::MakeClip("jpeg", "320x180", 1);
  ASSERT_TRUE(h264 && h265 && jpeg);
  ASSERT_FALSE(h265->frames.empty());
  ASSERT_FALSE(jpeg->frames.empty());
  // The table below rests on these types: 16 is the h265 key frame, which gets the 0x20 flag, and
  // 3 is jpeg, which does not.
  ASSERT_EQ(int((*h265)[0]->head.type), 16);
  ASSERT_EQ(int((*jpeg)[0]->head.type), 3);

  ReplayHooksDouble hooks(7005);
  hooks.SetGeneration(kRecord, 1);
  hooks.SetGeneration(kCloud, 3);
  // Only channel 0 of the record mode has an intent, so only the first row may carry the identity.
  hooks.SetIntentId(kRecord, 0, 4242);
  auto session = hooks.MakeSession();
  const size_t calls = CallMark();

  struct Case {
    const app_source_frame* frame;
    int channel;
    int64_t decodeId;
    uint32_t flags;
  };
  // 0x121 is 0x01 plus 0x20 for the key frame plus 0x100 for the identity. The second row sends
  // the same frame on a channel without an intent and loses just the 0x100.
  const Case cases[] = {
      {(*h264)[0], 0, 27, 0x121},  // with the playback identity
      {(*h264)[0], 1, 27, 0x21},
      {(*h265)[0], 4, 173, 0x21},
      {(*jpeg)[0], 5, 7, 0x01},  // a JPEG frame is never a key frame
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(session->RenderFrame(c.frame, c.channel, kRecord, true)) << c.channel;
    QelRender& slot = hooks.Slot(kRecord, c.channel);
    ASSERT_NE(slot.source, nullptr);
    EXPECT_EQ(IntSetting(slot.source, "decode_id"), c.decodeId) << c.channel;
    auto blocks = CallsSince(calls, slot.source);
    ASSERT_EQ(blocks.size(), 1u) << c.channel;
    EXPECT_EQ(blocks[0].block.flags, c.flags) << c.channel;
    EXPECT_EQ(blocks[0].result, 0) << c.channel;
    // With the identity bit the block names device, mode, channel and intent; without it those
    // that are checked must be 0.
    if (c.flags & 0x100) {
      EXPECT_EQ(blocks[0].block.client_id, 7005);
      EXPECT_EQ(blocks[0].block.mode, kRecord);
      EXPECT_EQ(blocks[0].block.channel, c.channel);
      EXPECT_EQ(blocks[0].block.intent_id, 4242);
      EXPECT_EQ(IntSetting(slot.source, "playback_intent_id"), 4242);
    } else {
      EXPECT_EQ(blocks[0].block.client_id, 0);
      EXPECT_EQ(blocks[0].block.intent_id, 0);
    }
  }

  // The cloud mode announces and cleans up under its own names.
  ASSERT_TRUE(session->RenderFrame((*h264)[0], 0, kCloud, true));
  ASSERT_EQ(hooks.Events("CloudRecordPlayOK").size(), 1u);
  EXPECT_EQ(Name(hooks.Slot(kCloud, 0).source), "cloudplay-7005-0");
  // Cleans the cloud mode alone: the four record channels stay bound, as the four events after the
  // next cleanup show.
  session->CleanupTextures(kCloud);
  ASSERT_EQ(hooks.Events("CloudModeTextureSizeChanged").size(), 1u);
  ExpectModeEmpty(hooks, kCloud);

  session->CleanupRecordTextures();
  auto gone = hooks.Events("RecordModeTextureSizeChanged");
  ASSERT_EQ(gone.size(), 4u);
  std::vector<int> channels;
  for (auto& e : gone) {
    channels.push_back(e.channel);
    EXPECT_EQ(e.b, -1);
    EXPECT_GT(e.a, 0);
  }
  // The events come in rising channel order, and only for channels that were bound: 2 and 3 are
  // absent.
  EXPECT_EQ(channels, (std::vector<int>{0, 1, 4, 5}));
  ExpectModeEmpty(hooks, kRecord);
}

}  // namespace
}  // namespace deck_player
