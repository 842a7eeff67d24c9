// The Recordings page against a fake cloud holding today's clips of two cameras (real MP4 files)
// and one memory card: the day timeline's rows and clicks, the card day and its search.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>

#include "app/platform/folders.h"

#include "app/recordings/card_day.h"
#include "app/recordings/card_nerin.h"
#include "app/recordings/clip_preview.h"
#include "app/recordings/clip_thumb.h"
#include "app/recordings/day_timeline.h"
#include "app/recordings/hour_strip.h"
#include "app/ui/net_picture.h"
#include "app/recordings/recordings_page.h"
#include "app/recordings/recordings_panel.h"
#include "app/recordings/tests/recordings_fixture.h"
#include "app/ui/choices.h"
#include "app/ui/tests/text_fit.h"

namespace {

using namespace page_test;
using rec_test::at;

// The pointer at a widget's point, as the widget receives it. Several tests share one X server, so
// moving the real pointer may land on another test's window.
void pointAt(QWidget* widget, QPoint at) {
  QMouseEvent move(QEvent::MouseMove, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(widget, &move);
}

constexpr int kDeadline = 20000;
// What the stand-in opener of the page's folder answers when it took the folder.
const QString kFolderOpened = QStringLiteral("Asked the system to open the folder.");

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
      in.openFolder = [this](const Camera& c, std::function<void(const QString&)> failed,
                             std::function<void(const QString&)> done) {
        opened << c.serial();
        if (folderHeld)
          heldAnswer = [this, failed, done] { folderRefusal ? failed(*folderRefusal) : done(kFolderOpened); };
        else if (folderRefusal)
          failed(*folderRefusal);
        else
          done(kFolderOpened);
      };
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
  std::optional<QString> folderRefusal;  // what the opener answers
  bool folderHeld = false;               // the opener answers only through `heldAnswer`
  std::function<void()> heldAnswer;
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
  for (const char* text : {"Gate", "3 clips", "Yard", "1 clip", "4 clips", "Today", "1 more without video"})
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
  pointAt(strip, QPoint(x, 20));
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

  // A later visit shows the remembered clips at once and reads them again quietly.
  page.reset();
  auto again = makePage();
  ASSERT_TRUE(again->clips());
  EXPECT_EQ(again->clips()->size(), 4);
  EXPECT_TRUE(again->quietReload());
  EXPECT_NE(again->findChild<QWidget*>("quietRing"), nullptr);
  ASSERT_TRUE(waitClips(*again));
  EXPECT_EQ(again->day(), rec_test::today());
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
  cloud.script("GET", "/v2/events/dates",
               {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Events are down."}}}}});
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

// The sentence of a server out of reach reads whole on the common screens.
TEST_F(RecordingsPageTest, AServerOutOfReachIsSaidWholeAtBothScreenSizes) {
  QJsonArray dropped;
  for (int i = 0; i < 8; ++i) dropped.append(QJsonObject{{"drop", true}});
  cloud.script("GET", "/v2/events/dates", dropped);
  cloud.script("GET", "/v2/events", dropped);
  auto page = makePage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->error().has_value(); }, kDeadline));
  EXPECT_EQ(page->bodyWords(), "Could not reach the server. Check the connection.");
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    page->resize(size);
    shoot(page.get(), QStringLiteral("recordings-unreachable-%1.png").arg(size.width()));
    EXPECT_EQ(text_fit::cutTexts(page.get()).toStdString(), "") << size.width();
  }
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
  // "Refresh" reads again as a full load and keeps the camera, the day and the hour.
  page->setHour(9);
  button(page.get(), "Refresh")->press();
  EXPECT_EQ(page->bodyWords(), "Reading…");
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->hour(), 9);
  EXPECT_EQ(page->day(), rec_test::today());
  page->_pickDay(rec_test::today());
  EXPECT_FALSE(page->hour());
  ASSERT_TRUE(waitClips(*page));
  EXPECT_FALSE(memory.timeline);
}

// A clip's mark is at least 2 px wide, minutes of the day, while a clip counts as 45 s: the
// pointer on a mark (or just beside it) previews and plays that clip, not the next one.
// One still shows clip after clip (the timeline's preview): a clip without a picture that follows
// a file on this PC shows the placeholder, neither the file's still nor its length.
TEST(ClipThumbView, TheNextClipLetsGoOfTheFilesStillAndLength) {
  ClipThumb thumb({});
  thumb.resize(160, 90);
  const QString file = rec_test::media().clip;
  thumb.setClip(rec_test::clipAt(file, "GATE1", at(9, 0), file));
  ASSERT_TRUE(QTest::qWaitFor([&] { return thumb.picture()->showsPicture(); }, kDeadline));
  EXPECT_EQ(thumb.lengthText(), "00:02");
  thumb.setClip(rec_test::clipAt("c1", "GATE1", at(9, 5)));
  EXPECT_FALSE(thumb.picture()->showsPicture());
  EXPECT_EQ(thumb.picture()->state(), ui::NetPicture::State::empty);
  EXPECT_EQ(thumb.lengthText(), "");
}

