// Pictures of the output, read back through a texture renderer. Canvas 640 x 360, layout type 1:
// cells of 320 x 180.
#include "scene/module/ppcs_user_call.h"
#include "started_compositor.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace deck_player {
namespace {

namespace h = compositor_harness;

// Placeholder colours (module/placeholders).
constexpr int kEmpty[3] = {40, 60, 120};
constexpr int kLoading[3] = {20, 120, 110};
constexpr int kTimeOut[3] = {150, 100, 20};
constexpr int kGrey = 127;

bool CellIs(const h::Image& image, int cell, const int rgb[3], int tolerance = 6) {
  const uint32_t x = 160 + 320 * uint32_t(cell % 2), y = 90 + 180 * uint32_t(cell / 2);
  return h::Near(image, x, y, rgb[0], rgb[1], rgb[2], tolerance);
}

void Save(const h::Image& image, const char* name) {
  std::filesystem::create_directories(TVV_BUILD_DIR "/artifacts");
  h::WritePng(image, std::string(TVV_BUILD_DIR "/artifacts/") + name);
}

TEST(Pixels, IdleCellsUnderTheGridThenAFedStreamAndPlaceholders) {
  START_COMPOSITOR(m);
  h::Image image = h::WaitForOutput(
      [](const h::Image& i) {
        return CellIs(i, 0, kEmpty) && CellIs(i, 1, kEmpty) && CellIs(i, 2, kEmpty) && CellIs(i, 3, kEmpty);
      },
      20000);
  Save(image, "compositor_idle.png");
  for (int cell = 0; cell < 4; ++cell) EXPECT_TRUE(CellIs(image, cell, kEmpty)) << cell;
  // Grid lines along the cell edges, inside each cell.
  for (auto [x, y] : {std::pair{319u, 90u},
                      {320u, 90u},
                      {160u, 179u},
                      {160u, 180u},
                      {0u, 50u},
                      {639u, 300u},
                      {500u, 0u},
                      {500u, 359u}})
    EXPECT_TRUE(h::Near(image, x, y, kGrey, kGrey, kGrey, 3)) << x << "," << y;
  EXPECT_TRUE(h::Near(image, 317, 90, kEmpty[0], kEmpty[1], kEmpty[2], 6));

  // Red key frames to position 2 turn cell 2 red.
  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 5);
  ASSERT_FALSE(red.empty());
  ASSERT_TRUE(red[0].key);
  std::vector<int> results;
  obs_source_t* source = h::FeedPosition(0, 2, 501, 0, red, &results);
  ASSERT_NE(source, nullptr);
  for (int rc : results) EXPECT_EQ(rc, PPCS_USER_OK);
  image = h::WaitForOutput([](const h::Image& i) { return h::Near(i, 160, 270, 255, 0, 0); }, 20000);
  Save(image, "compositor_fed.png");
  EXPECT_TRUE(h::Near(image, 160, 270, 255, 0, 0));
  EXPECT_TRUE(CellIs(image, 0, kEmpty));
  EXPECT_TRUE(CellIs(image, 3, kEmpty));
  EXPECT_TRUE(h::Near(image, 160, 180, kGrey, kGrey, kGrey, 3));  // the grid stays on top

  // No data: frames dropped, "currentFrame" (the loading picture the binding set) shown again.
  EXPECT_EQ(obs_source_user_func(source, nullptr, 0, 0, nullptr), PPCS_USER_OK);
  image = h::WaitForOutput([](const h::Image& i) { return CellIs(i, 2, kLoading); }, 20000);
  EXPECT_TRUE(CellIs(image, 2, kLoading));

  // Placeholder 1 of a reset: the time-out picture.
  m->ResetPositionSource(source, 0, kTimeOutFrame, nullptr, nullptr, 0, 2, 0, 0, -1);
  image = h::WaitForOutput([](const h::Image& i) { return CellIs(i, 2, kTimeOut); }, 20000);
  Save(image, "compositor_timeout.png");
  EXPECT_TRUE(CellIs(image, 2, kTimeOut));
}

