#pragma once
// The root view: follows the session's phase (nothing while restoring, the login screen or the
// extra screen's notice while signed out, the wall screen), builds the wall objects at
// sign-in and tears them down at sign-out (the video too: its cameras, devices and compositor
// scenes are let go), and closes the window in order.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/login/qr_pane.h"
#include "app/video/engine_port.h"
#include "app/wall/screen_args.h"

class AlertFeed;
class CamerasRepository;
class Session;
class WallController;
class WallVideo;
class ScreenHub;
namespace toolkit {
class TextureSource;
}

struct VavivizAppOptions {
  // Makes the video engine: the program's is `engineWith(sdkAdapterMaker(...))`, over the device
  // SDK and the media plugin; tests pass their own. Without one the wall has no video.
  EngineMaker makeEngine;
  // The frames of the wall texture; none shows the wall without pictures.
  toolkit::TextureSource* textures = nullptr;
  // How long the window waits for the video to release every camera when it closes.
  std::chrono::milliseconds closeWait{8000};
  QrTiming qrTiming;
};

class VavivizApp : public QWidget {
  Q_OBJECT
 public:
  enum class Content { empty, login, signedOut, shell };

  VavivizApp(Session* session, std::optional<ScreenArgs> screen, QWidget* parent = nullptr,
             VavivizAppOptions options = {});
  ~VavivizApp() override;

  // Takes over `window`'s close requests (prevent-close) and, once it is first shown, maximises
  // it (unless told to keep its size) and follows the session.
  void attachWindow(QWidget* window, bool maximise = true);
  QCoro::Task<> onWindowClose();

  Content content() const { return kind_; }
  QWidget* contentWidget() const { return content_; }
  bool closing() const;
  // The signed-in wall's video; none while signed out.
  WallVideo* video() const;
  WallController* controller() const;
  AlertFeed* feed() const;
  ScreenHub* hub() const;

  void _onSession();

 signals:
  void contentChanged();
  void windowClosed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct _VavivizAppState;
  void build();
  void _closeScreens();
  void _rememberMute(AlertFeed* feed);
  bool _isScreen() const { return screen_.has_value(); }

  Session* session_;
  std::optional<ScreenArgs> screen_;
  VavivizAppOptions options_;
  std::unique_ptr<_VavivizAppState> state_;
  QPointer<QWidget> window_;
  QPointer<QWidget> content_;
  Content kind_ = Content::empty;
  bool firstShowSeen_ = false;
  bool maximise_ = true;
  bool allowClose_ = false;
};
