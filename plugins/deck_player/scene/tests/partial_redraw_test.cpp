// When only pictures changed, a scene texture's pass draws just their rectangles over the target
// it keeps; anything else draws the whole target. Either way the frame must be what a whole pass
// draws: each frame is checked against one drawn whole right after it. Canvas 640 x 360, layout
// type 1: cells of 320 x 180.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compositor_textures.h"
#include "scene/module/content_serial.h"
#include "scene/scene_renderer.h"
#include "started_compositor.h"
#include "toolkit/app_host.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

constexpr uint64_t kWhole = 640 * 360;
constexpr uint64_t kCell = 320 * 180;

// The centre of a cell, whatever the size the frame was drawn at.
bool CellNear(const h::Image& image, int cell, int r, int g, int b) {
  const uint32_t x = (1 + 2 * uint32_t(cell % 2)) * image.width / 4,
                 y = (1 + 2 * uint32_t(cell / 2)) * image.height / 4;
  return !image.rgba.empty() && h::Near(image, x, y, r, g, b, 12);
}

void Save(const h::Image& image, const std::string& name) {
  std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
  h::WritePng(image, std::string(TVV_BUILD_DIR "/artifacts/") + name);
}

void Frames(int n) {
  for (int i = 0; i < n; ++i)
    obs_queue_task(
        OBS_TASK_GRAPHICS, [](void*) {}, nullptr, true);
}

// The largest difference of one channel between two frames of the same size, and where.
struct Difference {
  int most = 0;
  uint32_t x = 0, y = 0;
};
Difference Compare(const h::Image& a, const h::Image& b) {
  Difference d;
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return {256};
  for (size_t i = 0; i < a.rgba.size(); ++i) {
    const int diff = std::abs(int(a.rgba[i]) - int(b.rgba[i]));
    if (diff > d.most) d = {diff, uint32_t(i / 4 % a.width), uint32_t(i / 4 / a.width)};
  }
  return d;
}

class PartialRedraw : public testing::Test {
 protected:
  void SetUp() override {
    m = StartedCompositor();
    ASSERT_NE(m, nullptr);
    h::StartTextureEngine();
    id = m->RenderRegisterScene2(0, 1, 0, 0);
    ASSERT_GT(id, 2026);
    renderer = m->RendererOf(id);
    ASSERT_TRUE(renderer);
    // Two cameras showing pictures before anything is measured: binding a position shows or hides
    // its cell's background, which is more than a picture.
    ASSERT_NE(cameras[0] = h::FeedPosition(0, 0, 7301, 0, h::EncodeSolidH264(320, 180, 255, 0, 0, 3)), nullptr);
    ASSERT_NE(cameras[3] = h::FeedPosition(0, 3, 7302, 0, h::EncodeSolidH264(320, 180, 0, 255, 0, 3)), nullptr);
    Shows([](const h::Image& i) { return CellNear(i, 0, 255, 0, 0) && CellNear(i, 3, 0, 255, 0); });
    ASSERT_TRUE(Settle());
  }
  void TearDown() override {
    viewWidth = 640, viewHeight = 360;
    View();
    for (obs_source_t* camera : cameras)
      if (camera) m->ResetPositionSource(camera, 0, kEmptyFrame, nullptr, nullptr, 0, 1, 0, 0, -1);
    m->ResetSceneItemViewportTransform(0, 1, 0);
    m->PlaceItemInCell(m->LayoutItem(0, 1, 3), 3, 1);
    obs_sceneitem_crop none{};
    obs_sceneitem_set_crop(m->LayoutItem(0, 1, 3), &none);
    int answers = 0;
    if (id > 0) m->UnRenderRegisterScene(id, 0, [&](bool ok) { answers += ok; });
    h::PumpUntil([&] { return answers == 1; }, 10000);
  }