TEST(Pixels, RefusedBlocksAndDecodeOnly) {
  START_COMPOSITOR(m);
  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 3);
  ASSERT_FALSE(red.empty());
  obs_source_t* source = h::FeedPosition(0, 1, 502, 0, {}, nullptr);
  ASSERT_NE(source, nullptr);
  ppcs_frame_block block{};
  EXPECT_EQ(obs_source_user_func(source, &block, 0, 0, nullptr), PPCS_USER_BAD_BLOCK);
  block.flags = PPCS_BLOCK_VALID;
  block.length = uint32_t(red[0].bytes.size());
  block.data = uintptr_t(red[0].bytes.data());
  EXPECT_EQ(obs_source_user_func(source, &block, block.length + 1, 0, nullptr), PPCS_USER_BAD_BLOCK);
  block.flags |= PPCS_BLOCK_IDENTITY;
  block.client_id = 999;  // not this source's client
  EXPECT_EQ(obs_source_user_func(source, &block, block.length, 0, nullptr), PPCS_USER_STALE);
  EXPECT_EQ(obs_source_user_func(nullptr, &block, block.length, 0, nullptr), PPCS_USER_NO_SOURCE);
  obs_source_t* grid = m->GridOverlaySource(m->PageScene(1, 0, 0), 1, 4);
  EXPECT_NE(grid, nullptr);
  obs_source_t* image = obs_source_create_private("image_source", "no_user_call", nullptr);
  EXPECT_EQ(obs_source_user_func(image, &block, block.length, 0, nullptr), PPCS_USER_UNSUPPORTED);
  obs_source_release(image);
  h::AccessUnit audio{{1, 2, 3}, false};
  ppcs_frame_block audioBlock{6, 3, PPCS_BLOCK_VALID, 0, uintptr_t(audio.bytes.data()), 0, 0, 0, 0};
  EXPECT_EQ(obs_source_user_func(m->PositionSource(0, 0), &audioBlock, 3, 0, nullptr), PPCS_USER_BAD_CODEC);

  // Decode only: the decoder runs, the cell keeps its loading picture.
  for (const auto& unit : red) EXPECT_EQ(h::SubmitAccessUnit(source, unit, PPCS_BLOCK_NO_SHOW), 0);
  h::Image shot = h::WaitForOutput([](const h::Image& i) { return CellIs(i, 1, kLoading); }, 20000);
  EXPECT_TRUE(CellIs(shot, 1, kLoading));
}

// A camera moved the slow way: its live play ends at one position (reset to the empty picture)
// and starts again at another, here by way of a position off the wall that it left before its
// first picture there. Until its first picture comes (a new key frame, often of a new size), the
// new position shows the camera's last picture, not the loading picture; a binding of another
// camera shows the loading picture.
TEST(Pixels, AMovedCameraShowsItsLastPictureUntilItsFirstThere) {
  START_COMPOSITOR(m);
  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 3);
  auto blue = h::EncodeSolidH264(640, 360, 0, 0, 255, 3);
  ASSERT_FALSE(red.empty() || blue.empty());
  obs_source_t* before = h::FeedPosition(0, 2, 504, 0, red);
  ASSERT_NE(before, nullptr);
  h::Image image = h::WaitForOutput([](const h::Image& i) { return h::Near(i, 160, 270, 255, 0, 0); }, 20000);
  ASSERT_TRUE(h::Near(image, 160, 270, 255, 0, 0));

  m->ResetPositionSource(before, 0, kEmptyFrame, nullptr, nullptr, 0, 2, 0, 504, 0);
  obs_source_t* offWall = h::FeedPosition(0, 40, 504, 0, {});
  ASSERT_NE(offWall, nullptr);
  m->ResetPositionSource(offWall, 0, kEmptyFrame, nullptr, nullptr, 0, 40, 0, 504, 0);
  obs_source_t* after = h::FeedPosition(0, 1, 504, 0, {});
  obs_source_t* other = h::FeedPosition(0, 3, 505, 0, {});
  ASSERT_NE(after, nullptr);
  ASSERT_NE(other, nullptr);
  const auto moved = [](const h::Image& i) {
    return CellIs(i, 2, kEmpty) && h::Near(i, 480, 90, 255, 0, 0) && CellIs(i, 3, kLoading);
  };
  image = h::WaitForOutput(moved, 20000);
  Save(image, "compositor_moved.png");
  EXPECT_TRUE(CellIs(image, 2, kEmpty));
  EXPECT_TRUE(h::Near(image, 480, 90, 255, 0, 0)) << "the moved camera's last picture";
  EXPECT_TRUE(CellIs(image, 3, kLoading));

  // Its own first picture takes over; a reset shows the placeholder again, as before.
  for (const auto& unit : blue) EXPECT_EQ(h::SubmitAccessUnit(after, unit, PPCS_BLOCK_IDENTITY), 0);
  image = h::WaitForOutput([](const h::Image& i) { return h::Near(i, 480, 90, 0, 0, 255); }, 20000);
  EXPECT_TRUE(h::Near(image, 480, 90, 0, 0, 255));
  m->ResetPositionSource(after, 0, kTimeOutFrame, nullptr, nullptr, 0, 1, 0, 504, 0);
  image = h::WaitForOutput([](const h::Image& i) { return CellIs(i, 1, kTimeOut); }, 20000);
  EXPECT_TRUE(CellIs(image, 1, kTimeOut));

  // A client that went takes its last picture along: a later client at its address (another
  // camera) shows the loading picture.
  m->ForgetCarriedPictures(504);
  ASSERT_NE(h::FeedPosition(0, 0, 504, 0, {}), nullptr);
  image = h::WaitForOutput([](const h::Image& i) { return CellIs(i, 0, kLoading); }, 20000);
  EXPECT_TRUE(CellIs(image, 0, kLoading));
}

