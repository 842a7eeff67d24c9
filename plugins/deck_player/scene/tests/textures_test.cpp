// Scene textures with the toolkit's real registrar: registration, the per-frame render and the
// view's copy. Canvas 640 x 360, layout type 1: cells of 320 x 180.
#include <graphics/matrix4.h>
#include <util/platform.h>

#include <QWidget>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "compositor_textures.h"
#include "handed_pictures.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/scene_renderer.h"
#include "started_compositor.h"
#include "toolkit/texture_widget.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

constexpr int kEmpty[3] = {40, 60, 120};
constexpr int kTimeOut[3] = {150, 100, 20};
constexpr int kGrey = 127;

bool CellIs(const h::Image& image, int cell, const int rgb[3], int tolerance = 6) {
  const uint32_t x = 160 + 320 * uint32_t(cell % 2), y = 90 + 180 * uint32_t(cell / 2);
  return h::Near(image, x, y, rgb[0], rgb[1], rgb[2], tolerance);
}

bool FourPlaceholders(const h::Image& i) {
  return CellIs(i, 0, kEmpty) && CellIs(i, 1, kEmpty) && CellIs(i, 2, kEmpty) && CellIs(i, 3, kEmpty) &&
         h::Near(i, 320, 90, kGrey, kGrey, kGrey, 3);
}

void Save(const h::Image& image, const char* name) {
  std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
  h::WritePng(image, std::string(TVV_BUILD_DIR "/artifacts/") + name);
}

// Runs `read` on the graphics thread between two frames: a pass in flight has ended by then.
template <typename Read>
void BetweenFrames(Read read) {
  obs_queue_task(
      OBS_TASK_GRAPHICS, [](void* r) { (*static_cast<Read*>(r))(); }, &read, true);
}

#define START_TEXTURES(m) \
  START_COMPOSITOR(m);    \
  h::StartTextureEngine()

TEST(SceneTextures, PageTextureFramesTheWidgetAndUnregistration) {
  START_TEXTURES(m);
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 2026);
  EXPECT_TRUE(
      h::LogContains("[LiveSceneD3D11][Producer] shared texture adapter gate is disabled, fallback to PixelBuffer"));
  EXPECT_TRUE(h::LogContains("Registered scene2 texture " + std::to_string(id) + " for mode 0 layout 1"));

  h::Image frame = h::WaitForTextureFrame(id, FourPlaceholders, 20000);
  Save(frame, "scene_texture_frame.png");
  EXPECT_EQ(frame.width, 640u);
  EXPECT_EQ(frame.height, 360u);
  EXPECT_TRUE(FourPlaceholders(frame));

  // Every frame the wall renders (after each change, while the view takes its frames) is marked
  // once, counted in the texture's generation. Both counts are read between two frames, so they
  // agree whatever the load.
  const std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  ASSERT_TRUE(renderer);
  int position = 3;
  obs_sceneitem_t* item = m->BindPositionSource("-87-0", &position, 0);
  ASSERT_NE(item, nullptr);
  uint64_t marks = 0, frames = 0;
  BetweenFrames([&] {
    marks = m->FindSceneTexture(id);
    frames = renderer->publishedFrames();
  });
  for (int n = 0; n < 12; ++n) {
    const uint64_t before = renderer->publishedFrames();
    m->ResetPositionSource(obs_sceneitem_get_source(item), 0, n % 2 ? kEmptyFrame : kTimeOutFrame, nullptr, nullptr, 0,
                           -1, 0, 0, -1);
    ASSERT_TRUE(h::PumpUntil(
        [&] {
          h::TextureFrame(id);
          return renderer->publishedFrames() > before;
        },
        20000))
        << n;
  }
  uint64_t marksAfter = 0, framesAfter = 0;
  BetweenFrames([&] {
    marksAfter = m->FindSceneTexture(id);
    framesAfter = renderer->publishedFrames();
  });
  EXPECT_GE(marksAfter - marks, 10u);
  EXPECT_EQ(marksAfter - marks, framesAfter - frames);

  // A frame published just after the last change may have been drawn before it: wait for the
  // change itself to reach the texture.
  (void)h::WaitForTextureFrame(
      id, [](const h::Image& f) { return CellIs(f, 3, kEmpty); }, 20000);

  // The widget paints the frame the provider hands out (once it has taken it).
  toolkit::TextureWidget widget(h::StartTextureEngine().textures, id);
  widget.resize(640, 360);
  widget.show();
  h::Image grab;
  h::PumpUntil(
      [&] {
        grab = h::FromQImage(widget.grab().toImage());
        return CellIs(grab, 0, kEmpty, 8) && CellIs(grab, 1, kEmpty, 8) && CellIs(grab, 2, kEmpty, 8) &&
               CellIs(grab, 3, kEmpty, 8);
      },
      20000);
  Save(grab, "scene_texture_widget.png");
  ASSERT_EQ(grab.width, 640u);
  for (int cell = 0; cell < 4; ++cell) EXPECT_TRUE(CellIs(grab, cell, kEmpty, 8)) << cell;
  widget.hide();

  int answers = 0;
  bool answer = false;
  m->UnRenderRegisterScene(id, -1, [&](bool ok) {
    ++answers;
    answer = ok;
  });
  EXPECT_TRUE(h::PumpUntil([&] { return answers > 0; }, 10000));
  h::PumpEvents(100);
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(answer);
  EXPECT_EQ(m->FindSceneTexture(id), 0u);
  EXPECT_EQ(m->RendererOf(id), nullptr);
  const int64_t again = m->RenderRegisterScene2(0, 1, 0, 0);
  EXPECT_GT(again, id);

  // Nothing to unregister: answered once, false.
  answers = 0;
  m->UnRenderRegisterScene(-1, -1, [&](bool ok) { answers += ok ? 10 : 1; });
  m->UnRenderRegisterScene(987654, -1, [&](bool ok) { answers += ok ? 10 : 1; });
  EXPECT_EQ(answers, 2);
}

