// A scene texture is drawn only when its scene changed and someone looks at it: the view that
// takes the frames it is told of, or a consumer whose frame is due. Passes are counted, never
// timed: compositor frames are waited for as tasks on the graphics thread. Canvas 640 x 360,
// layout type 1: cells of 320 x 180.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "compositor_textures.h"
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

// `n` compositor frames: each task runs between two frames, the next one a frame later.
void Frames(int n) {
  for (int i = 0; i < n; ++i) obs_queue_task(OBS_TASK_GRAPHICS, [](void*) {}, nullptr, true);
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
  h::WaitForTextureFrame(id, [](const h::Image& i) { return CellIs(i, 0, kEmpty) && CellIs(i, 3, kEmpty); }, 20000);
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
      {"a new picture of a shown camera",
       [&] { camera = h::FeedPosition(0, 2, 611, 0, red); },
       [](const h::Image& i) { return h::Near(i, 160, 270, 255, 0, 0); }},
      {"the same picture again (a still camera)",
       [&] {
         for (const auto& unit : red) h::SubmitAccessUnit(camera, unit);
       },
       nullptr},
      {"a zoom", [&] { m->SetSceneItemViewportTransform(0, 1, 2, 3.0, 0, 0); },
       [&](const h::Image&) { return true; }},
      {"the zoom undone", [&] { m->ResetSceneItemViewportTransform(0, 1, 2); },
       [&](const h::Image&) { return true; }},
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
  h::WaitForTextureFrame(id, [](const h::Image& i) { return CellIs(i, 0, kEmpty) && CellIs(i, 3, kEmpty); }, 20000);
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
  // that frame is not taken, later changes are not drawn.
  const uint64_t told = renderer->publishedFrames();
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
  ASSERT_TRUE(m->StartPageShareFrames(id, "redraw", 320, 180, 15,
                                      [&](const std::string&, std::vector<uint8_t>, int64_t, int, int) { ++consumed; }));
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
  const h::Image frame = h::WaitForTextureFrame(id, [&](const h::Image& i) { return CellIs(i, 2, now); }, 20000);
  EXPECT_TRUE(CellIs(frame, 2, now));
  m->ResetPositionSource(source, 0, kEmptyFrame, nullptr, nullptr, 0, -1, 0, 0, -1);
}

}  // namespace
}  // namespace deck_player