TEST(DayTimelineView, TheClipUnderThePointersMarkIsTheOnePlayed) {
  const QDate day = rec_test::today();
  const QList<Recording> clips = {
      rec_test::clipAt("early", "CAM01", QDateTime(day, QTime(9, 40))),
      rec_test::clipAt("late", "CAM01", QDateTime(day, QTime(12, 52, 16))),
  };
  std::vector<QString> played;
  DayTimeline timeline({{},
                        day,
                        clips,
                        [](const QString& s) { return "Cam " + s; },
                        std::nullopt,
                        [&](const Recording& r, const QList<Recording>&) { played.push_back(r.id); },
                        "Today"});
  timeline.resize(1030, 400);
  timeline.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&timeline));
  QWidget* strip = timeline.strip("CAM01");
  ASSERT_NE(strip, nullptr);
  const double width = strip->width();
  ASSERT_GT(width, 600);
  const double early = (9 * 3600 + 40 * 60) * width / 86400;  // the early mark's left edge
  const double late = (12 * 3600 + 52 * 60 + 16) * width / 86400;
  const struct {
    double x;
    const char* clip;
    const char* shown;  // the preview's time
    const char* from;   // the header's "from" when it is the clip's start
  } cases[] = {
      {early + 1, "early", "09:40:00", "09:40"},  // on the mark: minutes after the clip's 45 s
      {early + 4, "early", "09:40:00", "09:40"},  // just beside it
      {early - 2, "early", "09:40:00", "09:40"},  // just before it
      {early + 30, "late", "12:52:16", nullptr},  // in the gap: the next clip
      {late + 1, "late", "12:52:16", "12:52"},    // on the other mark
      {width - 1, "late", "12:52:16", nullptr},   // after the last: the last
  };
  for (const auto& c : cases) {
    played.clear();
    const QPoint at(int(std::floor(c.x)), 20);
    pointAt(strip, at);
    EXPECT_TRUE(texts(&timeline).contains(c.shown)) << c.x << " " << texts(&timeline).join('|').toStdString();
    if (c.from) {
      EXPECT_EQ(timeline.headerLine(), QString("Play Cam CAM01 from ") + c.from) << c.x;
    }
    QTest::mouseClick(strip, Qt::LeftButton, {}, at);
    ASSERT_EQ(played.size(), 1u) << c.x;
    EXPECT_EQ(played[0], c.clip) << c.x;
  }
}

