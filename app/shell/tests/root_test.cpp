// The root view against a real fake cloud: phases, sign-in wiring, sign-out, close, screenshots.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QCoro/QCoroTimer>
#include <gtest/gtest.h>

#include "app/alerts/alert_feed.h"
#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/login/login_screen.h"
#include "app/platform/file_map.h"
#include "app/wall/screen_hub.h"
#include "app/wall/account_menu.h"
#include "app/wall/top_bar.h"
#include "app/shell/vaviviz_app.h"
#include "app/shell/window_setup.h"
#include "app/video/wall_video.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "fake_cloud_process.h"
#include "portaudio_use.h"
#include "run_task.h"
#include "stand_ins.h"
#include "station_folders.h"
#include "threadkit/tovo_thread_pool.h"

namespace {

QJsonObject seed() {
  QJsonArray devices;
  for (int i = 1; i <= 5; ++i)
    devices.append(QJsonObject{{"id", QString("d%1").arg(i)},
                               {"serial", QString("TWK000%1").arg(i)},
                               {"name", QString("Camera %1").arg(i)},
                               {"site", i <= 3 ? "s1" : "s2"},
                               {"online", true},
                               {"password", QString("pw%1").arg(i)}});
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Head office"}},
                           QJsonObject{{"id", "s2"}, {"name", "Warehouse"}}}},
      {"devices", devices},
  };
}

// An engine whose release never ends.
class StalledEngine : public standin::QuietEngine {
 public:
  QCoro::Task<> releaseAll() override {
    QTimer never;
    never.start(std::chrono::hours(24));
    co_await &never;
  }
};

// An engine whose start never ends (a compositor starting on a busy machine).
class StartingEngine : public standin::QuietEngine {
 public:
  QCoro::Task<> start() override {
    QTimer never;
    never.start(std::chrono::hours(24));
    co_await &never;
  }
};

// A quiet engine whose command lines outlive it, ended by "gone" when it is destroyed.
class KeptLinesEngine : public standin::QuietEngine {
 public:
  explicit KeptLinesEngine(std::shared_ptr<QStringList> kept) : kept_(std::move(kept)) {}
  ~KeptLinesEngine() override { *kept_ += lines + QStringList{QStringLiteral("gone")}; }

 private:
  std::shared_ptr<QStringList> kept_;
};

QString artefact(const QString& name) {
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  return dir + '/' + name;
}

class RootTest : public ::testing::Test {
 protected:
  ScopedStationFolders folders;
  FakeCloudProcess cloud{seed()};
  ApiClient client{secureStore(), cloud.origin()};
  Session session{&client};
  QWidget window;
  VavivizApp* app = nullptr;

  standin::QuietEngine* engine = nullptr;

  void start(std::optional<ScreenArgs> screen = {}, VavivizAppOptions options = {}) {
    options.qrTiming = QrTiming{100, 200};
    if (!options.makeEngine) options.makeEngine = standin::quietEngine(&engine);
    window.resize(1440, 900);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    app = new VavivizApp(&session, std::move(screen), &window, std::move(options));
    layout->addWidget(app);
    app->attachWindow(&window);
    window.show();
    runTask(session.restore());
  }
  // A picture of the window at 1440 x 900 in the build folder.
  void shoot(const QString& name) {
    window.showNormal();
    window.resize(1440, 900);
    QTest::qWait(50);
    window.grab().save(artefact(name));
  }
  bool waitFor(VavivizApp::Content c) {
    return QTest::qWaitFor([&] { return app->content() == c; }, 10000);
  }
  void signIn() {
    auto* login = qobject_cast<LoginScreen*>(app->contentWidget());
    ASSERT_NE(login, nullptr);
    login->choosePhone(false);
    login->emailEdit()->setText("op@example.test");
    login->passwordEdit()->setText("secret");
    login->_submit();
    ASSERT_TRUE(waitFor(VavivizApp::Content::shell));
  }
};

}  // namespace

