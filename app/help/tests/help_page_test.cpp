/*
 * Drives the real Help page widget against the test cloud and checks what the user reads and what
 * the cloud receives. A fixture seeds cameras and tickets, then opens a page whose live state
 * comes from maps and functions that a test can change beforehand. Tests press the page's own
 * buttons and rows, wait until the tickets, the check or the sending have settled, and then
 * compare visible texts, recorded requests and pixels. Scripted answers stand in for slow or
 * failing cloud calls. Much of the expected wording depends on the seeded order, counts and sizes,
 * so a change to the seed reaches many tests.
 */
#include <QJsonDocument>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextLayout>

#include "app/api/camera_check.h"
#include "app/api/cameras.h"
#include "app/api/support.h"
#include "app/help/help_page.h"
#include "app/ui/icon_view.h"
#include "app/ui/lazy_list.h"
#include "app/ui/tests/page_fixture.h"
#include "app/ui/tests/text_fit.h"
#include "app/ui/tooltip.h"

using namespace page_test;

namespace {

// The connection defaults to Wi-Fi; "4g" is passed only for the camera whose check has to wake it
// first.
QJsonObject device(const QString& id, const QString& serial, const QString& name, bool online,
                   const QString& connection = "wifi") {
  return QJsonObject{
      {"id", id}, {"serial", serial}, {"name", name}, {"online", online}, {"connectionType", connection}};
}

// The author's name is left out when empty, so a customer's message has no such key at all rather
// than an empty one.
QJsonObject message(const QString& role, const QString& body, const QString& author = {}) {
  QJsonObject m{{"author_role", role}, {"body", body}, {"created_at", "2026-03-05T09:07:00Z"}};
  if (!author.isEmpty()) m["author_name"] = author;
  return m;
}

// Ten cameras and four tickets. The tickets cover four different statuses, and the tests address
// their rows by position, so their order matters. The first two carry real messages, while the
// last two give only a count.
QJsonObject helpSeed() {
  QJsonArray devices{device("d1", "TWK0001", "Gate", false)};
  // Stops at 9 so that one digit fills the serial: i = 2 gives d2, TWK0002 and Camera 2. The tests
  // look these serials up by their literal text.
  for (int i = 2; i <= 9; ++i)
    devices.append(device(QString("d%1").arg(i), QString("TWK000%1").arg(i), QString("Camera %1").arg(i), true));
  devices.append(device("d10", "TWK4G01", "Barn", true, "4g"));
  return QJsonObject{
      {"devices", devices},
      {"tickets",
       QJsonArray{
           QJsonObject{
               {"id", "t1"},
               {"subject", "Gate keeps dropping"},
               {"status", "waiting_customer"},
               {"device_name", "Gate"},
               {"updated_at", "2026-03-05T09:07:00Z"},
               {"messages", QJsonArray{message("customer", "It drops."), message("agent", "Try the power.", "Ana")}}},
           QJsonObject{{"id", "t2"},
                       {"subject", "Old question"},
                       {"status", "closed"},
                       {"messages", QJsonArray{message("customer", "Hello")}}},
           QJsonObject{{"id", "t3"}, {"subject", "Done"}, {"status", "resolved"}, {"message_count", 0}},
           QJsonObject{{"id", "t4"}, {"subject", "Odd"}, {"status", "escalated"}, {"message_count", 2}},
       }},
  };
}

// The lines a word-wrapped label draws at its present width.
QStringList drawnLines(const QLabel* label) {
  // Repeats the wrapping outside the widget, from the label's own text and font, because a label
  // does not tell where its lines break.
  QTextLayout layout(label->text(), label->font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  // createLine() returns an invalid line once the text is used up, which ends the loop.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width has to be set before the next line is created, since it decides how many
    // characters this line takes.
    line.setLineWidth(label->contentsRect().width());
    // Non-breaking spaces become plain ones, so a line can be compared with an ordinary literal
    // such as "29 GB". The replacement is made on the copied piece, after the positions have been
    // used.
    lines << label->text().mid(line.textStart(), line.textLength()).replace(QChar::Nbsp, ' ').trimmed();
  }
  layout.endLayout();
  return lines;
}

class HelpTest : public CloudTest {
 protected:
  // The seed is a parameter so that a derived fixture can start from another cloud.
  explicit HelpTest(QJsonObject seed = helpSeed()) : CloudTest(std::move(seed)) {}
  void SetUp() override {
    // The base is set up first, as the next line already asks the cloud for the cameras.
    CloudTest::SetUp();
    cameras = runTask(CamerasRepository(&client).cameras());
    // A failure here keeps the test body from running, so the tests can rely on ten cameras when
    // they take the first nine or five.
    ASSERT_EQ(cameras.size(), 10);
  }
  // An empty list means all the fixture's cameras, so this helper cannot open a page without any.
  // The info function and the cameras are read here, so a test that replaces them does so before
  // the call. The caller owns the page.
  std::unique_ptr<HelpPage> open(std::optional<QString> checkFirst = std::nullopt, QList<Camera> list = {}) {
    HelpPage::Inputs in;
    in.infoOf = info;
    in.cameras = list.isEmpty() ? cameras : list;
    in.check = &check;
    in.support = &support;
    // Looks the phase up at the moment of the call, through the fixture. A serial without an entry
    // gives no value, which the page words as not being on the wall.
    in.phaseOf = [this](const QString& serial) -> std::optional<QString> {
      auto it = phases.find(serial);
      return it == phases.end() ? std::nullopt : std::optional<QString>(it->second);
    };
    in.checkFirst = std::move(checkFirst);
    // A phase outranks the cloud's online flag, which counts only for a camera without a phase.
    // With the default data TWK0001 is troubled because it has no phase and is offline, and
    // TWK0005 because its phase is "authFailed" although it is online. TWK0003 is "connecting" and
    // so not troubled. That makes 2 of the first 9.
    in.notPlaying = [this](const Camera& c) {
      auto it = phases.find(c.serial());
      if (it != phases.end()) return it->second == "offline" || it->second == "authFailed" || it->second == "error";
      return !c.online();
    };
    auto page = std::make_unique<HelpPage>(in);
    page->resize(1280, 800);
    page->show();
    return page;
  }
  // The page beside the tool rail, below the top and status bars, of both screen sizes.
  void shootAtScreenSizes(HelpPage& page, const QString& name) {
    // The size is put back at the end, so that taking pictures does not change the layout for the
    // rest of the test.
    const QSize before = page.size();
    for (const QSize window : {QSize(1280, 720), QSize(1920, 1080)}) {
      // The window less its surroundings: 1280 x 720 leaves 1188 x 646 for the page, and 1920 x
      // 1080 leaves 1828 x 1006.
      page.resize(window.width() - 92, window.height() - 74);
      // Lets the pending layout work run, so that the picture shows the new size.
      QCoreApplication::processEvents();
      shoot(&page, QStringLiteral("%1-%2.png").arg(name).arg(window.width()));
    }
    page.resize(before);
    QCoreApplication::processEvents();
  }
  // An error ends the wait as well as a list does, so a test with a failing list is not held up
  // until the timeout.
  void settleTickets(HelpPage& page) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.tickets().has_value() || page.ticketsError(); }, 10000));
  }
  // Waits for the running check to end and for a result to be there. The limit is longer than for
  // the tickets, as a check goes through several steps.
  void settleCheck(HelpPage& page) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.checking() && page.result(); }, 40000));
  }
  // Returns a reference into the fixture's list, valid as long as that list is not changed. An
  // unknown serial throws, because there is no camera to refer to.
  const Camera& cam(const QString& serial) {
    for (const Camera& c : cameras)
      if (c.serial() == serial) return c;
    throw std::runtime_error("no camera");
  }

  // Card and battery data by serial. TWK0002 has 2048 of 8192 MB free, so 6144 are used, which the
  // table shows as "8.0 GB · 75% used". A serial without data gets an empty set, shown as a dash
  // in both columns.
  std::function<CameraInfo(const QString&)> info = [](const QString& serial) {
    if (serial == "TWK0002")
      return CameraInfo{
          {"card", "2"}, {"cardTotalMb", "8192"}, {"cardFreeMb", "2048"}, {"battery", "80"}, {"charging", "1"}};
    if (serial == "TWK0003") return CameraInfo{{"card", "3"}, {"cardTotalMb", "29000"}};
    return CameraInfo();
  };
  // The check and the support repository work through the same client, so the requests of both
  // reach the one test cloud.
  CameraCheck check{&client};
  SupportRepository support{&client};
  QList<Camera> cameras;
  std::map<QString, QString> phases{{"TWK0002", "live"}, {"TWK0003", "connecting"}, {"TWK0005", "authFailed"}};
};

