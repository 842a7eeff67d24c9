#pragma once
// The top bar's SOS button: a red "SOS" chip that opens the call for help over the window,
// for the camera selected at the moment of the click.
#include <QCoro/QCoroTask>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "app/api/cameras.h"

class ApiClient;
class _SosDialog;

class SosButton : public QWidget {
 public:
  struct Inputs {
    ApiClient* api = nullptr;
    bool canUpdate = false;
    std::function<QCoro::Task<>()> onSaved;
    std::function<std::optional<Camera>()> selected;
    std::chrono::milliseconds hold{2000};
  };
  explicit SosButton(Inputs inputs, QWidget* parent = nullptr);
  void setCanUpdate(bool canUpdate) { in_.canUpdate = canUpdate; }
  // Opens the dialog as a click does.
  _SosDialog* open();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  Inputs in_;
  bool hovered_ = false;
};
