#pragma once
// The caption buttons of the frameless station window: minimise, maximise or restore, close.
// Close asks the window to close; the root decides what closing means.
#include <QWidget>

namespace ui {

class BarButton;

class WindowButtons : public QWidget {
  Q_OBJECT
 public:
  explicit WindowButtons(QWidget* parent = nullptr);
  ~WindowButtons() override;
  bool maximised() const { return maximised_; }
  // The middle button's name: "Maximise" or "Restore".
  QString middleName() const;
  int rebuilds() const { return rebuilds_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent*) override;

 private:
  void refresh();
  void rebuild();
  QWidget* watched_ = nullptr;
  bool maximised_ = false;
  int rebuilds_ = 0;
  QWidget* middle_ = nullptr;
};

}  // namespace ui
