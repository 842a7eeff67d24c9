/*
 * Checks the wordings as plain functions and the page against a cloud with scripted answers. A
 * page test queues answers with script(), opens the page, which starts loading at once, and waits
 * with settle() before it looks at members, widgets and requests. A completed load uses two
 * answers, first the range and then the doubled range, so the order of the queue decides which
 * number ends up where.
 */
#include <QJsonDocument>

#include "app/activity/activity_page.h"
#include "app/api/activity.h"
#include "app/platform/folders.h"
#include "app/ui/spinner.h"
#include "app/ui/tests/page_fixture.h"
#include "app/ui/tests/text_fit.h"

using namespace page_test;

namespace {

// Builds the body of an answer. Without hours it fills in 24 zeros, so a test that does not care
// about hours still sends a full day.
QJsonObject insights(int shown, QJsonObject byLabel = {}, QJsonArray byCamera = {}, QJsonArray byHour = {},
                     QJsonArray byDay = {}, int suppressed = 0) {
  if (byHour.isEmpty())
    for (int i = 0; i < 24; ++i) byHour.append(0);
  return QJsonObject{{"shown", shown},        {"suppressed", suppressed}, {"by_label", byLabel},
                     {"by_camera", byCamera}, {"by_hour", byHour},        {"by_day", byDay}};
}

// Gives all 24 hours in order, zero for those not named; {18, 9} puts a 9 at index 18.
QJsonArray hoursWith(std::map<int, int> counts) {
  QJsonArray out;
  for (int h = 0; h < 24; ++h) out.append(counts.count(h) ? counts[h] : 0);
  return out;
}

// The number of days is not part of the answer and has to be given beside it.
Activity activityOf(const QJsonObject& reply, int days) { return Activity::parse(reply, days); }

TEST(ActivityWords, HoursDaysAndChanges) {
  EXPECT_EQ(hourWords(7), "07:00");
  EXPECT_EQ(hourWords(23), "23:00");
  EXPECT_EQ(dayWords("2026-12-14"), "Mon 14");
  EXPECT_EQ(dayWords("2026-03-01"), "Sun 1");
  EXPECT_EQ(dayWords("yesterday"), "yesterday");
  EXPECT_EQ(changeWords(5, std::nullopt, 7), std::nullopt);
  // A count of zero before has no percentage, so it is treated like no count at all.
  EXPECT_EQ(changeWords(5, 0, 7), std::nullopt);
  EXPECT_EQ(changeWords(7, 7, 7), QString("the same as the 7 days before"));
  // Two thirds fewer is -66.7%, which rounds to 67.
  EXPECT_EQ(changeWords(1, 3, 7), QString("67% fewer than the 7 days before"));
  EXPECT_EQ(changeWords(42, 35, 7), QString("20% more than the 7 days before"));
  EXPECT_EQ(changeWords(1, 2, 1), QString("50% fewer than the day before"));
  EXPECT_EQ(changeWords(3, 2, 1), QString("50% more than the day before"));
  EXPECT_EQ(averageWords(42, 7), "6.0");
  EXPECT_EQ(averageWords(3, 7), "0.4");
  EXPECT_EQ(averageWords(70, 7), "10");
  // Zero days are taken as one.
  EXPECT_EQ(averageWords(5, 0), "5.0");
  // Axis labels: every day up to 10, else every ceil(n / 8)th from the first.
  auto labelled = [](int n) {
    QList<int> out;
    for (int i = 0; i < n; ++i)
      if (dayAxisLabelled(i, n)) out << i;
    return out;
  };
  EXPECT_EQ(labelled(10).size(), 10);
  // 11 columns give a step of (11 + 7) / 8 = 2, and 30 give 37 / 8 = 4.
  EXPECT_EQ(labelled(11), QList<int>({0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(labelled(30), QList<int>({0, 4, 8, 12, 16, 20, 24, 28}));
}

TEST(ActivityWords, SentenceAndBusiestHour) {
  // Motion outnumbers person here on purpose: the sentence must still name the person, as motion
  // is not a detection.
  const Activity a =
      activityOf(insights(42, {{"person", 30}, {"motion", 40}},
                          QJsonArray{QJsonObject{{"vuid", "TWK1"}, {"count", 25}}}, hoursWith({{18, 9}, {19, 4}})),
                 7);
  const auto name = [](const QString& key) { return key == "TWK1" ? QString("Front door") : key; };
  EXPECT_EQ(activitySentence(a, 35, name),
            "42 alerts in the last 7 days, 20% more than the 7 days before. Most often a person (30), mostly from "
            "Front door, busiest around 18:00.");
  // One alert of motion without camera or hours covers the singular and the case where the second
  // sentence falls away.
  const Activity quiet = activityOf(insights(1, {{"motion", 1}}), 1);
  EXPECT_EQ(activitySentence(quiet, std::nullopt, name), "1 alert in the last day.");
  std::array<qint64, 24> hours{};
  EXPECT_EQ(busiestHour(hours), std::nullopt);
  hours[2] = 5;
  hours[18] = 5;
  // On a tie the earlier hour wins.
  EXPECT_EQ(busiestHour(hours), 2);
}

// The second name holds a colon, a question mark and a line feed, for the test of file names.
QJsonObject activitySeed() {
  return QJsonObject{
      {"devices",
       QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK1"}, {"name", "Front door"}, {"online", true}},
                  QJsonObject{{"id", "d2"}, {"serial", "TWK2"}, {"name", "Back: yard?\nnorth"}, {"online", true}}}}};
}

// Gives each test a repository on the fixture's client, the camera list and a list of the serials
// the page asks to show. The page's callbacks refer to the fixture, so a page must not outlive its
// test.
class ActivityPageTest : public CloudTest {
 protected:
  ActivityPageTest() : CloudTest(activitySeed()) {}
  void SetUp() override {
    CloudTest::SetUp();
    cameras = runTask(CamerasRepository(&client).cameras());
  }
  // The width of 1280 leaves the sections more than the 820 they need for two columns.
  std::unique_ptr<ActivityPage> open() {
    auto page = std::make_unique<ActivityPage>(
        [this](int days, std::optional<QString> serial) { return repository.load(days, serial); }, cameras,
        [this](const QString& s) { named << s; });
    page->resize(1280, 900);
    page->show();
    return page;
  }
  void script(QJsonArray replies) { cloud.script("GET", "/v2/alerts/insights", replies); }
  static QJsonObject reply(const QJsonObject& body, int delayMs = 0) {
    return QJsonObject{{"body", body}, {"delayMs", delayMs}};
  }
  // Cannot pass too early: opening the page or changing its range or camera sets loading before
  // the call returns.
  void settle(ActivityPage& page) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 15000));
  }