// A render callback of the test's own: libobs calls it in every frame it composes.
std::atomic<int> g_composed{0};
void CountComposed(void*, uint32_t, uint32_t) { g_composed.fetch_add(1); }

// With the last scene texture gone (the wall let go at sign-out) the compositor draws nothing:
// its render callback is not called and no scene is the output. The next registration draws again.
TEST(SceneTextures, NothingIsDrawnWhileNoTextureIsRegistered) {
  START_TEXTURES(m);
  const auto output = [] {
    obs_source_t* source = obs_get_output_source(0);
    obs_source_release(source);
    return source;
  };
  obs_add_main_render_callback(CountComposed, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(FourPlaceholders(h::WaitForTextureFrame(id, FourPlaceholders, 20000)));
    GraphicsTasksDone();
    EXPECT_EQ(output(), obs_scene_get_source(m->PageScene(1, 0, 0)));

    bool answered = false;
    m->UnRenderRegisterScene(id, -1, [&](bool) { answered = true; });
    ASSERT_TRUE(h::PumpUntil([&] { return answered; }, 10000));
    GraphicsTasksDone();
    const uint64_t passes = m->RenderPasses();
    const int composed = g_composed;
    ASSERT_TRUE(h::PumpUntil([&] { return g_composed >= composed + 10; }, 20000));
    EXPECT_EQ(m->RenderPasses(), passes) << "render passes over 10 frames with nothing registered";
    EXPECT_EQ(output(), nullptr);
  }
  obs_remove_main_render_callback(CountComposed, nullptr);
  // Letting a wall go is routine (every sign-out and exit): its renderer's release is a debug
  // line, never an error.
  EXPECT_TRUE(h::PumpUntil([] { return h::LogContains("SceneRenderer release"); }, 10000));
  for (const std::string& line : h::LogLinesAtMost(LOG_WARNING))
    EXPECT_EQ(line.find("SceneRenderer release"), std::string::npos) << line;
}