TEST(HelpWords, SubtitlesAndStateWords) {
  EXPECT_EQ(HelpPage::listSubtitle(0, 9), "All 9 look fine. Click one to check it anyway.");
  EXPECT_EQ(HelpPage::listSubtitle(1, 9), "1 of 9 is not playing. Click one to find out why.");
  EXPECT_EQ(HelpPage::listSubtitle(2, 9), "2 of 9 are not playing. Click one to find out why.");
  struct Case {
    std::optional<QString> phase;
    bool online;
    const char* words;
    QRgb dot;
  };
  // The first rows set the phase against the online flag to show that the phase decides. The flag
  // matters only in the two rows without a phase. "reconnecting" shares the words for a camera
  // that is still connecting.
  const Case cases[] = {
      {QString("live"), false, "Playing", 0xFF10B981},
      {QString("authFailed"), true, "Password refused: reset it", 0xFFEF4444},
      {QString("offline"), true, "Not playing", 0xFFEF4444},
      {QString("error"), true, "Not playing", 0xFFEF4444},
      {std::nullopt, true, "Online, not on the wall", 0x8010B981},
      {std::nullopt, false, "Offline", 0xFFEF4444},
      {QString("reconnecting"), true, "Connecting", 0xFFF59E0B},
  };
  for (const Case& c : cases) {
    const auto look = HelpPage::stateLook(c.phase, c.online);
    EXPECT_EQ(look.words, c.words);
    // The alpha is compared too: the dot of an online camera off the wall is the same green as a
    // playing one, but half transparent (0x80).
    EXPECT_EQ(look.dot.rgba(), c.dot) << c.words;
  }
  // The day has no leading zero and the year is left out, while the hour keeps its zero.
  EXPECT_EQ(HelpPage::_day(QDateTime(QDate(2026, 3, 5), QTime(9, 7))), "5 Mar 09:07");
}