  FakeOpener opener;
  ActivityRepository repository{&client};
  QList<Camera> cameras;
  QStringList named;
};

// Seven days of 6 alerts make the 42 of the first answer. The second answer, 77 for 14 days,
// leaves 35 for the week before, and 42 against 35 is 20% more.
TEST_F(ActivityPageTest, ReadsTheWeekAgainstTheWeekBeforeAndSavesASpreadsheet) {
  QJsonArray days;
  for (int d = 8; d <= 14; ++d)
    days.append(QJsonObject{{"date", QString("2026-12-%1").arg(d, 2, 10, QChar('0'))}, {"count", 6}});
  script({reply(insights(
              42, {{"person", 30}, {"vehicle", 8}, {"motion", 4}},
              QJsonArray{QJsonObject{{"vuid", "TWK1"}, {"count", 30}}, QJsonObject{{"vuid", "GONE9"}, {"count", 12}}},
              hoursWith({{18, 9}, {7, 3}}), days, 5)),
          reply(insights(77))});
  auto page = open();
  settle(*page);
  EXPECT_EQ(page->before(), 35);
  EXPECT_EQ(static_cast<QLabel*>(page->findChild<QWidget*>("sentence"))->text(),
            "42 alerts in the last 7 days, 20% more than the 7 days before. Most often a person (30), mostly from "
            "Front door, busiest around 18:00.");
  const QJsonArray asked = cloud.requests("GET", "/v2/alerts/insights");
  // One request for the range and one for its double, in that order.
  ASSERT_EQ(asked.size(), 2);
  EXPECT_EQ(asked[0].toObject()["query"].toString(), "days=7");
  EXPECT_EQ(asked[1].toObject()["query"].toString(), "days=14");
  EXPECT_TRUE(page->twoColumns());
  shoot(page.get(), "activity.png");

  runTask(page->_saveCsv());
  EXPECT_EQ(page->note(), QString("Saved in Documents › Tarnwick Vaviviz."));
  const QStringList files = documents(folders);
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith("Activity last 7 days ")) << files[0].toStdString();
  EXPECT_TRUE(files[0].endsWith(".csv"));
  const QByteArray csv = readFile(documentsFolder() + "/" + files[0]);
  EXPECT_TRUE(csv.startsWith("Section,Item,Alerts\nTotal,Shown,42\nTotal,Hidden as nothing,5\nKind,\"Person\",30\n"));
  EXPECT_TRUE(csv.contains("Camera,\"Front door\",30\nCamera,\"GONE9\",12\n"));
  EXPECT_TRUE(csv.contains("Hour,18:00,9\n"));
  // The days as the cloud sent them, unquoted, one line each, the file ending in a line feed.
  QByteArray dayLines;
  for (int d = 8; d <= 14; ++d) dayLines += "Day,2026-12-" + QByteArray::number(d).rightJustified(2, '0') + ",6\n";
  EXPECT_TRUE(csv.endsWith("Hour,23:00,0\n" + dayLines)) << csv.right(200).toStdString();
  // Saving also asks for the file to be shown in its folder.
  ASSERT_TRUE(opener.waitFor(1));
  // A second save in the same minute keeps the first file, and the reader's place in the numbers.
  page->resize(1280, 600);
  // The page was made lower just before, so that the numbers need scrolling and there is a place
  // to keep.
  expectPlaceKept(page.get(), [&] { runTask(page->_saveCsv()); });
  EXPECT_EQ(documents(folders).size(), 2);
  EXPECT_TRUE(documents(folders).join("|").contains(" (2).csv"));
}

