/*
 * Checks how alerts are worded, grouped and shown, first through plain functions given fixed
 * times, then through widgets over a live feed. In the fixture tests an alert travels from add(),
 * which posts it to the test cloud, through poll(), which makes the feed fetch, to the banners or
 * the panel, whose state is then read back. Nothing reaches a widget before a poll, so each test
 * adds first and polls after. Tests that need exact ages pass their own "now"; those over the feed
 * use the real clock and avoid fixed day names.
 */
#include <QImage>
#include <QTemporaryDir>
#include <QTimeZone>

#include "app/alerts/alert_banners.h"
#include "app/alerts/alert_feed.h"
#include "app/alerts/alerts_panel.h"
#include "app/alerts/alerts_ui.h"
#include "app/ui/lazy_list.h"
#include "app/ui/net_picture.h"
#include "app/ui/tests/page_fixture.h"

using namespace page_test;

namespace {

// Builds a local time, so what it means depends on the process time zone; the Berlin test below
// relies on that.
QDateTime at(int y, int mo, int d, int h, int mi, int s = 0) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

// Look and group are decided separately, so one can be known while the other is not: "face" has
// the default icon yet belongs to People, and "pet" has it yet belongs to Animals. Matching is by
// exact text: a capital, a leading space or a space in place of an underscore drops a label to the
// default look and to Other.
TEST(AlertLooks, LooksAndGroupsCompareLabelsExactly) {
  struct Case {
    const char* label;
    const char* icon;
    QRgb colour;
    const char* group;
  };
  const Case cases[] = {
      {"person", "directions_walk", 0xFFF59E0B, "People"},
      {"humanoid", "directions_walk", 0xFFF59E0B, "People"},
      {"unknown_person", "person_search", 0xFFF97316, "People"},
      {"face", "sensors", 0xFF93A1B5, "People"},
      {"Person", "sensors", 0xFF93A1B5, "Other"},
      {"vehicle", "directions_car", 0xFF38BDF8, "Vehicles"},
      {"animal", "pets", 0xFFA3E635, "Animals"},
      {"pet", "sensors", 0xFF93A1B5, "Animals"},
      {"doorbell", "graphic_eq", 0xFFC084FC, "Sound"},
      {"baby_cry", "graphic_eq", 0xFFC084FC, "Sound"},
      {"cry_detection", "sensors", 0xFF93A1B5, "Sound"},
      {"camera_offline", "wifi_off", 0xFFEF4444, "Cameras"},
      {"camera offline", "sensors", 0xFF93A1B5, "Other"},
      {"motion", "sensors", 0xFF93A1B5, "Other"},
      {" person", "sensors", 0xFF93A1B5, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(alertLook(c.label).icon, c.icon);
    // The colour is compared with its alpha byte, so each expected value starts with FF for
    // opaque.
    EXPECT_EQ(alertLook(c.label).colour.rgba(), c.colour);
    EXPECT_EQ(alertGroup(c.label), c.group);
  }
}

// The first minute starts early, at 45 seconds; after that, units are cut off and not rounded:
// 3599000 ms is 59 min 59 s and still reads "59 min ago". Negative ages are alerts stamped ahead
// of the PC's clock, by up to two hours here, and read "just now".
TEST(AlertLooks, TimeAgoAtItsBoundaries) {
  const QDateTime now = at(2026, 3, 5, 12, 0);
  struct Case {
    qint64 ms;
    const char* words;
  };
  const Case cases[] = {
      {0, "just now"},       {44900, "just now"},           {45000, "1 min ago"}, {59999, "1 min ago"},
      {120000, "2 min ago"}, {3599000, "59 min ago"},       {3600000, "1 h ago"}, {86340000, "23 h ago"},
      {86400000, "1 d ago"}, {10 * 86400000LL, "10 d ago"}, {-10000, "just now"}, {-7200000, "just now"}};
  // The age is printed on failure because the loop sets no trace for its cases.
  for (const Case& c : cases) EXPECT_EQ(timeAgo(now.addMSecs(-c.ms), now), c.words) << c.ms;
}

TEST(AlertLooks, ClockAndDayWords) {
  EXPECT_EQ(_clock(at(2026, 3, 5, 9, 5, 30)), "09:05");
  EXPECT_EQ(_clock(at(2026, 3, 5, 23, 59)), "23:59");
  EXPECT_EQ(_clock(at(2026, 3, 5, 0, 0)), "00:00");
  // Days are told apart by calendar date, not by elapsed time: nearly 24 hours apart is still
  // "Today", while two minutes across midnight in the next line is "Yesterday".
  EXPECT_EQ(alertDay(at(2026, 3, 5, 0, 1), at(2026, 3, 5, 23, 59)), "Today");
  EXPECT_EQ(alertDay(at(2026, 3, 4, 23, 59), at(2026, 3, 5, 0, 1)), "Yesterday");
  EXPECT_EQ(alertDay(at(2026, 3, 3, 12, 0), at(2026, 3, 5, 0, 1)), "3 Mar");
  // Only the neighbouring day gets a word. A date one year back shows no year, and a day in the
  // future is written as a date too.
  EXPECT_EQ(alertDay(at(2025, 3, 5, 12, 0), at(2026, 3, 5, 12, 0)), "5 Mar");
  EXPECT_EQ(alertDay(at(2026, 3, 7, 12, 0), at(2026, 3, 5, 12, 0)), "7 Mar");
  EXPECT_EQ(alertDay(at(2026, 12, 31, 8, 0), at(2027, 1, 1, 8, 0)), "Yesterday");
}

// The zone is a setting of the whole process, so the old value is put back at the end; otherwise
// later tests would run under Berlin time. Each change of TZ needs tzset() before the C library
// takes it up.
TEST(AlertLooks, DayAfterSpringForwardIsYesterdayUnderBerlin) {
  const QByteArray saved = qgetenv("TZ");
  qputenv("TZ", "Europe/Berlin");
  tzset();
  // 29 March 2026 has 23 hours in Berlin: an alert of that evening seen the next morning is
  // from yesterday, and of the morning before it from two days back.
  EXPECT_EQ(alertDay(at(2026, 3, 29, 23, 30), at(2026, 3, 30, 0, 10)), "Yesterday");
  // Midnight to midnight is only 23 hours here, so counting whole 24-hour spans would give zero
  // days and "Today". The next case has the same trap: its two midnights lie 47 hours apart, which
  // would count as one day.
  EXPECT_EQ(alertDay(at(2026, 3, 29, 0, 30), at(2026, 3, 30, 0, 10)), "Yesterday");
  EXPECT_EQ(alertDay(at(2026, 3, 28, 23, 30), at(2026, 3, 30, 0, 10)), "28 Mar");
  // The opposite change: this day has 25 hours, and the two times lie 24 h 20 min apart although
  // both are on 25 October.
  EXPECT_EQ(alertDay(at(2026, 10, 25, 0, 30), at(2026, 10, 25, 23, 50)), "Today");
  // A null value means TZ was not set at all, which differs from set but empty, so it is removed
  // and not written back.
  if (saved.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", saved);
  tzset();
}

TEST(AlertLooks, StillWithoutAPictureOrWithOneThatCannotLoadShowsTheIcon) {
  const VavivizAlert none("a", "vehicle", "", QDateTime::currentDateTime());
  // The height follows from the width at 16:9: 104 * 9 / 16 is 58.5, expected as 59.
  _Still empty(none, 104);
  EXPECT_EQ(empty.size(), QSize(104, 59));
  EXPECT_EQ(empty.picture()->state(), ui::NetPicture::State::empty);
  // Without a picture address the still must not even begin a request.
  EXPECT_EQ(empty.picture()->requestsStarted(), 0);

  // Nothing is expected to listen on this local port, so the load fails without needing a network.
  const VavivizAlert broken("b", "vehicle", "", QDateTime::currentDateTime(),
                            QString("http://127.0.0.1:1/nothing.jpg"));
  _Still still(broken, 96);
  ASSERT_TRUE(QTest::qWaitFor([&] { return still.picture()->state() == ui::NetPicture::State::failed; }, 20000));
  EXPECT_FALSE(still.picture()->showsPicture());
  // The placeholder is the look's icon in its colour on the dark fill.
  const QImage shot = still.grab().toImage();
  // One pixel is enough. The vehicle colour has red 56 and blue 248 and passes both limits; the
  // default grey has red 147 and is ruled out by the red limit, so a fallback icon would not
  // satisfy the test.
  bool blue = false;
  for (int y = 0; y < shot.height() && !blue; ++y)
    for (int x = 0; x < shot.width() && !blue; ++x)
      blue = shot.pixelColor(x, y).blue() > 180 && shot.pixelColor(x, y).red() < 120;
  EXPECT_TRUE(blue);
}

// The list is given newest first, as the day grouping expects: a header is put in wherever the day
// changes from one alert to the next.
TEST(AlertsPanelRows, ChipOrderTiesAndDayHeaders) {
  const QDateTime now = at(2026, 3, 5, 12, 0);
  const QList<VavivizAlert> alerts{
      {"1", "vehicle", "c", at(2026, 3, 5, 11, 0)}, {"2", "person", "c", at(2026, 3, 5, 10, 0)},
      {"3", "pet", "c", at(2026, 3, 4, 22, 0)},     {"4", "unknown_person", "c", at(2026, 3, 4, 21, 0)},
      {"5", "vehicle", "c", at(2026, 3, 3, 9, 0)},  {"6", "animal", "c", at(2026, 3, 3, 8, 0)},
      {"7", "face", "c", at(2026, 3, 3, 7, 0)},
  };
  const auto counts = AlertsPanel::chipOrder(alerts);
  ASSERT_EQ(counts.size(), 3u);
  // People 3; then Vehicles and Animals with 2 each, in the order first met.
  EXPECT_EQ(counts[0].group, "People");
  EXPECT_EQ(counts[1].group, "Vehicles");
  EXPECT_EQ(counts[2].group, "Animals");
  EXPECT_EQ(counts[2].count, 2);

  // Flattens the rows to text, a header as its words and an alert as its id, so that order and
  // headers can be compared in one list.
  auto words = [](const std::vector<AlertsPanel::Row>& rows) {
    QStringList out;
    for (const auto& r : rows)
      out << (std::holds_alternative<QString>(r) ? std::get<QString>(r) : std::get<VavivizAlert>(r).id());
    return out;
  };
  EXPECT_EQ(words(AlertsPanel::rows(alerts, std::nullopt, now)),
            QStringList({"Today", "1", "2", "Yesterday", "3", "4", "3 Mar", "5", "6", "7"}));
  // Headers are made after the filter, so a day appears only if it still has an alert: "3 Mar"
  // stays because of the face alert 7 alone.
  EXPECT_EQ(words(AlertsPanel::rows(alerts, QString("People"), now)),
            QStringList({"Today", "2", "Yesterday", "4", "3 Mar", "7"}));
}

// ---- Banners and panel over a real feed

QJsonObject feedSeed(const QString& pictureFile) {
  // The serials are what alerts name as their camera, and the media key "still" is what add() puts
  // in as picture key; both must match for names and pictures to be found.
  return QJsonObject{
      {"devices",
       QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "TWK0001"}, {"name", "Gate"}, {"online", true}},
                  QJsonObject{{"id", "d2"}, {"serial", "TWK0002"}, {"name", "Front door"}, {"online", true}}}},
      {"media", QJsonObject{{"still", QJsonObject{{"contentType", "image/png"}, {"file", pictureFile}}}}},
  };
}