TEST(DayTimelineView, RowsBuiltAsTheyScrollIntoViewActLikeTheFirst) {
  // 40 cameras; camera k has 40 - k clips, so the rows keep the cameras' order.
  const QDate day = rec_test::today();
  QList<Recording> clips;
  for (int k = 0; k < 40; ++k)
    for (int c = 0; c < 40 - k; ++c)
      clips.append(rec_test::clipAt(QString("c%1-%2").arg(k).arg(c), QString("CAM%1").arg(k, 2, 10, QChar('0')),
                                    QDateTime(day, QTime(1, 0)).addSecs(c * 600 + k)));
  std::stable_sort(clips.begin(), clips.end(),
                   [](const Recording& a, const Recording& b) { return a.occurredAt < b.occurredAt; });
  std::vector<std::pair<QString, qsizetype>> played;
  DayTimeline timeline({{},
                        day,
                        clips,
                        [](const QString& s) { return "Cam " + s; },
                        std::nullopt,
                        [&](const Recording& r, const QList<Recording>& list) {
                          played.push_back({r.id, list.size()});
                        },
                        "Today"});
  timeline.resize(1000, 600);
  timeline.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&timeline));
  ASSERT_NE(timeline.strip("CAM00"), nullptr);
  EXPECT_EQ(timeline.strip("CAM39"), nullptr);  // far below the view: not built yet
  QScrollBar* bar = timeline.findChild<QScrollArea*>()->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() == 40 * 46 - bar->pageStep(); }, kDeadline));
  bar->setValue(bar->maximum());
  QWidget* last = timeline.strip("CAM39");
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->isVisible());
  EXPECT_EQ(last->parentWidget()->y(), 39 * 46);
  EXPECT_EQ(last->width(), timeline.strip("CAM00")->width());
  EXPECT_TRUE(texts(&timeline).contains("1 clip"));

  pointAt(last, QPoint(last->width() / 2, 20));
  EXPECT_EQ(timeline.hoveredSerial(), "CAM39");
  EXPECT_TRUE(timeline.headerLine().startsWith("Play Cam CAM39 from 12:")) << timeline.headerLine();
  QTest::mouseClick(last, Qt::LeftButton, {}, QPoint(1, 20));
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].first, "c39-0");
  EXPECT_EQ(played[0].second, 1);

  // A taller view builds the rows it now shows, without a scroll.
  bar->setValue(0);
  ASSERT_EQ(timeline.strip("CAM24"), nullptr);
  timeline.resize(1000, 1700);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return timeline.findChild<QScrollArea*>()->viewport()->height() > 30 * 46; }, kDeadline));
  EXPECT_NE(timeline.strip("CAM24"), nullptr);

  DayTimeline tall({{}, day, clips, [](const QString& s) { return s; }, std::nullopt, {}, "Today"});
  tall.resize(1000, 1700);
  tall.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tall));
  EXPECT_NE(tall.strip("CAM29"), nullptr);  // shown tall from the start
  tall.close();

  // A wider view widens every built row.
  const int narrow = last->width();
  timeline.resize(1200, 600);
  ASSERT_TRUE(QTest::qWaitFor([&] { return last->width() > narrow; }, kDeadline));
  EXPECT_EQ(timeline.strip("CAM00")->width(), last->width());

  // The same clips with another selection or other names: the marks and names follow.
  const auto marked = [&](const QString& serial) {
    for (auto* label : timeline.findChildren<ui::HoverRow*>("label:" + serial))
      if (label->isVisibleTo(&timeline)) return label->selected();  // a replaced row is hidden till deleted
    return false;
  };
  const auto named = [&](const QString& text) { return texts(&timeline).contains(text); };
  DayTimeline::Inputs in{{}, day, clips, [](const QString& s) { return "Cam " + s; }, std::nullopt, {}, "Today"};
  for (const char* serial : {"CAM39", "CAM38", "CAM39"}) {
    in.selected = *std::find_if(clips.begin(), clips.end(), [&](const Recording& r) { return r.vuid == serial; });
    timeline.setInputs(in);
    for (const char* other : {"CAM39", "CAM38", "CAM37"})
      EXPECT_EQ(marked(other), QString(other) == serial) << serial << " " << other;
  }
  EXPECT_TRUE(named("Cam CAM38"));
  in.nameOf = [](const QString& s) { return s == "CAM38" ? QString("Back gate") : "Cam " + s; };
  timeline.setInputs(in);
  EXPECT_TRUE(named("Back gate"));
  EXPECT_FALSE(named("Cam CAM38"));
  EXPECT_TRUE(marked("CAM39"));
  in.selected.reset();
  timeline.setInputs(in);
  EXPECT_FALSE(marked("CAM39"));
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

  cloud.script("POST", "/v2/recording/GATE1/day-reel",
               {QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Joining failed."}}}}});
  page->findChild<ui::BarButton*>("asOne:GATE1")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !timeline->joining(); }, kDeadline));
  EXPECT_EQ(timeline->message(), "Joining failed.");
  EXPECT_EQ(timeline->headerLine(), "Joining failed.");
  EXPECT_TRUE(page->findChild<ui::BarButton*>("asOne:GATE1")->enabledAction());
  EXPECT_EQ(played.size(), 1u);
}