TEST_F(RootTest, QrApprovalOpensTheShellAndSignOutReturns) {
  auto kept = std::make_shared<QStringList>();  // the engines may outlive this body
  VavivizAppOptions options;
  options.makeEngine = [this, kept](int, std::function<void(int)>, bool, double) {
    auto made = std::make_unique<KeptLinesEngine>(kept);
    engine = made.get();
    return made;
  };
  start({}, options);
  ASSERT_TRUE(waitFor(VavivizApp::Content::login));
  auto* login = qobject_cast<LoginScreen*>(app->contentWidget());
  ASSERT_TRUE(QTest::qWaitFor([&] { return login->qrPane() && login->qrPane()->payload().has_value(); }, 5000));
  shoot("login.png");
  cloud.approveQr("op@example.test");
  ASSERT_TRUE(waitFor(VavivizApp::Content::shell));
  EXPECT_EQ(session.phase(), SessionPhase::signedIn);
  ASSERT_TRUE(app->video());
  EXPECT_EQ(app->video()->slotCount(), 64);
  ASSERT_TRUE(app->controller());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->controller()->loading(); }, 5000));
  EXPECT_EQ(app->controller()->allCameras().size(), 5);
  EXPECT_EQ(app->controller()->maxCells(), 64);
  ASSERT_TRUE(app->feed());
  // The feed polls the cloud at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->feed()->health() == FeedHealth::ok; }, 5000));
  shoot("shell.png");

  QPointer<WallVideo> video(app->video());
  TovoThreadPool::getInstance();  // the real engines' first task makes the native pool
  // The wall reached the engine: a layout and the five cameras.
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine && engine->lines.count("assign") == 5; }, 10000));
  auto* screen = qobject_cast<WallScreen*>(app->contentWidget());
  ASSERT_NE(screen, nullptr);
  _AccountMenu* account = screen->topBar()->accountMenu();
  ASSERT_NE(account, nullptr);
  account->toggle();
  ASSERT_NE(account->content(), nullptr);
  auto* signOut = account->content()->findChild<QWidget*>(QStringLiteral("signOut"));
  ASSERT_NE(signOut, nullptr);
  shoot("shell_account_menu.png");
  // An extra screen is open (a stand-in program); sign-out ends it.
  app->hub()->setProgram(QStringLiteral(TVV_BUILD_DIR "/screen_stub"));
  runTask(app->hub()->openScreen(0, "4", "s1", "Head office"));
  ASSERT_EQ(app->hub()->open().size(), 1);
  const pid_t extra = pid_t(app->hub()->open()[0].pid);
  engine->lines.clear();
  QTest::mouseClick(signOut, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(waitFor(VavivizApp::Content::login));
  EXPECT_EQ(app->controller(), nullptr);
  EXPECT_EQ(app->feed(), nullptr);
  // The video let every camera go and is gone with its engine: a signed-out station keeps
  // nothing of the wall (devices, scenes, their memory).
  EXPECT_EQ(app->video(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !video && kept->contains("gone"); }, 5000));
  EXPECT_EQ(kept->mid(kept->size() - 2), (QStringList{"releaseAll", "gone"}));
  EXPECT_TRUE(app->hub()->open().isEmpty());
  EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(extra, 0) != 0; }, 10000));
  // The account menu asked the chime for a sound output: signed out, PortAudio is let go.
  EXPECT_EQ(PortAudioUseCount(), 0);
  // The pool workers made for the wall's cameras go too, but for a couple.
  EXPECT_TRUE(QTest::qWaitFor([] { return TovoThreadPool::getWorkerCountStatic() == 2; }, 5000))
      << TovoThreadPool::getWorkerCountStatic() << " workers";

  // The next sign-in has a video and an engine of its own, started afresh, and the pool its workers.
  engine = nullptr;
  signIn();
  ASSERT_NE(app->video(), nullptr);
  EXPECT_NE(app->controller(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine && engine->lines.count("assign") == 5; }, 10000));
  EXPECT_EQ(engine->lines.first(), "start");
  EXPECT_EQ(TovoThreadPool::getWorkerCountStatic(), TovoThreadPool::kStartWorkers);
}

TEST_F(RootTest, ExtraScreenSignedOutShowsTheNotice) {
  start(ScreenArgs::parse({"--screen", "--display=1", "--from=16", "--layout=9", "--site=s2"}));
  ASSERT_TRUE(waitFor(VavivizApp::Content::signedOut));
  shoot("extra_screen_signed_out.png");
  runTask(session.signIn("op@example.test", "secret"));
  ASSERT_TRUE(waitFor(VavivizApp::Content::shell));
  EXPECT_EQ(app->video()->slotCount(), 16);
  EXPECT_EQ(app->feed(), nullptr);
  WallController* wall = app->controller();
  EXPECT_EQ(wall->maxCells(), 16);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !wall->loading(); }, 5000));
  EXPECT_EQ(wall->layout().id, "9");
  EXPECT_EQ(wall->site(), "s2");
}

