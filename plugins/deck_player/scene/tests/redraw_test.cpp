// A scene texture is drawn only when its scene changed and someone looks at it: the view that
// takes the frames it is told of, or a consumer whose frame is due. Passes are counted, never
// timed: compositor frames are waited for as tasks on the graphics thread. Canvas 640 x 360,
// layout type 1: cells of 320 x 180.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compositor_textures.h"
#include "media_file_clips.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/scene_renderer.h"
#include "started_compositor.h"
#include "toolkit/app_host.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

constexpr int kEmpty[3] = {40, 60, 120};
constexpr int kTimeOut[3] = {150, 100, 20};

bool CellIs(const h::Image& image, int cell, const int rgb[3], int tolerance = 6) {
  const uint32_t x = 160 + 320 * uint32_t(cell % 2), y = 90 + 180 * uint32_t(cell / 2);
  return h::Near(image, x, y, rgb[0], rgb[1], rgb[2], tolerance);
}

// A camera over a still scene as its encoder sends it: the same detailed picture coded over and
// over with a key frame every ten, each picture refined a little (the decoded pictures differ by
// a level or a few here and there, though nothing moved).
std::vector<h::AccessUnit> EncodeStillScene(int width, int height, int frames) {
  std::vector<h::AccessUnit> units;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) return units;
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 15};
  ctx->gop_size = 10;
  ctx->max_b_frames = 0;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  if (avcodec_open2(ctx, codec, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0) {
    uint32_t noise = 12345;
    for (int p = 0; p < 3; ++p)
      for (int y = 0; y < (p ? height / 2 : height); ++y)
        for (int x = 0; x < (p ? width / 2 : width); ++x) {
          noise = noise * 1103515245u + 12345u;
          frame->data[p][y * frame->linesize[p] + x] = uint8_t(60 + (x * 3 + y * 5) % 90 + (noise >> 27));
        }
    for (int i = 0; i <= frames; ++i) {
      if (i < frames) {
        frame->pts = i;
        frame->pict_type = i % ctx->gop_size == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      }
      avcodec_send_frame(ctx, i < frames ? frame : nullptr);
      while (avcodec_receive_packet(ctx, packet) >= 0) {
        units.push_back(
            {std::vector<uint8_t>(packet->data, packet->data + packet->size), (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet);
      }
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return units;
}

// Whether the decoded pictures of `units` are not all the same, byte for byte.
bool DecodedPicturesDiffer(const std::vector<h::AccessUnit>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) return avcodec_free_context(&ctx), false;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> first, picture;
  bool differ = false;
  for (const h::AccessUnit& unit : units) {
    av_new_packet(packet, int(unit.bytes.size()));
    std::copy(unit.bytes.begin(), unit.bytes.end(), packet->data);
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(ctx, frame) >= 0) {
      picture.clear();
      for (int y = 0; y < frame->height; ++y)
        picture.insert(picture.end(), frame->data[0] + y * frame->linesize[0],
                       frame->data[0] + y * frame->linesize[0] + frame->width);
      if (first.empty()) first = picture;
      differ = differ || picture != first;
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return differ;
}

// `n` compositor frames: each task runs between two frames, the next one a frame later.
void Frames(int n) {
  for (int i = 0; i < n; ++i)
    obs_queue_task(
        OBS_TASK_GRAPHICS, [](void*) {}, nullptr, true);
}

void Save(const h::Image& image, const std::string& name) {
  std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
  h::WritePng(image, std::string(TVV_BUILD_DIR "/artifacts/") + name);
}

// The view looks: it takes the frame it was told of, as a shown texture widget does.
void Look(int64_t id) { h::TextureFrame(id); }

// Frames pass while the view keeps looking; answers the passes drawn meanwhile.
uint64_t PassesWhileLooking(const SceneRenderer& renderer, int64_t id, int frames) {
  const uint64_t before = renderer.publishedFrames();
  for (int i = 0; i < frames; ++i) {
    Frames(1);
    Look(id);
  }
  Frames(2);
  return renderer.publishedFrames() - before;
}

TEST(SceneRedraw, DrawnOnlyWhenSomethingInTheSceneChanged) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 2026);
  const std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  ASSERT_TRUE(renderer);
  h::WaitForTextureFrame(
      id, [](const h::Image& i) { return CellIs(i, 0, kEmpty) && CellIs(i, 3, kEmpty); }, 20000);
  PassesWhileLooking(*renderer, id, 3);  // the start-up's changes (idle backgrounds) settle
  EXPECT_EQ(PassesWhileLooking(*renderer, id, 10), 0u) << "an unchanged wall was drawn again";

  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 6);
  ASSERT_FALSE(red.empty());
  obs_source_t* camera = nullptr;
  struct Change {
    const char* what;
    std::function<void()> make;
    std::function<bool(const h::Image&)> shows;  // the texture after it; null: no new pass
  };
  const std::vector<Change> changes = {
      {"a new picture of a shown camera", [&] { camera = h::FeedPosition(0, 2, 611, 0, red); },
       [](const h::Image& i) { return h::Near(i, 160, 270, 255, 0, 0); }},
      {"the same picture again (a still camera)",
       [&] {
         for (const auto& unit : red) h::SubmitAccessUnit(camera, unit);
       },
       nullptr},
      {"a zoom", [&] { m->SetSceneItemViewportTransform(0, 1, 2, 3.0, 0, 0); }, [&](const h::Image&) { return true; }},
      {"the zoom undone", [&] { m->ResetSceneItemViewportTransform(0, 1, 2); }, [&](const h::Image&) { return true; }},
      {"a placeholder (the camera gone)",
       [&] { m->ResetPositionSource(camera, 0, kTimeOutFrame, nullptr, nullptr, 0, -1, 0, 0, -1); },
       [](const h::Image& i) { return CellIs(i, 2, kTimeOut); }},
  };
  for (const Change& change : changes) {
    ASSERT_TRUE(change.make) << change.what;
    const uint64_t before = renderer->publishedFrames();
    change.make();
    if (change.shows) {
      EXPECT_TRUE(h::PumpUntil(
          [&] {
            const h::Image frame = h::TextureFrame(id);
            return renderer->publishedFrames() > before && !frame.rgba.empty() && change.shows(frame);
          },
          20000))
          << change.what;
    }
    // Once it shows, nothing more is drawn until the next change.
    PassesWhileLooking(*renderer, id, 2);
    EXPECT_EQ(PassesWhileLooking(*renderer, id, 8), 0u) << "drawn again after " << change.what;
  }

  // The view asks for another size: drawn once at that size.
  const uint64_t before = renderer->publishedFrames();
  EXPECT_TRUE(h::PumpUntil(
      [&] {
        h::StartTextureEngine().textures->frame(id, 320, 180);
        return renderer->publishedFrames() > before && renderer->drawnSize() == std::pair<uint32_t, uint32_t>(320, 180);
      },
      20000));
}

TEST(SceneRedraw, AViewThatDoesNotLookGetsNoPassesWhileAConsumerKeepsItsFrames) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 2026);
  const std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  ASSERT_TRUE(renderer);
  h::WaitForTextureFrame(
      id, [](const h::Image& i) { return CellIs(i, 0, kEmpty) && CellIs(i, 3, kEmpty); }, 20000);
  PassesWhileLooking(*renderer, id, 3);
  int position = 2;
  obs_sceneitem_t* item = m->BindPositionSource("-612-0", &position, 0);
  ASSERT_NE(item, nullptr);
  obs_source_t* source = obs_sceneitem_get_source(item);
  bool timeOut = false;
  const auto change = [&] {
    timeOut = !timeOut;
    m->ResetPositionSource(source, 0, timeOut ? kTimeOutFrame : kEmptyFrame, nullptr, nullptr, 0, -1, 0, 0, -1);
  };

  // The view stops looking (its page hidden): the first change is drawn and told of, and while
  // that frame is not taken, later changes are not drawn. The view takes the frame it was told of
  // last once more first: a late pass of the start-up, drawn after it last looked, would leave it
  // not looking already, and the first change undrawn. A pass after the count is taken counts as
  // that first drawing.
  const uint64_t told = renderer->publishedFrames();
  Look(id);
  change();
  ASSERT_TRUE(h::PumpUntil([&] { return renderer->publishedFrames() > told; }, 20000));
  Frames(2);
  const uint64_t hidden = renderer->publishedFrames();
  for (int i = 0; i < 6; ++i) {
    change();
    Frames(2);
  }
  EXPECT_EQ(renderer->publishedFrames(), hidden) << "drawn for a view that does not look";

  // A consumer counts as looking: it gets frames at its own rate, drawn when the scene changed
  // and the last picture again when it did not.
  std::atomic<int> consumed{0};
  ASSERT_TRUE(m->StartPageShareFrames(
      id, "redraw", 320, 180, 15, [&](const std::string&, std::vector<uint8_t>, int64_t, int, int) { ++consumed; }));
  ASSERT_TRUE(h::PumpUntil([&] { return consumed >= 3; }, 20000));
  Frames(2);
  const uint64_t drawn = renderer->publishedFrames();
  EXPECT_LE(drawn, hidden + 2) << "the consumer's frames were drawn anew while nothing changed";
  const int served = consumed;
  EXPECT_TRUE(h::PumpUntil([&] { return consumed >= served + 5; }, 20000)) << "the consumer went without frames";
  EXPECT_EQ(renderer->publishedFrames(), drawn);
  change();
  EXPECT_TRUE(h::PumpUntil([&] { return renderer->publishedFrames() > drawn; }, 20000))
      << "a change was not drawn for the consumer";
  EXPECT_TRUE(m->StopPageShareH264(id, "redraw"));

  // The view looks again: it gets the scene as it is now.
  const int* now = timeOut ? kTimeOut : kEmpty;
  const h::Image frame = h::WaitForTextureFrame(
      id, [&](const h::Image& i) { return CellIs(i, 2, now); }, 20000);
  EXPECT_TRUE(CellIs(frame, 2, now));
  m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, -1, 0, 0, -1);
}