// Every day on this PC at once: the tiles go under a heading of their day, newest first, so each
// clip says which day it is from; a day timeline, which holds one day, comes back with a picked
// day. One chosen day is the page's heading, with no day headings.
TEST_F(RecordingsPageTest, ThisPcOnAllDaysListsEachClipUnderItsDay) {
  withPc = true;
  local = {rec_test::clipAt("/v/Gate/a.mp4", "GATE1", at(8, 0), "/v/Gate/a.mp4"),
           rec_test::clipAt("/v/Gate/b.mp4", "GATE1", at(11, 0), "/v/Gate/b.mp4"),
           rec_test::clipAt("/v/Yard/c.mp4", "YARD1", at(8, 0, 0, 3), "/v/Yard/c.mp4"),
           rec_test::clipAt("/v/Yard/d.mp4", "YARD1", at(20, 0, 0, 3), "/v/Yard/d.mp4")};
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  page->_pickSource(RecSource::pc);
  ASSERT_TRUE(waitClips(*page));
  ASSERT_TRUE(page->timeline());
  // The grid top to bottom, left to right: day headings and the tiles' files.
  const auto read = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QWidget* grid = page->findChild<QWidget*>("grid");
    if (!grid) return std::string("no grid");
    QList<QPair<QPoint, QString>> seen;
    for (auto* day : grid->findChildren<ui::TextLine*>("tilesDay"))
      if (day->isVisibleTo(grid)) seen.append({day->mapTo(grid, QPoint()), "[" + day->text() + "]"});
    for (auto* tile : grid->findChildren<ui::HoverRow*>(QRegularExpression("^tile:")))
      if (tile->isVisibleTo(grid)) seen.append({tile->mapTo(grid, QPoint()), tile->objectName().section('/', -1)});
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
      return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
    });
    QStringList out;
    for (const auto& [place, words] : seen) out << words;
    return out.join(' ').toStdString();
  };
  const QString back = dayLabel(rec_test::today().addDays(-3));
  EXPECT_EQ(read(), ("[Today] b.mp4 a.mp4 [" + back + "] d.mp4 c.mp4").toStdString());
  EXPECT_EQ(page->findChild<QWidget*>("viewChoice"), nullptr);
  EXPECT_EQ(page->dayTimeline(), nullptr);
  shoot(page.get(), "recordings-pc-all-days.png");
  // The hour filter keeps the headings of the days it shows.
  page->setHour(8);
  EXPECT_EQ(read(), ("[Today] a.mp4 [" + back + "] c.mp4").toStdString());
  page->setHour(std::nullopt);
  page->_pickDay(rec_test::today().addDays(-3));
  ASSERT_TRUE(waitClips(*page));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_NE(page->findChild<QWidget*>("viewChoice"), nullptr);
  ASSERT_NE(page->dayTimeline(), nullptr);
  EXPECT_TRUE(page->dayTimeline()->isVisibleTo(page.get()));
  page->setTimeline(false);
  EXPECT_EQ(read(), "d.mp4 c.mp4");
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
  // Every day is listed, and the day pick and the heading say so.
  // The views a rebuild replaced are let go first.
  const auto current = [&](const char* name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page->findChild<QWidget*>(name);
  };
  const auto dayPick = [&] { return qobject_cast<ui::PickButtonBase*>(current("dayPick")); };
  const auto heading = [&] { return dynamic_cast<ui::TextLine*>(current("dayHeading")); };
  ASSERT_NE(dayPick(), nullptr);
  EXPECT_EQ(dayPick()->currentLabel(), "All days");
  page->setTimeline(false);
  ASSERT_NE(heading(), nullptr);
  EXPECT_EQ(heading()->text(), "All days");
  page->_pickDay(rec_test::today().addDays(-3));
  ASSERT_TRUE(waitClips(*page));
  ASSERT_EQ(page->clips()->size(), 1);
  EXPECT_EQ(heading()->text(), dayLabel(rec_test::today().addDays(-3)));
  EXPECT_EQ(dayPick()->currentLabel(), dayLabel(rec_test::today().addDays(-3)));
  page->_pickDay(std::nullopt);
  ASSERT_TRUE(waitClips(*page));
  ASSERT_EQ(page->clips()->size(), 3);
  EXPECT_EQ(dayPick()->currentLabel(), "All days");
  page->setTimeline(true);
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
  EXPECT_EQ(page->note(), kFolderOpened);
  // When nothing could open it, the page says what the opener answered.
  folderRefusal = QStringLiteral("Nothing opens folders here.");
  button(page.get(), "Open folder")->press();
  EXPECT_EQ(page->note(), "Nothing opens folders here.");
  EXPECT_NE(page->findChild<QLabel*>("folderNote"), nullptr);
  // An opener that takes long: the page says at once that the folder is opening, and its answer
  // replaces that.
  folderHeld = true;
  for (const std::optional<QString>& refusal :
       {std::optional<QString>("Nothing opens folders here."), std::optional<QString>()}) {
    folderRefusal = refusal;
    button(page.get(), "Open folder")->press();
    EXPECT_EQ(page->note(), openingFolderWords());
    ASSERT_TRUE(heldAnswer);
    std::exchange(heldAnswer, {})();
    EXPECT_EQ(page->note(), refusal.value_or(kFolderOpened));
  }
  folderHeld = false;
  folderRefusal = QStringLiteral("Nothing opens folders here.");
  button(page.get(), "Open folder")->press();
  page->_pickDay(rec_test::today().addDays(-1));
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->bodyWords().left(52), "Nothing has been recorded on this PC for Gate on yes");
  EXPECT_EQ(memory.source, RecSource::pc);
}