TEST(SceneTextures, RegistrationArgumentsSharingAndShownFlags) {
  START_TEXTURES(m);
  EXPECT_EQ(m->RenderRegisterScene2(0, 1, 256, 0), -1);
  EXPECT_TRUE(h::LogContains("Invalid parameters for RenderRegisterScene2: mode 0, layout_type 1, page_id 256"));
  EXPECT_EQ(m->RenderRegisterScene2(3, 1, 0, 0), -1);
  EXPECT_EQ(m->RenderRegisterScene2(0, 12, 0, 0), -1);
  EXPECT_EQ(m->RenderRegisterScene2(0, 1, 20, 0), -1);  // capacity 64: no page 20 of type 1
  EXPECT_TRUE(h::LogContains("Failed to get scene for mode 0 layout 1 page 20"));

  const int64_t a = m->RenderRegisterScene2(0, 1, 0, 0);
  const int64_t b = m->RenderRegisterScene2(0, 1, 1, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(m->RendererOf(a)->shown);
  EXPECT_TRUE(m->RendererOf(b)->shown);  // a new renderer leaves the others alone
  EXPECT_EQ(m->RenderRegisterScene2(0, 1, 0, 0), a);
  EXPECT_TRUE(m->RendererOf(a)->shown);
  EXPECT_FALSE(m->RendererOf(b)->shown);
  SceneTextureRecord record;
  ASSERT_TRUE(m->SceneTextures().Find(b, &record));
  EXPECT_FALSE(record.active);
  EXPECT_EQ(record.kind, kPageTexture);

  EXPECT_EQ(m->RenderRegisterScene2(0, 1, 1, 2), b);
  EXPECT_TRUE(m->RendererOf(b)->sharing);
  EXPECT_FALSE(m->RendererOf(b)->shown);
  EXPECT_TRUE(m->RendererOf(a)->shown);
  EXPECT_EQ(m->RenderRegisterScene2(0, 1, 1, 1), b);
  EXPECT_FALSE(m->RendererOf(b)->sharing);
  EXPECT_EQ(m->SetSceneTextureSharing(b, 1), 1);
  EXPECT_TRUE(m->RendererOf(b)->sharing);
  EXPECT_EQ(m->SetSceneTextureSharing(424242, 1), 0);

  // A hidden renderer is not rendered; nor is a shown one once hidden.
  m->SetSceneTextureSharing(b, 0);
  const uint64_t hidden = m->RendererOf(b)->publishedFrames();
  h::PumpEvents(500);
  EXPECT_EQ(m->RendererOf(b)->publishedFrames(), hidden);
  EXPECT_TRUE(h::PumpUntil([&] { return m->RendererOf(a)->publishedFrames() > 0; }, 20000));

  EXPECT_EQ(m->FindSceneTexture(-1), 0u);
  EXPECT_EQ(m->FindSceneTexture(424242), 0u);
  EXPECT_EQ(m->FindSceneTexture(b), 0u);  // never marked
}

TEST(SceneTextures, BackgroundShowsExactlyWhileTheCellIsIdle) {
  START_TEXTURES(m);
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 0);
  obs_scene_t* scene = m->PageScene(1, 0, 0);
  auto background = [&](int cell) {
    struct Nth {
      int n;
      obs_sceneitem_t* item = nullptr;
    } nth{cell};
    obs_scene_enum_items(
        scene,
        [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
          auto* f = static_cast<Nth*>(p);
          if (strcmp(obs_source_get_name(obs_sceneitem_get_source(item)), "__shared_default_empty_background") != 0)
            return true;
          if (f->n-- == 0) f->item = item;
          return f->item == nullptr;
        },
        &nth);
    return nth.item;
  };
  ASSERT_NE(background(1), nullptr);
  EXPECT_TRUE(h::PumpUntil([&] { return obs_sceneitem_visible(background(1)); }, 5000));
  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 3);
  obs_source_t* source = h::FeedPosition(0, 1, 801, 0, red);
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(h::PumpUntil([&] { return !obs_sceneitem_visible(background(1)); }, 5000));
  EXPECT_TRUE(obs_sceneitem_visible(background(0)));
  m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, 1, 0, 0, -1);
  EXPECT_TRUE(h::PumpUntil([&] { return obs_sceneitem_visible(background(1)); }, 5000));
}

