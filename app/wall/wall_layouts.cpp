/*
 * Builds the layout table once, on first use, and answers lookups from it by id or by camera
 * count. The references handed out point into that static list, so they stay valid while the
 * program runs.
 */
#include "app/wall/wall_layouts.h"

const QList<WallLayout>& wallLayouts() {
  static const QList<WallLayout> all = [] {
    const std::pair<const char*, Layout> rows[] = {{"1", Layout::g1x1},     {"4", Layout::g2x2},  {"1+5", Layout::s1p5},
                                                   {"1+7", Layout::s1p7},   {"9", Layout::g3x3},  {"2+8", Layout::s2p8},
                                                   {"1+12", Layout::s1p12}, {"16", Layout::g4x4}, {"25", Layout::g5x5},
                                                   {"36", Layout::g6x6},    {"49", Layout::g7x7}, {"64", Layout::g8x8}};
    QList<WallLayout> list;
    for (const auto& [id, layout] : rows) list.append({QString::fromLatin1(id), QString::fromLatin1(id), layout});
    return list;
  }();
  return all;
}

const WallLayout& layoutById(const QString& id) {
  for (const auto& entry : wallLayouts())
    if (entry.id == id) return entry;
  // The fallback goes by position, so this index has to follow if the rows are reordered.
  return wallLayouts().at(1);
}

const WallLayout& fitLayout(int count, int cap) {
  const WallLayout* answer = &layoutById(QStringLiteral("1"));
  // Ids run from few cells to many. Ten cameras under a cap of 36 get "16"; under a cap of 9 the
  // loop stops at "16" and answers "9".
  for (const char* id : {"1", "4", "9", "16", "25", "36"}) {
    const WallLayout& entry = layoutById(QString::fromLatin1(id));
    if (entry.cells() > cap) return *answer;
    if (count <= entry.cells()) return entry;
    answer = &entry;
  }
  return *answer;
}
