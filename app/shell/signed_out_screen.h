#pragma once
// What an extra screen shows while nobody is signed in on the station.
#include <QWidget>

class _SignedOutScreen : public QWidget {
 public:
  explicit _SignedOutScreen(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};
