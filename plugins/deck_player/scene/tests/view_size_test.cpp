// The wall's pass drawn at the size the view asks for: the same picture as the canvas's pass
// shrunk, zoomed cells clipped to their cells, sources told the size they are drawn at, and the
// canvas kept for the consumers that take it. Canvas 640 x 360, layout type 1: cells of 320 x 180.
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>

#include "compositor_textures.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/scene_renderer.h"
#include "started_compositor.h"
#include "toolkit/app_host.h"
#include "toolkit/texture_widget.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

constexpr int kEmpty[3] = {40, 60, 120};

void Save(const h::Image& image, const std::string& name) {
  std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
  h::WritePng(image, std::string(TVV_BUILD_DIR "/artifacts/") + name);
}

// The frame the view copies when it asks for exactly `w` x `h`, once `check` holds (asking is
// what names the size).
h::Image ViewFrame(int64_t id, int w, int h, const std::function<bool(const h::Image&)>& check) {
  h::Image image;
  h::PumpUntil(
      [&] {
        image = h::FromQImage(h::StartTextureEngine().textures->frameOfSize(id, w, h));
        return !image.rgba.empty() && check(image);
      },
      20000);
  return image;
}

bool Any(const h::Image&) { return true; }

// Waits for a pass drawn at `w` x `h`, asking the view's size meanwhile.
bool DrawnAt(SceneRenderer& renderer, int64_t id, int w, int h) {
  const std::pair<uint32_t, uint32_t> size{uint32_t(w), uint32_t(h)};
  return h::PumpUntil(
      [&] {
        h::StartTextureEngine().textures->frameOfSize(id, w, h);
        return renderer.drawnSize() == size;
      },
      20000);
}

// `image` shrunk to `w` x `h`, each pixel the area-weighted mean of the pixels it covers.
h::Image Shrink(const h::Image& image, uint32_t w, uint32_t h) {
  h::Image out;
  out.width = w;
  out.height = h;
  out.rgba.resize(size_t(w) * h * 4);
  const double fx = double(image.width) / w, fy = double(image.height) / h;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      double sum[3] = {0, 0, 0}, weight = 0;
      for (uint32_t sy = uint32_t(y * fy); sy < std::min(image.height, uint32_t(std::ceil((y + 1) * fy))); ++sy) {
        const double wy = std::min(double(sy + 1), (y + 1) * fy) - std::max(double(sy), y * fy);
        for (uint32_t sx = uint32_t(x * fx); sx < std::min(image.width, uint32_t(std::ceil((x + 1) * fx))); ++sx) {
          const double wx = std::min(double(sx + 1), (x + 1) * fx) - std::max(double(sx), x * fx);
          const uint8_t* p = image.Pixel(sx, sy);
          for (int c = 0; c < 3; ++c) sum[c] += p[c] * wx * wy;
          weight += wx * wy;
        }
      }
      uint8_t* q = &out.rgba[(size_t(y) * w + x) * 4];
      for (int c = 0; c < 3; ++c) q[c] = uint8_t(std::lround(sum[c] / weight));
      q[3] = 255;
    }
  }
  return out;
}

// How far `drawn` is from the canvas's picture: the share of its pixels with a colour the canvas
// does not have around that place (within the pixel and its eight neighbours, each channel
// widened by `tolerance`), so that a thin line drawn whole or left out, or an edge one pixel over,
// counts as near; and the mean difference from the canvas's picture shrunk, pixel for pixel.
struct Difference {
  double farShare = 1;
  double mean = 255;
};
Difference Compare(const h::Image& drawn, const h::Image& canvas, int tolerance) {
  Difference d;
  if (drawn.rgba.empty() || canvas.rgba.empty()) return d;
  const h::Image shrunk = Shrink(canvas, drawn.width, drawn.height);
  const double fx = double(canvas.width) / drawn.width, fy = double(canvas.height) / drawn.height;
  size_t far = 0;
  double total = 0;
  for (uint32_t y = 0; y < drawn.height; ++y) {
    const uint32_t y0 = uint32_t(std::max(0.0, (double(y) - 1) * fy));
    const uint32_t y1 = std::min(canvas.height, uint32_t(std::ceil((y + 2) * fy)));
    for (uint32_t x = 0; x < drawn.width; ++x) {
      const uint32_t x0 = uint32_t(std::max(0.0, (double(x) - 1) * fx));
      const uint32_t x1 = std::min(canvas.width, uint32_t(std::ceil((x + 2) * fx)));
      bool near = true;
      for (int c = 0; c < 3; ++c) {
        int low = 255, high = 0;
        for (uint32_t cy = y0; cy < y1; ++cy)
          for (uint32_t cx = x0; cx < x1; ++cx) {
            low = std::min<int>(low, canvas.Pixel(cx, cy)[c]);
            high = std::max<int>(high, canvas.Pixel(cx, cy)[c]);
          }
        const int value = drawn.Pixel(x, y)[c];
        near = near && value >= low - tolerance && value <= high + tolerance;
        total += std::abs(value - shrunk.Pixel(x, y)[c]);
      }
      far += !near;
    }
  }
  const double pixels = double(drawn.width) * drawn.height;
  d.farShare = double(far) / pixels;
  d.mean = total / (3 * pixels);
  return d;
}