// The empty "This PC" sentence names the wall's switch in quotes: the name reads whole, on one
// line, on the common screens.
TEST_F(RecordingsPageTest, ThisPcEmptySentenceKeepsTheQuotedNameOnOneLine) {
  withPc = true;
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  page->_pickSource(RecSource::pc);
  ASSERT_TRUE(waitClips(*page));
  ASSERT_TRUE(page->clips()->isEmpty());
  EXPECT_EQ(page->bodyWords(),
            "Nothing has been recorded on this PC for any camera.\nOn the wall, select a live camera and press Record, "
            "or turn on \"Always record\".");
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    page->resize(size);
    QCoreApplication::processEvents();
    shoot(page.get(), QStringLiteral("recordings-this-pc-empty-%1.png").arg(size.width()));
    EXPECT_EQ(text_fit::splitQuotes(page.get()).toStdString(), "") << size.width();
    EXPECT_EQ(text_fit::cutTexts(page.get()).toStdString(), "") << size.width();
  }
}

// The recorder's files carry no picture address: each tile shows the file's own first picture
// and its length, read beside the page; a file that gives neither keeps the dark box. Tiles are
// built again on every change of the page: a file read once shows at once, without reading it
// again.
TEST_F(RecordingsPageTest, ThisPcTilesShowTheFilesOwnPictureAndLength) {
  withPc = true;
  const QString missing = rec_test::media().dir.filePath("gone.mp4");
  const struct {
    QString path;
    int hour;
    bool picture;
    QString length;
  } files[] = {{rec_test::media().clip, 9, true, "00:02"},
               {rec_test::media().shortClip, 10, true, "00:01"},
               {rec_test::media().broken, 11, false, ""},
               {missing, 12, false, ""}};
  for (const auto& f : files) local << rec_test::clipAt(f.path, "GATE1", at(f.hour, 0), f.path);
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  page->_pickSource(RecSource::pc);
  ASSERT_TRUE(waitClips(*page));
  page->setTimeline(false);
  const auto thumbOf = [&](const QString& path) -> ClipThumb* {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QWidget* tile = page->findChild<QWidget*>("tile:" + path);
    return tile ? tile->findChild<ClipThumb*>("thumb") : nullptr;
  };
  for (const auto& f : files) {
    ASSERT_NE(thumbOf(f.path), nullptr) << f.path;
    ASSERT_TRUE(QTest::qWaitFor([&] { return knownClipPreview(f.path).has_value(); }, kDeadline)) << f.path;
    QCoreApplication::processEvents();
    ClipThumb* thumb = thumbOf(f.path);
    EXPECT_EQ(thumb->picture()->showsPicture(), f.picture) << f.path;
    EXPECT_EQ(thumb->lengthText(), f.length) << f.path;
  }
  // "clip.mp4" begins blue: its tile shows blue (beside the play badge in the middle).
  const QImage shown = thumbOf(rec_test::media().clip)->grab().toImage();
  const QColor corner = shown.pixelColor(24, 24);
  EXPECT_GT(corner.blue(), 160) << corner.name();
  EXPECT_LT(corner.red(), 80) << corner.name();
  EXPECT_LT(corner.green(), 80) << corner.name();
  EXPECT_TRUE(texts(page.get()).contains("00:02"));
  shoot(page.get(), "recordings_this_pc_tiles.png");
  // Built again: shown at once, before any answer could come back.
  page->setHour(9);
  page->setHour(std::nullopt);
  ClipThumb* again = thumbOf(rec_test::media().clip);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->picture()->showsPicture());
  EXPECT_EQ(again->lengthText(), "00:02");
  // The day timeline's preview of the clip pointed at shows the same (a timeline holds one day).
  page->_pickDay(rec_test::today());
  ASSERT_TRUE(waitClips(*page));
  page->setTimeline(true);
  DayTimeline* timeline = page->dayTimeline();
  ASSERT_NE(timeline, nullptr);
  QWidget* strip = timeline->strip("GATE1");
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  const double fraction = double(QTime(0, 0).secsTo(QTime(9, 0, 10))) / 86400;
  pointAt(strip, QPoint(int(std::floor(fraction * strip->width())), 20));
  ASSERT_NE(timeline->preview(), nullptr);
  EXPECT_TRUE(timeline->preview()->isVisibleTo(page.get()));
  EXPECT_TRUE(timeline->preview()->picture()->showsPicture());
  EXPECT_EQ(timeline->preview()->lengthText(), "00:02");
  shoot(page.get(), "recordings_this_pc_timeline.png");
}