TEST_F(HelpTest, CameraListPutsTroubledCamerasFirst) {
  // Leaves out the tenth camera, the 4G one, so that the sentence counts nine.
  auto page = open(std::nullopt, cameras.mid(0, 9));
  EXPECT_TRUE(shows(page.get(), "Your cameras"));
  // Gate is offline off the wall; Camera 5 refused its password on the wall.
  EXPECT_TRUE(shows(page.get(), "2 of 9 are not playing. Click one to find out why."));
  auto* list = page->findChild<ui::LazyList*>("cameraRows");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->rowAt(0), nullptr);
  EXPECT_TRUE(texts(list->rowAt(0)).contains("Gate"));
  EXPECT_TRUE(texts(list->rowAt(0)).contains("Offline"));
  EXPECT_TRUE(texts(list->rowAt(1)).contains("Password refused: reset it"));
  // Compares the whole row in order: name, state, card, battery. After the two troubled cameras
  // the others keep their seeded order, so Camera 2 comes third, with Cameras 3 and 4 after it.
  EXPECT_EQ(texts(list->rowAt(2)),
            QStringList({"Camera 2", "Playing", "Recording · 8.0 GB · 75% used", "80% · charging"}));
  EXPECT_TRUE(texts(list->rowAt(3)).contains("Needs formatting"));
  EXPECT_TRUE(texts(list->rowAt(3)).contains("Connecting"));
  EXPECT_EQ(texts(list->rowAt(4)), QStringList({"Camera 4", "Online, not on the wall", "—", "—"}));
  EXPECT_EQ(ui::hoverTooltipOf(list->rowAt(0)), "Check Gate");
  settleTickets(*page);
  shoot(page.get(), "help-cameras.png");

  // Without its phase, Camera 5 falls back to the cloud's flag, which says online, and leaves the
  // troubled ones. Only Gate remains, which also tests the singular "is".
  phases.erase("TWK0005");
  auto one = open(std::nullopt, cameras.mid(0, 9));
  EXPECT_TRUE(shows(one.get(), "1 of 9 is not playing. Click one to find out why."));
  phases["TWK0001"] = "live";  // live on the wall although the cloud says offline: not troubled
  auto none = open(std::nullopt, cameras.mid(0, 9));
  EXPECT_TRUE(shows(none.get(), "All 9 look fine. Click one to check it anyway."));
  auto* rows = none->findChild<ui::LazyList*>("cameraRows");
  // With nothing troubled the seeded order stands, so Gate is first again, now for being first in
  // the list.
  EXPECT_TRUE(texts(rows->rowAt(0)).contains("Gate"));
}

// The camera table as the demo shows it: every state, card and battery word whole, at the
// page's size in a 1280 x 720 and a 1920 x 1080 window.
TEST_F(HelpTest, CameraTableWordsAreWholeAtBothScreenSizes) {
  // Replaces the default phases altogether: one camera is offline and the rest are live, whatever
  // the cloud says of them.
  phases = {{"TWK0001", "offline"}};
  for (const Camera& c : cameras)
    if (c.serial() != "TWK0001") phases[c.serial()] = "live";
  // 19819 of 29819 MB are used, 66.5 percent, shown as 66%. The total is 29.1 GB and is shown as
  // "29 GB", without the decimal that the 8.0 GB card has.
  info = [](const QString&) {
    return CameraInfo{{"card", "1"}, {"cardTotalMb", "29819"}, {"cardFreeMb", "10000"}, {"battery", "100"}};
  };
  auto page = open(std::nullopt, cameras.mid(0, 5));
  settleTickets(*page);
  auto* list = page->findChild<ui::LazyList*>("cameraRows");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->rowAt(1), nullptr);
  EXPECT_TRUE(texts(list->rowAt(1)).contains("In place · 29 GB · 66% used"));
  // The page beside the tool rail, below the top and status bars.
  for (const QSize window : {QSize(1280, 720), QSize(1920, 1080)}) {
    page->resize(window.width() - 92, window.height() - 74);
    QCoreApplication::processEvents();
    shoot(page.get(), QStringLiteral("help-cameras-%1.png").arg(window.width()));
    QWidget* table = list->parentWidget();
    // Both helpers return the offending texts, so an empty string means that none were found, and
    // a failure prints which words did not fit. The width added to the message tells which of the
    // two sizes failed.
    EXPECT_EQ(text_fit::elidedTexts(table).toStdString(), "") << window.width();
    EXPECT_EQ(text_fit::cutTexts(table).toStdString(), "") << window.width();
  }
}