// A still camera keeps sending pictures that only its encoder's refinements tell apart: once its
// picture is up, the wall is not drawn again.
TEST(SceneRedraw, AStillCameraIsDrawnOnce) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 2026);
  const std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  ASSERT_TRUE(renderer);
  h::WaitForTextureFrame(
      id, [](const h::Image& i) { return CellIs(i, 0, kEmpty) && CellIs(i, 3, kEmpty); }, 20000);
  const std::vector<h::AccessUnit> still = EncodeStillScene(320, 180, 40);
  ASSERT_EQ(still.size(), 40u);
  ASSERT_TRUE(DecodedPicturesDiffer(still)) << "the encoder sent the very same picture: nothing to tell apart";

  obs_source_t* camera = h::FeedPosition(0, 1, 613, 0, {still.begin(), still.begin() + 1});
  ASSERT_NE(camera, nullptr);
  ASSERT_FALSE(CellIs(h::WaitForTextureFrame(
                          id, [](const h::Image& i) { return !CellIs(i, 1, kEmpty); }, 20000),
                      1, kEmpty))
      << "the camera's picture did not show";
  PassesWhileLooking(*renderer, id, 3);
  // The rest of the stream at about its own pace, key frames and all.
  const uint64_t before = renderer->publishedFrames();
  for (size_t i = 1; i < still.size(); ++i) {
    EXPECT_EQ(h::SubmitAccessUnit(camera, still[i]), PPCS_USER_OK);
    Frames(1);
    Look(id);
  }
  Frames(2);
  EXPECT_EQ(renderer->publishedFrames() - before, 0u) << "a still camera's pictures were drawn again";
  m->ResetPositionSource(camera, 0, kEmptyFrame, nullptr, nullptr, 0, -1, 0, 0, -1);
}

