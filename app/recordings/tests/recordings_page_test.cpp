// The Recordings page against a fake cloud holding today's clips of two cameras (real MP4 files)
// and one memory card: the day timeline's rows and clicks, the card day and its search.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QRegularExpression>

#include "app/recordings/card_day.h"
#include "app/recordings/card_nerin.h"
#include "app/recordings/day_timeline.h"
#include "app/recordings/hour_strip.h"
#include "app/recordings/recordings_page.h"
#include "app/recordings/recordings_panel.h"
#include "app/recordings/tests/recordings_fixture.h"

namespace {

using namespace page_test;
using rec_test::at;

constexpr int kDeadline = 20000;

class RecordingsPageTest : public CloudTest {
 protected:
  RecordingsPageTest() : CloudTest(rec_test::seed()) {}

  struct Played {
    Recording clip;
    QList<Recording> playlist;
  };

  std::unique_ptr<RecordingsPage> makePage() {
    RecordingsPage::Inputs in;
    in.memory = &memory;
    in.recordings = recordings;
    in.cameras = rec_test::cameras();
    in.onPlay = [this](const Recording& clip, const QList<Recording>& playlist) { played.push_back({clip, playlist}); };
    in.card = card;
    in.hasCard = [this](const Camera&) { return hasCard; };
    if (withPc) {
      in.listLocal = [this](Camera c) { return listLocal(std::move(c)); };
      in.openFolder = [this](const Camera& c) { opened << c.serial(); };
    }
    auto page = std::make_unique<RecordingsPage>(in);
    page->resize(1600, 900);
    page->show();
    return page;
  }
  QCoro::Task<QList<Recording>> listLocal(Camera camera) {
    QList<Recording> out;
    for (const Recording& r : local)
      if (r.vuid == camera.serial()) out << r;
    co_return out;
  }
  bool waitClips(RecordingsPage& page) {
    return QTest::qWaitFor([&] { return page.clips().has_value() && !page.quietReload(); }, kDeadline);
  }

  RecordingsMemory memory;
  std::shared_ptr<RecordingsRepository> recordings = std::make_shared<RecordingsRepository>(&client);
  std::shared_ptr<SdCardRepository> card = std::make_shared<SdCardRepository>(&client);
  std::optional<bool> hasCard;
  bool withPc = false;
  QList<Recording> local;
  QStringList opened;
  std::vector<Played> played;
};

TEST_F(RecordingsPageTest, TimelineShowsEachCameraAndAClickPlaysFromThatMoment) {
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->day(), rec_test::today());
  DayTimeline* timeline = page->dayTimeline();
  ASSERT_NE(timeline, nullptr);
  const QStringList shown = texts(page.get());
  EXPECT_NE(page->findChild<QWidget*>("viewChoice"), nullptr);
  for (const char* text : {"Gate", "3 clips", "Yard", "1 clip", "4 clips", "Today"})
    EXPECT_TRUE(shown.contains(text)) << text;
  // Gate has more clips: its row comes first.
  const auto rows = DayTimeline::rows(*page->clips());
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].serial, "GATE1");

  QWidget* strip = timeline->strip("GATE1");
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  const double fraction = double(QTime(0, 0).secsTo(QTime(9, 7, 50))) / 86400;
  const int x = int(std::floor(fraction * strip->width()));
  QTest::mouseMove(strip, QPoint(x, 20));
  EXPECT_EQ(timeline->hoveredSerial(), "GATE1");
  EXPECT_TRUE(timeline->headerLine().startsWith("Play Gate from 09:0")) << timeline->headerLine().toStdString();
  EXPECT_TRUE(texts(page.get()).contains("Click to play from here"));
  QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(x, 20));
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].clip.id, "g2");
  EXPECT_EQ(played[0].clip.occurredAt, at(9, 7, 30));
  EXPECT_TRUE(played[0].clip.url.contains("/v2/media"));
  ASSERT_EQ(played[0].playlist.size(), 3);
  EXPECT_EQ(played[0].playlist[2].id, "g3");

  // The clip opens: the row plays, the timeline keeps its place.
  page->setSelected(played[0].clip);
  EXPECT_EQ(page->dayTimeline(), timeline);
  EXPECT_TRUE(timeline->rowPlaying(rows[0]));
  EXPECT_FALSE(timeline->rowPlaying(rows[1]));
  shoot(page.get(), "recordings-timeline.png");

  // The label plays the camera's day from its first clip.
  click(page->findChild<QWidget*>("label:YARD1"));
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[1].clip.id, "y1");
  EXPECT_EQ(memory.clips->size(), 4);
}