TEST_F(RecordingsPageTest, TheCardDayPlaysFromAMomentAndItsMessages) {
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  page->_pickSource(RecSource::card);
  EXPECT_EQ(page->bodyWords(),
            "A memory card is read through its camera.\nChoose a camera above to see what its card recorded.");
  const auto cams = rec_test::cameras();
  // A camera that reports no card is not asked.
  hasCard = false;
  page->_pickCamera(cams[1]);
  EXPECT_EQ(page->bodyWords(),
            "Yard reports no memory card, so there is nothing to read.\nIts cloud clips are under \"Cloud\".");
  EXPECT_TRUE(cloud.requests("GET", "/v2/streams/dev-yard/sd/days").isEmpty());
  // Unknown presence still asks; a card without days.
  hasCard.reset();
  cloud.script("GET", "/v2/streams/dev-yard/sd/days", {QJsonObject{{"body", QJsonObject{{"days", QJsonArray{}}}}}});
  page->_pickCamera(cams[1]);
  EXPECT_EQ(page->bodyWords(), "Asking the camera…\nIt has to be online to read its card.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->days().has_value(); }, kDeadline));
  EXPECT_EQ(page->bodyWords(), "Yard reports no recordings on its card.");
  // A camera whose card fails to answer.
  cloud.script("GET", "/v2/streams/dev-yard/sd/days",
               {QJsonObject{{"status", 404}, {"body", QJsonObject{{"error", "No card in that camera."}}}}});
  page->_pickCamera(cams[1]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->error().has_value(); }, kDeadline));
  EXPECT_EQ(page->bodyWords(), "No card in that camera.");

  hasCard = true;
  page->_pickCamera(cams[0]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->segments().has_value(); }, kDeadline));
  EXPECT_EQ(page->day(), rec_test::today());
  CardDay* day = page->cardDay();
  ASSERT_NE(day, nullptr);
  ASSERT_NE(page->cardNerin(), nullptr);
  EXPECT_EQ(day->headerLine(), "2.5 h recorded · 3 with movement");
  EXPECT_EQ(day->headerDrawn(), day->headerLine());
  // Beside the alerts panel at 1280 the day is about 340 wide: the legend gives way, the words stay whole.
  const QSize wide = day->size();
  day->resize(340, wide.height());
  EXPECT_EQ(day->headerDrawn(), "2.5 h recorded · 3 with movement");
  day->resize(wide);
  EXPECT_FALSE(page->findChild<QWidget*>("viewChoice"));
  EXPECT_FALSE(page->findChild<ui::BarButton*>("dayBefore")->enabledAction());
  // Pointing names the moment; a click at 09:58 plays the card from there.
  QWidget* grid = day->grid();
  const qreal h = day->painter().rowHeight;
  const qreal x = _CardPainter::kLeft + 58.5 / 60 * day->painter().minuteWidth;
  pointAt(grid, QPoint(int(x), int(9 * h + h / 2)));
  EXPECT_EQ(day->headerLine(), "Play from 09:58");
  day->_tap(QPointF(_CardPainter::kLeft + 58.0 / 60 * day->painter().minuteWidth + 0.01, 9 * h + 2));
  ASSERT_EQ(played.size(), 1u);
  const Recording& clip = played[0].clip;
  EXPECT_EQ(clip.vuid, "GATE1");
  EXPECT_EQ(clip.occurredAt, at(9, 58));
  EXPECT_TRUE(clip.url.isEmpty());
  EXPECT_TRUE(clip.source);
  ASSERT_TRUE(clip.card);
  EXPECT_EQ(clip.card->start, at(9, 58));
  ASSERT_EQ(played[0].playlist.size(), 4);
  EXPECT_EQ(played[0].playlist[2].id, clip.id);
  EXPECT_EQ(played[0].playlist[0].occurredAt, at(8, 0));
  page->setSelected(clip);
  EXPECT_EQ(page->cardDay(), day);
  EXPECT_EQ(day->painter().selected, at(9, 58));
  shoot(page.get(), "recordings-card.png");

  // The clip's source asks the relay for that file from that offset.
  const CardPlaylist playlist = runTask(clip.source());
  EXPECT_TRUE(playlist.url.startsWith(cloud.origin() + "/v2/sd-relay/"));
  const QJsonArray plays = cloud.requests("POST", "/v2/streams/dev-gate/sd/play");
  ASSERT_EQ(plays.size(), 1);
  EXPECT_EQ(rec_test::bodyOf(plays[0])["file"].toString(), "/card/c.ts");

  // A moment in a gap plays the next stretch from its start; after the last, nothing.
  page->_playCardFrom(at(9, 56));
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[1].clip.id, "/card/c.ts");
  EXPECT_EQ(played[1].clip.occurredAt, at(9, 58));
  page->_playCardFrom(at(9, 59));
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[2].clip.occurredAt, at(9, 59));
  EXPECT_NE(played[2].clip.id, played[1].clip.id);  // another moment of one stretch opens anew
  page->_playCardFrom(at(12, 0));
  EXPECT_EQ(played.size(), 3u);

  // "All cameras" while on the card goes back to the cloud.
  page->_pickCamera(std::nullopt);
  EXPECT_EQ(page->source(), RecSource::cloud);
  EXPECT_EQ(page->cardDay(), nullptr);
}