// Entries the zoom pass would draw for `renderer`, their sources released.
std::vector<VideoLayoutManager::ZoomEntry> Zoomed(VideoLayoutManager* m, SceneRenderer& renderer) {
  std::vector<VideoLayoutManager::ZoomEntry> entries;
  EXPECT_TRUE(m->CollectZoomEntries(renderer, &entries));
  for (auto& e : entries) obs_source_release(e.source);
  return entries;
}

TEST(SceneTextures, ZoomThresholdsClampAndScissor) {
  START_TEXTURES(m);
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  auto renderer = m->RendererOf(id);
  ASSERT_NE(renderer, nullptr);
  for (double zoom : {1.0, 1.001}) {
    m->SetSceneItemViewportTransform(0, 1, 0, zoom, 0, 0);
    EXPECT_TRUE(Zoomed(m, *renderer).empty()) << zoom;
  }
  m->SetSceneItemViewportTransform(0, 1, 0, 1.0011, 0, 0);
  auto entries = Zoomed(m, *renderer);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].x, 1);  // one pixel inside the cell: the grid lines stay
  EXPECT_EQ(entries[0].y, 1);
  EXPECT_EQ(entries[0].width, 318);
  EXPECT_EQ(entries[0].height, 178);

  // The cell's draw transform is a number once its source has a size: the placeholder picture
  // comes on the source's own thread after start-up (until then the bounds scale divides by 0).
  matrix4 draw;
  ASSERT_TRUE(h::PumpUntil(
      [&] {
        obs_sceneitem_get_draw_transform(m->LayoutItem(0, 1, 0), &draw);
        return std::isfinite(draw.x.x) && draw.x.x != 0;
      },
      20000));
  m->SetSceneItemViewportTransform(0, 1, 0, 9.0, 0, 0);
  entries = Zoomed(m, *renderer);
  ASSERT_EQ(entries.size(), 1u);
  obs_sceneitem_get_draw_transform(m->LayoutItem(0, 1, 0), &draw);
  EXPECT_NEAR(entries[0].matrix[0], draw.x.x * 6.0f, 1e-3);
  m->ResetSceneItemViewportTransform(0, 1, 0);
  EXPECT_TRUE(Zoomed(m, *renderer).empty());

  // Layout type 0: the scissor covers the whole cell.
  m->SetLayoutType(0, 0);
  const int64_t single = m->RenderRegisterScene2(0, 0, 0, 0);
  m->SetSceneItemViewportTransform(0, 0, 0, 2.0, 0, 0);
  entries = Zoomed(m, *m->RendererOf(single));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].x, 0);
  EXPECT_EQ(entries[0].width, 640);
  EXPECT_EQ(entries[0].height, 360);
  m->SetLayoutType(0, 1);

  // A busy manager drops the pass: no entries, no frame. (A pass that took the entries before the
  // lock was taken still publishes and marks its frame: the counts are read after it.)
  std::lock_guard busy(m->ManagerMutex());
  std::vector<VideoLayoutManager::ZoomEntry> none;
  EXPECT_FALSE(m->CollectZoomEntries(*renderer, &none));
  uint64_t frames = 0, marks = 0;
  BetweenFrames([&] {
    frames = renderer->publishedFrames();
    marks = m->FindSceneTexture(id);
  });
  h::PumpEvents(400);
  EXPECT_EQ(renderer->publishedFrames(), frames);
  EXPECT_EQ(m->FindSceneTexture(id), marks);
}