// The widest words of every column together (a refused password, a recording card, a charging
// battery): still whole at 1280 x 720, the camera's name shortened first.
TEST_F(HelpTest, CameraTableWorstCaseIsWholeAt1280) {
  // Only two cameras have a phase here. The third row is therefore Camera 3, online and without
  // one, which brings the long words "Online, not on the wall" into the same table.
  phases = {{"TWK0001", "authFailed"}, {"TWK0002", "live"}};
  info = [](const QString&) {
    return CameraInfo{
        {"card", "2"}, {"cardTotalMb", "29819"}, {"cardFreeMb", "10000"}, {"battery", "100"}, {"charging", "1"}};
  };
  auto page = open(std::nullopt, cameras.mid(0, 5));
  settleTickets(*page);
  auto* list = page->findChild<ui::LazyList*>("cameraRows");
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->rowAt(0), nullptr);
  EXPECT_EQ(texts(list->rowAt(0)),
            QStringList({"Gate", "Password refused: reset it", "Recording · 29 GB · 66% used", "100% · charging"}));
  EXPECT_TRUE(texts(list->rowAt(2)).contains("Online, not on the wall"));
  for (const QSize window : {QSize(1280, 720), QSize(1920, 1080)}) {
    page->resize(window.width() - 92, window.height() - 74);
    QCoreApplication::processEvents();
    shoot(page.get(), QStringLiteral("help-cameras-worst-%1.png").arg(window.width()));
    QWidget* table = list->parentWidget();
    EXPECT_EQ(text_fit::elidedTexts(table).toStdString(), "") << window.width();
    EXPECT_EQ(text_fit::cutTexts(table).toStdString(), "") << window.width();
    // When the card's words wrap, they break between groups, never inside "29 GB" or "66% used".
    const QList<QLabel*> labels = list->rowAt(0)->findChildren<QLabel*>();
    // Finds the card's label by its first word, as the row's labels are not told apart in any
    // other way here.
    const auto card =
        std::find_if(labels.begin(), labels.end(), [](QLabel* l) { return l->text().startsWith("Recording"); });
    ASSERT_NE(card, labels.end());
    // Each drawn line is split at its dots, and every piece must be one of the three whole groups.
    // A break inside "29 GB" would leave "29" at the end of one line and "GB" on the next, and
    // neither is in the list. A line that fits undivided passes too.
    for (const QString& line : drawnLines(*card))
      for (const QString& group : line.split(QStringLiteral("·"), Qt::SkipEmptyParts))
        EXPECT_TRUE(QStringList({"Recording", "29 GB", "66% used"}).contains(group.trimmed()))
            << window.width() << ": " << line.toStdString();
  }
}

