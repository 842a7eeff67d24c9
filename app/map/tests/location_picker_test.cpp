// The location picker with the fake cloud's offline stand-in of the map script on loopback: the
// page, its messages, its failures, and a pick saved to a camera through the call for help.
// Pictures go to build/artifacts.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/map/location_picker.h"
#include "app/ui/bar_button.h"
#include "app/ui/theme.h"
#include "app/wall/sos_dialog.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "station_folders.h"

namespace {

// Seeds the fake cloud for the tests below. The one camera, d2, starts without coordinates, so the
// pick test can tell a saved place from one that was there before. The two addresses answer pins
// at their spots, the search entry answers the search box, and `refusedKey` is the browser key the
// failure test sets to be turned away.
QJsonObject mapWorld() {
  return QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Head office"}}}},
      {"devices", QJsonArray{QJsonObject{{"id", "d2"}, {"serial", "TWK0002"}, {"name", "Car park"}, {"site", "s1"}}}},
      {"map",
       QJsonObject{{"addresses", QJsonArray{QJsonObject{{"lat", 51.5}, {"lng", -0.1}, {"address", "1 High St, London"}},
                                            QJsonObject{{"lat", 0}, {"lng", 0}, {"address", "Null Island"}}}},
                   {"search", QJsonArray{QJsonObject{{"query", "town hall"}, {"lat", 51.51}, {"lng", -0.12}}}},
                   {"refusedKey", "refused-key"}}}};
}

// The page's value of a script expression.
QVariant evaluate(QWebEngineView* view, const QString& script) {
  // The script's value comes back through the event loop, so the wait has to keep that loop
  // turning. After 10 seconds the answer is an invalid QVariant, which reads as 0 or as empty text
  // and so fails the comparisons made with it.
  std::optional<QVariant> out;
  view->page()->runJavaScript(script, [&](const QVariant& v) { out = v; });
  if (!QTest::qWaitFor([&] { return out.has_value(); }, 10000)) return {};
  return *out;
}