TEST_F(RecordingsPageTest, TwoQuickPicksShowOnlyTheSecond) {
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  const QString today = ymd(rec_test::today());
  // Gate's dates come late; Yard's at once; the third reply paces the test's own probe.
  cloud.script("GET", "/v2/events/dates",
               {QJsonObject{{"delayMs", 1500}, {"body", QJsonObject{{"dates", QJsonArray{today}}}}},
                QJsonObject{{"body", QJsonObject{{"dates", QJsonArray{today}}}}},
                QJsonObject{{"delayMs", 1500}, {"body", QJsonObject{{"dates", QJsonArray{today}}}}}});
  const auto cams = rec_test::cameras();
  page->_pickCamera(cams[0]);
  page->_pickCamera(cams[1]);
  ASSERT_TRUE(waitClips(*page));
  runTask(recordings->days("PROBE"));  // answered after the page's late answer
  QCoreApplication::processEvents();
  ASSERT_EQ(page->clips()->size(), 1);
  EXPECT_EQ(page->clips()->first().id, "y1");
  EXPECT_EQ(page->camera()->serial(), "YARD1");
  for (const QJsonValue& r : cloud.requests("GET", "/v2/events"))
    EXPECT_NE(r.toObject()["query"].toObject()["vuid"].toString(), "GATE1");
  EXPECT_EQ(memory.serial, "YARD1");
}

TEST_F(RecordingsPageTest, EmptyDaysFailuresAndStepping) {
  // No clips in the last 7 days for all cameras: today, and the 7-day sentence.
  QJsonArray empty;
  for (int i = 0; i < 14; ++i) empty.append(QJsonObject{{"body", QJsonObject{{"events", QJsonArray{}}}}});
  cloud.script("GET", "/v2/events", empty);
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->day(), rec_test::today());
  EXPECT_EQ(page->bodyWords(),
            "No clips are stored for any camera in the last 7 days.\nClips are kept when cloud recording is on for "
            "a camera.");
  EXPECT_TRUE(shows(page.get(), "0 clips"));

  // A camera without cloud dates: today, named.
  auto cams = rec_test::cameras();
  page->_pickCamera(rec_test::camera("dev-none", "NONE1", "Porch"));
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->day(), rec_test::today());
  EXPECT_EQ(page->bodyWords(),
            "No clips are stored for Porch on today.\nClips are kept when cloud recording is on for a camera.");

  // A failed load says why and offers "Try again", which reads again.
  cloud.script("GET", "/v2/events/dates", {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Events are down."}}}}});
  page->_pickCamera(cams[0]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->error().has_value(); }, kDeadline));
  EXPECT_EQ(page->bodyWords(), "Events are down.");
  click(rowWith(page.get(), "Try again"));
  ASSERT_TRUE(waitClips(*page));
  EXPECT_FALSE(page->error());
  EXPECT_EQ(page->clips()->size(), 3);

  // Stepping: never past today; back one day and forward again.
  auto* after = page->findChild<ui::BarButton*>("dayAfter");
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(after->enabledAction());
  page->_stepDay(1);
  EXPECT_EQ(page->day(), rec_test::today());
  page->findChild<ui::BarButton*>("dayBefore")->press();
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->day(), rec_test::today().addDays(-1));
  EXPECT_EQ(page->bodyWords().left(40), "No clips are stored for Gate on yesterda");
  page->findChild<ui::BarButton*>("dayAfter")->press();
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->day(), rec_test::today());
}

TEST_F(RecordingsPageTest, TheGridFiltersByHourAndPlaysTheWholeList) {
  memory.timeline = false;
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  auto* strip = page->findChild<HourStrip*>("hourStrip");
  ASSERT_NE(strip, nullptr);
  EXPECT_TRUE(shows(page.get(), "When the clips were recorded. Click an hour to see only that hour."));
  EXPECT_EQ(page->findChildren<ui::HoverRow*>(QRegularExpression("^tile:")).size(), 4);
  shoot(page.get(), "recordings-grid.png");
  const QRectF bar = strip->barRect(10);
  QTest::mouseClick(strip, Qt::LeftButton, {}, bar.center().toPoint());
  EXPECT_EQ(page->hour(), 10);
  EXPECT_TRUE(shows(page.get(), "Showing only 10:00 to 11:00."));
  QList<ui::HoverRow*> tiles;
  for (auto* t : page->findChildren<ui::HoverRow*>(QRegularExpression("^tile:")))
    if (t->isVisibleTo(page.get())) tiles << t;
  ASSERT_EQ(tiles.size(), 1);
  click(tiles[0]);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].clip.id, "y1");
  EXPECT_EQ(played[0].playlist.size(), 4);
  page->setSelected(played[0].clip);
  EXPECT_TRUE(shows(page.get(), "Playing · 10:00:00"));
  // The same hour again shows the whole day; so does a new pick of the day.
  strip = page->findChild<HourStrip*>("hourStrip");
  QTest::mouseClick(strip, Qt::LeftButton, {}, strip->barRect(10).center().toPoint());
  EXPECT_FALSE(page->hour());
  page->setHour(9);
  page->_pickDay(rec_test::today());
  EXPECT_FALSE(page->hour());
  ASSERT_TRUE(waitClips(*page));
  EXPECT_FALSE(memory.timeline);
}

