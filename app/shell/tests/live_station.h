#pragma once
// The station as it runs for real, in one process: a headless toolkit engine with every plugin of
// the host in the host's order, the root view over the video engine and its SDK adapter, the fake
// cloud, two rendezvous servers and camera_sim. The process must be in a network namespace of its
// own (engine_sims::enterPrivateNetwork) before anything opens a socket; libobs needs an X display.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/login/login_screen.h"
#include "app/platform/file_map.h"
#include "app/shell/vaviviz_app.h"
#include "app/video/engine_port.h"
#include "app/video/wall_video.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "app/wall/wall_view.h"
#include "camera_sim_colours.h"
#include "engine_sims.h"
#include "fake_cloud_process.h"
#include "p2p/qv_p2p/qv_config.h"
#include "plugin_registrant.h"
#include "station_folders.h"
#include "toolkit/engine.h"

namespace live_station {

inline const std::string kDeployment = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";

struct SimCamera {
  QString serial;  // a device id of the test deployment
  QString name;
  QString password;
};

// The account "op@example.test" / "secret" with `cameras` on one site.
inline QJsonObject seedWith(const std::vector<SimCamera>& cameras) {
  QJsonArray devices;
  int n = 0;
  for (const SimCamera& c : cameras)
    devices.append(QJsonObject{{"id", QString("cam-%1").arg(++n)},
                               {"serial", c.serial},
                               {"name", c.name},
                               {"site", "site-1"},
                               {"online", true},
                               {"password", c.password}});
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "site-1"}, {"name", "Head office"}}}},
      {"devices", devices},
  };
}

inline std::string engineInitString() {
  qv::EngineConfig config;
  std::string error;
  return qv::loadConfig(kDeployment, config, error) ? config.engineInitString : std::string();
}

// Runs the event loop until `done` holds or `ms` have passed; true when it held. Unlike
// QTest::qWaitFor it never sleeps between passes (a sleep would delay every queued reply, as the
// station's own loop does not): `done` is looked at each time the loop is about to wait, and
// every few milliseconds while it never waits.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
  if (done()) return true;
  QEventLoop loop;
  const auto look = [&] {
    if (done()) loop.quit();
  };
  QTimer deadline, poll;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&poll, &QTimer::timeout, &loop, look);
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, look);
  deadline.start(ms);
  poll.start(5);
  loop.exec();
  return done();
}

// The rendezvous servers, the cloud and the station; cameras are the caller's camera_sim processes.
class World {
 public:
  engine_sims::SimProcess server2, server3;
  std::unique_ptr<ScopedStationFolders> folders;
  std::unique_ptr<FakeCloudProcess> cloud;
  toolkit::Engine* engine = nullptr;  // the process's one engine: it lives until the process ends
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<Session> session;
  std::unique_ptr<QWidget> window;
  VavivizApp* app = nullptr;

  // The servers, the deployment's settings in the environment, and the plugins. With a cloud
  // already started (`startCloud`), the servers tell it which cameras are registered.
  bool startNetwork() {
    if (!startServers() || !prepare()) return false;
    startPlugins();
    return true;
  }
  bool startServers() {
    std::vector<std::string> extra;
    if (cloud) extra = {"--cloud", cloud->origin().toStdString()};
    return engine_sims::startServer(server2, TVV_BUILD_DIR "/p2p_server_sim", kDeployment, "127.0.0.2", extra) &&
           engine_sims::startServer(server3, TVV_BUILD_DIR "/p2p_server_sim", kDeployment, "127.0.0.3", extra);
  }
  void startCloud(const QJsonObject& seed) { cloud = std::make_unique<FakeCloudProcess>(seed); }
  // Fresh station folders and the deployment's settings in the environment.
  bool prepare() {
    const std::string init = engineInitString();
    if (init.empty()) return false;
    folders = std::make_unique<ScopedStationFolders>();
    const QString units = folders->root() + "/p2p_units.conf";
    std::ofstream(units.toStdString()) << "engine_prefixes = TEST\ninit_string = TEST " << init << "\n";
    qputenv("TWK_P2P_UNITS_CONFIG", units.toUtf8());
    qputenv("TWK_QV_P2P_CONFIG", QByteArray::fromStdString(kDeployment));
    qputenv("TWK_VAVIVIZ_SDK_SERVICE_PARAMS", QByteArray::fromStdString("{\"TEST\":\"" + init + "\"}"));
    qputenv("TWK_VAVIVIZ_SDK_NTP_HOST", "ntp.test.invalid");
    return true;
  }
  // A headless toolkit engine with the host's plugins in the host's order: one per process, as in
  // the station. A second set of plugins beside the first would share the process-wide P2P
  // library, libobs and UI-thread runner with it.
  void startPlugins() {
    static toolkit::Engine* const shared = [] {
      auto* made = new toolkit::Engine(toolkit::Project{}, nullptr, 0, 0);
      host::RegisterAllPlugins(made);
      return made;
    }();
    engine = shared;
  }

  // camera_sim's engine form holding `cameras`; true once both servers know them all.
  bool startCameras(engine_sims::SimProcess& process, const std::vector<SimCamera>& cameras) {
    std::vector<std::string> arguments;
    for (const SimCamera& c : cameras)
      arguments.insert(arguments.end(), {"--id", c.serial.toStdString(), "--password", c.password.toStdString()});
    return startCameras(process, arguments);
  }