// Gives each test its own cloud process and a window to open pickers over. `window` is declared
// last and so is destroyed first: a picker still open as its child goes before the cloud its page
// loads from.
class PickerTest : public ::testing::Test {
 protected:
  // The settings go through the environment because a picker takes them when it opens; a test that
  // needs another key sets it before calling open(). A window that is never exposed fails here,
  // and the test body is then not run.
  void SetUp() override {
    qputenv("TWK_VAVIVIZ_MAP_SCRIPT_ORIGIN", cloud.origin().toUtf8());
    qputenv("TWK_VAVIVIZ_MAP_KEY", "browser-key");
    window.resize(1100, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // The environment belongs to the whole process, so it is put back here, also after a test that
  // stopped at a failed assertion.
  void TearDown() override {
    qunsetenv("TWK_VAVIVIZ_MAP_SCRIPT_ORIGIN");
    qunsetenv("TWK_VAVIVIZ_MAP_KEY");
  }
  // The limit of 60 seconds outlasts the 30 that readyOf() waits, so on a slow machine the
  // dialog's own time limit does not strike in the middle of a wait. The pointer is not owned by
  // the caller: a closed dialog deletes itself, as the QPointer checks show.
  _PickerDialog* open(std::optional<double> lat, std::optional<double> lng,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    return new _PickerDialog(&window, "Set the location of Car park", lat, lng, limit);
  }
  bool readyOf(_PickerDialog* d) {
    return QTest::qWaitFor([&] { return d->ready(); }, 30000);
  }
  // Pending events are handled first so that the picture shows the state just asserted. The result
  // of the save is not checked, so a picture that cannot be written does not fail a test.
  void shoot(const QString& name) {
    QCoreApplication::processEvents();
    const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
    QDir().mkpath(dir);
    window.grab().save(dir + '/' + name);
  }

  ScopedStationFolders folders;
  FakeCloudProcess cloud{mapWorld()};
  QWidget window;
};

}  // namespace

// Each coordinate falls back to the default by itself, but the close zoom needs both: 51.5 without
// a longitude gives 51.5, -10.7605 at zoom 13. The pair 0, 0 is a real position and gets zoom 17,
// so a check for zero in place of a check for absence would fail here.
TEST_F(PickerTest, PageCarriesTheStartAndTheScriptLocation) {
  struct Case {
    std::optional<double> lat, lng;
    const char* start;
    int zoom;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, "{\"lat\": 6.2907, \"lng\": -10.7605}", 13},
                        {51.5, std::nullopt, "{\"lat\": 51.5, \"lng\": -10.7605}", 13},
                        {0.0, 0.0, "{\"lat\": 0, \"lng\": 0}", 17},
                        {51.5, -0.1, "{\"lat\": 51.5, \"lng\": -0.1}", 17}};
  for (const Case& c : cases) {
    const QString page = _mapPage(c.lat, c.lng, "https://maps.example.test", "k&y\"<");
    EXPECT_TRUE(page.contains(QStringLiteral("var start = ") + c.start + ';')) << c.start;
    EXPECT_TRUE(page.contains(QStringLiteral("var startZoom = ") + QString::number(c.zoom) + ';')) << c.start;
  }
  // The key holds characters that would end a query value or an HTML attribute. It has to arrive
  // percent-encoded, & as %26, the quote as %22 and < as %3C, while the separators between the
  // parameters are written as &amp;.
  const QString page = _mapPage(std::nullopt, std::nullopt, "https://maps.example.test", "k&y\"<");
  EXPECT_TRUE(page.contains(
      "src=\"https://maps.example.test/maps/api/js?key=k%26y%22%3C&amp;libraries=places&amp;callback=init\""));
  EXPECT_TRUE(
      page.contains("id=\"q\" placeholder=\"Search for an address or a landmark, then drag the pin to the "
                    "exact spot\""));
  EXPECT_TRUE(page.contains("<button id=\"type\">Street map</button>"));
  // Origins: https anywhere, http only to this machine.
  qputenv("TWK_VAVIVIZ_MAP_SCRIPT_ORIGIN", "http://maps.example.test");
  // An origin that is not allowed reads as empty, the same as one that was never set.
  EXPECT_EQ(mapScriptOrigin(), "");
  qputenv("TWK_VAVIVIZ_MAP_SCRIPT_ORIGIN", "https://maps.example.test/");
  // The closing slash is dropped, so that adding /maps/api/js to the origin gives a single slash.
  EXPECT_EQ(mapScriptOrigin(), "https://maps.example.test");
}

