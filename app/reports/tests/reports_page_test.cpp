/*
 * Checks the report and weekly summary texts exactly, then drives a real page against a fake
 * cloud. The fixture seeds that cloud, reads the cameras through the client and hands the page one
 * chat and one activity repository, which other pages opened in the same test share. A test that
 * needs a special server reply scripts it before the action, calls the page's methods directly,
 * and runs the returned task or waits for the chat to settle. Only then does it look at the
 * recorded requests, the page's state, the words on screen or the files written.
 */
#include <QJsonDocument>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVariantAnimation>

#include "app/api/activity.h"
#include "app/api/nerin.h"
#include "app/api/recordings.h"
#include "app/platform/folders.h"
#include "app/reports/reports_page.h"
#include "app/ui/markdown_lite.h"
#include "app/ui/tests/page_fixture.h"
#include "app/ui/tests/text_fit.h"

using namespace page_test;

namespace {

// Closes the head and opens the body as well as holding the style. It has to match what reportHtml
// writes character for character, so a change of style there needs the same change here.
const char* const kStyle =
    "<style>\n"
    "body{font-family:Segoe UI,Arial,sans-serif;max-width:820px;margin:32px auto;padding:0 24px;color:#111;line-height:1.5}\n"
    "header{border-bottom:2px solid #111;margin-bottom:16px;padding-bottom:8px}\n"
    "header small{color:#555}\n"
    "h1{font-size:22px}h2{font-size:18px}h3,h4{font-size:15px}\n"
    ".pics{display:flex;flex-wrap:wrap;gap:10px;margin-top:20px}\n"
    "figure{margin:0;width:250px;break-inside:avoid}img{width:100%;border:1px solid #ccc}\n"
    "figcaption{font-size:12px;color:#444}\n"
    "</style></head><body>\n";

// The title is escaped in both places it appears, while the body text goes through the Markdown
// converter, which the test calls too rather than fixing its output here.
TEST(ReportFiles, PrintablePageByteForByte) {
  const QDateTime written(QDate(2026, 12, 14), QTime(7, 5));
  // One entry with everything, one without a picture address and one with neither camera nor time.
  // The second gets no figure at all; the third's caption is just "vehicle", as empty parts are
  // left out along with their separating dots.
  const QList<NerinEvidence> evidence{
      {"Gate", "person", QDateTime(QDate(2026, 12, 13), QTime(23, 4)), "http://x.test/a.jpg?b=1&c=\"2\""},
      {"Yard", "", std::nullopt, ""},
      {"", "vehicle", std::nullopt, "http://x.test/b.jpg"}};
  const QString html = reportHtml(evidence, written, "Hello", "A < B & C");
  // The picture address stands inside a quoted attribute, so its & becomes &amp; and its quotes
  // become &quot;. The hour and minute are padded to two digits: 7:05 reads 07:05.
  const QString expected =
      QString("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>A &lt; B &amp; C</title>\n") + kStyle +
      "<header><b>Tarnwick™</b> · A &lt; B &amp; C<br><small>Written 2026-12-14 07:05 from what the "
      "cameras detected.</small></header>\n" +
      ui::MarkdownLite::toHtml("Hello") + "\n" +
      "<h3>Pictures</h3><div class=\"pics\">"
      "<figure><img src=\"http://x.test/a.jpg?b=1&amp;c=&quot;2&quot;\"><figcaption>Gate · person · "
      "2026-12-13 23:04</figcaption></figure>\n"
      "<figure><img src=\"http://x.test/b.jpg\"><figcaption>vehicle</figcaption></figure>\n"
      "</div>\n</body></html>\n";
  EXPECT_EQ(html, expected);
  // Evidence without a single picture address drops the whole Pictures block, heading included,
  // but the line break after the block stays; hence the two line breaks before the closing body
  // tag.
  const QString bare = reportHtml({{"Yard", "person", std::nullopt, ""}}, written, "Hello", "T");
  EXPECT_FALSE(bare.contains("Pictures"));
  EXPECT_TRUE(bare.endsWith(ui::MarkdownLite::toHtml("Hello") + "\n\n</body></html>\n"));
}

// With hours, 18 holds 5, 3 holds 0 and the others hold 1, so the busiest and the quietest hour
// are each the only candidate. Without hours all 24 are zero and neither can be named.
QJsonObject weekReply(bool hours) {
  QJsonArray byHour;
  for (int h = 0; h < 24; ++h) byHour.append(hours ? (h == 18 ? 5 : h == 3 ? 0 : 1) : 0);
  return QJsonObject{
      {"shown", 9},
      {"suppressed", 2},
      {"by_label", QJsonObject{{"person", 4}, {"vehicle", 2}, {"doorbell", 1}}},
      {"by_camera", QJsonArray{QJsonObject{{"vuid", "TWK1"}, {"count", 6}}, QJsonObject{{"vuid", "X9"}, {"count", 3}}}},
      {"by_hour", byHour},
      {"by_day", QJsonArray{QJsonObject{{"date", "2026-12-13"}, {"count", 4}}}}};
}

// Detections are the 4 persons plus the 2 vehicles, 6 in all; the doorbell is counted as a sound
// alert instead. X9 has no name to look up, so the serial itself is printed.
TEST(ReportFiles, WeeklyTextWithAndWithoutHours) {
  const auto name = [](const QString& s) { return s == "TWK1" ? QString("Front door") : s; };
  const QDate today(2026, 12, 14);
  EXPECT_EQ(_weekText(Activity::parse(weekReply(true), 7), name, today),
            "Tarnwick™ weekly summary\r\nThe last 7 days, written 2026-12-14\r\n\r\nAlerts: 9\r\n"
            "Detections (a person, vehicle, animal... was named): 6\r\nVehicles: 2\r\nSound alerts: 1\r\n"
            "Hidden as nothing: 2\r\n\r\nBusiest hour: 18:00\r\nQuietest hour: 03:00\r\n\r\nDay by day\r\n"
            "  2026-12-13: 4\r\n\r\nBy camera\r\n  Front door: 6\r\n  X9: 3\r\n");
  // With all hours at zero both hour lines are left out, but the blank lines around them remain,
  // which gives two blank lines in a row before "Day by day".
  EXPECT_EQ(_weekText(Activity::parse(weekReply(false), 7), name, today),
            "Tarnwick™ weekly summary\r\nThe last 7 days, written 2026-12-14\r\n\r\nAlerts: 9\r\n"
            "Detections (a person, vehicle, animal... was named): 6\r\nVehicles: 2\r\nSound alerts: 1\r\n"
            "Hidden as nothing: 2\r\n\r\n\r\nDay by day\r\n"
            "  2026-12-13: 4\r\n\r\nBy camera\r\n  Front door: 6\r\n  X9: 3\r\n");
}

// The date is 2 January so that the entries cross into the old year: yesterday is 2026-01-01 and
// the entry after it 2025-12-31. The label carries no year, so the value has to.
TEST(ReportFiles, WhenEntries) {
  const auto entries = ReportsPage::whenEntries(QDate(2026, 1, 2));
  ASSERT_EQ(entries.size(), 16);
  EXPECT_EQ(entries[0], (std::array<QString, 3>{"9pm to 6am", "Last night", "last night"}));
  EXPECT_EQ(entries[2][1], "Yesterday");
  EXPECT_EQ(entries[2][2], "2026-01-01");
  EXPECT_EQ(entries[3][1], "Wed 31 Dec");
  EXPECT_EQ(entries[3][2], "2025-12-31");
}

// The alert is stamped with the present time in UTC, so it stays recent whenever the tests run.
// The weekly numbers also name X9, for which there is no device here.
QJsonObject reportsSeed() {
  const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
  return QJsonObject{
      {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK1"}, {"name", "Front door"}, {"online", true}}}},
      {"alerts", QJsonArray{QJsonObject{{"id", "a1"},
                                        {"created_at", now},
                                        {"label", "person"},
                                        {"vuid", "TWK1"},
                                        {"payload", QJsonObject{{"cover_key", "c1"}}}}}},
      {"insights", weekReply(true)},
  };
}

// Page tests share this setup: one online camera, one chat and one repository, all on the base
// class's client. The page keeps bare pointers to the chat and the repository, so it has to be
// destroyed before the fixture; a page held in a local of the test is.
class ReportsTest : public CloudTest {
 protected:
  ReportsTest() : CloudTest(reportsSeed()) {}
  void SetUp() override {
    CloudTest::SetUp();
    // The temporary repository lives until the end of this statement, so it outlasts the task that
    // runTask completes.
    cameras = runTask(CamerasRepository(&client).cameras());
  }
  // An empty list means "the fixture's cameras", so a page with no cameras cannot be had from here
  // and must be built by hand.
  std::unique_ptr<ReportsPage> open(bool canEmail = true, QList<Camera> list = {}) {
    auto page = std::make_unique<ReportsPage>(
        ReportsPage::Inputs{&chat, list.isEmpty() ? cameras : list, &repository, [](const QString&) {}, canEmail});
    page->resize(1280, 860);
    page->show();
    return page;
  }
  // Waits until the answer is in. ASSERT_TRUE returns from the function it stands in, which is why
  // this one returns nothing.
  void settleChat() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.busy(); }, 20000));
  }
  // The cloud records each request's body as a string, so the body is parsed a second time to
  // reach the question. Call it after the request was made, usually after settleChat.
  QString lastQuestion() {
    const QJsonArray asked = cloud.requests("POST", "/v2/alerts/ask");
    return QJsonDocument::fromJson(asked.last().toObject()["body"].toString().toUtf8()).object()["question"].toString();
  }
  NerinChat chat{&client};
  ActivityRepository repository{&client};
  QList<Camera> cameras;
};