bool SplitInCellZero(const h::Image& i) {
  const uint32_t cw = i.width / 2, ch = i.height / 2;
  return h::Near(i, cw / 4, ch / 2, 255, 0, 0) && h::Near(i, cw * 3 / 4, ch / 2, 0, 0, 255) &&
         h::Near(i, cw * 3 / 2, ch / 2, kEmpty[0], kEmpty[1], kEmpty[2], 8);
}

struct Size {
  int w, h;
  std::string Name() const { return std::to_string(w) + "x" + std::to_string(h); }
};

// The compositor, the toolkit's textures, and the page texture of mode 0, layout type 1, page 0
// with its renderer.
#define START_WALL(m, id, renderer)                                  \
  START_COMPOSITOR(m);                                               \
  h::StartTextureEngine();                                           \
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);            \
  ASSERT_GT(id, 0);                                                  \
  const std::shared_ptr<SceneRenderer> renderer = m->RendererOf(id); \
  ASSERT_TRUE(renderer)

TEST(ViewSize, ThePassDrawsAtTheViewsSizeTheCanvasPictureShrunk) {
  START_WALL(m, id, renderer);
  // Left half red, right half blue, in cell 0; the empty picture in the others.
  ASSERT_NE(h::FeedPosition(0, 0, 902, 0, h::EncodeSplitH264(320, 180, 3)), nullptr);
  ASSERT_TRUE(DrawnAt(*renderer, id, 640, 360));
  const h::Image canvas = ViewFrame(id, 640, 360, SplitInCellZero);
  ASSERT_TRUE(SplitInCellZero(canvas));

  // Smaller sizes, one of another shape, and back: each is drawn as it is asked for, the frames
  // the view gets are the pass's own, and they show what the canvas shows.
  for (Size size : {Size{400, 225}, Size{320, 180}, Size{500, 300}, Size{637, 359}, Size{400, 225}}) {
    SCOPED_TRACE(size.Name());
    ASSERT_TRUE(DrawnAt(*renderer, id, size.w, size.h));
    const h::Image drawn = ViewFrame(id, size.w, size.h, SplitInCellZero);
    Save(drawn, "view_size_" + size.Name() + ".png");
    const Difference d = Compare(drawn, canvas, 24);
    EXPECT_LT(d.farShare, 0.002) << d.mean;
    EXPECT_LT(d.mean, 4.0) << d.farShare;
  }

  // Larger than the canvas: the pass stays at the canvas, the frame scaler makes the view's size.
  ASSERT_TRUE(DrawnAt(*renderer, id, 640, 360));
  const h::Image larger = ViewFrame(id, 960, 540, SplitInCellZero);
  EXPECT_EQ(renderer->drawnSize(), (std::pair<uint32_t, uint32_t>{640, 360}));
  EXPECT_EQ(larger.width, 960u);

  // A widget of a smaller size shows the pass it asked for.
  toolkit::TextureWidget widget(h::StartTextureEngine().textures, id);
  widget.resize(480, 270);
  widget.show();
  EXPECT_TRUE(h::PumpUntil([&] { return renderer->drawnSize() == std::pair<uint32_t, uint32_t>{480, 270}; }, 20000));
  h::PumpEvents(300);
  h::Image grab = h::FromQImage(widget.grab().toImage());
  Save(grab, "view_size_widget.png");
  EXPECT_TRUE(SplitInCellZero(grab));
  widget.hide();
}