// Walks one picker from opening to answer, so the steps build on each other's pin. PickerAsRoot
// runs this test by its name in a child process; a new name has to be given there too.
TEST_F(PickerTest, WithoutCoordinatesStartsAtTheDefaultPlace) {
  _PickerDialog* d = open(std::nullopt, std::nullopt);
  EXPECT_TRUE(d->started());
  ASSERT_TRUE(readyOf(d));
  // The pin stands on the default place, but nobody chose it: there is no place yet and the use
  // button stays disabled.
  EXPECT_EQ(d->place(), std::nullopt);
  EXPECT_FALSE(d->useButton()->enabledAction());
  EXPECT_EQ(d->footerText(), "Search, or click the map, then drag the pin onto the camera’s exact spot.");
  EXPECT_EQ(evaluate(d->view(), "map.getZoom()").toInt(), 13);
  EXPECT_DOUBLE_EQ(evaluate(d->view(), "marker.getPosition().lat()").toDouble(), 6.2907);
  EXPECT_EQ(evaluate(d->view(), "map.getMapTypeId()").toString(), "hybrid");
  // The script was asked for with the key, the places library and the callback.
  const QJsonArray asked = cloud.requests("GET", "/maps/api/js");
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0].toObject()["query"].toString(), "key=browser-key&libraries=places&callback=init");

  // A click: first the coordinates, then the address the service knows.
  evaluate(d->view(), "__mapStandIn.click(51.5001, -0.1002)");
  // The click reports twice, so waiting for a place alone could stop at the first message, before
  // the address is known.
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->place() && d->place()->address == "1 High St, London"; }, 10000));
  EXPECT_DOUBLE_EQ(d->place()->latitude, 51.5001);
  EXPECT_DOUBLE_EQ(d->place()->longitude, -0.1002);
  EXPECT_TRUE(d->useButton()->enabledAction());
  EXPECT_EQ(d->footerText(), "1 High St, London");
  // A spot the service cannot name keeps its coordinates.
  d->_onMessage(R"({"type":"pin","lat":40.0,"lng":-3.5,"address":"40.000000, -3.500000"})");
  EXPECT_EQ(d->footerText(), "40.000000, -3.500000");
  // Messages that are not JSON objects, or pins without numbers, change nothing.
  for (const char* junk : {"nonsense", "[1,2]", R"({"type":"pin","lat":"1","lng":2})", R"({"type":"pin","lng":2})",
                           R"({"type":"nosearch"})", R"({"type":"other"})"})
    d->_onMessage(junk);
  // Here the bad messages go through the page's own bridge instead of straight into _onMessage(),
  // so the way from script to dialog is covered as well.
  evaluate(d->view(), "chrome.webview.postMessage('not json'); chrome.webview.postMessage({type: 'pin'})");
  EXPECT_EQ(d->footerText(), "40.000000, -3.500000");
  EXPECT_EQ(d->error(), std::nullopt);
  // The search box moves the pin and zooms in.
  evaluate(d->view(),
           "var q = document.getElementById('q'); q.value = 'Town hall';"
           "q.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}))");
  // The latitude 51.51 differs from both earlier pins, 51.5001 and 40.0, so an old place cannot
  // end this wait. The typed "Town hall" also has to match the seeded "town hall" whatever its
  // capitals.
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->place() && d->place()->latitude == 51.51; }, 10000));
  EXPECT_EQ(evaluate(d->view(), "map.getZoom()").toInt(), 18);
  shoot("picker_pin.png");

  // "Use this location" answers the place.
  QPointer<_PickerDialog> gone(d);
  // The result is read straight after the press, before the event loop runs again and the closed
  // dialog is deleted. The QPointer then shows that the deletion does happen.
  d->useButton()->press();
  ASSERT_TRUE(d->result().has_value());
  EXPECT_DOUBLE_EQ(d->result()->longitude, -0.12);
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
}

// With a start position the pin counts as chosen without a click, and the address follows later.
// Cancelling still answers none, although a place was set.
TEST_F(PickerTest, GivenCoordinatesReportThePinAtOnce) {
  // Both 0 are coordinates too.
  _PickerDialog* d = open(0.0, 0.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->place().has_value(); }, 30000));
  EXPECT_EQ(d->place()->latitude, 0);
  EXPECT_TRUE(d->useButton()->enabledAction());
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->footerText() == "Null Island"; }, 10000));
  EXPECT_EQ(evaluate(d->view(), "map.getZoom()").toInt(), 17);
  shoot("picker_given.png");
  d->cancelButton()->press();
  EXPECT_EQ(d->result(), std::nullopt);
}