TEST_F(ReportsTest, WritesAReportForThePoliceAndPrintsIt) {
  FakeOpener opener;
  auto page = open();
  EXPECT_TRUE(shows(page.get(), "No report written yet"));
  page->setAudience("police");
  page->_write();
  settleChat();
  // Both forms fix the first line of the question. A question without a line break passes through
  // the second, since section then gives back the whole text.
  EXPECT_TRUE(
      lastQuestion().startsWith("Write a clear, shareable incident report suitable for police review about the "
                                "security activity last night (roughly 9pm yesterday through 6am today).\n") ||
      lastQuestion().section('\n', 0, 0) ==
          "Write a clear, shareable incident report suitable for police review about the security activity last "
          "night (roughly 9pm yesterday through 6am today).");
  // Question and answer are separate turns, so answers sit at odd indexes: 1 here, 3 after the
  // follow-up. The question's turn holds the short title, not the long request sent to the server.
  ASSERT_EQ(chat.turns().size(), 2);
  EXPECT_EQ(chat.turns()[0].text, "For the police · last night");
  EXPECT_TRUE(shows(page.get(), "FOR THE POLICE · LAST NIGHT"));
  shoot(page.get(), "reports-written.png");

  runTask(page->_print(1));
  EXPECT_EQ(page->note(), QString("Opened in your browser: print it there (Ctrl+P), or print to PDF."));
  const QStringList files = documents(folders);
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith("Report ") && files[0].endsWith(".html"));
  ASSERT_TRUE(opener.waitFor(1));
  EXPECT_EQ(opener.opened().value(0), documentsFolder() + "/" + files[0]);
  EXPECT_TRUE(readFile(documentsFolder() + "/" + files[0]).contains("<title>For the police · last night</title>"));

  // Saving keeps the reader where they were in the reports.
  page->resize(1280, 240);
  // At a height of 240 the reports have to scroll, so there is a reading position that saving
  // could lose.
  expectPlaceKept(page.get(), [&] { runTask(page->_saveText(1)); });
  EXPECT_EQ(page->note(), QString("Saved in Documents › Tarnwick Vaviviz."));
  QString text;
  // The folder holds the printable page from before as well, so the text file is picked by its
  // ending.
  for (const QString& f : documents(folders))
    if (f.endsWith(".txt")) text = QString::fromUtf8(readFile(documentsFolder() + "/" + f));
  // The file's lines end in CR LF, the answer's too (it may hold several lines).
  QString answer = chat.turns()[1].text;
  // Line ends are first brought down to LF. Without that step an existing CR LF would turn into CR
  // CR LF.
  answer.replace("\r\n", "\n").replace('\n', "\r\n");
  EXPECT_EQ(text, "For the police · last night\r\n\r\n" + answer + "\r\n");

  // A follow-up's title is the question itself.
  page->followUpEditor()->setText("  And the car?  ");
  page->_ask();
  settleChat();
  // The answer at 3 takes its title from the question at 2, with the surrounding spaces trimmed
  // off.
  EXPECT_EQ(page->_titleOf(3), "And the car?");
  EXPECT_TRUE(shows(page.get(), "AND THE CAR?"));
  // Blank follow-ups do nothing and keep the box.
  page->followUpEditor()->setText("   ");
  page->_ask();
  EXPECT_EQ(chat.turns().size(), 4);
  EXPECT_EQ(page->followUpEditor()->text(), "   ");
}