// Three loads use the six answers in pairs. Only the first answer of the second pair reports 3
// hidden alerts, so the line about them must appear for the camera and be gone after the change to
// one day.
TEST_F(ActivityPageTest, NoAlertsWithACameraAndAHiddenCount) {
  script({reply(insights(0)), reply(insights(0)), reply(insights(0, {}, {}, {}, {}, 3)), reply(insights(0)),
          reply(insights(0)), reply(insights(0))});
  auto page = open();
  settle(*page);
  EXPECT_EQ(static_cast<QLabel*>(page->findChild<QWidget*>("noAlerts"))->text(), "No alerts in the last 7 days.");
  page->setSerial(QString("TWK1"));
  settle(*page);
  EXPECT_EQ(static_cast<QLabel*>(page->findChild<QWidget*>("noAlerts"))->text(),
            "No alerts in the last 7 days from Front door.\n3 were hidden as nothing (a branch, a shadow).");
  // Each line reads on one line at the width the label has: a centred label left to guess its width
  // broke even a short sentence in two.
  const auto linesOf = [&] {
    const auto* words = static_cast<QLabel*>(page->findChild<QWidget*>("noAlerts"));
    const QFontMetrics metrics(words->font());
    // Wraps the text at the label's real width and divides the height by that of one line, which
    // gives the number of lines drawn.
    return metrics.boundingRect(QRect(0, 0, words->width(), 10000), Qt::TextWordWrap, words->text()).height() /
           metrics.lineSpacing();
  };
  EXPECT_EQ(linesOf(), 2);
  EXPECT_EQ(text_fit::cutTexts(page.get()).toStdString(), "");
  // The last request is the comparison, so it has twice the days and keeps the camera.
  EXPECT_EQ(cloud.requests("GET", "/v2/alerts/insights").last().toObject()["query"].toString(), "days=14&vuid=TWK1");
  page->setDays(1);
  settle(*page);
  EXPECT_EQ(static_cast<QLabel*>(page->findChild<QWidget*>("noAlerts"))->text(),
            "No alerts in the last day from Front door.");
  EXPECT_EQ(linesOf(), 1);
}