// The picture is 16:9, and its colours run from 40 to 119 in red and 60 to 119 in green, so no
// channel overflows.
QString makePicture(const QString& folder) {
  QImage image(320, 180, QImage::Format_RGB32);
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x) image.setPixel(x, y, qRgb(40 + x / 4, 60 + y / 3, 90));
  const QString path = folder + "/still.png";
  image.save(path);
  return path;
}

// Gives each test a fresh feed over the test cloud. As a member, the feed outlives the widgets
// that tests create as locals and that point to it.
class AlertsOnScreen : public CloudTest {
 protected:
  AlertsOnScreen() : CloudTest(feedSeed(makePicture(pictures.path()))) {}
  // Must be static: the constructor reads its path while building the argument for the base class,
  // before any ordinary member exists.
  static inline QTemporaryDir pictures;

  // Without the priming poll, a test's own first poll would be the priming one and its alerts
  // would not come up as banners.
  void SetUp() override {
    CloudTest::SetUp();
    feed = std::make_unique<AlertFeed>(alertsFetch(&client), [this] { ++chimes; });
    runTask(feed->poll());  // the first poll only primes
  }
  // An empty vuid leaves the key out altogether, giving an alert without a camera, and picture =
  // false leaves out the payload. The age decides the order on screen: the smaller, the higher.
  void add(const QString& id, const QString& label, const QString& vuid, int ageSeconds = 5, bool picture = true) {
    QJsonObject body{{"id", id}, {"label", label}, {"ageSeconds", ageSeconds}};
    if (!vuid.isEmpty()) body["vuid"] = vuid;
    if (picture) body["payload"] = QJsonObject{{"picture_key", "still"}};
    cloud.control("POST", "/__control/alerts", body);
  }
  void poll() { runTask(feed->poll()); }
  // Returns nothing for an unknown key; the widgets then write "Unknown camera".
  NameOf names() {
    return [](const QString& key) -> std::optional<QString> {
      if (key == "TWK0001") return QString("Gate");
      if (key == "TWK0002") return QString("Front door");
      return std::nullopt;
    };
  }