TEST_F(HelpTest, ClickedCameraIsCheckedAndToldToSupport) {
  auto page = open();
  settleTickets(*page);
  auto* list = page->findChild<ui::LazyList*>("cameraRows");
  // The first row is Gate, the offline camera, so the check is bound to find something and the way
  // to support is offered.
  click(list->rowAt(0));
  EXPECT_EQ(page->serial(), QString("TWK0001"));
  EXPECT_TRUE(shows(page.get(), "Checking Gate"));
  EXPECT_TRUE(shows(page.get(), "Asking about Gate…"));
  // Read straight after the click, while the check is still running: the button has changed its
  // words and cannot start a second check.
  EXPECT_EQ(button(page.get(), "Checking…")->enabledAction(), false);
  settleCheck(*page);
  EXPECT_TRUE(shows(page.get(), "WHAT WAS FOUND"));
  EXPECT_TRUE(shows(page.get(), "Check again"));
  // A copy, because it is still compared with the form and with the sent request after the page
  // has moved on.
  const CheckResult result = *page->result();
  ASSERT_FALSE(result.fine);
  // One mark per step, chosen by meaning.
  const auto marks = page->checkSide()->findChildren<ui::IconView*>("mark");
  // The sizes must agree before the loop, which pairs marks and steps by index.
  ASSERT_EQ(marks.size(), result.steps.size());
  for (int i = 0; i < marks.size(); ++i) {
    const Found f = result.steps[i].found;
    // A step that is neither good nor bad gets the neutral "remove" glyph.
    EXPECT_EQ(marks[i]->glyph(), f == Found::good ? "check" : f == Found::bad ? "close" : "remove") << i;
  }
  if (!result.advice.isEmpty()) {
    EXPECT_TRUE(shows(page.get(), "WHAT TO DO"));
  }
  shoot(page.get(), "help-findings.png");

  button(page.get(), "Tried these and still not working? Tell support")->press();
  EXPECT_TRUE(page->writing());
  EXPECT_EQ(page->subjectEditor()->text(), "Problem with Gate");
  // The form opens with the check's findings already written and ends with a heading for the user
  // to write under. That is why the cursor is moved to the end before typing.
  EXPECT_EQ(page->bodyEditor()->toPlainText(), QStringLiteral("What the station’s check found:\n") +
                                                   result.asText(cam("TWK0001")) +
                                                   QStringLiteral("\n\nWhat I have tried:\n"));
  // The conversation refers to the camera by its cloud id, not by the serial the page uses for the
  // check.
  EXPECT_EQ(page->deviceId(), QString("d1"));
  EXPECT_EQ(page->reason(), result.reason);
  EXPECT_TRUE(shows(page.get(), "New conversation with support"));
  shoot(page.get(), "help-form.png");

  page->bodyEditor()->moveCursor(QTextCursor::End);
  // The trailing spaces and line break are there on purpose: the sent body must end right after
  // "Restarted it."
  page->bodyEditor()->insertPlainText("Restarted it.  \n");
  button(page.get(), "Send to support")->press();
  EXPECT_EQ(button(page.get(), "Sending…")->enabledAction(), false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->sending(); }, 10000));
  ASSERT_TRUE(page->openTicket().has_value());
  EXPECT_FALSE(page->writing());
  EXPECT_TRUE(shows(page.get(), "Problem with Gate"));
  const QJsonArray posts = cloud.requests("POST", "/v2/support/tickets");
  ASSERT_EQ(posts.size(), 1);
  // The cloud records a request's body as text, so it has to be parsed before its fields can be
  // compared.
  const QJsonObject sent = QJsonDocument::fromJson(posts[0].toObject()["body"].toString().toUtf8()).object();
  EXPECT_EQ(sent["subject"].toString(), "Problem with Gate");
  EXPECT_TRUE(sent["body"].toString().endsWith("What I have tried:\nRestarted it."));
  EXPECT_EQ(sent["device_id"].toString(), "d1");
  // A reason is optional in a result, so it is compared only when the check gave one.
  if (result.reason) {
    EXPECT_EQ(sent["reason"].toString(), *result.reason);
  }
  // The second read of the list follows the sending; the first was made when the page opened. The
  // new ticket gets into the list that way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return cloud.requests("GET", "/v2/support/tickets").size() == 2; }, 10000));
  shoot(page.get(), "help-thread.png");

  // "All cameras" goes back to the list.
  button(page.get(), "All cameras")->press();
  EXPECT_EQ(page->serial(), std::nullopt);
  EXPECT_TRUE(shows(page.get(), "Your cameras"));
}

TEST_F(HelpTest, CheckFirstStartsAtOnceAndAFineResultOffersNoSupport) {
  // Camera 2 is online and live in the default phases, which is what lets its check end without a
  // fault.
  auto page = open(QString("TWK0002"));
  EXPECT_TRUE(shows(page.get(), "Checking Camera 2"));
  EXPECT_TRUE(page->checking());
  EXPECT_FALSE(shows(page.get(), "Your cameras"));
  settleCheck(*page);
  EXPECT_TRUE(page->result()->fine);
  EXPECT_TRUE(shows(page.get(), "Nothing is wrong: it is playing on this station."));
  EXPECT_EQ(button(page.get(), "Tried these and still not working? Tell support"), nullptr);
  EXPECT_FALSE(shows(page.get(), "WHAT TO DO"));

  // A rebuild with the same camera changes nothing; another camera starts its check.
  page->setCheckFirst(QString("TWK0002"));
  EXPECT_FALSE(page->checking());
  page->setCheckFirst(QString("TWK0004"));
  EXPECT_TRUE(page->checking());
  EXPECT_TRUE(shows(page.get(), "Checking Camera 4"));
}

TEST_F(HelpTest, CellularCameraIsWokenForTheCheck) {
  auto page = open(QString("TWK4G01"));
  EXPECT_TRUE(
      shows(page.get(), "A 4G camera that is asleep is woken for this, which uses a little of its data and battery."));
  settleCheck(*page);
  // Exactly one wake: a repeated one would use more of the camera's data and battery.
  EXPECT_EQ(cloud.requests("POST", "/v2/streams/TWK4G01/wake").size(), 1);
  EXPECT_TRUE(shows(page.get(), "Awake or asleep (4G)"));
}

