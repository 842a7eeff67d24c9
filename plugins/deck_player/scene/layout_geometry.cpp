/*
 * Cuts a canvas into the cells of twelve wall arrangements and tells how many pages each one needs
 * to hold every wall position. Evenly split types go through one grid helper; the four uneven ones
 * are laid out by hand from thirds or quarters of the canvas. Nothing is remembered between calls,
 * so a new canvas size needs a new table. The cell counts are written twice, in the constant list
 * and in the table, and the two must agree for each type.
 */
#include "layout_geometry.h"

namespace deck_player {
namespace {

constexpr int kCells[kLayoutCount] = {1, 4, 6, 8, 9, 10, 13, 16, 25, 36, 49, 64};

// Cells run row by row: with n = 3, cell 5 is column 2, row 1. An n above 8 would overrun the 64
// cells of a layout.
void Grid(LayoutCells& out, int n, float w, float h) {
  const float cw = w / float(n), ch = h / float(n);
  out.count = n * n;
  for (int i = 0; i < n * n; ++i) out.cells[i] = {float(i % n) * cw, float(i / n) * ch, cw, ch};
}

}  // namespace

int LayoutCellCount(int layout) { return layout >= 0 && layout < kLayoutCount ? kCells[layout] : 0; }

int LayoutPageCount(int layout) {
  const int c = LayoutCellCount(layout);
  // Rounds up: 9 cells give (256 + 8) / 9 = 29 pages, the last one holding 4 positions.
  return c > 0 ? (kMaxPositions + c - 1) / c : 0;
}

LayoutTable ComputeLayoutTable(float W, float H) {
  LayoutTable t{};
  t[0].count = 1;
  t[0].cells[0] = {0, 0, W, H};
  Grid(t[1], 2, W, H);
  Grid(t[4], 3, W, H);
  Grid(t[7], 4, W, H);
  Grid(t[8], 5, W, H);
  Grid(t[9], 6, W, H);
  Grid(t[10], 7, W, H);
  Grid(t[11], 8, W, H);

  // Type 2: a 3 x 3 grid whose cell 0 spans 2 x 2.
  const float a = W / 3.0f, b = H / 3.0f;
  t[2].count = 6;
  t[2].cells[0] = {0, 0, 2 * a, 2 * b};
  t[2].cells[1] = {2 * a, 0, a, b};
  t[2].cells[2] = {2 * a, b, a, b};
  t[2].cells[3] = {0, 2 * b, a, b};
  t[2].cells[4] = {a, 2 * b, a, b};
  t[2].cells[5] = {2 * a, 2 * b, a, b};

  const float u = W / 4.0f, v = H / 4.0f;
  // Type 3: a 4 x 4 grid whose cell 0 spans 3 x 3.
  t[3].count = 8;
  t[3].cells[0] = {0, 0, 3 * u, 3 * v};
  for (int i = 0; i < 3; ++i) t[3].cells[1 + i] = {3 * u, float(i) * v, u, v};
  for (int i = 0; i < 4; ++i) t[3].cells[4 + i] = {float(i) * u, 3 * v, u, v};

  // Type 5: two half-width cells on top, 4 x 2 small cells below.
  t[5].count = 10;
  t[5].cells[0] = {0, 0, 2 * u, 2 * v};
  t[5].cells[1] = {2 * u, 0, 2 * u, 2 * v};
  for (int i = 0; i < 4; ++i) t[5].cells[2 + i] = {float(i) * u, 2 * v, u, v};
  for (int i = 0; i < 4; ++i) t[5].cells[6 + i] = {float(i) * u, 3 * v, u, v};

  // Type 6: a 4 x 4 grid whose centre 2 x 2 is cell 5.
  t[6].count = 13;
  for (int i = 0; i < 4; ++i) t[6].cells[i] = {float(i) * u, 0, u, v};
  t[6].cells[4] = {0, v, u, v};
  t[6].cells[5] = {u, v, 2 * u, 2 * v};
  t[6].cells[6] = {3 * u, v, u, v};
  t[6].cells[7] = {0, 2 * v, u, v};
  t[6].cells[8] = {3 * u, 2 * v, u, v};
  for (int i = 0; i < 4; ++i) t[6].cells[9 + i] = {float(i) * u, 3 * v, u, v};
  return t;
}

}  // namespace deck_player
