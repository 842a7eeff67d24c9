#pragma once
// The twelve wall arrangements: cell counts, page counts and cell rectangles on a canvas.
#include <array>
#include <cstdint>

namespace deck_player {

constexpr int kModeCount = 3;       // 0 live, 1 record, 2 cloud
constexpr int kLayoutCount = 12;    // layout types 0..11
constexpr int kMaxPositions = 256;  // wall positions per mode
constexpr int kMaxCells = 64;

struct CellRect {
  float x = 0, y = 0, width = 0, height = 0;  // canvas pixels, origin top left
};

// Cells of a layout type, 0 for anything outside 0..11.
int LayoutCellCount(int layout);
// ceil(256 / cells): every layout can show all 256 positions; 0 outside 0..11.
int LayoutPageCount(int layout);

struct LayoutCells {
  int count = 0;
  std::array<CellRect, kMaxCells> cells{};
};
using LayoutTable = std::array<LayoutCells, kLayoutCount>;

// The cell rectangles of all twelve types for a canvas of width x height, in single precision.
LayoutTable ComputeLayoutTable(float width, float height);

}  // namespace deck_player