// A report taller than the list opens at its top edge (the word mark, the buttons, the title), not
// read from the list's end with that edge cut off; a follow-up's report comes into view from its
// own top. In the page of a 1280 x 720 and of a 1920 x 1080 window.
TEST_F(ReportsTest, ANewReportOpensAtItsTopEdge) {
  // Counting from 10 keeps the minutes at two digits, 02:10 to 02:49, and 43 lines make the report
  // taller than the list even in the larger size.
  QStringList lines{"There were 40 alerts in that time.", "", "## Timeline"};
  for (int i = 0; i < 40; ++i) lines << QStringLiteral("- 02:%1, Front door, person (snapshot and clip)").arg(10 + i);
  const QJsonObject reply{{"body", QJsonObject{{"answer", lines.join('\n')}, {"evidence", QJsonArray{}}}}};
  for (const QSize size : {QSize(1188, 640), QSize(1828, 1000)}) {
    SCOPED_TRACE(size.width());
    // One reply for the report and one for the follow-up.
    cloud.script("POST", "/v2/alerts/ask", QJsonArray{reply, reply});
    // The chat outlives each pass, so the first size's turns must go before the second. It is
    // cleared ahead of the spy, which would otherwise count that change too.
    chat.clear();
    // The conversation changes once as the page opens (the allowance line is read) and three
    // times with each answer (the question, the answer, the allowance line read again), each a
    // rebuild with a glide that starts on the next pass of the event loop.
    QSignalSpy changes(&chat, &NerinChat::changed);
    // Opened after the spy, so that the change made by opening is counted; it is the 1 in the sum
    // below.
    auto page = open();
    page->resize(size);
    QScrollArea* list = nullptr;
    int answers = 0;
    // Waits for an answer's last rebuild and the end of its glide, and leaves the list now on
    // screen in `list`. The first call waits for 1 + 3 = 4 changes, the second for 7. It returns
    // false on a timeout so the test itself can stop.
    const auto glided = [&] {
      ++answers;
      if (!QTest::qWaitFor([&] { return changes.size() >= 1 + 3 * answers; }, 10000)) return false;
      // Gives the glide time to start; looking at once could find no animation running and take
      // the list as settled too early.
      QTest::qWait(20);
      return QTest::qWaitFor(
          [&] {
            // Looked up afresh on each try, since a rebuild can replace the list and leave an old
            // pointer dangling.
            list = nullptr;
            for (auto* area : page->findChildren<QScrollArea*>("bodyScroll"))
              if (area->isVisible()) list = area;
            if (!list) return false;
            for (const auto* anim : list->findChildren<QVariantAnimation*>())
              if (anim->state() == QAbstractAnimation::Running) return false;
            return true;
          },
          5000);
    };
    // The top of the last report, measured from the top of the visible part of the list. It is
    // negative when that edge is scrolled out above, and -1 when there is no report, so one check
    // for 0 or more covers both.
    const auto newestTop = [&] {
      const auto reports = list->widget()->findChildren<QWidget*>("report", Qt::FindDirectChildrenOnly);
      return reports.isEmpty() ? -1 : reports.last()->mapTo(list->viewport(), QPoint(0, 0)).y();
    };

    page->_write();
    ASSERT_TRUE(glided());
    const QWidget* first = list->widget()->findChild<QWidget*>("report", Qt::FindDirectChildrenOnly);
    ASSERT_NE(first, nullptr);
    // Only a list shorter than the report can hide its top.
    EXPECT_GT(first->height(), list->viewport()->height());
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    EXPECT_GE(newestTop(), 0);
    shoot(page.get(), QStringLiteral("reports-opened-%1.png").arg(size.width()));

    page->followUpEditor()->setText("And the gate?");
    page->_ask();
    ASSERT_TRUE(glided());
    EXPECT_GT(list->verticalScrollBar()->value(), 0) << "the follow-up's report is below the first";
    EXPECT_GE(newestTop(), 0);
    // Together with the check before it, this puts the follow-up's top edge in the upper half of
    // the list, where reading can start.
    EXPECT_LT(newestTop(), list->viewport()->height() / 2);
  }
}