// A camera moved the slow way is bound at its new position only at its first frame there, a key
// frame that may be seconds away: from the start of its live play there, that position shows the
// camera's last picture rather than the empty picture its reset left. Not a position bound to
// another camera, nor for a camera that left no picture.
TEST(Pixels, AMovedCameraShowsItsLastPictureFromTheStartOfItsPlayThere) {
  START_COMPOSITOR(m);
  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 3);
  auto green = h::EncodeSolidH264(320, 180, 0, 255, 0, 3);
  auto blue = h::EncodeSolidH264(640, 360, 0, 0, 255, 3);
  ASSERT_FALSE(red.empty() || green.empty() || blue.empty());
  obs_source_t* before = h::FeedPosition(0, 0, 504, 0, red);
  ASSERT_NE(before, nullptr);
  ASSERT_NE(h::FeedPosition(0, 3, 505, 0, green), nullptr);
  const int kRed[3] = {255, 0, 0}, kGreen[3] = {0, 255, 0}, kBlue[3] = {0, 0, 255};
  h::Image image =
      h::WaitForOutput([&](const h::Image& i) { return CellIs(i, 0, kRed, 40) && CellIs(i, 3, kGreen, 40); }, 20000);
  ASSERT_TRUE(CellIs(image, 0, kRed, 40));

  m->ResetPositionSource(before, 0, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 504, 0);
  m->ShowCarriedPicture("-504-0", 1);
  m->ShowCarriedPicture("-504-0", 3);
  m->ShowCarriedPicture("-506-0", 2);
  const auto early = [&](const h::Image& i) {
    return CellIs(i, 0, kEmpty) && CellIs(i, 1, kRed, 40) && CellIs(i, 2, kEmpty) && CellIs(i, 3, kGreen, 40);
  };
  image = h::WaitForOutput(early, 20000);
  Save(image, "compositor_moved_early.png");
  EXPECT_TRUE(CellIs(image, 0, kEmpty)) << "its former position is empty";
  EXPECT_TRUE(CellIs(image, 1, kRed, 40)) << "its last picture where it plays next";
  EXPECT_TRUE(CellIs(image, 2, kEmpty)) << "nothing carried for that camera";
  EXPECT_TRUE(CellIs(image, 3, kGreen, 40)) << "another camera's pictures";

  // Bound there at its first frame: the picture stays until its own.
  obs_source_t* after = h::FeedPosition(0, 1, 504, 0, {});
  ASSERT_NE(after, nullptr);
  image = h::WaitForOutput([&](const h::Image& i) { return CellIs(i, 1, kRed, 40); }, 20000);
  EXPECT_TRUE(CellIs(image, 1, kRed, 40));
  for (const auto& unit : blue) EXPECT_EQ(h::SubmitAccessUnit(after, unit, PPCS_BLOCK_IDENTITY), 0);
  image = h::WaitForOutput([&](const h::Image& i) { return CellIs(i, 1, kBlue, 40); }, 20000);
  EXPECT_TRUE(CellIs(image, 1, kBlue, 40));
}