// The station signed in and left its tokens; they expired and nobody renews them: after its wait
// the screen ends its own session and leaves the station's file exactly as it was.
TEST_F(RootTest, ExtraScreenAloneWithAnExpiredTokenSignsItselfOut) {
  {
    ApiClient station{secureStore(), cloud.origin()};
    const QJsonObject tokens =
        runTask(station.post("/v2/auth/login", {{"email", "op@example.test"}, {"password", "secret"}}, false))
            .toObject();
    station.setTokens(tokens["access_token"].toString(), tokens["refresh_token"].toString());
  }
  cloud.tokens({{"email", "op@example.test"}, {"expireAccess", true}});
  auto sessionBytes = [] {
    QFile file(secureStore().path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  const QByteArray before = sessionBytes();
  ASSERT_FALSE(before.isEmpty());

  client.followStation(std::chrono::milliseconds(500));
  start(ScreenArgs::parse({"--screen", "--display=0", "--site=s1"}));
  ASSERT_TRUE(waitFor(VavivizApp::Content::signedOut));
  // It was signed in with the stored token and asked for the cameras with it.
  EXPECT_FALSE(cloud.requests("GET", "/v2/devices").isEmpty());
  EXPECT_EQ(app->controller(), nullptr);
  EXPECT_EQ(session.message(), QString("Your session has ended. Sign in again."));
  EXPECT_TRUE(cloud.requests("POST", "/v2/auth/refresh").isEmpty());
  EXPECT_EQ(sessionBytes(), before);
  shoot("extra_screen_token_ended.png");
}

TEST_F(RootTest, MuteFlagIsRemembered) {
  _FileMap prefs = prefsStore();
  prefs.write("twk_vaviviz_alerts_muted", "1");
  start();
  ASSERT_TRUE(waitFor(VavivizApp::Content::login));
  signIn();
  ASSERT_TRUE(app->feed());
  EXPECT_TRUE(app->feed()->muted());
  app->feed()->setMuted(false);
  EXPECT_EQ(prefsStore().read("twk_vaviviz_alerts_muted"), "0");
}

TEST_F(RootTest, CloseGivesUpOnAStalledVideoAfterEightSeconds) {
  VavivizAppOptions options;
  options.makeEngine = [](int, std::function<void(int)>, bool, double) { return std::make_unique<StalledEngine>(); };
  start({}, options);
  ASSERT_TRUE(waitFor(VavivizApp::Content::login));
  signIn();
  QSignalSpy closed(app, &VavivizApp::windowClosed);
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(window.close());  // refused: the root closes in order
  EXPECT_TRUE(app->closing());
  window.close();  // a second request changes nothing
  ASSERT_TRUE(closed.wait(12000));
  const qint64 ms = clock.elapsed();
  EXPECT_GE(ms, 8000);
  EXPECT_LT(ms, 10000);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(window.isVisible());
}

// A video still starting holds no camera: the close does not wait for its start.
TEST_F(RootTest, CloseDoesNotWaitForAVideoStillStarting) {
  VavivizAppOptions options;
  options.closeWait = std::chrono::hours(1);
  StartingEngine* made = nullptr;
  options.makeEngine = [&made](int, std::function<void(int)>, bool, double) {
    auto engine = std::make_unique<StartingEngine>();
    made = engine.get();
    return engine;
  };
  start({}, options);
  ASSERT_TRUE(waitFor(VavivizApp::Content::login));
  signIn();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->video() && app->video()->phase() == VideoPhase::starting; }, 10000));
  QSignalSpy closed(app, &VavivizApp::windowClosed);
  EXPECT_FALSE(window.close());
  ASSERT_TRUE(closed.wait(10000));
  EXPECT_FALSE(window.isVisible());
  ASSERT_NE(made, nullptr);
  EXPECT_FALSE(made->lines.contains("releaseAll"));
}

// The main station fills its display. An extra screen on a PC of one display (this test's) is
// placed beside the station and keeps that place once shown instead of covering the station.
TEST_F(RootTest, AnExtraScreenAloneOnTheDisplayOpensBesideTheStation) {
  QScreen* display = QGuiApplication::primaryScreen();
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(QGuiApplication::screens().size(), 1);
  struct Case {
    const char* name;
    std::optional<ScreenArgs> screen;
    bool maximised;
  };
  for (const Case& c : {Case{"station", std::nullopt, true}, Case{"extra screen", ScreenArgs{}, false}}) {
    SCOPED_TRACE(c.name);
    QWidget frame;
    prepareWindow(&frame, windowTitle(c.screen));
    const bool fills = !c.screen || placeExtraScreen(&frame, c.screen->display);
    EXPECT_EQ(fills, c.maximised);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, 0, 0, 0);
    VavivizAppOptions options;
    options.makeEngine = standin::quietEngine();
    auto* root = new VavivizApp(&session, c.screen, &frame, std::move(options));
    layout->addWidget(root);
    root->attachWindow(&frame, fills);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    if (c.maximised) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return frame.isMaximized(); }, 5000));
    } else {
      QTest::qWait(200);  // past the first show's handling, where the station is maximised
      EXPECT_FALSE(frame.isMaximized());
      EXPECT_EQ(frame.geometry(), besideTheStation(display->availableGeometry(), frame.minimumSize()));
      EXPECT_NE(frame.geometry(), display->availableGeometry());
    }
  }
}