  std::unique_ptr<AlertFeed> feed;
  int chimes = 0;
  // Alerts handed to the "open the viewer" callback, in the order of the clicks.
  QList<VavivizAlert> shown;
};

TEST_F(AlertsOnScreen, BannersShowTheThreeNewestAndTheRestAsALine) {
  QWidget window;
  window.resize(900, 500);
  auto* banners = new AlertBanners(
      feed.get(), names(), [this](const VavivizAlert& a) { shown << a; }, &window);
  window.show();
  EXPECT_EQ(banners->places(), 0);
  EXPECT_EQ(banners->size(), QSize(0, 0));

  add("a1", "vehicle", "TWK0001", 40);
  add("a2", "person", "TWK0002", 30);
  add("a3", "baby_cry", "", 20);
  add("a4", "person", "NOPE", 10);
  poll();
  // The feed holds all four; limiting them to three is the widget's doing. By age the places are
  // a4, a3 and a2, which leaves a1 for the "and 1 more" line.
  ASSERT_EQ(feed->banners().size(), 4);
  ASSERT_EQ(banners->places(), 3);
  EXPECT_EQ(banners->place(0)->alertId(), "a4");
  EXPECT_EQ(banners->place(2)->alertId(), "a2");
  EXPECT_EQ(banners->moreLine(), "and 1 more");
  EXPECT_TRUE(shows(banners->place(0), "Unknown camera"));
  EXPECT_TRUE(shows(banners->place(2), "Front door"));
  // A banner without a camera key has no "View"; "Dismiss" is always there.
  EXPECT_EQ(banners->place(1)->findChild<ui::HoverRow*>("view"), nullptr);
  EXPECT_NE(banners->place(1)->findChild<ui::BarButton*>("dismiss"), nullptr);
  EXPECT_NE(banners->place(2)->findChild<ui::HoverRow*>("view"), nullptr);
  // The slide-in has to be over before the dismissal below. Only then does a value of 1.0
  // afterwards prove that the first banner was kept and not started anew.
  ASSERT_TRUE(QTest::qWaitFor([&] { return banners->place(0)->entrance() >= 1.0; }, 5000));
  banners->move((window.width() - banners->width()) / 2, 12);
  shoot(&window, "alert-banners.png");

  // Dismissing the second: the first keeps its state, the fourth comes into the third place.
  _Banner* first = banners->place(0);
  _Banner* third = banners->place(2);
  banners->place(1)->findChild<ui::BarButton*>("dismiss")->press();
  QCoreApplication::processEvents();
  ASSERT_EQ(banners->places(), 3);
  EXPECT_EQ(banners->place(0), first);
  EXPECT_EQ(banners->place(0)->entrance(), 1.0);
  EXPECT_EQ(banners->place(1)->alertId(), "a2");
  // A banner that moves to another place is built again instead of being moved, so a2 slides in
  // afresh. The old pointer is only compared, not followed, as its widget may be gone.
  EXPECT_NE(banners->place(1), third);
  EXPECT_LT(banners->place(1)->entrance(), 1.0);
  EXPECT_EQ(banners->place(2)->alertId(), "a1");
  // Three banners are left for three places, so the line is empty.
  EXPECT_EQ(banners->moreLine(), "");

  // "View" removes only that banner and opens the viewer on it.
  click(banners->place(1)->findChild<ui::HoverRow*>("view"));
  QCoreApplication::processEvents();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].id(), "a2");
  // The viewed alert is gone from the feed itself, not just from the screen.
  ASSERT_EQ(feed->banners().size(), 2);
  EXPECT_EQ(feed->banners()[0].id(), "a4");
  EXPECT_EQ(feed->banners()[1].id(), "a1");

  // Removing the lowest banner changes no other place.
  _Banner* top = banners->place(0);
  _Banner* lowest = banners->place(1);
  banners->place(1)->findChild<ui::BarButton*>("dismiss")->press();
  QCoreApplication::processEvents();
  EXPECT_EQ(banners->places(), 1);
  EXPECT_EQ(banners->place(0), top);
  Q_UNUSED(lowest);

  // A newer alert pushes the one shown down: both places slide in again.
  add("a5", "animal", "TWK0001", 1);
  poll();
  ASSERT_EQ(banners->places(), 2);
  EXPECT_EQ(banners->place(0)->alertId(), "a5");
  EXPECT_EQ(banners->place(1)->alertId(), "a4");
  EXPECT_NE(banners->place(1), top);
  EXPECT_LT(banners->place(1)->entrance(), 1.0);
}