  // The frame the view takes, at the size it asks for.
  h::Image View() { return h::FromQImage(h::StartTextureEngine().textures->frame(id, viewWidth, viewHeight)); }
  // Frames pass with the view looking until one goes by without a pass.
  bool Settle() {
    return h::PumpUntil(
        [&] {
          const uint64_t before = renderer->publishedFrames();
          for (int i = 0; i < 3; ++i) {
            Frames(1);
            View();
          }
          return renderer->publishedFrames() == before;
        },
        20000);
  }
  // Waits for a frame drawn after now that passes `check`, the view looking; answers it.
  h::Image Shows(const std::function<bool(const h::Image&)>& check) {
    const uint64_t before = renderer->publishedFrames();
    h::Image frame;
    EXPECT_TRUE(h::PumpUntil(
        [&] {
          // The count first: a frame is held before it is counted, so the frame taken after is
          // at least that pass's.
          const bool passed = renderer->publishedFrames() > before;
          frame = View();
          return passed && !frame.rgba.empty() && check(frame);
        },
        20000));
    return frame;
  }
  // Makes a change other than a picture; answers the frame once it shows and nothing more is
  // drawn.
  h::Image Change(const std::function<void()>& make, const std::function<bool(const h::Image&)>& shows) {
    make();
    Shows(shows);
    EXPECT_TRUE(Settle());
    return View();
  }
  // A new picture for a camera, key frame first; answers the frame once it shows and nothing more
  // is drawn.
  h::Image NewPicture(int cell, const std::vector<h::AccessUnit>& units,
                      const std::function<bool(const h::Image&)>& shows) {
    for (const h::AccessUnit& unit : units) h::SubmitAccessUnit(cameras[cell], unit);
    Shows(shows);
    EXPECT_TRUE(Settle());
    return View();
  }
  h::Image NewPicture(int cell, int r, int g, int b) {
    return NewPicture(cell, h::EncodeSolidH264(320, 180, r, g, b, 2),
                      [&](const h::Image& i) { return CellNear(i, cell, r, g, b); });
  }
  // The frame a whole pass draws of the scene as it is now.
  // Settled after: a pass under way when `dirty` is set publishes its own drawing first, and a
  // look that came before the pass's mark leaves the view not looking, so a next step's pass
  // without a look would never come.
  h::Image DrawnWhole() {
    renderer->dirty = true;
    Shows([](const h::Image&) { return true; });
    EXPECT_TRUE(Settle());
    EXPECT_EQ(renderer->drawnPixels(), uint64_t(viewWidth) * uint64_t(viewHeight));
    return View();
  }

  VideoLayoutManager* m = nullptr;
  int64_t id = -1;
  std::shared_ptr<SceneRenderer> renderer;
  obs_source_t* cameras[4] = {};
  int viewWidth = 640, viewHeight = 360;
};

