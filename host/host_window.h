#pragma once
// The main window: hosts the engine's view as its only content, registers the plugins once the
// engine exists, and shows itself only when the engine has drawn its first frame.
#include <QWidget>
#include <memory>
#include <string>

#include "toolkit/engine.h"

namespace host {

class WindowGoneWatch;

class HostWindow : public QWidget {
 public:
  explicit HostWindow(toolkit::Project project);
  ~HostWindow() override;

  // Creates the engine at the client size and runs the application, hidden. Origin and size are
  // logical units; Qt scales them to the screen. Where the screen's available area is smaller,
  // the window is fitted into it. False with error() set when the engine or the
  // application cannot be started.
  bool open(const QString& title, QPoint origin, QSize size);
  const std::string& error() const { return error_; }
  // Ends the event loop (exit code 0) when the window is closed.
  void quitWhenClosed(bool quit) { quitOnClose_ = quit; }
  toolkit::Engine* engine() { return engine_.get(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void applyFrameTheme();

  toolkit::Project project_;
  std::unique_ptr<toolkit::Engine> engine_;
  std::string error_;
  bool quitOnClose_ = false;
  std::unique_ptr<WindowGoneWatch> goneWatch_;
};

}  // namespace host