TEST_F(AlertsOnScreen, PanelListsByDayWithChipsAndFallsBackToAll) {
  int closes = 0;
  AlertsPanel panel(
      feed.get(), names(), [this](const VavivizAlert& a) { shown << a; }, [&] { ++closes; });
  panel.resize(AlertsPanel::kWidth, 760);
  panel.show();
  EXPECT_EQ(panel.emptyText(), "No alerts yet");
  EXPECT_TRUE(panel.chips().empty());

  // Ages are counted from the real clock, so which day an alert falls on depends on when the test
  // runs: shortly after midnight the one from ten minutes ago belongs to yesterday.
  add("old", "person", "TWK0001", 2 * 86400 + 60);
  add("y1", "vehicle", "TWK0002", 86400 + 30);
  add("p1", "person", "TWK0001", 600);
  add("v1", "vehicle", "GONE", 300);
  add("p2", "unknown_person", "TWK0002", 120);
  add("d1", "doorbell", "TWK0002", 60, false);
  poll();
  ASSERT_EQ(feed->alerts().size(), 6);
  QStringList chips;
  for (auto* c : panel.chips()) chips << c->text();
  // "All" comes first and counts everything; the groups follow by size. People joins "person" and
  // "unknown_person", three in total.
  EXPECT_EQ(chips, QStringList({"All 6", "People 3", "Vehicles 2", "Sound 1"}));
  EXPECT_TRUE(panel.chips()[0]->selected());

  // Day headers come from the alert days, worded in upper case.
  QStringList headers;
  for (const auto& r : panel.shownRows())
    if (std::holds_alternative<QString>(r)) headers << std::get<QString>(r);
  // Worked out from the alerts' own times because fixed words would fail around midnight.
  // Comparing with the last entry is enough, as alerts of one day stand next to each other.
  QStringList expected;
  for (const auto& a : feed->alerts())
    if (expected.isEmpty() || expected.last() != alertDay(a.time())) expected << alertDay(a.time());
  EXPECT_EQ(headers, expected);
  ASSERT_NE(panel.list()->rowAt(0), nullptr);
  // The cast holds because the first row is a day header. The row data keeps the normal wording;
  // only the widget turns it to upper case.
  EXPECT_EQ(static_cast<ui::TextLine*>(panel.list()->rowAt(0))->text(), expected[0].toUpper());
  EXPECT_NE(rowWith(&panel, "Unknown camera"), nullptr);
  shoot(&panel, "alerts-panel.png");

  // A row opens the viewer, also for an unknown camera.
  click(rowWith(&panel, "Unknown camera"));
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].id(), "v1");

  // Narrowing to Sound; when its last alert leaves the list the panel falls back to All.
  click(panel.chips()[3]);
  QCoreApplication::processEvents();
  EXPECT_EQ(panel.selected(), QString("Sound"));
  EXPECT_TRUE(panel.chips()[3]->selected());
  // Narrowing changes the rows, not the numbers on the chips.
  EXPECT_EQ(panel.chips()[0]->text(), "All 6");
  click(panel.chips()[3]);  // the selected chip again stays selected
  QCoreApplication::processEvents();
  EXPECT_EQ(panel.selected(), QString("Sound"));
  // One day header and the doorbell alert.
  EXPECT_EQ(panel.shownRows().size(), 2u);

  Q_UNUSED(closes);
}