TEST_F(PickerTest, FailuresReplaceTheMapWithASentence) {
  // The service refuses the key.
  qputenv("TWK_VAVIVIZ_MAP_KEY", "refused-key");
  // The key was changed just before this, so this picker asks with the one the fake cloud refuses.
  // The failure comes from the service's answer, long before the 60 second limit.
  _PickerDialog* refused = open(std::nullopt, std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return refused->error().has_value(); }, 30000));
  EXPECT_EQ(*refused->error(), "The map could not be loaded.");
  shoot("picker_failed.png");
  refused->finish(std::nullopt);

  // A script that never draws: no "ready" within the limit.
  qputenv("TWK_VAVIVIZ_MAP_KEY", "browser-key");
  // The next request for the script gets a body that defines an empty `google` object and does not
  // call `init`. No map is drawn and no error is reported, so only the limit of 1.5 seconds can
  // end the loading, and it has its own sentence.
  cloud.script("GET", "/maps/api/js",
               {QJsonObject{{"raw", "window.google = {};"}, {"contentType", "application/javascript"}}});
  _PickerDialog* silent = open(std::nullopt, std::nullopt, std::chrono::milliseconds(1500));
  ASSERT_TRUE(QTest::qWaitFor([&] { return silent->error().has_value(); }, 30000));
  EXPECT_EQ(*silent->error(), "The map did not load. Check this PC’s internet connection.");
  EXPECT_FALSE(silent->ready());
  silent->finish(std::nullopt);
}