// Pauses a media source from its own picture signal once it handed over `n` pictures: that picture
// stays up until the test plays on, however late a starved compositor comes to draw (it shows only
// the newest picture due, so a picture that is soon replaced may never be drawn).
class PausesAtPicture {
 public:
  PausesAtPicture(obs_source_t* source, int n) : source_(source), n_(n) {
    signal_handler_connect(obs_source_get_signal_handler(source_), "media_video_frame", &OnPicture, this);
  }
  ~PausesAtPicture() {
    signal_handler_disconnect(obs_source_get_signal_handler(source_), "media_video_frame", &OnPicture, this);
  }
  PausesAtPicture(const PausesAtPicture&) = delete;
  PausesAtPicture& operator=(const PausesAtPicture&) = delete;

 private:
  static void OnPicture(void* param, calldata_t*) {
    auto* self = static_cast<PausesAtPicture*>(param);
    if (++self->pictures_ == self->n_) obs_source_media_play_pause(self->source_, true);
  }
  obs_source_t* const source_;
  const int n_;
  std::atomic<int> pictures_{0};
};

// A replayed file fills a texture of its own: playing, its pictures are drawn; paused or ended, the
// picture it stands on stays, and the texture is not drawn again. Pictures handed over before the
// pause or the end may still wait in the library's queue of the source (a starved compositor takes
// them late, at their pace): the picture the replay stands on has a colour of its own, and passes
// are counted once it shows.
TEST(SceneRedraw, APausedOrEndedReplayIsNotDrawnAgain) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  media_files::Spec spec;
  spec.width = 160;
  spec.height = 90;
  spec.frames = 20;
  // Red for a second with a white third picture, then green, the last picture blue.
  constexpr media_files::Colour kRed{255, 0, 0}, kWhite{255, 255, 255}, kGreen{0, 255, 0}, kBlue{0, 0, 255};
  std::vector<media_files::Colour> pictures(10, kRed);
  pictures[2] = kWhite;
  pictures.insert(pictures.end(), 9, kGreen);
  pictures.push_back(kBlue);
  spec.videos = {pictures};
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tvv_redraw_replay_" + std::to_string(getpid()) + ".mp4");
  ASSERT_EQ(media_files::Make(path.string(), spec), "");
  obs_data_t* settings = obs_data_create();
  obs_data_set_bool(settings, "is_local_file", true);
  obs_data_set_string(settings, "local_file", path.c_str());
  obs_data_set_bool(settings, "seekable", true);
  obs_data_set_bool(settings, "auto_play", false);
  obs_data_set_int(settings, "audio_stream_index", -2);  // pictures only
  obs_source_t* replay = obs_source_create_private("ffmpeg_source", "redraw_replay", settings);
  obs_data_release(settings);
  ASSERT_NE(replay, nullptr);
  m->CacheTextureSource(7101, replay);
  const int64_t id = m->RenderRegisterScene(0, 1, 7101);
  ASSERT_GT(id, 0);
  const std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  ASSERT_TRUE(renderer);

  const auto centreIs = [](const h::Image& i, int r, int g, int b) { return h::Near(i, 320, 180, r, g, b); };
  const auto shows = [&](int r, int g, int b) {
    const auto check = [&](const h::Image& i) { return centreIs(i, r, g, b); };
    return check(h::WaitForTextureFrame(id, check, 20000));
  };
  {
    // Paused at its third picture, the white one.
    const PausesAtPicture pause(replay, 3);
    obs_source_media_play_pause(replay, false);
    ASSERT_TRUE(h::PumpUntil([&] { return obs_source_media_get_state(replay) == OBS_MEDIA_STATE_PAUSED; }, 20000));
    ASSERT_TRUE(shows(255, 255, 255));
  }
  // The picture it stands on is drawn; then the passes stop.
  const auto settles = [&] { return h::PumpUntil([&] { return PassesWhileLooking(*renderer, id, 4) == 0; }, 20000); };
  EXPECT_TRUE(settles()) << "a paused replay kept being drawn";
  EXPECT_EQ(PassesWhileLooking(*renderer, id, 10), 0u) << "a paused replay was drawn again";

  obs_source_media_play_pause(replay, false);
  ASSERT_TRUE(shows(0, 255, 0));
  ASSERT_TRUE(h::PumpUntil([&] { return obs_source_media_get_state(replay) == OBS_MEDIA_STATE_ENDED; }, 20000));
  ASSERT_TRUE(shows(0, 0, 255));
  EXPECT_TRUE(settles()) << "an ended replay kept being drawn";
  EXPECT_EQ(PassesWhileLooking(*renderer, id, 10), 0u) << "an ended replay was drawn again";
  EXPECT_TRUE(centreIs(h::TextureFrame(id), 0, 0, 255)) << "the last picture did not stay";

  int answers = 0;
  m->UnRenderRegisterScene(id, 7101, [&](bool ok) { answers += ok; });
  EXPECT_TRUE(h::PumpUntil([&] { return answers == 1; }, 10000));
  m->UncacheTextureSource(7101);
  obs_source_release(replay);
  std::filesystem::remove(path);
}

