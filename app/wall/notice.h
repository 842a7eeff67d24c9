#pragma once
// The full-area message the wall screen shows in place of the wall (no camera, video could not
// start, the cameras could not be loaded): black, with a centred column of an icon, a title, a
// text and, when given, a cyan action line.
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class _Notice : public QWidget {
 public:
  _Notice(QString icon, QString title, QString body, std::optional<QString> actionLabel = std::nullopt,
          std::function<void()> action = {}, QWidget* parent = nullptr);

  const QString& title() const { return title_; }
  const QString& body() const { return body_; }
  const std::optional<QString>& actionLabel() const { return actionLabel_; }
  // Where the action line is painted now; empty without an action.
  QRectF actionRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Geometry {
    QRectF icon, title, action;
    QList<QRectF> bodyLines;
    QStringList bodyText;
  };
  Geometry _geometry() const;

  QString icon_;
  QString title_;
  QString body_;
  std::optional<QString> actionLabel_;
  std::function<void()> action_;
};