// Before the first report: the empty page's words read whole on the common screens.
TEST_F(ReportsTest, TheEmptyPageReadsWholeAtBothScreenSizes) {
  auto page = open();
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    page->resize(size);
    shoot(page.get(), QStringLiteral("reports-empty-%1.png").arg(size.width()));
    EXPECT_EQ(text_fit::cutTexts(page.get()).toStdString(), "") << size.width();
  }
}

TEST_F(ReportsTest, WithoutABrowserTheFileIsShownInTheFolder) {
  auto page = open();
  page->setWhen("today");
  page->setSerial(QString("TWK1"));
  page->_write();
  settleChat();
  // The serial is turned into the camera's name, for the question as well as for the title.
  EXPECT_TRUE(lastQuestion().contains("security activity today, focused on the \"Front door\" camera."));
  EXPECT_EQ(chat.turns()[0].text, "Incident report · today · Front door");
  // No xdg-open at all, then one that finds no browser: never "Opened in your browser".
  for (const bool present : {false, true}) {
    FakeOpener opener(present, 3);
    runTask(page->_print(1));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return page->note() == QString("Saved in Documents › Tarnwick Vaviviz. Open it to print."); }, 10000))
        << present;
  }
  // Each round wrote a file of its own, though no browser opened either time.
  EXPECT_EQ(documents(folders).size(), 2);

  // A date, and a camera gone from the list: asked for all cameras.
  std::unique_ptr<ReportsPage> other =
      std::make_unique<ReportsPage>(ReportsPage::Inputs{&chat, cameras.mid(0, 0), &repository, {}, true});
  // This page was built without open(), which would have swapped the empty list for the fixture's
  // cameras. TWK1 then matches no camera, so neither the question nor the title mentions one.
  other->setWhen("2026-12-11");
  other->setAudience("staff");
  other->setSerial(QString("TWK1"));
  other->_write();
  settleChat();
  EXPECT_TRUE(lastQuestion().contains("security activity on 2026-12-11."));
  // Index 2, because the chat still holds the first page's question and answer.
  EXPECT_EQ(chat.turns()[2].text, "Staff briefing · 2026-12-11");
}

