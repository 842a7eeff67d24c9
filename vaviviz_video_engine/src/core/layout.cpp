/*
 * Answers questions about a wall layout from two constant sources: a row table indexed by the
 * enumeration value, and explicit cell lists for the four custom layouts. An empty list marks a
 * plain grid, whose cells are computed instead.
 */
#include "core/layout.h"

namespace {

struct _Row {
  const char *name;
  const char *label;
  int gridSize;
  int nativeType;
};

// Row order must match Layout::Value, because the value is the index. The native type is a
// separate number: g3x3 has value 2 but native type 4.
constexpr _Row kRows[] = {
    {"g1x1", "1x1", 1, 0}, {"g2x2", "2x2", 2, 1}, {"g3x3", "3x3", 3, 4},  {"g4x4", "4x4", 4, 7},
    {"g5x5", "5x5", 5, 8}, {"g6x6", "6x6", 6, 9}, {"g7x7", "7x7", 7, 10}, {"g8x8", "8x8", 8, 11},
    {"s1p5", "1+5", 3, 2}, {"s1p7", "1+7", 4, 3}, {"s2p8", "2+8", 4, 5},  {"s1p12", "1+12", 4, 6},
};

const QList<Cell> &_cellsOf(Layout::Value value) {
  static const QList<Cell> none;
  static const QList<Cell> s1p5{{0, 0, 2, 2}, {2, 0, 1, 1}, {2, 1, 1, 1}, {0, 2, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1}};
  static const QList<Cell> s1p7{{0, 0, 3, 3}, {3, 0, 1, 1}, {3, 1, 1, 1}, {3, 2, 1, 1},
                                {0, 3, 1, 1}, {1, 3, 1, 1}, {2, 3, 1, 1}, {3, 3, 1, 1}};
  static const QList<Cell> s2p8{{0, 0, 2, 2}, {2, 0, 2, 2}, {0, 2, 1, 1}, {1, 2, 1, 1}, {2, 2, 1, 1},
                                {3, 2, 1, 1}, {0, 3, 1, 1}, {1, 3, 1, 1}, {2, 3, 1, 1}, {3, 3, 1, 1}};
  // The large cell is number 5 here, in the middle of the ring, while the other custom layouts put
  // their large cells first.
  static const QList<Cell> s1p12{{0, 0, 1, 1}, {1, 0, 1, 1}, {2, 0, 1, 1}, {3, 0, 1, 1}, {0, 1, 1, 1},
                                 {1, 1, 2, 2}, {3, 1, 1, 1}, {0, 2, 1, 1}, {3, 2, 1, 1}, {0, 3, 1, 1},
                                 {1, 3, 1, 1}, {2, 3, 1, 1}, {3, 3, 1, 1}};
  switch (value) {
    case Layout::s1p5:
      return s1p5;
    case Layout::s1p7:
      return s1p7;
    case Layout::s2p8:
      return s2p8;
    case Layout::s1p12:
      return s1p12;
    default:
      return none;
  }
}

}  // namespace

QString Layout::name() const { return QString::fromLatin1(kRows[_value].name); }
QString Layout::label() const { return QString::fromLatin1(kRows[_value].label); }
int Layout::gridSize() const { return kRows[_value].gridSize; }
int Layout::nativeType() const { return kRows[_value].nativeType; }
const QList<Cell> &Layout::cellList() const { return _cellsOf(_value); }

// For g3x3 this gives 3 * 3 = 9; for s1p5 the list gives 6, although its grid is also 3 wide.
int Layout::cells() const {
  const auto &list = cellList();
  return list.isEmpty() ? gridSize() * gridSize() : int(list.size());
}

Cell Layout::cell(int i) const {
  const auto &list = cellList();
  if (!list.isEmpty()) return list.at(i);
  const int n = gridSize();
  // In g3x3, cell 5 lands at column 5 % 3 = 2, row 5 / 3 = 1.
  return Cell{i % n, i / n, 1, 1};
}

const std::array<Layout, 12> &Layout::all() {
  static const std::array<Layout, 12> values{g1x1, g2x2, g3x3, g4x4, g5x5, g6x6, g7x7, g8x8, s1p5, s1p7, s2p8, s1p12};
  return values;
}