TEST(SceneTextures, PanShiftsACellsPictureInsideTheCell) {
  START_TEXTURES(m);
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 0);
  // Left half red, right half blue, in cell 0.
  auto split = h::EncodeSplitH264(320, 180, 3);
  obs_source_t* source = h::FeedPosition(0, 0, 901, 0, split);
  ASSERT_NE(source, nullptr);
  h::Image plain = h::WaitForTextureFrame(
      id, [](const h::Image& i) { return h::Near(i, 80, 90, 255, 0, 0) && h::Near(i, 240, 90, 0, 0, 255); }, 20000);
  Save(plain, "scene_texture_split.png");
  ASSERT_TRUE(h::Near(plain, 240, 90, 0, 0, 255));
  m->SetSceneItemViewportTransform(0, 1, 0, 2.0, 0.5, 0.0);
  h::Image zoomed = h::WaitForTextureFrame(
      id, [](const h::Image& i) { return h::Near(i, 240, 90, 255, 0, 0); }, 20000);
  Save(zoomed, "scene_texture_zoom.png");
  EXPECT_TRUE(h::Near(zoomed, 240, 90, 255, 0, 0));  // the red half moved right by half a cell
  EXPECT_TRUE(h::Near(zoomed, 40, 90, 255, 0, 0));
  EXPECT_TRUE(CellIs(zoomed, 1, kEmpty));  // inside cell 0 only
  EXPECT_TRUE(h::Near(zoomed, 320, 90, kGrey, kGrey, kGrey, 3));
  EXPECT_TRUE(h::Near(zoomed, 160, 179, kGrey, kGrey, kGrey, 3));
  m->ResetSceneItemViewportTransform(0, 1, 0);
  // The empty picture again: later tests of this process expect the wall as it starts.
  m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, 1, 0, 0, -1);
}

TEST(SceneTextures, RangeScenes) {
  START_TEXTURES(m);
  const int64_t id = m->RenderRegisterRangeScene(0, 1, 0, 4, 0, 0);
  ASSERT_GT(id, 0);
  auto renderer = m->RendererOf(id);
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(std::string(obs_source_get_name(obs_scene_get_source(renderer->scene))), "Range.Scene_0-0-4-1-0-2026");
  EXPECT_TRUE(h::LogContains("Registered range scene texture " + std::to_string(id) +
                             " for mode 0 layout 1 base 0 capacity 4 page 0"));
  SceneTextureRecord record;
  ASSERT_TRUE(m->SceneTextures().Find(id, &record));
  EXPECT_EQ(record.kind, kRangeTexture);
  ASSERT_EQ(renderer->cellItems.size(), 4u);
  EXPECT_EQ(obs_sceneitem_get_source(renderer->cellItems[2]), m->PositionSource(0, 2));

  EXPECT_EQ(m->RenderRegisterRangeScene(0, 1, 2147483646, 4, 0, 0), -1);  // sum wraps in 32 bits
  EXPECT_TRUE(h::LogContains("Invalid range scene parameters: mode 0 layout 1 base 2147483646 capacity 4 page 0"));
  EXPECT_EQ(m->RenderRegisterRangeScene(0, 1, 0, 65, 0, 0), -1);
  EXPECT_EQ(m->RenderRegisterRangeScene(3, 1, 0, 4, 0, 0), -1);
  EXPECT_EQ(m->RenderRegisterRangeScene(0, 1, 0, 8, 1073741824, 0), -1);  // page x cells wraps
  EXPECT_EQ(m->RenderRegisterRangeScene(0, 1, 0, 8, 2, 0), -1);           // past the capacity
  EXPECT_EQ(m->RenderRegisterRangeScene(1, 1, 4, 4, 0, 0), -1);           // mode 1 has one source
  const int64_t shared = m->RenderRegisterRangeScene(0, 11, 8, 16, 0, 2);
  ASSERT_GT(shared, 0);
  EXPECT_TRUE(m->RendererOf(shared)->sharing);
  EXPECT_EQ(m->RendererOf(shared)->cellItems.size(), 16u);

  // A swap updates the range cell that shows the position.
  obs_source_t* before = m->PositionSource(0, 2);
  ASSERT_TRUE(m->SwapPositionSources(0, 2, 40, nullptr));
  EXPECT_EQ(obs_sceneitem_get_source(renderer->cellItems[2]), m->PositionSource(0, 2));
  EXPECT_NE(m->PositionSource(0, 2), before);
  h::Image picture = h::RenderSource(obs_scene_get_source(renderer->scene), 640, 360);
  EXPECT_TRUE(h::Near(picture, 160, 270, kEmpty[0], kEmpty[1], kEmpty[2], 6));
  EXPECT_TRUE(h::Near(picture, 320, 270, kGrey, kGrey, kGrey, 3));
}

