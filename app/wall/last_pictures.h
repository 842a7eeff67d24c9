#pragma once
// The last pictures of cameras that left the wall. A camera that comes back (a page turned back, a
// layout or site switched back, the end of an enlarge) starts its video anew, which takes seconds;
// until its first picture its tile shows the one it had when it left, under its waiting words,
// rather than an empty cell. A picture is kept a couple of minutes at most, and the oldest go first
// when they would take more than a few wall frames' memory. UI thread only.
#include <QHash>
#include <QImage>
#include <QString>
#include <chrono>

#include "core/layout.h"

// The part of the wall frame `frame` that cell `index` of `layout` shows (a copy).
QImage cellPicture(const QImage& frame, const Layout& layout, int index);

class LastPictures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeep{120};
  static constexpr qint64 kMostPixels = 16'000'000;

  // Keeps `picture` for `serial` in place of an earlier one; a null picture keeps nothing.
  void keep(const QString& serial, QImage picture, Clock::time_point now = Clock::now());
  // The picture kept for `serial` within kKeep, or a null image.
  QImage of(const QString& serial, Clock::time_point now = Clock::now()) const;
  void forget(const QString& serial);
  qint64 pixels() const;

 private:
  struct Kept {
    QImage picture;
    Clock::time_point at;
  };
  QHash<QString, Kept> kept_;
};