// Four cells whose pictures change every other compositor frame, two and two out of step (as
// cameras at 15 pictures a second on a wall drawn 30 times a second). The pictures change in the
// compositor's own frames (a tick callback); the passes run in them with a view that always looks.
struct OutOfStepCells {
  static constexpr int kChanging = 120;  // frames
  static uint32_t ColourOf(int cell, int frame) {
    return 0xff000000u | uint32_t(frame % 200 + 40) << 16 | uint32_t(60 * cell) << 8;  // ABGR
  }
  static void SetColour(obs_source_t* source, uint32_t abgr) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "width", 320);
    obs_data_set_int(settings, "heigh", 180);
    obs_data_set_int(settings, "color", abgr);
    obs_source_update(source, settings);
    obs_data_release(settings);
  }
  // Frame t changes cells 0 and 3 when t is even, 1 and 2 when odd.
  static void Tick(void* param, float) {
    auto* cells = static_cast<OutOfStepCells*>(param);
    const int t = cells->ticks.load();
    if (t == 0) {
      cells->passesBefore = cells->renderer->publishedFrames();
      cells->skippedBefore = cells->renderer->skippedPictures();
      cells->laggedBefore = obs_get_lagged_frames();
    }
    if (t == kChanging + 3) {
      cells->passes = cells->renderer->publishedFrames() - cells->passesBefore;
      cells->skipped = cells->renderer->skippedPictures() - cells->skippedBefore;
      cells->lagged = obs_get_lagged_frames() - cells->laggedBefore;
    }
    if (t < kChanging)
      for (int c = 0; c < 4; ++c) {
        if ((c == 0 || c == 3) != (t % 2 == 0)) continue;
        SetColour(cells->sources[c], ColourOf(c, t));
        cells->last[c] = t;
      }
    cells->ticks = t + 1;
  }
  static void Render(void* param, uint32_t, uint32_t) {
    auto* cells = static_cast<OutOfStepCells*>(param);
    cells->renderer->RenderFrame(*cells->m, true);
  }

  VideoLayoutManager* m = nullptr;
  SceneRenderer* renderer = nullptr;
  obs_source_t* sources[4] = {};
  obs_sceneitem_t* items[4] = {};
  std::atomic<int> ticks{0};
  uint64_t passesBefore = 0, skippedBefore = 0;
  uint32_t laggedBefore = 0;
  std::atomic<uint32_t> lagged{0};   // compositor frames missed meanwhile
  std::atomic<uint64_t> passes{0};   // while the pictures changed and until their last was drawn
  std::atomic<uint64_t> skipped{0};  // pictures replaced before a pass drew them, meanwhile
  int last[4] = {};                  // the frame of each cell's last change
};