TEST_F(RecordingsPageTest, AsOnePlaysTheCamerasDayReelAndSaysWhyWhenItCannot) {
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  DayTimeline* timeline = page->dayTimeline();
  ASSERT_NE(timeline, nullptr);
  auto* yard = page->findChild<ui::BarButton*>("asOne:YARD1");
  ASSERT_NE(yard, nullptr);
  EXPECT_FALSE(yard->enabledAction());  // one clip: nothing to join
  auto* gate = page->findChild<ui::BarButton*>("asOne:GATE1");
  ASSERT_NE(gate, nullptr);
  ASSERT_TRUE(gate->enabledAction());
  gate->press();
  EXPECT_EQ(timeline->joining(), "GATE1");
  EXPECT_EQ(timeline->message(), "Joining Gate’s clips into one recording… a busy day takes a minute or more.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !played.empty(); }, kDeadline));
  EXPECT_TRUE(played[0].clip.id.startsWith("reel-GATE1-"));
  ASSERT_EQ(played[0].playlist.size(), 1);
  EXPECT_FALSE(timeline->joining());
  EXPECT_FALSE(timeline->message());
  const QJsonArray posts = cloud.requests("POST", "/v2/recording/GATE1/day-reel");
  ASSERT_EQ(posts.size(), 1);
  EXPECT_EQ(rec_test::bodyOf(posts[0])["date"].toString(), ymd(rec_test::today()));

  cloud.script("POST", "/v2/recording/GATE1/day-reel", {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Joining failed."}}}}});
  page->findChild<ui::BarButton*>("asOne:GATE1")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !timeline->joining(); }, kDeadline));
  EXPECT_EQ(timeline->message(), "Joining failed.");
  EXPECT_EQ(timeline->headerLine(), "Joining failed.");
  EXPECT_TRUE(page->findChild<ui::BarButton*>("asOne:GATE1")->enabledAction());
  EXPECT_EQ(played.size(), 1u);
}

TEST_F(RecordingsPageTest, ThisPcListsTheRecordersFilesAndOpensTheCamerasFolder) {
  withPc = true;
  local = {rec_test::clipAt("/videos/Gate/b.mp4", "GATE1", at(11, 0), "/videos/Gate/b.mp4"),
           rec_test::clipAt("/videos/Gate/a.mp4", "GATE1", at(8, 0), "/videos/Gate/a.mp4"),
           rec_test::clipAt("/videos/Yard/old.mp4", "YARD1", at(8, 0, 0, 3), "/videos/Yard/old.mp4")};
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  page->_pickSource(RecSource::pc);
  ASSERT_TRUE(waitClips(*page));
  EXPECT_FALSE(page->day());
  ASSERT_EQ(page->clips()->size(), 3);
  EXPECT_EQ(page->clips()->first().id, "/videos/Yard/old.mp4");  // oldest first
  EXPECT_EQ(button(page.get(), "Open folder"), nullptr);
  page->_pickCamera(rec_test::cameras()[0]);
  ASSERT_TRUE(waitClips(*page));
  ASSERT_EQ(page->clips()->size(), 2);
  EXPECT_EQ(page->clips()->first().id, "/videos/Gate/a.mp4");
  ui::BarButton* open = button(page.get(), "Open folder");
  ASSERT_NE(open, nullptr);
  open->press();
  EXPECT_EQ(opened, QStringList({"GATE1"}));
  page->_pickDay(rec_test::today().addDays(-1));
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->bodyWords().left(52), "Nothing has been recorded on this PC for Gate on yes");
  EXPECT_EQ(memory.source, RecSource::pc);
}
}  // namespace