TEST(SceneTextures, SingleItemTextureShowsACachedChannelSource) {
  START_TEXTURES(m);
  m->CacheTextureSource(7001, m->PositionSource(0, 6));
  const int64_t id = m->RenderRegisterScene(0, 1, 7001);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(h::LogContains("Registered scene texture " + std::to_string(id) + " for mode 0 layout 1"));
  auto renderer = m->RendererOf(id);
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(SourceName(obs_scene_get_source(renderer->scene)), "single_item_scene");
  EXPECT_EQ(SceneItemNames(renderer->scene), std::vector<std::string>{"default_ppcs.0-6"});
  SceneTextureRecord record;
  ASSERT_TRUE(m->SceneTextures().Find(id, &record));
  EXPECT_EQ(record.kind, kSingleItemTexture);
  // The one source fills the canvas: its empty picture, no grid.
  h::Image frame = h::WaitForTextureFrame(
      id, [](const h::Image& i) { return h::Near(i, 320, 180, kEmpty[0], kEmpty[1], kEmpty[2], 6); }, 20000);
  EXPECT_TRUE(h::Near(frame, 320, 180, kEmpty[0], kEmpty[1], kEmpty[2], 6));
  EXPECT_TRUE(h::Near(frame, 320, 90, kEmpty[0], kEmpty[1], kEmpty[2], 6));

  // Already in the single-item scene: the current page scene is registered instead.
  const int64_t second = m->RenderRegisterScene(0, 1, 7001);
  EXPECT_TRUE(h::LogContains("already in single_item_scene"));
  EXPECT_EQ(SourceName(obs_scene_get_source(m->RendererOf(second)->scene)), "Split4.Scene_0-0");

  int answers = 0;
  m->UnRenderRegisterScene(id, 7001, [&](bool ok) { answers += ok; });
  EXPECT_TRUE(h::LogContains("Remove sceneitem texture 7001 with source"));
  EXPECT_TRUE(h::PumpUntil([&] { return answers == 1; }, 10000));
  EXPECT_TRUE(SceneItemNames(renderer->scene).empty());
  m->UncacheTextureSource(7001);
}

TEST(SceneTextures, ProbeMediaDuration) {
  const std::string dir = h::MakeFixture().root;
  const std::string clip = dir + "/clip.mp4";
  const std::string cmd =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=s=160x90:r=10:d=12.5 "
      "-c:v libx264 -preset ultrafast -movflags frag_keyframe+empty_moov " +
      clip;
  ASSERT_EQ(system(cmd.c_str()), 0);
  int seconds = 0;
  EXPECT_TRUE(VideoLayoutManager::ProbeMediaDuration(clip, &seconds));
  EXPECT_EQ(seconds, 13);
  EXPECT_FALSE(VideoLayoutManager::ProbeMediaDuration(dir + "/missing.mp4", &seconds));
  EXPECT_FALSE(VideoLayoutManager::ProbeMediaDuration("", &seconds));
}

using HandedPictures = h::HandedPictures;

bool NearBgra(const uint8_t* bgra, int r, int g, int b, int tolerance = 24) {
  return std::abs(bgra[2] - r) <= tolerance && std::abs(bgra[1] - g) <= tolerance && std::abs(bgra[0] - b) <= tolerance;
}