TEST_F(PartialRedraw, OnlyTheCellsWhosePictureChangedAreDrawnAndTheFrameIsWhole) {
  struct Step {
    const char* what;
    std::function<h::Image()> make;
    uint64_t fewest, most;  // pixels the last pass of the step drew
  };
  const uint64_t padded = 322 * 182;  // a cell and a pixel around it, cut at the target's edges
  const auto any = [](const h::Image&) { return true; };
  const std::vector<Step> steps = {
      {"a new picture in the bottom right cell", [&] { return NewPicture(3, 0, 0, 255); }, kCell, padded},
      {"a new picture in the top left cell", [&] { return NewPicture(0, 255, 255, 0); }, kCell, padded},
      {"a zoom (drawn whole)",
       [&] { return Change([&] { m->SetSceneItemViewportTransform(0, 1, 0, 2.0, 0.25, 0); }, any); }, kWhole, kWhole},
      {"a new picture in the zoomed cell",
       [&] {
         // Left half red, right half blue, zoomed twice and panned right by a quarter cell: red
         // from the cell's left edge to beyond its middle.
         return NewPicture(0, h::EncodeSplitH264(320, 180, 2), [](const h::Image& i) {
           return h::Near(i, 20, 90, 255, 0, 0) && h::Near(i, 200, 90, 255, 0, 0) && h::Near(i, 300, 90, 0, 0, 255);
         });
       },
       kCell, padded},
      {"a new picture beside the zoomed cell", [&] { return NewPicture(3, 0, 255, 255); }, kCell, padded},
      {"the zoom undone (drawn whole)",
       [&] { return Change([&] { m->ResetSceneItemViewportTransform(0, 1, 0); }, any); }, kWhole, kWhole},
      {"the view asks for half the size (drawn whole)",
       [&] {
         return Change([&] { viewWidth = 320, viewHeight = 180; }, [](const h::Image& i) { return i.width == 320; });
       },
       kCell, kCell},
      {"a new picture at half the size",
       [&] {
         NewPicture(0, 255, 255, 255);  // the first comes at the new size: the source's size changed
         return NewPicture(0, 0, 255, 0);
       },
       160 * 90, 162 * 92},
      {"the view's whole size again (drawn whole)",
       [&] {
         return Change([&] { viewWidth = 640, viewHeight = 360; }, [](const h::Image& i) { return i.width == 640; });
       },
       kWhole, kWhole},
      {"a crop of the bottom right cell (drawn whole)",
       [&] {
         // A cropped item is drawn through a texture of its own, inside the pass's drawing.
         return Change(
             [&] {
               obs_sceneitem_crop crop{0, 0, 0, 90};
               obs_sceneitem_set_crop(m->LayoutItem(0, 1, 3), &crop);
             },
             any);
       },
       kWhole, kWhole},
      {"a new picture in the cropped cell",
       [&] {
         return NewPicture(3, h::EncodeSplitH264(320, 180, 2), [](const h::Image& i) {
           return h::Near(i, 420, 270, 255, 0, 0) && h::Near(i, 540, 270, 0, 0, 255);
         });
       },
       320 * 90, padded},  // the picture, half a cell high, centred in its cell
      {"a cell moved in the pass of a new picture (drawn whole)",
       [&] {
         // The view stops looking: a frame it does not take. What changes meanwhile comes to one
         // pass, after its next look.
         const uint64_t told = renderer->publishedFrames();
         for (const h::AccessUnit& unit : h::EncodeSolidH264(320, 180, 255, 128, 0, 1))
           h::SubmitAccessUnit(cameras[3], unit);
         EXPECT_TRUE(h::PumpUntil([&] { return renderer->publishedFrames() > told; }, 20000));
         uint64_t shown = 0, now = 0;
         PpcsContentSerial(cameras[0], &shown);
         for (const h::AccessUnit& unit : h::EncodeSolidH264(320, 180, 128, 0, 255, 1))
           h::SubmitAccessUnit(cameras[0], unit);
         obs_transform_info info;
         obs_sceneitem_get_info(m->LayoutItem(0, 1, 3), &info);
         info.pos.x -= 40;  // over the cell on its left
         obs_sceneitem_set_info(m->LayoutItem(0, 1, 3), &info);
         EXPECT_TRUE(h::PumpUntil([&] { return PpcsContentSerial(cameras[0], &now) && now != shown; }, 20000));
         const uint64_t before = renderer->publishedFrames();
         View();  // takes the frame it was told of: it looks again
         EXPECT_TRUE(h::PumpUntil([&] { return renderer->publishedFrames() > before; }, 20000));
         return View();  // that pass's frame: the next waits for this look
       },
       kWhole, kWhole},
      {"a placeholder (another picture, of another size)",
       [&] {
         return Change(
             [&] {
               m->ResetPositionSource(cameras[3], 0, kTimeOutFrame, nullptr, nullptr, 0, 1, 0, 0, -1);
               cameras[3] = nullptr;
             },
             [](const h::Image& i) { return CellNear(i, 3, 150, 100, 20); });
       },
       0, kWhole},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const h::Image frame = step.make();
    ASSERT_FALSE(frame.rgba.empty()) << step.what;
    Save(frame, "partial_redraw_" + std::to_string(++n) + ".png");
    EXPECT_GE(renderer->drawnPixels(), step.fewest) << step.what;
    EXPECT_LE(renderer->drawnPixels(), step.most) << step.what;
    const Difference d = Compare(frame, DrawnWhole());
    EXPECT_LE(d.most, 2) << step.what << ": differs from the whole drawing at " << d.x << "," << d.y;
  }
}

}  // namespace
}  // namespace deck_player