// Started as root with nothing said about the sandbox (as from a terminal), the picker switches
// it off itself and says so; the map then opens instead of the process ending.
TEST(PickerAsRoot, TheMapOpensWithoutBeingToldAboutTheSandbox) {
  // The test binary starts itself again with one test selected, because the web engine's sandbox
  // is settled once per process and a refusal would end that process. The child gets an
  // environment that says nothing about the sandbox.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("QTWEBENGINE_DISABLE_SANDBOX");
  // Left in place, it would make the child write its report over the one of this run.
  env.remove("GTEST_OUTPUT");
  // Takes out just the sandbox flag; other flags the run was given still reach the child.
  env.insert("QTWEBENGINE_CHROMIUM_FLAGS",
             env.value("QTWEBENGINE_CHROMIUM_FLAGS").remove(QStringLiteral("--no-sandbox")).trimmed());
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=PickerTest.WithoutCoordinatesStartsAtTheDefaultPlace"});
  ASSERT_TRUE(child.waitForStarted(10000));
  ASSERT_TRUE(child.waitForFinished(170000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  const QString err = QString::fromUtf8(child.readAllStandardError());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.right(2000).toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out.right(2000).toStdString() << err.right(2000).toStdString();
  // A filter that matches no test also exits with 0, so the count in the output is what proves
  // that the picker test ran.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.right(2000).toStdString();
  // The notice is checked both ways: root has to see it, and another user must not.
  const bool told = err.contains("[station] running as root: the map's web engine starts without its sandbox");
  EXPECT_EQ(told, geteuid() == 0) << err.right(2000).toStdString();
}

// A renderer that dies takes the map, not the station: the picker says so and can be closed.
TEST_F(PickerTest, ARendererThatDiesLeavesASentence) {
  _PickerDialog* d = open(std::nullopt, std::nullopt);
  ASSERT_TRUE(readyOf(d));
  const qint64 pid = d->view()->page()->renderProcessPid();
  // kill() with a pid of 0 would signal this test's own process group, so a missing renderer has
  // to stop the test before the next line.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d->error().has_value(); }, 30000));
  EXPECT_EQ(*d->error(), "The map could not be opened on this PC.");
  EXPECT_FALSE(d->view()->isVisible());
  shoot("picker_renderer_gone.png");
  QPointer<_PickerDialog> gone(d);
  d->cancelButton()->press();
  EXPECT_EQ(d->result(), std::nullopt);
  EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
}

// Follows a picked place from the picker through the SOS dialog to the cloud, once with the save
// accepted and once with it refused. The camera is read before the loop, so both rounds start from
// one without a location.
TEST_F(PickerTest, PickThroughTheCallForHelpIsSavedToTheCamera) {
  installPlacePicker(pickPlace);
  ApiClient client(secureStore(), cloud.origin());
  Session session(&client);
  runTask(session.signIn("op@example.test", "pw"));
  const QList<Camera> cameras = runTask(CamerasRepository(&client).cameras());
  ASSERT_EQ(cameras.size(), 1);
  int saved = 0;
  auto onSaved = [&saved]() -> QCoro::Task<> {
    ++saved;
    co_return;
  };

  struct Case {
    bool saveFails;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.saveFails);
    // The cloud's request log grows over both rounds, so the checks count from here: in the second
    // round one earlier PUT is already there and two are expected.
    const qsizetype putsBefore = cloud.requests("PUT", "/v2/devices/d2").size();
    const qsizetype sentBefore = cloud.requests("POST", "/v2/sos/dispatch").size();
    if (c.saveFails)
      cloud.script("PUT", "/v2/devices/{id}", {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "No"}}}}});
    saved = 0;
    _SosDialog* sos = showSosDialog(&window, {&client, cameras[0], true, onSaved, std::chrono::milliseconds(300)});
    sos->pickButton()->press();
    _PickerDialog* picker = nullptr;
    // The SOS dialog opens the picker through the installed function and hands out no pointer to
    // it, so it is looked up among the window's children.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = window.findChild<_PickerDialog*>()) != nullptr; }, 5000));
    ASSERT_TRUE(readyOf(picker));
    evaluate(picker->view(), "__mapStandIn.click(51.5, -0.1)");
    // Pressing the use button before the address arrives would pick bare coordinates, and the
    // texts and the request body below would not match.
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->footerText() == "1 High St, London"; }, 10000))
        << picker->footerText().toStdString();
    picker->useButton()->press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sos->picked().has_value(); }, 5000));
    EXPECT_EQ(sos->locationText(), "Location set: 1 High St, London");
    EXPECT_FALSE(sos->_asksWhere());
    EXPECT_TRUE(sos->sendButton()->isVisible());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return cloud.requests("PUT", "/v2/devices/d2").size() == putsBefore + 1; }, 10000));
    EXPECT_EQ(
        QJsonDocument::fromJson(cloud.requests("PUT", "/v2/devices/d2").last().toObject()["body"].toString().toUtf8())
            .object(),
        (QJsonObject{{"latitude", 51.5}, {"longitude", -0.1}, {"location_name", "1 High St, London"}}));
    // The refused save does not undo the pick: the dialog keeps the place and shows a note, and
    // `onSaved` is not called.
    if (c.saveFails) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return sos->pickNote().has_value(); }, 10000));
      EXPECT_EQ(*sos->pickNote(),
                "The location could not be saved to the camera. It is sent with this emergency in words.");
      EXPECT_EQ(saved, 0);
      shoot("sos_pick_not_saved.png");
      // The dispatch then carries the picked address.
      QTest::mousePress(sos->sendButton(), Qt::LeftButton);
      ASSERT_TRUE(QTest::qWaitFor([&] { return sos->phase() == _SosDialog::_Phase::sent; }, 10000));
      ASSERT_EQ(cloud.requests("POST", "/v2/sos/dispatch").size(), sentBefore + 1);
      EXPECT_TRUE(cloud.requests("POST", "/v2/sos/dispatch")
                      .last()
                      .toObject()["body"]
                      .toString()
                      .contains("Location: 1 High St, London"));
    } else {
      // The camera is read again only after `onSaved` has run, so the list is asked for once the
      // save has gone through.
      ASSERT_TRUE(QTest::qWaitFor([&] { return saved == 1; }, 10000));
      EXPECT_EQ(sos->pickNote(), std::nullopt);
      shoot("sos_location_set.png");
      // The row now has the place.
      const QList<Camera> again = runTask(CamerasRepository(&client).cameras());
      EXPECT_TRUE(again[0].hasLocation());
      EXPECT_EQ(again[0].place(), "1 High St, London");
    }
    sos->dismiss();
  }
  // The installed picker is shared by the whole process, so it is taken out again for the tests
  // that follow.
  installPlacePicker({});
}

// The suite has its own main because the fixture's window needs a QApplication that lives until
// the last test ends. The shared contexts attribute has to be set before that object is made, or
// Qt ignores it.
int main(int argc, char** argv) {
  // The web engine shares its GL contexts. Its sandbox is left to the picker, as in the station
  // (the suite runs as root).
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ui::installTheme(&app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