TEST_F(RecordingsPageTest, TheCardSearchLooksThroughAPartOfTheDay) {
  hasCard = true;
  memory.source = RecSource::card;
  memory.serial = "GATE1";
  auto page = makePage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->cardNerin() != nullptr; }, kDeadline));
  QPointer<CardNerin> panel = page->cardNerin();
  // An empty sentence does nothing.
  runTask(panel->_search());
  EXPECT_TRUE(cloud.requests("POST", "/v2/alerts/card-search").isEmpty());
  click(panel->findChild<ui::HoverRow*>("window:night"));
  EXPECT_EQ(panel->window(), "night");
  panel->query()->setText("  a fox  ");
  QTest::keyClick(panel->query(), Qt::Key_Return);
  // While it runs the chips and the button do nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->state() && panel->state()->running(); }, kDeadline));
  auto* search = panel->findChild<ui::BarButton*>("cardSearch");
  EXPECT_EQ(search->label(), "Looking…");
  EXPECT_FALSE(search->enabledAction());
  click(panel->findChild<ui::HoverRow*>("window:morning"));
  EXPECT_EQ(panel->window(), "night");
  EXPECT_TRUE(shows(panel, "Checked 40 of 120 moments · 1 found"));
  const QJsonArray posts = cloud.requests("POST", "/v2/alerts/card-search");
  ASSERT_EQ(posts.size(), 1);
  const QJsonObject body = rec_test::bodyOf(posts[0]);
  EXPECT_EQ(body["from"].toString(), "00:00");
  EXPECT_EQ(body["to"].toString(), "06:00");
  EXPECT_EQ(body["query"].toString(), "a fox");
  EXPECT_EQ(body["camera"].toString(), "GATE1");
  EXPECT_EQ(body["date"].toString(), rec_test::compact(rec_test::today()));
  // The next reading, 2 s later, ends it: the poll stops and the moments are listed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->state() && !panel->state()->running(); }, kDeadline));
  EXPECT_FALSE(panel->polling());
  EXPECT_TRUE(shows(panel, "Checked all 120 of 120 moments · 2 found"));
  const auto matches = panel->findChildren<ui::HoverRow*>("match");
  ASSERT_EQ(matches.size(), 2);
  EXPECT_TRUE(shows(matches[1], "04:40:00"));
  auto* thumb = matches[0]->findChild<ui::NetPicture*>();
  ASSERT_NE(thumb, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return thumb->state() == ui::NetPicture::State::loaded; }, kDeadline));
  click(matches[1]);
  // 04:40 lies before the first stretch (08:00): the card plays from it.
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].clip.occurredAt, at(8, 0));
  shoot(page.get(), "recordings-card-search.png");

  // Whole day sends empty bounds; a search that cannot start says why.
  click(panel->findChild<ui::HoverRow*>("window:day"));
  cloud.script("POST", "/v2/alerts/card-search",
               {QJsonObject{{"status", 429}, {"body", QJsonObject{{"error", "No searches left this month."}}}}});
  runTask(panel->_search());
  EXPECT_EQ(panel->error(), "No searches left this month.");
  EXPECT_TRUE(shows(panel, "No searches left this month."));
  EXPECT_FALSE(panel->state());
  const QJsonObject second = rec_test::bodyOf(cloud.requests("POST", "/v2/alerts/card-search").last());
  EXPECT_EQ(second["from"].toString(), "");
  EXPECT_EQ(second["to"].toString(), "");

  // A search that ended in "failed", and one that found nothing.
  cloud.script("GET", "/v2/alerts/card-search/{id}",
               {QJsonObject{{"body", QJsonObject{{"state", "failed"}, {"total", 120}, {"checked", 3}}}}});
  runTask(panel->_search());
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->state().has_value(); }, kDeadline));
  EXPECT_TRUE(shows(panel, "The search did not finish."));
  EXPECT_FALSE(panel->polling());
  cloud.script("GET", "/v2/alerts/card-search/{id}",
               {QJsonObject{{"body", QJsonObject{{"state", "done"}, {"total", 50}, {"checked", 50}, {"skipped", 0}}}}});
  runTask(panel->_search());
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->state() && panel->state()->total == 50; }, kDeadline));
  EXPECT_TRUE(shows(panel, "Checked all 50 of 50 moments · 0 found"));
  EXPECT_TRUE(shows(panel, "Nerin did not find that in this part of the day."));
  cloud.script("GET", "/v2/alerts/card-search/{id}",
               {QJsonObject{{"body", QJsonObject{{"state", "finished"}, {"total", 0}, {"checked", 0}}}}});
  runTask(panel->_search());
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->state() && panel->state()->total == 0; }, kDeadline));
  EXPECT_TRUE(shows(
      panel, "Nothing to look through: the card holds no recordings in this part of the day, or could not be read."));
  EXPECT_FALSE(shows(panel, "Checked all 0 of 0 moments · 0 found"));
  EXPECT_FALSE(shows(panel, "Nerin did not find that in this part of the day."));

  // Another day gives a fresh panel.
  page->_pickDay(rec_test::today().addDays(-1));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return page->segments().has_value() || page->bodyWords() == "Nothing on the card for this day."; },
      kDeadline));
  EXPECT_TRUE(panel.isNull() || !panel->isVisible());
}