TEST_F(HelpTest, ALaterCheckWinsOverASlowerEarlierOne) {
  // Delays the first check's request by 2.5 seconds and then fails it. This keeps that check
  // unanswered while the second one runs to its end, and gives it a different outcome, so a mix-up
  // would show.
  cloud.script("GET", "/v2/devices/d1", QJsonArray{QJsonObject{{"delayMs", 2500}, {"status", 404}}});
  auto page = open(QString("TWK0001"));
  button(page.get(), "All cameras")->press();
  page->pick("TWK0002");
  settleCheck(*page);
  EXPECT_TRUE(page->result()->fine);
  // Only the second check has answered so far. Without this the test could pass with the answers
  // arriving in their usual order.
  EXPECT_EQ(page->checksAnswered(), 1);
  // The first answer arrives later and is dropped.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->checksAnswered() == 2; }, 15000));
  EXPECT_EQ(cloud.requests("GET", "/v2/devices/d1").size(), 1);
  EXPECT_FALSE(page->checking());
  EXPECT_EQ(page->serial(), QString("TWK0002"));
  EXPECT_TRUE(page->result()->fine);
  EXPECT_TRUE(shows(page.get(), "Checking Camera 2"));
}

TEST_F(HelpTest, TicketListCaptionsPillsAndThreads) {
  auto page = open();
  settleTickets(*page);
  auto* rows = page->findChild<ui::LazyList*>("ticketRows");
  ASSERT_NE(rows, nullptr);
  auto caption = [&](int i) { return rows->rowAt(i)->findChild<ui::TextLine*>("ticketCaption")->text(); };
  // The caption joins the device, the message count and the time, and leaves out what a ticket
  // lacks: the second has neither device nor time. The expected time goes through the page's own
  // formatting, so the test does not depend on the local time zone.
  EXPECT_EQ(caption(0),
            "Gate · 2 messages · " + HelpPage::_day(QDateTime::fromString("2026-03-05T09:07:00Z", Qt::ISODate)));
  EXPECT_EQ(caption(1), "1 message");
  EXPECT_EQ(caption(2), "0 messages");
  EXPECT_EQ(caption(3), "2 messages");
  // Pills: your turn amber, closed (and resolved) grey, other statuses accent with their own words.
  struct Pill {
    const char* words;
    QRgb tone;
  };
  // In the order of the seeded tickets. The last status is one the page has no words for, so it is
  // shown as the cloud sent it.
  const Pill pills[] = {
      {"Waiting for your reply", 0xF59E0B}, {"Closed", 0x5C6A7E}, {"Resolved", 0x5C6A7E}, {"escalated", 0x22D3EE}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(pills[i].words);
    auto* pill = rows->rowAt(i)->findChild<QWidget*>("statusPill");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->accessibleName(), pills[i].words);
    // The words are painted in the tone: some pixels of the pill are that colour.
    const QImage drawn = pill->grab().toImage();
    int inTone = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) {
        const QRgb c = drawn.pixel(x, y);
        // Adds one for a pixel whose red, green and blue are each less than 16 from the tone.
        // Smoothed letter edges blend into the background and mostly fall outside, so a few full
        // pixels are enough to prove the colour.
        inTone += std::abs(qRed(c) - qRed(pills[i].tone)) < 16 && std::abs(qGreen(c) - qGreen(pills[i].tone)) < 16 &&
                  std::abs(qBlue(c) - qBlue(pills[i].tone)) < 16;
      }
    EXPECT_GE(inTone, 8);
  }
  EXPECT_NE(rowWith(page.get(), "Odd"), nullptr);
  shoot(page.get(), "help-tickets.png");

  // A closed ticket has no reply box; a resolved one has.
  click(rowWith(page.get(), "Old question"));
  // The ticket is dereferenced at once, so the click itself must have opened it; only its messages
  // may come later.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->openTicket()->messages().isEmpty(); }, 10000));
  EXPECT_TRUE(shows(page.get(), "This conversation is closed. Start a new one if the problem is back."));
  EXPECT_EQ(button(page.get(), "Send"), nullptr);
  button(page.get(), "All conversations")->press();
  // This ticket has no messages, so there is nothing to wait for, and the reply box must be there
  // right after the click.
  click(rowWith(page.get(), "Done"));
  EXPECT_NE(button(page.get(), "Send"), nullptr);
  EXPECT_TRUE(shows(page.get(), "Resolved"));
  button(page.get(), "All conversations")->press();

  // A thread: the agent's message on the left under its author, the customer's on the right.
  click(rowWith(page.get(), "Gate keeps dropping"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->openTicket()->messages().size() == 2; }, 10000));
  EXPECT_TRUE(shows(page.get(), "Waiting for your reply · Gate"));
  EXPECT_NE(page->supportSide()->findChild<QWidget*>("mine"), nullptr);
  EXPECT_NE(page->supportSide()->findChild<QWidget*>("theirs"), nullptr);

  // Blanks send nothing and say nothing.
  page->replyEditor()->setPlainText("   \n ");
  button(page.get(), "Send")->press();
  EXPECT_FALSE(page->sending());
  EXPECT_EQ(page->sendError(), std::nullopt);

  // A reply that went while the following read of the ticket failed shows no error.
  cloud.script("GET", "/v2/support/tickets/{id}",
               QJsonArray{QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Broken."}}}}});
  page->replyEditor()->setPlainText("  It still drops.  ");
  button(page.get(), "Send")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->sending(); }, 10000));
  EXPECT_EQ(page->sendError(), std::nullopt);
  // An emptied editor shows that the page took the reply as sent, in contrast to the refused one
  // below.
  EXPECT_EQ(page->replyEditor()->toPlainText(), "");
  const QJsonArray replies = cloud.requests("POST", "/v2/support/tickets/t1/messages");
  ASSERT_EQ(replies.size(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(replies[0].toObject()["body"].toString().toUtf8()).object()["body"].toString(),
            "It still drops.");
  // Sending a reply reads the list again as well: one read from opening the page and one from
  // here.
  ASSERT_TRUE(QTest::qWaitFor([&] { return cloud.requests("GET", "/v2/support/tickets").size() == 2; }, 10000));

  // A reply that fails keeps its text and says why.
  cloud.script(
      "POST", "/v2/support/tickets/{id}/messages",
      QJsonArray{QJsonObject{{"status", 409}, {"body", QJsonObject{{"error", "This conversation is closed."}}}}});
  page->replyEditor()->setPlainText("Again");
  button(page.get(), "Send")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->sending(); }, 10000));
  EXPECT_EQ(page->sendError(), QString("This conversation is closed."));
  // The text stays, so the user does not have to write it again after a refusal.
  EXPECT_EQ(page->replyEditor()->toPlainText(), "Again");
  EXPECT_TRUE(shows(page.get(), "This conversation is closed."));
}

