// A wall texture draws something in every cell all the while. A stop disables its camera's source
// at once (a stale binding's pictures must not show) and the position is reset a moment later:
// meanwhile the cell shows its empty picture, and once reset the position shows its placeholder,
// the picture it keeps, or the last picture of a camera moved there. Two positions swapped in
// place keep that. Canvas 640 x 360, layout type 1: cells of 320 x 180.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compositor_textures.h"
#include "scene/scene_renderer.h"
#include "started_compositor.h"

namespace deck_player {
namespace {

namespace h = compositor_harness;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kEmpty{40, 60, 120};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

bool CellIs(const h::Image& image, int cell, Rgb rgb) {
  const uint32_t x = (1 + 2 * uint32_t(cell % 2)) * image.width / 4,
                 y = (1 + 2 * uint32_t(cell / 2)) * image.height / 4;
  return !image.rgba.empty() && h::Near(image, x, y, rgb.r, rgb.g, rgb.b, 40);
}

bool CellsAre(const h::Image& image, const std::vector<Rgb>& cells) {
  for (size_t i = 0; i < cells.size(); ++i)
    if (!CellIs(image, int(i), cells[i])) return false;
  return true;
}

// What a cell of the frame shows, for the failure message.
std::string Described(const h::Image& image, int cell) {
  if (image.rgba.empty()) return "no frame";
  const uint32_t x = (1 + 2 * uint32_t(cell % 2)) * image.width / 4,
                 y = (1 + 2 * uint32_t(cell / 2)) * image.height / 4;
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// As the stop's authorisation does to a binding that is no longer current.
void Stop(obs_source_t* source) { obs_source_set_enabled(source, false); }

TEST(StoppedCells, ACellIsNeverLeftBlackAcrossStopsResetsMovesAndSwaps) {
  START_COMPOSITOR(m);
  h::StartTextureEngine();
  const int64_t id = m->RenderRegisterScene2(0, 1, 0, 0);
  ASSERT_GT(id, 0);
  const auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 3), green = h::EncodeSolidH264(320, 180, 0, 255, 0, 3),
             blue = h::EncodeSolidH264(320, 180, 0, 0, 255, 3), yellow = h::EncodeSolidH264(320, 180, 255, 255, 0, 3);
  ASSERT_FALSE(red.empty() || green.empty() || blue.empty() || yellow.empty());
  obs_source_t* first = h::FeedPosition(0, 0, 701, 0, red);
  obs_source_t* second = h::FeedPosition(0, 1, 702, 0, green);
  obs_source_t* third = h::FeedPosition(0, 2, 703, 0, blue);
  ASSERT_TRUE(first && second && third);
  ASSERT_TRUE(CellsAre(h::WaitForTextureFrame(
                           id,
                           [](const h::Image& i) {
                             return CellsAre(i, {kRed, kGreen, kBlue, kEmpty});
                           },
                           20000),
                       {kRed, kGreen, kBlue, kEmpty}));

  struct Step {
    const char* what;
    std::function<void()> make;
    std::vector<Rgb> cells;  // what the texture shows afterwards, cell by cell
  };
  obs_source_t* fourth = nullptr;
  const std::vector<Step> steps = {
      {"a camera stopped, its position not reset yet", [&] { Stop(first); }, {kEmpty, kGreen, kBlue, kEmpty}},
      {"its position reset keeping its last picture",
       [&] { m->ResetPositionSource(first, 0, kKeepPicture, nullptr, nullptr, 0, -1, 0, 701, 0); },
       {kRed, kGreen, kBlue, kEmpty}},
      {"a camera moved the slow way: stopped and reset here, its last picture there",
       [&] {
         Stop(second);
         m->ResetPositionSource(second, 0, kEmptyFrame, nullptr, nullptr, 0, 1, 0, 702, 0);
         m->ShowCarriedPicture("-702-0", 3);
       },
       {kRed, kEmpty, kBlue, kGreen}},
      {"two positions swapped in place",
       [&] { ASSERT_TRUE(m->SwapPositionSources(0, 0, 1, nullptr)); },
       {kEmpty, kRed, kBlue, kGreen}},
      {"a camera played at a swapped position, then stopped",
       [&] {
         fourth = h::FeedPosition(0, 0, 704, 0, yellow);
         ASSERT_NE(fourth, nullptr);
         ASSERT_TRUE(CellIs(h::WaitForTextureFrame(
                                id, [](const h::Image& i) { return CellIs(i, 0, kYellow); }, 20000),
                            0, kYellow));
         Stop(fourth);
       },
       {kEmpty, kRed, kBlue, kGreen}},
      {"that position reset to its empty picture",
       [&] { m->ResetPositionSource(fourth, 0, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 704, 0); },
       {kEmpty, kRed, kBlue, kGreen}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.make();
    if (HasFatalFailure()) return;
    const h::Image frame = h::WaitForTextureFrame(
        id, [&](const h::Image& i) { return CellsAre(i, step.cells); }, 10000);
    if (!CellsAre(frame, step.cells)) {
      std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
      h::WritePng(frame, TVV_BUILD_DIR "/artifacts/stopped_cells_fault.png");
    }
    for (size_t cell = 0; cell < step.cells.size(); ++cell)
      EXPECT_TRUE(CellIs(frame, int(cell), step.cells[cell]))
          << "cell " << cell << " shows " << Described(frame, int(cell));
  }
}

}  // namespace
}  // namespace deck_player