// A slow reading asked before a quicker one comes back last: the panel keeps the newer one.
TEST_F(RecordingsPageTest, AnOlderCardSearchReadingNeverOverwritesANewerOne) {
  hasCard = true;
  memory.source = RecSource::card;
  memory.serial = "GATE1";
  auto page = makePage();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->cardNerin() != nullptr; }, kDeadline));
  QPointer<CardNerin> panel = page->cardNerin();
  panel->query()->setText("a fox");
  QTest::keyClick(panel->query(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->state() && !panel->state()->running(); }, kDeadline));
  ASSERT_FALSE(panel->polling());
  QString id;
  for (const QJsonValue& r : cloud.requests())
    if (const QString path = r.toObject()["path"].toString(); path.startsWith("/v2/alerts/card-search/"))
      id = path.mid(QStringLiteral("/v2/alerts/card-search/").size()).section('/', 0, 0);
  ASSERT_FALSE(id.isEmpty());

  const auto readings = [&] { return cloud.requests("GET", "/v2/alerts/card-search/" + id).size(); };
  cloud.script(
      "GET", "/v2/alerts/card-search/{id}",
      {QJsonObject{{"delayMs", 1500}, {"body", QJsonObject{{"state", "running"}, {"total", 120}, {"checked", 60}}}},
       QJsonObject{{"body", QJsonObject{{"state", "done"}, {"total", 120}, {"checked", 120}}}}});
  const qsizetype before = readings();
  QCoro::Task<> slow = panel->_read(id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return readings() == before + 1; }, kDeadline));
  runTask(panel->_read(id));
  ASSERT_TRUE(panel->state());
  EXPECT_EQ(panel->state()->checked, 120);
  runTask(std::move(slow));
  ASSERT_TRUE(panel->state());
  EXPECT_FALSE(panel->state()->running());
  EXPECT_EQ(panel->state()->checked, 120);
  EXPECT_FALSE(panel->busy());
  EXPECT_EQ(panel->findChild<ui::BarButton*>("cardSearch")->label(), "Look through the day");
  EXPECT_TRUE(shows(panel, "Checked all 120 of 120 moments · 0 found"));
}

TEST(CardSearchWords, StatusLines) {
  CardSearchState s;
  s.state = "running";
  s.total = 120;
  s.checked = 40;
  s.matches = {CardMatch{}, CardMatch{}};
  EXPECT_EQ(CardNerin::statusWords(s), "Checked 40 of 120 moments · 2 found");
  s.state = "done";
  s.skipped = 7;
  EXPECT_EQ(CardNerin::statusWords(s),
            "Checked all 40 of 120 moments · 2 found · 7 not looked at (a busy day is sampled)");
  s.state = "failed";
  EXPECT_EQ(CardNerin::statusWords(s), "The search did not finish.");
  s.error = "The camera went offline.";
  EXPECT_EQ(CardNerin::statusWords(s), "The camera went offline.");
  // A card with nothing in that part of the day, or one that could not be read, is not a result.
  CardSearchState empty;
  empty.state = "finished";
  EXPECT_EQ(CardNerin::statusWords(empty),
            "Nothing to look through: the card holds no recordings in this part of the day, or could not be read.");
  empty.state = "running";
  EXPECT_EQ(CardNerin::statusWords(empty), "Checked 0 of 0 moments · 0 found");
}
}  // namespace
