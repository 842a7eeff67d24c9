/*
 * Checks the table of cell rectangles computed for a 1920x1080 canvas, the cell and page counts
 * per layout, and the refusal of indexes out of range. The first two tests use the free functions
 * alone. The last goes through the shared layout manager, whose cells it computes before asking
 * for any.
 */
#include <gtest/gtest.h>

#include "scene/layout_geometry.h"
#include "scene/video_layout_manager.h"

namespace deck_player {
namespace {

struct CellCase {
  int layout;
  int cell;
  CellRect rect;
};

TEST(LayoutGeometry, CellsOfEveryTypeOnTheFullCanvas) {
  const LayoutTable t = ComputeLayoutTable(1920, 1080);
  const float cw7 = 1920.0f / 7.0f, ch7 = 1080.0f / 7.0f;
  // In the even grids cells count row by row: cell 7 of layout 8 (five columns of 384x216) is row
  // 1, column 2, so x = 2 * 384 = 768 and y = 216. Layout 6 is a 4x4 grid whose middle four cells
  // merge into cell 5, which leaves 16 - 4 + 1 = 13 cells.
  const CellCase cases[] = {
      {0, 0, {0, 0, 1920, 1080}},      {1, 3, {960, 540, 960, 540}},   {2, 0, {0, 0, 1280, 720}},
      {2, 2, {1280, 360, 640, 360}},   {2, 5, {1280, 720, 640, 360}},  {3, 0, {0, 0, 1440, 810}},
      {3, 3, {1440, 540, 480, 270}},   {3, 7, {1440, 810, 480, 270}},  {4, 4, {640, 360, 640, 360}},
      {5, 1, {960, 0, 960, 540}},      {5, 5, {1440, 540, 480, 270}},  {5, 6, {0, 810, 480, 270}},
      {6, 4, {0, 270, 480, 270}},      {6, 5, {480, 270, 960, 540}},   {6, 8, {1440, 540, 480, 270}},
      {6, 12, {1440, 810, 480, 270}},  {7, 15, {1440, 810, 480, 270}}, {8, 7, {768, 216, 384, 216}},
      {9, 35, {1600, 900, 320, 180}},  {10, 8, {cw7, ch7, cw7, ch7}},  {10, 48, {6 * cw7, 6 * ch7, cw7, ch7}},
      {11, 63, {1680, 945, 240, 135}},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE("layout " + std::to_string(c.layout) + " cell " + std::to_string(c.cell));
    const CellRect& r = t[c.layout].cells[c.cell];
    EXPECT_FLOAT_EQ(r.x, c.rect.x);
    EXPECT_FLOAT_EQ(r.y, c.rect.y);
    EXPECT_FLOAT_EQ(r.width, c.rect.width);
    EXPECT_FLOAT_EQ(r.height, c.rect.height);
  }
  // Literal sizes, so that this check doesn't rest on the divisions by 7 above.
  EXPECT_NEAR(t[10].cells[0].width, 274.28571f, 1e-4);
  EXPECT_NEAR(t[10].cells[0].height, 154.28571f, 1e-4);
}

TEST(LayoutGeometry, CellAndPageCounts) {
  const int cells[] = {1, 4, 6, 8, 9, 10, 13, 16, 25, 36, 49, 64};
  // Each count is 256 divided by the layout's cells, rounded up: 256 / 6 gives 43. Both arrays
  // need an entry for every layout, as the loop indexes them up to kLayoutCount.
  const int pages[] = {256, 64, 43, 32, 29, 26, 20, 16, 11, 8, 6, 4};
  const LayoutTable t = ComputeLayoutTable(1920, 1080);
  for (int L = 0; L < kLayoutCount; ++L) {
    EXPECT_EQ(LayoutCellCount(L), cells[L]) << L;
    EXPECT_EQ(LayoutPageCount(L), pages[L]) << L;
    EXPECT_EQ(t[L].count, cells[L]) << L;
  }
  for (int bad : {-1, 12, 100}) {
    EXPECT_EQ(LayoutCellCount(bad), 0);
    EXPECT_EQ(LayoutPageCount(bad), 0);
  }
}

TEST(LayoutGeometry, OutOfRangeCellsAndPagesFail) {
  VideoLayoutManager* m = VideoLayoutManager::GetInstance();  // libobs not started
  m->ComputeLayoutCells(1920, 1080);
  CellRect r;
  EXPECT_TRUE(m->GetCellRect(1, 3, &r));
  EXPECT_FALSE(m->GetCellRect(1, 4, &r));
  EXPECT_FALSE(m->GetCellRect(1, -1, &r));
  EXPECT_FALSE(m->GetCellRect(12, 0, &r));
  EXPECT_FALSE(m->GetCellRect(-1, 0, &r));
  EXPECT_EQ(m->PageScene(-1, 0, 0), nullptr);
  EXPECT_EQ(m->PageScene(12, 0, 0), nullptr);
  EXPECT_EQ(m->PageScene(1, 0, -1), nullptr);
  // Layout 1 has 64 pages, so 63 is its last page index.
  EXPECT_EQ(m->PageScene(1, 0, 64), nullptr);
  EXPECT_EQ(m->PageScene(0, 3, 0), nullptr);
  m->PlaceItemInCell(nullptr, 0, -1);  // nothing to do, no crash
}

}  // namespace
}  // namespace deck_player
