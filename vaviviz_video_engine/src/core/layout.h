#pragma once
// The wall layouts the engine knows: a plain n x n grid or one of four custom arrangements. Cell
// i of a layout is position i of the media plugin's scene for its native type and slot i of the
// engine, so the cell order is part of the contract with both.
#include <QList>
#include <QString>

#include <array>

struct Cell {
  int column = 0;
  int row = 0;
  int width = 1;
  int height = 1;
  friend bool operator==(const Cell &, const Cell &) = default;
};

class Layout {
 public:
  enum Value { g1x1, g2x2, g3x3, g4x4, g5x5, g6x6, g7x7, g8x8, s1p5, s1p7, s2p8, s1p12 };

  constexpr Layout(Value value = g1x1) : _value(value) {}
  constexpr operator Value() const { return _value; }

  // The enumeration name ("g2x2", "s1p5").
  QString name() const;
  // The short label of log texts ("2x2", "1+5").
  QString label() const;
  // Columns and rows of the layout's grid.
  int gridSize() const;
  // The media plugin's layout type.
  int nativeType() const;
  // The explicit cells of a custom layout; empty for a plain grid.
  const QList<Cell> &cellList() const;
  int cells() const;
  // Cell i for 0 <= i < cells(); a plain grid counts row by row from the top left.
  Cell cell(int i) const;

  static const std::array<Layout, 12> &all();

 private:
  Value _value;
};