// A live camera's picture goes to libobs as BGRA at the size the wall draws it at, or at its own
// size when it is drawn as large or larger (an enlarged cell, a zoomed one); the size follows
// the renderers drawing it now: a layout switch or a zoom-out counts from the next frames on.
TEST(SceneTextures, LivePicturesGoToTheCompositorAtTheSizeTheyAreDrawn) {
  START_TEXTURES(m);
  const int64_t four = m->RenderRegisterScene2(0, 1, 0, 0);  // cells of 320 x 180
  ASSERT_GT(four, 0);
  obs_source_t* source = h::FeedPosition(0, 0, 951, 0, {});
  ASSERT_NE(source, nullptr);
  HandedPictures handed(source);
  // Enough frames for the renderers drawing the source now to have reported, and those that
  // drew it before to have left off (a frame in flight, then one after it).
  auto nextFrames = [] {
    for (int i = 0; i < 3; ++i) BetweenFrames([] {});
  };
  // Submits the next picture of `units` and answers what libobs got.
  auto handOver = [&](const std::vector<h::AccessUnit>& units, size_t* next) {
    nextFrames();
    HandedPictures::Picture picture;
    const uint64_t since = os_gettime_ns();
    EXPECT_EQ(h::SubmitAccessUnit(source, units.at((*next)++)), PPCS_USER_OK);
    EXPECT_TRUE(handed.WaitSince(since, &picture));
    return picture;
  };
  struct Case {
    int width, height;  // of the stream
    uint32_t handedWidth, handedHeight;
  };
  const Case cases[] = {
      {480, 270, 320, 180},  // larger than its cell, less than twice
      {960, 540, 320, 180},
      {320, 180, 320, 180},  // drawn at its own size
      {160, 90, 160, 90},    // enlarged: the compositor's filtering stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto units = h::EncodeSplitH264(c.width, c.height, 2);
    ASSERT_EQ(units.size(), 2u);
    size_t next = 0;
    // The key frame of a new stream size. (Its second picture is the same picture: a camera over
    // a still scene hands it over once.)
    const HandedPictures::Picture p = handOver(units, &next);
    EXPECT_EQ(p.format, VIDEO_FORMAT_BGRA);
    EXPECT_EQ(p.width, c.handedWidth);
    EXPECT_EQ(p.height, c.handedHeight);
    EXPECT_TRUE(NearBgra(p.left, 255, 0, 0)) << int(p.left[2]) << "," << int(p.left[1]) << "," << int(p.left[0]);
    EXPECT_TRUE(NearBgra(p.right, 0, 0, 255)) << int(p.right[2]) << "," << int(p.right[1]) << "," << int(p.right[0]);
  }

  // One stream through layout switches and a zoom.
  const auto units = h::EncodeSplitH264(480, 270, 8);
  ASSERT_EQ(units.size(), 8u);
  size_t next = 0;
  handOver(units, &next);
  struct Step {
    const char* what;
    std::function<void()> act;
    uint32_t handedWidth, handedHeight;
  };
  const int64_t sixteen = m->RenderRegisterScene2(0, 7, 0, 0);  // cells of 160 x 90
  ASSERT_GT(sixteen, 0);
  const Step steps[] = {
      // Shown again: the texture of the mode shown, the other ones hidden (as the wall switches).
      {"to 16", [&] { EXPECT_EQ(m->RenderRegisterScene2(0, 7, 0, 0), sixteen); }, 160, 90},
      {"back to 4", [&] { EXPECT_EQ(m->RenderRegisterScene2(0, 1, 0, 0), four); }, 320, 180},
      {"zoom in", [&] { m->SetSceneItemViewportTransform(0, 1, 0, 2.0, 0, 0); }, 480, 270},
      {"zoom out", [&] { m->ResetSceneItemViewportTransform(0, 1, 0); }, 320, 180},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const HandedPictures::Picture p = handOver(units, &next);
    EXPECT_EQ(p.format, VIDEO_FORMAT_BGRA);
    EXPECT_EQ(p.width, step.handedWidth);
    EXPECT_EQ(p.height, step.handedHeight);
    EXPECT_TRUE(NearBgra(p.left, 255, 0, 0));
    EXPECT_TRUE(NearBgra(p.right, 0, 0, 255));
  }

  // The wall draws the picture in its cell as before.
  h::Image frame = h::WaitForTextureFrame(
      four, [](const h::Image& i) { return h::Near(i, 80, 90, 255, 0, 0) && h::Near(i, 240, 90, 0, 0, 255); }, 20000);
  Save(frame, "scene_texture_drawn_size.png");
  EXPECT_TRUE(h::Near(frame, 80, 90, 255, 0, 0));
  EXPECT_TRUE(h::Near(frame, 240, 90, 0, 0, 255));
  EXPECT_TRUE(h::Near(frame, 160, 179, kGrey, kGrey, kGrey, 3));
  EXPECT_TRUE(CellIs(frame, 1, kEmpty));
  m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, 1, 0, 0, -1);
}

