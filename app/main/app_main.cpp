// The application's entry: the error guard, single instance, window preparation, the client,
// the session and the root view, then the restore of a stored sign-in.

#include <QApplication>
#include <QLocale>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/map/location_picker.h"
#include "app/platform/cloud_origin.h"
#include "app/platform/device_sdk_log.h"
#include "app/platform/file_map.h"
#include "app/platform/guard.h"
#include "app/platform/single_instance.h"
#include "app/platform/sound_library_log.h"
#include "app/shell/vaviviz_app.h"
#include "app/shell/window_setup.h"
#include "app/ui/theme.h"
#include "app/ui/video_player.h"
#include "app/video/engine_port.h"
#include "app/wall/screen_args.h"
#include "app/wall/station_link.h"
#include "toolkit/app_host.h"

namespace {

// How long a start waits for a station on its way out to be gone.
constexpr std::chrono::seconds kStationGoingLimit{30};

// Owns the process's client, session and root view, and ends them in that reverse order.
class Station : public QObject {
 public:
  Station(QWidget* rootView, std::optional<ScreenArgs> screen, toolkit::AppContext* context) : QObject(rootView) {
    client_ = new ApiClient(secureStore(), cloudOrigin());
    // The station renews the tokens an extra screen shares with it.
    if (screen) client_->followStation();
    session_ = new Session(client_);
    auto* layout = new QVBoxLayout(rootView);
    layout->setContentsMargins(0, 0, 0, 0);
    VavivizAppOptions options;
    // The video engine over the device SDK and the media plugin, and the wall texture's frames.
    options.makeEngine = engineWith(sdkAdapterMaker(context->messenger()));
    options.textures = context->textures();
    app_ = new VavivizApp(session_, std::move(screen), rootView, std::move(options));
    layout->addWidget(app_);
  }
  ~Station() override {
    // The wall's video engine and its adapter go with the root view; then the process-wide SDK
    // lets go of the messenger, which the toolkit engine destroys next.
    delete app_.data();
    detachSdk();
    delete session_;
    delete client_;
  }
  VavivizApp* app() const { return app_; }
  Session* session() const { return session_; }

 private:
  ApiClient* client_;
  Session* session_;
  QPointer<VavivizApp> app_;
};

int _run(toolkit::AppContext* context) {
  QStringList arguments;
  for (const std::string& a : context->arguments()) arguments << QString::fromStdString(a);
  const std::optional<ScreenArgs> screen = ScreenArgs::parse(arguments);

  // A station whose window has closed does not come forward while it finishes going (seconds on
  // a busy machine): this start then waits for it to go and opens as the station.
  if (!screen && !claimSingleInstance() &&
      (focusWindowTitled(kStationTitle) || !claimSingleInstance(kStationGoingLimit))) {
    QCoreApplication::exit(0);
    return 0;
  }

  // English (United States) is the station's only locale.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Once, before any player is made.
  ui::initVideoKit();
  // The call for help puts a camera on the map through the location picker.
  installPlacePicker(pickPlace);

  ui::installTheme(qobject_cast<QApplication*>(QCoreApplication::instance()));
  QWidget* rootView = context->rootView();
  QWidget* window = rootView->window();
  prepareWindow(window, windowTitle(screen));
  // Alone on the station's display an extra screen opens as a window beside it, not over it.
  const bool fills = !screen || placeExtraScreen(window, screen->display);

  auto* station = new Station(rootView, screen, context);
  station->app()->attachWindow(window, fills);
  if (!screen) {
    QPointer<QWidget> w(window);
    new RaiseListener(
        kStationTitle,
        [w] {
          // A closed window is not shown again: the station is on its way out.
          if (!w || !w->isVisible()) return false;
          raiseWindow(w);
          return true;
        },
        station);
  } else if (const std::optional<int> pipe = StationLink::takeFromEnvironment()) {
    // Started by a station: once it is gone this screen closes as its window's close would.
    QPointer<QWidget> w(window);
    new StationLink(
        *pipe,
        [w] {
          if (w) w->close();
        },
        station);
  }
  spawn(station->session()->restore());
  return 0;
}

}  // namespace

extern "C" TOOLKIT_APP_EXPORT int toolkit_app_main(toolkit::AppContext* context) {
  installErrorGuard();
  routeSoundLibraryLines();
  routeDeviceSdkLines();
  int result = 0;
  guarded([&] { result = _run(context); });
  return result;
}