// The first load gets an answer 1500 ms late and is overtaken by the second, which takes 9 and 12.
// The outdated load must not ask for its doubled range, or it would use up an answer.
TEST_F(ActivityPageTest, OnlyTheLastOfQuickRangeChangesShows) {
  script({reply(insights(3), 1500), reply(insights(9)), reply(insights(12))});
  auto page = open();
  // The first load's request takes the slow reply: it has to reach the cloud before the next one,
  // whose request could otherwise overtake it on a busy machine.
  ASSERT_TRUE(QTest::qWaitFor([&] { return cloud.requests("GET", "/v2/alerts/insights").size() == 1; }, 10000));
  page->setDays(30);
  EXPECT_TRUE(page->loading());
  // Waits for the numbers and not for the end of loading, as they show before the comparison
  // arrives.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->activity().has_value(); }, 10000));
  EXPECT_EQ(page->activity()->shown(), 9);
  settle(*page);
  // 12 in the doubled range less 9 in the range.
  EXPECT_EQ(page->before(), 3);
  // The slow first answers come later and change nothing; the spinner went with the last load.
  QTest::qWait(1800);
  // The wait of 1800 ms outlasts the delay of the first answer, so that answer has come and been
  // ignored.
  EXPECT_EQ(page->activity()->shown(), 9);
  EXPECT_FALSE(page->loading());
  EXPECT_EQ(page->findChild<ui::Spinner*>("spinner"), nullptr);
}

TEST_F(ActivityPageTest, FailuresSayWhyAndOfferTryAgain) {
  // One answer is enough, since a failed first request ends the load without asking for the
  // comparison.
  script({QJsonObject{{"status", 503}, {"body", QJsonObject{{"error", "Counting is paused."}}}}});
  auto page = open();
  settle(*page);
  EXPECT_EQ(page->error(), QString("Counting is paused."));
  EXPECT_TRUE(shows(page.get(), "Counting is paused."));
  EXPECT_FALSE(button(page.get(), "Save as spreadsheet")->enabledAction());
  // Here the first request succeeds and the second fails: the numbers must stay and only the
  // comparison is dropped.
  script({reply(insights(4, {{"person", 4}})), QJsonObject{{"status", 500}}});
  click(rowWith(page.get(), "Try again"));
  settle(*page);
  EXPECT_EQ(page->before(), std::nullopt);
  EXPECT_TRUE(button(page.get(), "Save as spreadsheet")->enabledAction());
  EXPECT_TRUE(
      static_cast<QLabel*>(page->findChild<QWidget*>("sentence"))->text().startsWith("4 alerts in the last 7 days. "));
}

TEST_F(ActivityPageTest, CameraNamesMakeSafeFileNamesAndColumnsFollowTheWidth) {
  const QJsonObject two = insights(2, {{"person", 2}}, QJsonArray{QJsonObject{{"vuid", "TWK2"}, {"count", 2}}});
  // The camera changes before the first load is done, so how many answers are used depends on
  // timing; equal answers make that irrelevant.
  script({reply(two), reply(two), reply(two), reply(two)});
  auto page = open();
  page->setSerial(QString("TWK2"));
  settle(*page);
  const QDateTime at(QDate(2026, 12, 13), QTime(19, 45));
  // The colon, the question mark and the line feed each became one blank, beside the blank already
  // in the name, hence the double ones.
  EXPECT_EQ(page->csvName(at), "Activity Back  yard  north last 7 days 2026-12-13 19.45.csv");
  QWidget* grid = page->findChild<QWidget*>("sections");
  ASSERT_NE(grid, nullptr);
  QTest::qWait(50);
  // The grid's width follows the page's less margins and, when it shows, the scroll bar.
  auto gridTo = [&](int width) {
    // One correction may not be enough, because a scroll bar that appears or goes changes the
    // margin between page and grid; so it measures again, up to four times.
    for (int i = 0; i < 4 && grid->width() != width; ++i) {
      page->resize(page->width() + width - grid->width(), 900);
      QTest::qWait(30);
    }
    ASSERT_EQ(grid->width(), width);
  };
  // The widths lie on both sides of the limit: 819 must give one column and 820 two.
  gridTo(819);
  EXPECT_FALSE(page->twoColumns());
  shoot(page.get(), "activity-narrow.png");
  gridTo(820);
  EXPECT_TRUE(page->twoColumns());
}

}  // namespace