TEST_F(AlertsOnScreen, PanelFallsBackToAllAndWarnsWhenStale) {
  add("p1", "person", "TWK0001", 60);
  add("d1", "doorbell", "TWK0002", 30);
  poll();
  int closes = 0;
  AlertsPanel panel(feed.get(), names(), {}, [&] { ++closes; });
  panel.resize(AlertsPanel::kWidth, 600);
  panel.show();
  panel.select(QString("Sound"));
  EXPECT_EQ(panel.shownRows().size(), 2u);

  // A fresh feed without doorbells: the selection falls back to All; one group shows no chips.
  auto only = std::make_unique<AlertFeed>(
      [&]() -> QCoro::Task<QList<VavivizAlert>> {
        co_return QList<VavivizAlert>{VavivizAlert("x", "person", "TWK0001", QDateTime::currentDateTime())};
      },
      [] {});
  AlertsPanel single(only.get(), names(), {}, {});
  single.select(QString("Sound"));
  runTask(only->poll());
  // The selection was made while this feed was still empty; the poll brings only a People alert,
  // so Sound has nothing to show and is dropped.
  EXPECT_EQ(single.selected(), std::nullopt);
  EXPECT_TRUE(single.chips().empty());
  single.select(QString("People"));
  EXPECT_EQ(single.selected(), QString("People"));  // the only group stays selected without a chip

  // Three failed polls: the warning shows above the alerts, which stay listed.
  cloud.script("GET", "/v2/alerts",
               QJsonArray{QJsonObject{{"status", 500}}, QJsonObject{{"status", 500}}, QJsonObject{{"status", 500}}});
  poll();
  poll();
  EXPECT_FALSE(panel.staleShown());
  poll();
  EXPECT_TRUE(panel.staleShown());
  EXPECT_TRUE(shows(&panel, "New alerts are not arriving. The station keeps trying."));
  // Still narrowed to Sound: failed polls change neither the selection nor the rows.
  EXPECT_EQ(panel.shownRows().size(), 2u);
  poll();
  EXPECT_FALSE(panel.staleShown());

  // The sound switch flips the feed's flag and the button's look.
  EXPECT_EQ(panel.soundButton()->toolTip(), "The arrival sound is on. Turn it off");
  panel.soundButton()->press();
  EXPECT_TRUE(feed->muted());
  EXPECT_EQ(panel.soundButton()->toolTip(), "The arrival sound is off. Turn it on");
  // The button counts as active while the sound is off.
  EXPECT_TRUE(panel.soundButton()->active());
  button(&panel, "Close")->press();
  EXPECT_EQ(closes, 1);
}