TEST_F(ReportsTest, WeeklySummarySendsOneNowAndSavesItsFile) {
  FakeOpener opener;
  auto page = open();
  page->pickView(true);
  // The settings arrive after the view is shown; until then sendWeekly is empty and there is no
  // address box to rely on.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->sendWeekly().has_value(); }, 10000));
  EXPECT_EQ(page->sendWeekly(), false);
  EXPECT_EQ(page->recipient(), "op@example.test");
  EXPECT_EQ(page->recipientEditor()->text(), "op@example.test");
  shoot(page.get(), "reports-weekly.png");
  runTask(page->_sendNow());
  EXPECT_EQ(page->emailNote(), QString("Sent to op@example.test."));
  EXPECT_TRUE(shows(page.get(), "Sent to op@example.test."));

  // Turns the setting from false to true. The switch, the day and the address reach the server
  // together in the single PUT that _saveEmail makes.
  page->toggleWeekly();
  page->setScheduleDay("friday");
  page->recipientEditor()->setText("  ops@example.test ");
  runTask(page->_saveEmail());
  EXPECT_EQ(page->emailNote(), QString("Saved."));
  const QJsonArray puts = cloud.requests("PUT", "/v2/reports/settings");
  ASSERT_EQ(puts.size(), 1);
  EXPECT_EQ(QJsonDocument::fromJson(puts[0].toObject()["body"].toString().toUtf8()).object(),
            (QJsonObject{{"weekly_email", true}, {"recipient", "ops@example.test"}, {"schedule_day", "friday"}}));

  // An empty address, no address and a reply that is not even an object: the note then leaves the
  // address out instead of ending in a blank.
  for (const QJsonValue& reply :
       {QJsonValue(QJsonObject{{"to", ""}}), QJsonValue(QJsonObject{}), QJsonValue(QJsonArray{1})}) {
    cloud.script("POST", "/v2/reports/send-now", QJsonArray{QJsonObject{{"body", reply}}});
    runTask(page->_sendNow());
    EXPECT_EQ(page->emailNote(), QString("Sent."));
  }
  runTask(page->saveWeekFile());
  EXPECT_EQ(page->emailNote(), QString("Saved in Documents › Tarnwick Vaviviz."));
  ASSERT_EQ(documents(folders).size(), 1);
  EXPECT_TRUE(documents(folders)[0].startsWith("Weekly summary "));
}