// A support team that answers soon after the user wrote.
class AnsweredHelpTest : public HelpTest {
 protected:
  AnsweredHelpTest() : HelpTest(withTeam()) {}
  // Static, because it makes the argument for the base constructor, before this object exists.
  static QJsonObject withTeam() {
    QJsonObject seed = helpSeed();
    // Starts without tickets, so the conversation made in the test is the only one in the list.
    seed["tickets"] = QJsonArray();
    seed["supportTeam"] = QJsonObject{{"name", "Maya"}, {"answerAfterMs", 400}};
    return seed;
  }
  // Waits in the cloud (not on the page, which does not poll) for the team's answer.
  void awaitAnswer(const QString& id, int messages) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const SupportTicket t = runTask(support.ticket(id));
          return t.status() == "waiting_customer" && t.messages().size() == messages;
        },
        10000));
  }
};

// A conversation started on the Help page is answered by the team: coming back to the page, the
// list shows it waiting for the user and the thread holds the team's message; the user's reply
// puts it in progress until the next answer.
TEST_F(AnsweredHelpTest, ANewConversationGetsTheTeamsAnswer) {
  auto page = open();
  settleTickets(*page);
  button(page.get(), "New conversation")->press();
  page->subjectEditor()->setText("Gate drops at night");
  page->bodyEditor()->setPlainText("It goes offline after dark.");
  button(page.get(), "Send to support")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->sending() && page->openTicket(); }, 10000));
  // Kept apart from the page, which is replaced before the id is needed for the last time.
  const QString id = page->openTicket()->id();
  EXPECT_TRUE(shows(page.get(), "Open"));
  awaitAnswer(id, 2);

  // Back on the Help page: a new page reads the list again.
  page = open();
  settleTickets(*page);
  ASSERT_EQ(page->tickets()->size(), 1);
  EXPECT_EQ(page->tickets()->at(0).statusWords(), "Waiting for your reply");
  EXPECT_EQ(page->tickets()->at(0).messageCount(), 2);
  auto* rows = page->findChild<ui::LazyList*>("ticketRows");
  ASSERT_NE(rows, nullptr);
  auto* pill = rows->rowAt(0)->findChild<QWidget*>("statusPill");
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->accessibleName(), "Waiting for your reply");
  shootAtScreenSizes(*page, "help-answered-list");

  click(rowWith(page.get(), "Gate drops at night"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->openTicket()->messages().size() == 2; }, 10000));
  const SupportMessage answer = page->openTicket()->messages().at(1);
  EXPECT_FALSE(answer.mine());
  EXPECT_EQ(answer.author(), "Maya");
  EXPECT_FALSE(answer.body().isEmpty());
  EXPECT_TRUE(shows(page.get(), "Waiting for your reply"));
  EXPECT_TRUE(shows(page.get(), answer.body()));
  EXPECT_NE(page->supportSide()->findChild<QWidget*>("theirs"), nullptr);
  shootAtScreenSizes(*page, "help-answered-thread");

  page->replyEditor()->setPlainText("Unplugged it, it came back.");
  button(page.get(), "Send")->press();
  // The two earlier messages and the reply. The page shows the state from its own read after
  // sending and does not poll, so the words of the next line do not change when the team answers.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->sending() && page->openTicket()->messages().size() == 3; }, 10000));
  EXPECT_TRUE(shows(page.get(), "In progress"));
  awaitAnswer(id, 4);
}