// The feed tells its listeners after every poll, also when nothing changed: the chips and the
// pictures on screen stay as they are at that moment, and a new alert does not make the others
// read their pictures again.
TEST_F(AlertsOnScreen, PanelKeepsItsChipsAndPicturesWhenTheFeedTellsAgain) {
  add("p1", "person", "TWK0001", 600);
  add("v1", "vehicle", "TWK0002", 300);
  add("p2", "person", "TWK0002", 120);
  poll();
  AlertsPanel panel(feed.get(), names(), {}, {});
  panel.resize(AlertsPanel::kWidth, 760);
  panel.show();
  // Relies on list rows and shownRows() having the same indexes. Headers are passed over, and a
  // row without a widget at the moment gives null, which the callers treat as no picture.
  auto pictureOf = [&](const QString& id) -> ui::NetPicture* {
    for (int i = 0; i < panel.list()->count(); ++i) {
      const auto* alert = std::get_if<VavivizAlert>(&panel.shownRows()[size_t(i)]);
      if (alert && alert->id() == id && panel.list()->rowAt(i))
        return panel.list()->rowAt(i)->findChild<ui::NetPicture*>();
    }
    return nullptr;
  };
  auto listed = [&] {
    QStringList ids;
    for (const auto& row : panel.shownRows())
      if (const auto* alert = std::get_if<VavivizAlert>(&row)) ids << alert->id();
    return ids;
  };
  const auto allPictures = [&] {
    for (const QString& id : listed())
      if (!pictureOf(id) || !pictureOf(id)->showsPicture()) return false;
    return true;
  };

  struct Case {
    const char* what;
    std::function<void()> tell;
    QStringList chips;
  };
  // Sound and Vehicles tie at one each; the doorbell is the newest alert, so its group is met
  // first and goes ahead.
  const QStringList four{"All 4", "People 2", "Sound 1", "Vehicles 1"};
  // The cases build on each other and must keep this order: the second adds the alert that the
  // third still counts.
  const Case cases[] = {
      {"a poll with nothing new", [&] { poll(); }, {"All 3", "People 2", "Vehicles 1"}},
      {"a poll with a new alert",
       [&] {
         add("d1", "doorbell", "TWK0001", 30);
         poll();
       },
       four},
      {"the sound switched off", [&] { feed->setMuted(true); }, four},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All pictures must be up beforehand, or one still loading would look like one lost through
    // the update.
    ASSERT_TRUE(QTest::qWaitFor(allPictures, 20000));
    // Taken before the change, so the new alert, whose picture cannot be there yet, is not
    // checked.
    const QStringList before = listed();
    // What the panel shows the moment it has been told, before the event loop comes round again.
    bool told = false;
    QStringList chipsShown, withoutPicture;
    // Qt calls directly connected slots in the order they were connected. The panel was built
    // earlier, so this check sees it after its own update.
    const auto check = QObject::connect(feed.get(), &AlertFeed::changed, &panel, [&] {
      told = true;
      for (ui::Chip* chip : panel.chips())
        if (chip->isVisible()) chipsShown << chip->text();
      for (const QString& id : before)
        if (!pictureOf(id) || !pictureOf(id)->showsPicture()) withoutPicture << id;
    });
    c.tell();
    // The slot refers to variables of this loop round and must not be called once they are gone.
    QObject::disconnect(check);
    ASSERT_TRUE(told);
    EXPECT_EQ(chipsShown, c.chips);
    EXPECT_EQ(withoutPicture, QStringList());
  }
  ASSERT_TRUE(QTest::qWaitFor(allPictures, 20000));
  shoot(&panel, "alerts-panel-after-polls.png");
}

TEST_F(AlertsOnScreen, EmptyPanelTexts) {
  // With no co_await or co_return inside, this lambda is a plain function: the exception leaves
  // the call itself, before there is a task to await.
  AlertFeed starting([]() -> QCoro::Task<QList<VavivizAlert>> { throw std::runtime_error("down"); }, {});
  AlertsPanel panel(&starting, names(), {}, {});
  // The text for an empty list depends on the feed's state: before any poll it is still reading,
  // while after three failures it no longer claims to be.
  EXPECT_EQ(panel.emptyText(), "Reading alerts…");
  runTask(starting.poll());
  runTask(starting.poll());
  runTask(starting.poll());
  EXPECT_EQ(starting.health(), FeedHealth::stale);
  EXPECT_EQ(panel.emptyText(), "No alerts yet");
}

}  // namespace
