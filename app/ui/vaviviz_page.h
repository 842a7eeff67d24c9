#pragma once
// The frame of a full page: icon, title and subtitle with actions at the right, an optional
// wrapping row of filters, a rule, then the body.
#include <QList>
#include <QString>
#include <QWidget>

namespace ui {

class VavivizPage : public QWidget {
  Q_OBJECT
 public:
  VavivizPage(const QString& icon, const QString& title, const QString& subtitle, QList<QWidget*> actions,
              QList<QWidget*> filters, QWidget* body, QWidget* parent = nullptr);
  QWidget* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* body_;
};

}  // namespace ui
