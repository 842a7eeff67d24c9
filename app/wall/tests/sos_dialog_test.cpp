// The call for help against the fake cloud: holding to send, what is sent, the address kept on
// the camera, failures, and the SOS button in the top bar. Pictures go to build/artifacts.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>

#include "app/alerts/alert_feed.h"
#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/ui/bar_button.h"
#include "app/video/wall_video.h"
#include "app/wall/sos_button.h"
#include "app/wall/sos_dialog.h"
#include "app/wall/top_bar.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "scripted_engine.h"
#include "station_folders.h"

namespace {

// Three cameras for the three location cases: Gate has coordinates and an address, Car park has
// neither, and Loading bay has only an address. The tests look them up by name and check the
// requests by serial.
QJsonObject sosWorld() {
  QJsonArray devices{
      QJsonObject{{"id", "d1"},
                  {"serial", "TWK0001"},
                  {"name", "Gate"},
                  {"site", "s1"},
                  {"online", true},
                  {"location", QJsonObject{{"latitude", 51.5}, {"longitude", -0.1}, {"address", "1 High St"}}}},
      QJsonObject{{"id", "d2"}, {"serial", "TWK0002"}, {"name", "Car park"}, {"site", "s1"}, {"online", true}},
      QJsonObject{{"id", "d3"},
                  {"serial", "TWK0003"},
                  {"name", "Loading bay"},
                  {"site", "s1"},
                  {"online", true},
                  {"location", QJsonObject{{"address", "Dock 4, Harbour Rd"}}}}};
  return QJsonObject{
      {"accounts",
       QJsonArray{QJsonObject{{"email", "op@example.test"},
                              {"password", "pw"},
                              {"claims", QJsonObject{{"permissions", QJsonArray{"devices:*", "videos:*"}}}}},
                  QJsonObject{{"email", "viewer@example.test"},
                              {"password", "pw"},
                              {"claims", QJsonObject{{"permissions", QJsonArray{"devices:read"}}}}}}},
      {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Head office"}}}},
      {"devices", devices}};
}

// The request log holds the body as text. Parsing it lets a test compare whole objects whatever
// the key order; text that is not JSON gives an empty object and so fails such a comparison.
QJsonObject bodyOf(const QJsonValue& request) {
  return QJsonDocument::fromJson(request.toObject()["body"].toString().toUtf8()).object();
}

class SosDialogTest : public ::testing::Test {
 protected:
  // The window has to be shown first because isVisible() on a child is true only when its
  // ancestors are shown too. The cameras are asked for after the sign-in, with the same client.
  void SetUp() override {
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    runTask(session.signIn("op@example.test", "pw"));
    cameras = runTask(CamerasRepository(&client).cameras());
  }
  std::optional<Camera> camera(const QString& name) {
    for (const Camera& c : cameras)
      if (c.name() == name) return c;
    // An empty result also means "no camera" to the dialog, so a mistyped name would quietly open
    // the general emergency instead of a camera's dialog.
    return std::nullopt;
  }
  // A short hold keeps the tests quick; a test that lets go before the end takes a long one, so
  // that a busy machine cannot finish the hold before the release comes.
  _SosDialog* open(std::optional<Camera> camera, bool canUpdate = true,
                   std::chrono::milliseconds holdFor = std::chrono::milliseconds(300)) {
    // Counted afresh for each dialog, since one test opens several in the same fixture.
    saved = 0;
    return showSosDialog(&window, {&client, std::move(camera), canUpdate,
                                   [this]() -> QCoro::Task<> {
                                     ++saved;
                                     co_return;
                                   },
                                   holdFor});
  }
  // Holds the send button until the dispatch it sends has been answered.
  void hold(_SosDialog* dialog) {
    // Taken before the press: the log keeps growing through a test, so a second hold would
    // otherwise be satisfied by the first one's request.
    const qsizetype before = dispatches().size();
    QTest::mousePress(dialog->sendButton(), Qt::LeftButton);
    // Both conditions are needed. Before the hold ends the phase is not yet sending, so the phase
    // alone would pass at once; and the request can be in the log while the dialog still waits for
    // its answer.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return dispatches().size() > before && dialog->phase() != _SosDialog::_Phase::sending; }, 10000));
    QTest::mouseRelease(dialog->sendButton(), Qt::LeftButton);
  }
  QJsonArray dispatches() const { return cloud.requests("POST", "/v2/sos/dispatch"); }
  void shoot(const QString& name) {
    QCoreApplication::processEvents();
    const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
    QDir().mkpath(dir);
    window.grab().save(dir + '/' + name);
  }

  // Members are built in this order and destroyed in reverse. The folders are in place before
  // secureStore() is called, the client needs the cloud's origin, and the session keeps a pointer
  // to the client. The window goes before all of these, taking any dialog left in it while the
  // client still exists.
  ScopedStationFolders folders;
  FakeCloudProcess cloud{sosWorld()};
  ApiClient client{secureStore(), cloud.origin()};
  Session session{&client};
  QList<Camera> cameras;
  QWidget window;
  int saved = 0;
};

}  // namespace

TEST_F(SosDialogTest, HeldWithoutCameraSendsAGeneralEmergency) {
  // The seconds in the button's text come from this hold time: 2000 ms reads "Hold for 2 seconds
  // to send".
  _SosDialog* dialog = open(std::nullopt, true, std::chrono::milliseconds(2000));
  EXPECT_EQ(dialog->titleText(), "Call for help");
  EXPECT_EQ(dialog->locationText(), "No camera is selected: it is sent without a camera’s location.");
  EXPECT_TRUE(dialog->locationAmber());
  EXPECT_FALSE(dialog->_asksWhere());
  EXPECT_TRUE(dialog->sendButton()->isVisible());
  EXPECT_EQ(dialog->sendButton()->text(), "Hold for 2 seconds to send");
  shoot("sos_ready.png");

  // Let go before the end: nothing is sent and the bar empties.
  QTest::mousePress(dialog->sendButton(), Qt::LeftButton);
  // Waiting for this text proves that the hold had begun, so the release below really interrupts
  // one.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->sendButton()->text() == "Keep holding…"; }, 5000));
  QTest::mouseRelease(dialog->sendButton(), Qt::LeftButton);
  EXPECT_EQ(dialog->sendButton()->progress(), 0);
  EXPECT_EQ(dialog->sendButton()->text(), "Hold for 2 seconds to send");
  EXPECT_EQ(dialog->phase(), _SosDialog::_Phase::ready);

  // "Fire" chosen, then clicked again: no kind.
  QTest::mouseClick(dialog->kindChip(SosKind::fire), Qt::LeftButton);
  EXPECT_EQ(dialog->kind(), SosKind::fire);
  EXPECT_EQ(dialog->kindText(), "Sent as: fire.");
  QTest::mouseClick(dialog->kindChip(SosKind::fire), Qt::LeftButton);
  EXPECT_EQ(dialog->kind(), std::nullopt);
  EXPECT_EQ(dialog->kindText(), "Not chosen: it is sent as a general emergency.");

  hold(dialog);
  ASSERT_EQ(dialog->phase(), _SosDialog::_Phase::sent);
  const QJsonArray sent = dispatches();
  // Exactly one, although the button was pressed twice: the hold let go early sent nothing.
  ASSERT_EQ(sent.size(), 1);
  // The whole body is compared, so a serial would fail here. The type is "panic" because the
  // second click on the chip took the kind away.
  EXPECT_EQ(bodyOf(sent[0]), (QJsonObject{{"event_type", "panic"},
                                          {"priority", "CRITICAL"},
                                          {"description", "Manual SOS from the Tarnwick station"}}));
  EXPECT_EQ(dialog->titleText(), "Help has been called");
  EXPECT_EQ(dialog->cancelButton()->label(), "Close");
  EXPECT_FALSE(dialog->sendButton()->isVisible());
  shoot("sos_sent.png");
  dialog->cancelButton()->press();
}

TEST_F(SosDialogTest, AddressInWordsIsSentAndKeptWithTheRight) {
  struct Case {
    bool canUpdate;
    bool keepShown;
    bool kept;
  };
  // With the right to update, the row offering to keep the address appears and the address is
  // written to the camera; without it, neither happens, yet the call for help still goes out with
  // the typed address.
  for (const Case c : {Case{true, true, true}, Case{false, false, false}}) {
    SCOPED_TRACE(c.canUpdate);
    // Both passes share one fake cloud whose log is not emptied, so each compares with the counts
    // at its own start.
    const qsizetype before = dispatches().size();
    const qsizetype putsBefore = cloud.requests("PUT", "/v2/devices/d2").size();
    _SosDialog* dialog = open(camera("Car park"), c.canUpdate);
    EXPECT_TRUE(dialog->_asksWhere());
    EXPECT_EQ(dialog->locationText(), "Set the location of “Car park” first, so responders know where to go.");
    EXPECT_TRUE(dialog->pickButton()->isVisible());
    // With no location at all, sending is held back until the user picks a place or chooses to
    // describe it in words.
    EXPECT_FALSE(dialog->sendButton()->isVisible());
    QTest::mouseClick(dialog->inWordsLink(), Qt::LeftButton);
    EXPECT_TRUE(dialog->inWords());
    EXPECT_EQ(dialog->locationText(),
              "“Car park” has no location saved. Say where it is, so responders know where to go:");
    EXPECT_TRUE(dialog->addressField()->isVisible());
    EXPECT_EQ(dialog->addressField()->placeholderText(), "Address, or how to find it");
    // The field takes the focus by itself, so an operator can type straight away.
    EXPECT_EQ(dialog->window()->focusWidget(), dialog->addressField());
    EXPECT_FALSE(dialog->keepRow()->isVisible());
    QTest::keyClicks(dialog->addressField(), "Yard gate, 4 Mill Lane");
    // The row was hidden while the field was empty; typed text brings it up, but only with the
    // right to update.
    EXPECT_EQ(dialog->keepRow()->isVisible(), c.keepShown);
    QTest::mouseClick(dialog->kindChip(SosKind::breakIn), Qt::LeftButton);
    dialog->noteField()->setPlainText("  two people, one van  ");
    if (c.canUpdate) shoot("sos_in_words.png");
    hold(dialog);
    ASSERT_EQ(dialog->phase(), _SosDialog::_Phase::sent);
    ASSERT_EQ(dispatches().size(), before + 1);
    // The typed address stands before the note, and the note has lost its outer spaces: "  two
    // people, one van  " ends the description as "two people, one van".
    EXPECT_EQ(bodyOf(dispatches().last()),
              (QJsonObject{{"event_type", "intrusion"},
                           {"priority", "CRITICAL"},
                           {"serial", "TWK0002"},
                           {"description",
                            "Break-in from the Tarnwick station, camera \"Car park\". Location: Yard "
                            "gate, 4 Mill Lane. two people, one van"}}));
    if (c.kept) {
      // hold() returns once the dispatch is answered, and the address is saved by a separate
      // request that may still be under way; the callback's count tells when it is done.
      EXPECT_TRUE(QTest::qWaitFor([&] { return saved == 1; }, 10000));
      const QJsonArray puts = cloud.requests("PUT", "/v2/devices/d2");
      ASSERT_EQ(puts.size(), putsBefore + 1);
      // The update carries the address alone, with no other field of the camera.
      EXPECT_EQ(bodyOf(puts.last()), (QJsonObject{{"address", "Yard gate, 4 Mill Lane"}}));
    } else {
      // A later request has been answered; still no address was written.
      runTask(client.get("/v2/sites"));
      EXPECT_EQ(cloud.requests("PUT", "/v2/devices/d2").size(), putsBefore);
      EXPECT_EQ(saved, 0);
    }
    dialog->dismiss();
  }
}

TEST_F(SosDialogTest, CameraLocationLines) {
  // A camera on the map: no question, its place in the line, nothing about it in the body.
  _SosDialog* gate = open(camera("Gate"));
  EXPECT_FALSE(gate->_asksWhere());
  EXPECT_EQ(gate->locationText(), "Location: where “Gate” is on the map (1 High St).");
  EXPECT_FALSE(gate->locationAmber());
  EXPECT_TRUE(gate->sendButton()->isVisible());
  gate->dismiss();
  // An address but no place on the map: sent in words; an empty field keeps the cloud's address.
  _SosDialog* bay = open(camera("Loading bay"));
  EXPECT_TRUE(bay->_asksWhere());
  EXPECT_EQ(bay->locationText(),
            "“Loading bay” has no place on the map. Its address is sent in words: Dock 4, Harbour Rd.");
  QTest::mouseClick(bay->inWordsLink(), Qt::LeftButton);
  EXPECT_EQ(bay->addressField()->placeholderText(), "A better address (optional)");
  // The field is left empty here, so the description falls back to the address the camera already
  // has.
  hold(bay);
  // The Gate dialog was dismissed without a hold, so the only dispatch is Loading bay's.
  ASSERT_EQ(dispatches().size(), 1);
  EXPECT_EQ(bodyOf(dispatches()[0])["description"].toString(),
            "Manual SOS from the Tarnwick station, camera \"Loading bay\". Location: Dock 4, Harbour Rd");
  bay->dismiss();
}

TEST_F(SosDialogTest, FailedDispatchSaysWhyAndCanBeHeldAgain) {
  // One scripted answer covers one request: the first dispatch gets the 500, and the second hold
  // gets the fake cloud's usual answer.
  cloud.script("POST", "/v2/sos/dispatch",
               {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Dispatch down"}}}}});
  _SosDialog* dialog = open(std::nullopt);
  hold(dialog);
  ASSERT_EQ(dialog->phase(), _SosDialog::_Phase::failed);
  // The cloud's error text is placed as it came between "Not sent." and the advice.
  EXPECT_EQ(dialog->failureText(),
            "Not sent. Dispatch down Hold the button to try again, and call by phone if it keeps failing.");
  EXPECT_EQ(dialog->sendButton()->progress(), 0);
  EXPECT_EQ(dialog->titleText(), "Call for help");
  shoot("sos_failed.png");
  hold(dialog);
  EXPECT_EQ(dialog->phase(), _SosDialog::_Phase::sent);
  // The failed try is logged too, so two holds make exactly two requests: nothing is sent again
  // without a hold.
  EXPECT_EQ(dispatches().size(), 2);
  dialog->dismiss();
}

TEST_F(SosDialogTest, ClosingWhileSendingLeavesNothingBehind) {
  // The 300 ms delay keeps the dialog in its sending phase long enough to be dismissed before the
  // failure arrives.
  cloud.script("POST", "/v2/sos/dispatch",
               {QJsonObject{{"status", 500}, {"delayMs", 300}, {"body", QJsonObject{{"error", "Dispatch down"}}}}});
  // A QPointer turns null when its object is deleted, which is how the test sees the dialog go; a
  // plain pointer would be left dangling.
  QPointer<_SosDialog> dialog = open(std::nullopt);
  QTest::mousePress(dialog->sendButton(), Qt::LeftButton);
  // hold() does not fit here, as it waits for the sending phase to end; this test has to act
  // inside it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->phase() == _SosDialog::_Phase::sending; }, 10000));
  EXPECT_EQ(dialog->sendButton()->text(), "Sending…");
  dialog->dismiss();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 5000));
  // A later, slower answer comes after the dispatch's failure was dropped.
  cloud.script("GET", "/v2/sites", {QJsonObject{{"delayMs", 900}, {"body", QJsonObject{{"sites", QJsonArray()}}}}});
  // Answered after 900 ms against the dispatch's 300 ms, so the event loop has run past the point
  // where the failure would reach a dialog that no longer exists.
  runTask(client.get("/v2/sites"));
  EXPECT_EQ(dispatches().size(), 1);
  EXPECT_TRUE(window.findChildren<_SosDialog*>().isEmpty());
}

TEST_F(SosDialogTest, BarButtonOpensTheDialogForTheSelectedCamera) {
  CamerasRepository repository(&client);
  // The factory hands out scripted engines, so the wall runs without real video.
  WallVideo video(
      64, false, 1.0, [](int, std::function<void(int)>, bool, double) { return std::make_unique<ScriptedEngine>(); },
      [](const QString&) {});
  WallController wall(QString(), 64, 0, std::nullopt, std::nullopt, prefsStore(QStringLiteral("prefs_sos.json")),
                      &repository, &video);
  AlertFeed feed([]() -> QCoro::Task<QList<VavivizAlert>> { co_return QList<VavivizAlert>{}; }, [] {});
  runTask(video.start());
  runTask(wall.load());
  // The wall can still be busy after load() returns; the screen is built once it has settled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !wall.busy(); }, 30000));
  auto* screen = new WallScreen({&session, &wall, &video, &feed, false, nullptr, nullptr}, &window);
  screen->setGeometry(window.rect());
  screen->show();
  SosButton* sos = screen->topBar()->sosButton();
  ASSERT_NE(sos, nullptr);
  EXPECT_TRUE(screen->topBar()->places().contains("sosButton"));
  EXPECT_EQ(sos->toolTip(), "Call for help: send an emergency to the response service");
  // Selected by serial before the click. Car park is the one camera with no location, so the line
  // checked below shows that the dialog got this selection.
  wall.select("TWK0002");
  QTest::mouseClick(sos, Qt::LeftButton);
  auto* dialog = window.findChild<_SosDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->locationText(), "Set the location of “Car park” first, so responders know where to go.");
  shoot("sos_over_wall.png");
  dialog->dismiss();
  // The screen is a child of the fixture's window, which outlives this test's local objects. Left
  // to the window, it would be destroyed after the wall, video and feed it points to.
  delete screen;
  // An extra screen has no SOS button.
  auto* extra = new WallScreen({&session, &wall, &video, nullptr, true, nullptr, nullptr}, &window);
  EXPECT_EQ(extra->topBar()->sosButton(), nullptr);
  delete extra;
  // Disposed only after both screens that were given this wall are gone.
  wall.dispose();
}
