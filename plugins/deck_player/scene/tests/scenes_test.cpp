/*
 * Checks the scenes the manager builds for each layout type: which positions a page holds, how an
 * item fits its cell, and how extra sources and grid overlays join the pages. START_COMPOSITOR
 * hands every test the same manager, started once per process, so a test that moves or adds items
 * has to undo it. The expected numbers follow from the capacities {64, 1, 1} and the 640 x 360
 * canvas.
 */
#include <graphics/matrix4.h>

#include "scene/module/ppcs_user_call.h"
#include "started_compositor.h"

namespace deck_player {
namespace {

// Type 2 has six cells, so page 10 starts at position 10 x 6 = 60 and only four of the 64
// positions are left for it. Items are listed bottom to top, and the grid's name ends in the
// number of filled cells. Page 11 would start at 66, so it is not made.
TEST(Scenes, PageTenOfTypeTwoHoldsPositionsSixtyToSixtyThree) {
  START_COMPOSITOR(m);
  obs_scene_t* scene = m->PageScene(2, 0, 10);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(SourceName(obs_scene_get_source(scene)), "Split6.Scene_0-10");
  const std::vector<std::string> expected = {"__shared_default_empty_background",
                                             "__shared_default_empty_background",
                                             "__shared_default_empty_background",
                                             "__shared_default_empty_background",
                                             "default_ppcs.0-60",
                                             "default_ppcs.0-61",
                                             "default_ppcs.0-62",
                                             "default_ppcs.0-63",
                                             "__shared_scene_grid_2_4"};
  EXPECT_EQ(SceneItemNames(scene), expected);
  EXPECT_EQ(m->PageScene(2, 0, 11), nullptr);
  EXPECT_EQ(m->PageScene(1, 0, 16), nullptr);  // capacity 64: pages 0..15 of type 1
  EXPECT_NE(m->PageScene(1, 0, 15), nullptr);
  EXPECT_NE(m->PageScene(0, 0, 63), nullptr);
  EXPECT_EQ(m->PageScene(0, 0, 64), nullptr);
  EXPECT_NE(m->PageScene(0, 1, 0), nullptr);  // record and cloud: one position each
  EXPECT_EQ(m->PageScene(0, 1, 1), nullptr);
  EXPECT_EQ(SceneItemNames(m->PageScene(11, 2, 0)).back(), "__shared_scene_grid_11_1");
  EXPECT_EQ(ItemSourceName(m->LayoutItem(0, 2, 61)), "default_ppcs.0-61");
}

TEST(Scenes, ItemsAreFittedIntoTheirCells) {
  START_COMPOSITOR(m);
  CellRect cell;
  ASSERT_TRUE(m->GetCellRect(2, 0, &cell));
  obs_sceneitem_t* item = m->LayoutItem(0, 2, 60);
  ASSERT_NE(item, nullptr);
  obs_transform_info info;
  obs_sceneitem_get_info(item, &info);
  EXPECT_FLOAT_EQ(info.pos.x, cell.x);
  EXPECT_FLOAT_EQ(info.pos.y, cell.y);
  EXPECT_FLOAT_EQ(info.bounds.x, cell.width);
  EXPECT_FLOAT_EQ(info.bounds.y, cell.height);
  EXPECT_EQ(info.bounds_type, OBS_BOUNDS_SCALE_INNER);
  EXPECT_EQ(info.bounds_alignment, uint32_t(OBS_ALIGN_CENTER));
  EXPECT_EQ(info.alignment, uint32_t(OBS_ALIGN_LEFT | OBS_ALIGN_TOP));
  EXPECT_FLOAT_EQ(info.scale.x, 1.0f);
  EXPECT_FLOAT_EQ(info.rot, 0.0f);
  EXPECT_TRUE(obs_sceneitem_locked(item));
  // Canvas 640 x 360: cell 0 of type 2 spans two thirds.
  EXPECT_NEAR(cell.width, 640.0f * 2 / 3, 1e-3);

  // Layout 12 means the current layout of the current mode (type 1 here).
  m->PlaceItemInCell(item, 3, 12);
  // The info struct is a copy, so it is read again after the move. Cell 3 of type 1 is the lower
  // right quarter: 640 / 2 and 360 / 2.
  obs_sceneitem_get_info(item, &info);
  EXPECT_FLOAT_EQ(info.pos.x, 320.0f);
  EXPECT_FLOAT_EQ(info.pos.y, 180.0f);
  // Puts the item back into cell 0 of type 2, because other tests in this process see the same
  // scene.
  m->PlaceItemInCell(item, 0, 2);
}

TEST(Scenes, SourceAddedToEveryLayoutAndRemoved) {
  START_COMPOSITOR(m);
  obs_data_t* settings = obs_data_create();
  obs_source_t* extra = obs_source_create_private("image_source", "file_ffmpeg_extra", settings);
  obs_data_release(settings);
  std::vector<SceneItemRef> items;
  // Refused in turn: position 64 with a capacity of 64, mode 3 where the modes are 0 to 2, and a
  // null source.
  EXPECT_FALSE(m->AddSourceToLayouts(extra, 0, 64, &items));
  EXPECT_FALSE(m->AddSourceToLayouts(extra, 3, 1, &items));
  EXPECT_FALSE(m->AddSourceToLayouts(nullptr, 0, 1, &items));
  ASSERT_TRUE(m->AddSourceToLayouts(extra, 0, 5, &items));
  // One item for each of the twelve layout types. In type 1, position 5 is on page 5 / 4 = 1,
  // where the new item lies above the grid.
  EXPECT_EQ(items.size(), 12u);
  EXPECT_EQ(SceneItemNames(m->PageScene(1, 0, 1)).back(), "file_ffmpeg_extra");
  m->RemoveSceneItems(&items);
  EXPECT_TRUE(items.empty());
  EXPECT_NE(SceneItemNames(m->PageScene(1, 0, 1)).back(), "file_ffmpeg_extra");
  obs_source_release(extra);
}

TEST(Scenes, GridRecordHoldsTheCellBoxes) {
  START_COMPOSITOR(m);
  // Another overlay for the same (layout, count) is the cached one.
  obs_source_t* grid = m->GridOverlaySource(m->PageScene(1, 0, 0), 1, 4);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(SourceName(grid), "__shared_scene_grid_1_4");
  EXPECT_EQ(m->GridOverlaySource(m->PageScene(1, 0, 3), 1, 4), grid);
  obs_data_t* settings = obs_source_get_settings(grid);
  EXPECT_EQ(obs_data_get_int(settings, "width"), 640);
  EXPECT_EQ(obs_data_get_int(settings, "heigh"), 360);
  // Stored as the positive number 4286545791; the same bits sign-extended, -8421505, would not
  // match.
  EXPECT_EQ(obs_data_get_int(settings, "color"), 0xff7f7f7f);
  EXPECT_EQ(obs_data_get_int(settings, "draw_type"), 1);
  obs_data_release(settings);
}

}  // namespace
}  // namespace deck_player