// Two live cameras swapped the slow way: one goes first to a position off the wall while the other
// takes its cell, then to the other's cell. Each cell shows the other camera's last picture from
// the start of its play there, the one parked on the way too.
TEST(Pixels, SwappedCamerasShowTheirLastPicturesInEachOthersCells) {
  START_COMPOSITOR(m);
  auto red = h::EncodeSolidH264(1280, 720, 255, 0, 0, 3);
  auto green = h::EncodeSolidH264(1280, 720, 0, 255, 0, 3);
  ASSERT_FALSE(red.empty() || green.empty());
  obs_source_t* first = h::FeedPosition(0, 0, 504, 0, red);
  obs_source_t* second = h::FeedPosition(0, 1, 505, 0, green);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const int kRed[3] = {255, 0, 0}, kGreen[3] = {0, 255, 0};
  h::Image image =
      h::WaitForOutput([&](const h::Image& i) { return CellIs(i, 0, kRed, 40) && CellIs(i, 1, kGreen, 40); }, 20000);
  ASSERT_TRUE(CellIs(image, 0, kRed, 40) && CellIs(image, 1, kGreen, 40));

  // The second camera parks off the wall, bound there by a frame that decodes to no picture.
  m->ResetPositionSource(second, 0, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 505, 0);
  m->ShowCarriedPicture("-505-0", 63);
  obs_source_t* parked = h::FeedPosition(0, 63, 505, 0, {});
  ASSERT_NE(parked, nullptr);
  // The first takes its cell.
  m->ResetPositionSource(first, 0, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 504, 0);
  m->ShowCarriedPicture("-504-0", 1);
  // The second leaves the parking place for the first's cell.
  m->ResetPositionSource(parked, 0, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 505, 0);
  m->ShowCarriedPicture("-505-0", 0);
  const auto swapped = [&](const h::Image& i) { return CellIs(i, 0, kGreen, 40) && CellIs(i, 1, kRed, 40); };
  image = h::WaitForOutput(swapped, 20000);
  Save(image, "compositor_swapped.png");
  EXPECT_TRUE(CellIs(image, 0, kGreen, 40)) << "the camera parked on its way";
  EXPECT_TRUE(CellIs(image, 1, kRed, 40)) << "the camera moved straight there";
}

// A position flips between its still (I420 at the picture's size) and a small drawn live picture
// (BGRA) while other threads keep the graphics context busy: libobs must never size the
// position's textures from a frame another picture freed meanwhile (an assertion or a crash in
// its graphics thread). The last live picture is on the wall afterwards.
TEST(Pixels, APositionFlippingBetweenStillAndDrawnLivePicturesKeepsDrawing) {
  START_COMPOSITOR(m);
  auto red = h::EncodeSolidH264(320, 180, 255, 0, 0, 2);
  ASSERT_FALSE(red.empty());
  obs_source_t* source = h::FeedPosition(0, 3, 503, 0, {}, nullptr);
  ASSERT_NE(source, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> renderers;
  for (int i = 0; i < 3; ++i)
    renderers.emplace_back([&] {
      while (!stop) (void)h::RenderOutput();
    });
  const int renderer = 0;
  for (int round = 0; round < 8000; ++round) {
    PpcsReportPictureDrawSize(source, 80, 45, &renderer, 0, true);
    for (const auto& unit : red) EXPECT_EQ(h::SubmitAccessUnit(source, unit, PPCS_BLOCK_IDENTITY), 0);
    EXPECT_EQ(obs_source_user_func(source, nullptr, 0, 0, nullptr), PPCS_USER_OK);
  }
  for (const auto& unit : red) EXPECT_EQ(h::SubmitAccessUnit(source, unit, PPCS_BLOCK_IDENTITY), 0);
  stop = true;
  for (auto& r : renderers) r.join();
  h::Image shot = h::WaitForOutput([](const h::Image& i) { return h::Near(i, 480, 270, 255, 0, 0); }, 20000);
  Save(shot, "compositor_flipped.png");
  EXPECT_TRUE(h::Near(shot, 480, 270, 255, 0, 0));
}

}  // namespace
}  // namespace deck_player