// A camera coming back hands over a burst of pictures, faster than the wall draws. libobs shows
// only the newest of those handed between two frames but keeps all of them (each its own
// allocation, in the decoding thread's heap): the source hands it a few at most, and the newest
// picture still shows.
TEST(SceneTextures, ABurstOfPicturesLeavesFewInLibobsAndTheNewestShows) {
  START_TEXTURES(m);
  const int64_t four = m->RenderRegisterScene2(0, 1, 0, 0);  // cells of 320 x 180
  ASSERT_GT(four, 0);
  obs_source_t* source = h::FeedPosition(0, 0, 961, 0, {});
  ASSERT_NE(source, nullptr);
  HandedPictures handed(source);
  // Pictures of one size, each of another grey (each its own stream of one key frame).
  constexpr int kBurst = 20;
  auto grey = [](int i) { return 40 + 8 * i; };
  std::vector<h::AccessUnit> units;
  for (int i = 0; i <= kBurst; ++i) {
    const auto one = h::EncodeSolidH264(320, 180, grey(i), grey(i), grey(i), 1);
    ASSERT_EQ(one.size(), 1u);
    units.push_back(one[0]);
  }
  // The first picture: libobs has made its frames of this size.
  HandedPictures::Picture picture;
  uint64_t since = os_gettime_ns();
  ASSERT_EQ(h::SubmitAccessUnit(source, units[0]), PPCS_USER_OK);
  ASSERT_TRUE(handed.WaitSince(since, &picture));
  for (int i = 0; i < 3; ++i) BetweenFrames([] {});

  // The burst, between two frames: what libobs allocates for it counts the frames it keeps (a
  // frame is two allocations, its description and its planes).
  long allocations = 0;
  std::vector<int> results;
  since = os_gettime_ns();
  BetweenFrames([&] {
    const long before = bnum_allocs();
    for (int i = 1; i <= kBurst; ++i) results.push_back(h::SubmitAccessUnit(source, units[i]));
    allocations = bnum_allocs() - before;
  });
  EXPECT_EQ(results, std::vector<int>(kBurst, PPCS_USER_OK));
  EXPECT_LE(allocations, 2 * 3);

  const int newest = grey(kBurst);
  EXPECT_TRUE(handed.WaitSince(
      since, &picture, [&](const HandedPictures::Picture& p) { return NearBgra(p.left, newest, newest, newest, 6); }));
  const int rgb[3] = {newest, newest, newest};
  h::Image frame = h::WaitForTextureFrame(
      four, [&](const h::Image& i) { return CellIs(i, 0, rgb); }, 20000);
  Save(frame, "scene_texture_burst_newest.png");
  EXPECT_TRUE(CellIs(frame, 0, rgb));
  m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, 1, 0, 0, -1);
}

// Workers write a position's settings while the graphics thread reads them every frame (the
// source's deferred update, the renderer's idle-cell check): pictures switched back and forth
// from this thread, one per rendered frame, end on the last one. A thread-sanitizer build
// reports any unlocked access of the settings here.
TEST(SceneTextures, PictureSwitchesFromAnotherThreadWhileTheWallRenders) {
  START_TEXTURES(m);
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 0);
  std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id);
  ASSERT_TRUE(renderer);
  int position = 2;
  obs_sceneitem_t* item = m->BindPositionSource("-88-0", &position, 0);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(position, 2);
  obs_source_t* source = obs_sceneitem_get_source(item);
  for (int n = 0; n < 24; ++n) {
    const uint64_t before = renderer->publishedFrames();
    m->ResetPositionSource(source, 0, n % 2 ? kTimeOutFrame : kEmptyFrame, nullptr, nullptr, 0, -1, 0, 0, -1);
    // The view takes each frame: a frame it was told of and did not take holds the next one back.
    ASSERT_TRUE(h::PumpUntil(
        [&] {
          h::TextureFrame(id);
          return renderer->publishedFrames() > before;
        },
        20000))
        << n;
  }
  h::Image frame = h::WaitForTextureFrame(
      id, [](const h::Image& i) { return CellIs(i, 2, kTimeOut); }, 20000);
  Save(frame, "scene_texture_switched_pictures.png");
  EXPECT_TRUE(CellIs(frame, 2, kTimeOut));
  EXPECT_TRUE(CellIs(frame, 3, kEmpty));
}

}  // namespace
}  // namespace deck_player