// In the page area of a 1280 and a 1920 window: the email section's subtitle is a sentence, read whole.
TEST_F(ReportsTest, TheWeeklyViewReadsWholeAtBothScreenSizes) {
  auto page = open();
  page->pickView(true);
  // Without this wait the check for cut texts could run before the email section is there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->sendWeekly().has_value(); }, 10000));
  for (const QSize size : {QSize(1188, 640), QSize(1828, 1000)}) {
    page->resize(size);
    QCoreApplication::processEvents();
    shoot(page.get(), QStringLiteral("reports-weekly-%1.png").arg(size.width()));
    EXPECT_TRUE(shows(page.get(), "The same summary, sent by the server whether or not this station is running."))
        << size.width();
    EXPECT_EQ(text_fit::cutTexts(page.get()).toStdString(), "") << size.width();
  }
}

TEST_F(ReportsTest, SettingsRepliesOfEveryShape) {
  // An empty `weekly` means the page has no settings to offer, and `note` then says why.
  struct Case {
    QJsonObject reply;
    std::optional<bool> weekly;
    QString day;
    std::optional<QString> note;
  };
  // Missing settings mean off and Monday. The day is read without regard to case, so "FriDay"
  // gives friday, while "tuesday" is not taken and falls back to monday. A reply that lacks
  // email_available still counts as available; only an explicit false or the 404 leaves the
  // settings out, each with its own sentence.
  const Case cases[] = {
      {QJsonObject{{"body", QJsonObject{{"email_available", true}}}}, false, "monday", std::nullopt},
      {QJsonObject{
           {"body", QJsonObject{{"settings", QJsonObject{{"weekly_email", true}, {"schedule_day", "FriDay"}}}}}},
       true, "friday", std::nullopt},
      {QJsonObject{{"body", QJsonObject{{"settings", QJsonObject{{"schedule_day", "tuesday"}}}}}}, false, "monday",
       std::nullopt},
      {QJsonObject{{"body", QJsonObject{{"email_available", false}}}}, std::nullopt, "monday",
       QString("Email is not set up on the server, so the summary cannot be sent yet.")},
      {QJsonObject{{"status", 404}, {"body", QJsonObject{{"error", "Not found."}}}}, std::nullopt, "monday",
       QString("Sending the summary by email is not available on this server yet.")},
  };
  for (const Case& c : cases) {
    // Scripted before the view is picked, as that is what sends the request.
    cloud.script("GET", "/v2/reports/settings", QJsonArray{c.reply});
    auto page = open();
    page->pickView(true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->sendWeekly().has_value() || page->emailNote().has_value(); }, 10000));
    EXPECT_EQ(page->sendWeekly(), c.weekly);
    EXPECT_EQ(page->scheduleDay(), c.day);
    EXPECT_EQ(page->emailNote(), c.note);
  }
  // A login without the right: the numbers, the sentence, and no settings request.
  const int before = int(cloud.requests("GET", "/v2/reports/settings").size());
  auto page = open(false);
  page->pickView(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->emailNote().has_value(); }, 10000));
  EXPECT_EQ(page->emailNote(), QString("This login cannot set the weekly email."));
  EXPECT_TRUE(page->week().has_value());
  EXPECT_EQ(int(cloud.requests("GET", "/v2/reports/settings").size()), before);
}

}  // namespace