// Their changes share passes, about one per source picture instead of one per frame, no picture
// is replaced before a pass drew it, and when the changes stop every cell shows its last picture.
TEST(SceneRedraw, CellsChangingOutOfStepShareTheirPassesAndTheLastPicturesShow) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 2026);
  const std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  ASSERT_TRUE(renderer);
  h::WaitForTextureFrame(
      id, [](const h::Image& i) { return CellIs(i, 0, kEmpty) && CellIs(i, 3, kEmpty); }, 20000);

  // A colour over each cell, changed by its settings: a new picture each time, as a camera's.
  OutOfStepCells cells;
  cells.m = m;
  cells.renderer = renderer.get();
  for (int c = 0; c < 4; ++c) {
    cells.sources[c] = obs_source_create_private("color_source", ("pacing cell " + std::to_string(c)).c_str(), nullptr);
    ASSERT_NE(cells.sources[c], nullptr);
    OutOfStepCells::SetColour(cells.sources[c], 0xff000000);
    cells.items[c] = obs_scene_add(renderer->scene, cells.sources[c]);
    ASSERT_NE(cells.items[c], nullptr);
    vec2 pos{float(320 * (c % 2)), float(180 * (c / 2))};
    obs_sceneitem_set_pos(cells.items[c], &pos);
  }
  PassesWhileLooking(*renderer, id, 3);
  renderer->shown = false;  // the passes below are the test's
  obs_add_tick_callback(&OutOfStepCells::Tick, &cells);
  obs_add_main_render_callback(&OutOfStepCells::Render, &cells);
  EXPECT_TRUE(h::PumpUntil([&] { return cells.ticks.load() > OutOfStepCells::kChanging + 4; }, 60000));
  obs_remove_tick_callback(&OutOfStepCells::Tick, &cells);
  obs_remove_main_render_callback(&OutOfStepCells::Render, &cells);
  ASSERT_GT(cells.ticks.load(), OutOfStepCells::kChanging + 4);

  // The frame drawn last shows each cell's last colour.
  int width = 0, height = 0;
  const auto* pixels = static_cast<const uint8_t*>(renderer->ProvidePixels(&width, &height));
  ASSERT_NE(pixels, nullptr);
  h::Image last;
  last.width = uint32_t(width);
  last.height = uint32_t(height);
  last.rgba.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
  renderer->ReleaseLent();
  renderer->shown = true;
  Save(last, "pass_pacing_last.png");
  for (int c = 0; c < 4; ++c) {
    const uint32_t abgr = OutOfStepCells::ColourOf(c, cells.last[c]);
    const int rgb[3] = {int(abgr & 0xff), int(abgr >> 8 & 0xff), int(abgr >> 16 & 0xff)};
    EXPECT_TRUE(CellIs(last, c, rgb)) << "cell " << c << " does not show its last picture";
  }
  const uint64_t passes = cells.passes.load();
  EXPECT_GE(passes, uint64_t(OutOfStepCells::kChanging) / 4) << "the changes were hardly drawn";
  // About half as many as frames, none lost. Pacing reads the compositor's frame numbers: frames a
  // starved compositor missed make pictures late (drawn at once) or replace one that waited, so
  // both counts say something only of a compositor that kept its pace.
  EXPECT_LE(passes, uint64_t(OutOfStepCells::kChanging) + 3);
  if (cells.lagged.load() == 0) {
    EXPECT_LE(passes, uint64_t(OutOfStepCells::kChanging) * 7 / 8)
        << "a pass for nearly every frame with a change: " << passes << " in " << OutOfStepCells::kChanging;
    EXPECT_EQ(cells.skipped.load(), 0u);
  } else {
    std::printf("the compositor missed %u frames (%llu passes, %llu pictures lost): not held to pacing\n",
                cells.lagged.load(), (unsigned long long)passes, (unsigned long long)cells.skipped.load());
  }
  for (int c = 0; c < 4; ++c) {
    obs_sceneitem_remove(cells.items[c]);
    obs_source_release(cells.sources[c]);
  }
}

}  // namespace
}  // namespace deck_player
