#pragma once
// The wall's catalogue of twelve layouts, in the order of the layout menu. Each entry names one
// engine layout, which fixes its cells.
#include <QList>
#include <QString>

#include "core/layout.h"

struct WallLayout {
  QString id;  // stored in the preferences and passed to extra screens
  QString label;
  Layout layout;
  int cells() const { return layout.cells(); }
  friend bool operator==(const WallLayout& a, const WallLayout& b) { return a.id == b.id; }
};

const QList<WallLayout>& wallLayouts();
// The entry with that id; the entry "4" when there is none.
const WallLayout& layoutById(const QString& id);
// The smallest square layout ("1" to "36") that holds `count` cameras within `cap` cells.
const WallLayout& fitLayout(int count, int cap);
