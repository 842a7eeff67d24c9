#pragma once
// The options of an extra wall screen, read from the process's command line.
#include <QString>
#include <QStringList>
#include <optional>

struct ScreenArgs {
  std::optional<QString> site;    // empty text: all sites
  int display = 0;                // 0..15
  int from = 0;                   // 0..99999, index of the screen's first camera
  std::optional<QString> layout;  // a layout id

  // None unless an argument equals "--screen"; invalid values fall back, never fail.
  static std::optional<ScreenArgs> parse(const QStringList& arguments);
};
