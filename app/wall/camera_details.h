#pragma once
// The facts card of the selected camera, and the titled groups of the camera controls' bar.
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/api/cameras.h"
#include "app/video/card_words.h"
#include "app/video/tile.h"

// The card's rows (label, value), in order, each only when its value is known.
QList<QPair<QString, QString>> detailRows(const Camera& camera, const std::optional<TileStatus>& status,
                                          const CameraInfo& info);

// Name and label/value rows on a dark rounded card, 320 wide; values can be selected.
class CameraDetails : public QWidget {
 public:
  static constexpr int kWidth = 320;
  CameraDetails(const Camera& camera, const std::optional<TileStatus>& status, const CameraInfo& info,
                QWidget* parent = nullptr);
  const QList<QPair<QString, QString>>& rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QList<QPair<QString, QString>> rows_;
};

// One titled group of the controls' bar: the title in small capitals above its controls in a row.
class _Group : public QWidget {
 public:
  _Group(const QString& title, const QList<QWidget*>& children, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  // The title keeps the room of the widest of `titles` (a group whose title changes).
  void reserveTitles(const QStringList& titles);

 private:
  class QLabel* title_;
};

// The thin rule between two groups.
class _GroupDivider : public QWidget {
 public:
  explicit _GroupDivider(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {17, 44}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A dark rounded plate with a soft shadow, the ground of the panel's cards and bar.
void paintCardPlate(QWidget* widget, qreal radius = 12);
