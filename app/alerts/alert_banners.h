#pragma once
// Fresh alerts over the top of the wall: the three newest banners of the feed, each with its
// picture, what and where, "View" and "Dismiss", and a line for the rest.
#include <QDateTime>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/vaviviz_alert.h"

class AlertFeed;
class QVariantAnimation;
class QGraphicsOpacityEffect;
namespace ui {
class TextLine;
}

using NameOf = std::function<std::optional<QString>(const QString& cameraKey)>;
using ShowAlert = std::function<void(const VavivizAlert&)>;

// One banner. Its entrance (220 ms: sliding down from a quarter of its height above while fading
// in) plays once per banner; the stack keeps a banner as long as its place shows the same alert.
class _Banner : public QWidget {
 public:
  static constexpr int kEntranceMs = 220;
  static constexpr int kWidth = 420;
  // The age is worded against `now`.
  _Banner(const VavivizAlert& alert, const QString& cameraName, const QDateTime& now, std::function<void()> onView,
          std::function<void()> onDismiss, QWidget* parent = nullptr);
  const QString& alertId() const { return id_; }
  // Rewords the camera and the times without a new entrance.
  void refresh(const VavivizAlert& alert, const QString& cameraName, const QDateTime& now);
  // 0 .. 1 along the entrance.
  qreal entrance() const { return value_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void placeCard();
  QString id_;
  QWidget* card_;
  ui::TextLine* camera_;
  ui::TextLine* when_;
  QVariantAnimation* in_;
  QGraphicsOpacityEffect* fade_;
  qreal value_ = 0;
};

class AlertBanners : public QWidget {
  Q_OBJECT
 public:
  AlertBanners(AlertFeed* feed, NameOf nameOf, ShowAlert showAlert, QWidget* parent = nullptr);
  // The banner at place 0..2, or null.
  _Banner* place(int index) const;
  int places() const;
  // "and 1 more", or empty.
  QString moreLine() const;

 private:
  void rebuild();
  AlertFeed* feed_;
  NameOf nameOf_;
  ShowAlert showAlert_;
  std::vector<_Banner*> places_;
  ui::TextLine* more_ = nullptr;
};