TEST(ViewSize, PageShareKeepsTheCanvasWhileItRuns) {
  START_WALL(m, id, renderer);
  ASSERT_TRUE(DrawnAt(*renderer, id, 320, 180));
  std::atomic<int> frames{0}, canvasFrames{0};
  ASSERT_TRUE(m->StartPageShareFrames(id, "view-size", 640, 360, 30,
                                      [&](const std::string&, std::vector<uint8_t>, int64_t, int w, int hh) {
                                        ++frames;
                                        canvasFrames += w == 640 && hh == 360;
                                      }));
  // The view still asks for its size; the encoder takes whole canvas frames.
  const std::pair<uint32_t, uint32_t> whole{640, 360};
  EXPECT_TRUE(h::PumpUntil(
      [&] {
        ViewFrame(id, 320, 180, Any);
        return renderer->drawnSize() == whole;
      },
      20000));
  for (int i = 0; i < 20; ++i) {
    ViewFrame(id, 320, 180, Any);
    h::PumpEvents(20);
    EXPECT_EQ(renderer->drawnSize(), whole);
  }
  EXPECT_TRUE(h::PumpUntil([&] { return frames > 3; }, 20000));
  EXPECT_EQ(canvasFrames.load(), frames.load());
  ASSERT_TRUE(m->StopPageShareH264(id, "view-size"));
  EXPECT_TRUE(DrawnAt(*renderer, id, 320, 180));
}

TEST(ViewSize, AZoomedCellStaysInsideItsCellAtTheViewsSize) {
  START_WALL(m, id, renderer);
  obs_source_t* source = h::FeedPosition(0, 0, 903, 0, h::EncodeSplitH264(320, 180, 3));
  ASSERT_NE(source, nullptr);
  // Zoomed twice, panned by half a cell: the red half fills the cell, the blue one lies beyond it
  // and must be cut at the cell's edge (the scissor is in the target's pixels).
  m->SetSceneItemViewportTransform(0, 1, 0, 2.0, 0.5, 0.0);
  for (Size size : {Size{400, 225}, Size{640, 360}, Size{256, 144}}) {
    SCOPED_TRACE(size.Name());
    ASSERT_TRUE(DrawnAt(*renderer, id, size.w, size.h));
    const int cw = size.w / 2, ch = size.h / 2;
    const h::Image zoomed = ViewFrame(id, size.w, size.h, [&](const h::Image& i) {
      return h::Near(i, uint32_t(cw * 3 / 4), uint32_t(ch / 2), 255, 0, 0);
    });
    Save(zoomed, "view_size_zoom_" + size.Name() + ".png");
    EXPECT_TRUE(h::Near(zoomed, uint32_t(cw / 8), uint32_t(ch / 2), 255, 0, 0));
    EXPECT_TRUE(h::Near(zoomed, uint32_t(cw * 7 / 8), uint32_t(ch * 7 / 8), 255, 0, 0));
    // Right of the cell and below it: the empty picture, nothing of the zoomed one.
    for (auto [x, y] : {std::pair{cw + cw / 8, ch / 2}, std::pair{cw * 3 / 2, ch / 2}, std::pair{cw / 2, ch + ch / 8},
                        std::pair{cw + cw / 8, ch + ch / 8}})
      EXPECT_TRUE(h::Near(zoomed, uint32_t(x), uint32_t(y), kEmpty[0], kEmpty[1], kEmpty[2], 8)) << x << "," << y;
  }
  m->ResetSceneItemViewportTransform(0, 1, 0);
}

TEST(ViewSize, SourcesAreToldTheSizeTheyAreDrawnAt) {
  START_WALL(m, id, renderer);
  // A live picture four times its cell's drawn size at the smaller view.
  const auto units = h::EncodeSolidH264(640, 360, 0, 200, 0, 30);
  obs_source_t* source = h::FeedPosition(0, 0, 904, 0, {units[0]});
  ASSERT_NE(source, nullptr);
  size_t next = 1;
  // Pictures keep coming (as from a camera) while the view asks for `w` x `h`; true once the
  // source hands the compositor pictures of `pictureWidth`.
  auto settlesAt = [&](int w, int hh, uint32_t pictureWidth) {
    return h::PumpUntil(
        [&] {
          h::SubmitAccessUnit(source, units[next], PPCS_BLOCK_IDENTITY);
          next = next + 1 < units.size() ? next + 1 : 0;
          h::StartTextureEngine().textures->frameOfSize(id, w, hh);
          h::PumpEvents(15);
          return obs_source_get_width(source) == pictureWidth;
        },
        20000);
  };
  // Cells drawn at 320 x 180 and at 160 x 90: the picture is scaled to the cell's drawn size.
  EXPECT_TRUE(settlesAt(640, 360, 320)) << obs_source_get_width(source);
  EXPECT_TRUE(settlesAt(320, 180, 160)) << obs_source_get_width(source);
  EXPECT_TRUE(DrawnAt(*renderer, id, 320, 180));
  EXPECT_TRUE(settlesAt(640, 360, 320)) << obs_source_get_width(source);
}

}  // namespace
}  // namespace deck_player