// An account without conversations: the centred words that say what to do are whole, their last
// line too, beside the camera list at both screen sizes.
TEST_F(HelpTest, NoConversationsWordsAreWholeAtBothScreenSizes) {
  // Answers the page's first read with an empty array, because this fixture's seed has four
  // tickets.
  cloud.script("GET", "/v2/support/tickets", QJsonArray{QJsonObject{{"body", QJsonArray()}}});
  auto page = open();
  settleTickets(*page);
  // A list that is there but empty. An error would also have ended the wait, yet leads to other
  // words on the page.
  ASSERT_TRUE(page->tickets() && page->tickets()->isEmpty());
  for (const QSize window : {QSize(1280, 720), QSize(1920, 1080)}) {
    page->resize(window.width() - 92, window.height() - 74);
    QCoreApplication::processEvents();
    shoot(page.get(), QStringLiteral("help-no-conversations-%1.png").arg(window.width()));
    EXPECT_TRUE(shows(page->supportSide(),
                      "No conversations yet.\nRun a check on a camera first: it often says what to do. If that does "
                      "not fix it, start a conversation and the support team will answer here."))
        << window.width();
    EXPECT_EQ(text_fit::cutTexts(page->supportSide()).toStdString(), "") << window.width();
  }
}

TEST_F(HelpTest, FormChecksAndAListThatCannotBeRead) {
  auto page = open();
  settleTickets(*page);
  button(page.get(), "New conversation")->press();
  EXPECT_EQ(page->subjectEditor()->text(), "");
  page->subjectEditor()->setText("   ");
  page->bodyEditor()->setPlainText("Something");
  // The form is checked before anything is sent, so the error is there at once and the cloud has
  // recorded no request. A subject of spaces counts as missing.
  button(page.get(), "Send to support")->press();
  EXPECT_EQ(page->sendError(), QString("Give it a subject and say what is wrong."));
  EXPECT_TRUE(shows(page.get(), "Give it a subject and say what is wrong."));
  EXPECT_EQ(cloud.requests("POST", "/v2/support/tickets").size(), 0);

  page->subjectEditor()->setText(" Lens ");
  button(page.get(), "Send to support")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->sending(); }, 10000));
  const QJsonObject sent =
      QJsonDocument::fromJson(cloud.requests("POST", "/v2/support/tickets")[0].toObject()["body"].toString().toUtf8())
          .object();
  // Compares the whole object: the subject is trimmed, and a form opened without a check sends
  // neither a device nor a reason, not even as empty fields.
  EXPECT_EQ(sent, (QJsonObject{{"subject", "Lens"}, {"body", "Something"}}));

  // The list fails while an older list is shown: the error and "Try again" replace the rows.
  button(page.get(), "All conversations")->press();
  // One scripted failure meets the next read; the retry further down gets the cloud's normal
  // answer again.
  cloud.script("GET", "/v2/support/tickets",
               QJsonArray{QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Down for a moment."}}}}});
  page->_loadTickets();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->ticketsError().has_value(); }, 10000));
  EXPECT_TRUE(shows(page.get(), "Down for a moment."));
  // The old rows must be gone, or the user would take an outdated list for the present one.
  EXPECT_EQ(page->findChild<ui::LazyList*>("ticketRows"), nullptr);
  click(rowWith(page.get(), "Try again"));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !page->ticketsError() && page->findChild<ui::LazyList*>("ticketRows"); }, 10000));
}

TEST_F(HelpTest, SidesStandSideBySideFrom900) {
  auto page = open();
  // The page keeps 32 pixels for itself, so 932 leaves exactly 900 for the two sides. One pixel
  // less leaves 899 and stacks them.
  page->resize(932, 700);
  QCoreApplication::processEvents();
  // Ties the page's width to the limit: if the margins change, this fails first and shows why the
  // widths in this test no longer fit.
  EXPECT_EQ(page->checkSide()->parentWidget()->parentWidget()->width(), 900);
  EXPECT_TRUE(page->sidesInRow());
  // Both positions are mapped to the page, so they can be compared whatever widgets lie between.
  EXPECT_LT(page->checkSide()->mapTo(page.get(), QPoint()).x(), page->supportSide()->mapTo(page.get(), QPoint()).x());
  page->resize(931, 700);
  QCoreApplication::processEvents();
  EXPECT_FALSE(page->sidesInRow());
  EXPECT_LT(page->checkSide()->mapTo(page.get(), QPoint()).y(), page->supportSide()->mapTo(page.get(), QPoint()).y());
}

}  // namespace