  // camera_sim's engine form with `arguments`: its devices, each "--id" with its own options after
  // it, as scripts/demo-cameras gives them. True once both servers know every device named.
  bool startCameras(engine_sims::SimProcess& process, const std::vector<std::string>& arguments) {
    std::vector<std::string> ids;
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
      if (arguments[i] == "--id") ids.push_back(arguments[i + 1]);
    if (ids.empty()) return false;
    process.setLog(engine_sims::tempFile("camera_sim_engine_log"));
    std::vector<std::string> args = {TVV_BUILD_DIR "/camera_sim", "--engine-config", kDeployment, "--log",
                                     process.logPath()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const size_t before = server2.events("register").size();
    if (!process.start(args, "listening engine " + ids.front())) return false;
    return QTest::qWaitFor([&] { return server2.events("register").size() >= before + ids.size(); }, 20000);
  }

  // The cloud with `seed` (unless `startCloud` made it) and the station's root view, signed out;
  // over the real video engine unless `makeEngine` is given. False when the stored sign-in was
  // not looked at in time.
  bool startStation(const QJsonObject& seed, QSize size = {1280, 720}, EngineMaker makeEngine = {}) {
    if (!cloud) startCloud(seed);
    qputenv("TWK_VAVIVIZ_SDK_VUID_LOOKUP_URL", (cloud->origin() + "/vendor/lookup").toUtf8());
    qputenv("TWK_VAVIVIZ_SDK_INIT_STRING_ORIGIN", cloud->origin().toUtf8());
    client = std::make_unique<ApiClient>(secureStore(), cloud->origin());
    session = std::make_unique<Session>(client.get());
    window = std::make_unique<QWidget>();
    window->resize(size);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    VavivizAppOptions options;
    options.makeEngine = makeEngine ? makeEngine : engineWith(sdkAdapterMaker(engine->appMessenger()));
    options.textures = engine->textures();
    app = new VavivizApp(session.get(), std::nullopt, window.get(), std::move(options));
    layout->addWidget(app);
    window->show();
    bool restored = false;
    QCoro::connect(session->restore(), window.get(), [&restored] { restored = true; });
    return QTest::qWaitFor([&] { return restored; }, 10000);
  }

  // Email and password on the login screen; true once the wall screen shows.
  bool signIn() {
    if (!QTest::qWaitFor([&] { return app->content() == VavivizApp::Content::login; }, 10000)) return false;
    auto* login = qobject_cast<LoginScreen*>(app->contentWidget());
    if (!login) return false;
    login->choosePhone(false);
    login->emailEdit()->setText("op@example.test");
    login->passwordEdit()->setText("secret");
    login->_submit();
    return waitUntil([&] { return app->content() == VavivizApp::Content::shell; }, 20000);
  }

  WallScreen* screen() const { return qobject_cast<WallScreen*>(app->contentWidget()); }
  QString state(const QString& serial) const {
    const auto status = app->video() ? app->video()->status().value(serial) : TileStatus();
    return status.state;
  }
  bool allLive(const std::vector<SimCamera>& cameras) const {
    for (const SimCamera& c : cameras)
      if (state(c.serial) != "live") return false;
    return true;
  }

  // The wall cell (in the wall view's coordinates) showing `serial`; empty when not on the wall.
  QRect cellOf(const QString& serial) const {
    WallScreen* s = screen();
    if (!s || !s->wallView()) return {};
    const auto tiles = app->controller()->tiles();
    for (int i = 0; i < tiles.size(); ++i)
      if (tiles[i] && tiles[i]->serial() == serial) return s->wallView()->cellRect(i).toAlignedRect();
    return {};
  }
  QImage wallPicture() const {
    WallScreen* s = screen();
    return s && s->wallView() ? s->wallView()->grab().toImage() : QImage();
  }

  // Releases every camera and the adapter, then leaves the process-wide SDK off the engine's
  // messenger. The toolkit engine and its plugins stay: the process ends without racing their
  // workers through static teardown.
  void stop() {
    if (app && app->video()) {
      bool done = false;
      QCoro::connect(app->video()->dispose(), window.get(), [&done] { done = true; });
      (void)QTest::qWaitFor([&] { return done; }, 30000);
    }
    window.reset();
    app = nullptr;
    detachSdk();
    engine = nullptr;
  }
};

// camera_sim's picture: a coloured field under a black strip along the top edge (the strip
// carries the frame number as white blocks). An empty or waiting tile is near black throughout.
inline bool showsCameraPicture(const QImage& cell) {
  if (cell.isNull()) return false;
  const int y = cell.height() / 90 + 1;
  int dark = 0, samples = 0;
  for (int x = 0; x < cell.width(); x += 4, ++samples) dark += qGray(cell.pixel(x, y)) < 60;
  const QColor middle = cell.pixelColor(cell.width() / 2, cell.height() / 2);
  return dark * 2 > samples && middle.value() > 80 && middle.saturation() > 60;
}

// The middle of a wall cell shows camera_sim's colour for that device.
inline bool showsColourOf(const QImage& cell, const QString& serial) {
  if (cell.isNull() || !showsCameraPicture(cell)) return false;
  const camera_sim::Rgb colour = camera_sim::deviceColour(serial.toStdString());
  const QColor middle = cell.pixelColor(cell.width() / 2, cell.height() / 2);
  return std::abs(middle.red() - colour.r) < 40 && std::abs(middle.green() - colour.g) < 40 &&
         std::abs(middle.blue() - colour.b) < 40;
}

}  // namespace live_station
