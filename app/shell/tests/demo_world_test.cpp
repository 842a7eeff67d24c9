// The signed-in screen on the demo world (the demo's account, sites and cameras; camera_sim
// holds the four cameras that play as scripts/demo-cameras starts them, Car park stays offline;
// each camera's own memory card on Help and Recordings), run from mouse and keyboard: the
// layout menu, the pager, the camera rail, the status bar, the wall's keys, the account menu and
// signing out; the layout and site picks come back at the next sign-in. Pictures of the whole
// screen at three widths go to build/artifacts.
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "app/api/camera_check.h"
#include "app/help/help_page.h"
#include "app/recordings/recordings_page.h"
#include "app/ui/bar_button.h"
#include "app/ui/hover_row.h"
#include "app/ui/text_line.h"
#include "app/video/card_words.h"
#include "app/wall/account_menu.h"
#include "app/wall/camera_controls.h"
#include "app/wall/camera_details.h"
#include "app/wall/camera_rail.h"
#include "app/wall/camera_settings.h"
#include "app/wall/layout_menu.h"
#include "app/wall/pager.h"
#include "app/wall/site_menu.h"
#include "app/wall/status_bar.h"
#include "app/wall/top_bar.h"
#include "app/wall/wall_tile.h"
#include "live_station.h"
#include "toolkit/app_host.h"
#include "run_task.h"

namespace {

using live_station::SimCamera;

const std::vector<SimCamera> kPlaying = {{"TEST-10000001-PRKBR", "Front door", "demo-cam-1"},
                                         {"TEST-10000002-BBDNB", "Reception", "demo-cam-2"},
                                         {"TEST-20000001-REPRR", "Loading bay", "demo-cam-4"},
                                         {"TEST-20000002-NRAUV", "Aisle 3", "demo-cam-5"}};

// camera_sim's arguments for the demo's cameras, as scripts/demo starts them.
std::vector<std::string> demoCameras() {
  QProcess process;
  process.start(QStringLiteral(TVV_SOURCE_DIR "/scripts/demo-cameras"), {});
  if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
  std::vector<std::string> arguments;
  for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
    arguments.push_back(line.toStdString());
  return arguments;
}

QString artefact(const QString& name) {
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  return dir + '/' + name;
}

QJsonObject demoSeed() {
  QFile file(QStringLiteral(TVV_SOURCE_DIR "/scripts/demo-seed.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

class DemoWorld : public ::testing::Test {
 protected:
  live_station::World world;
  engine_sims::SimProcess cameras;

  // As scripts/demo starts it: the cloud first, so that the rendezvous servers can tell it which
  // cameras are registered.
  // Front door's card holds a stretch of yesterday (scripts/demo-clips seeds more, with media);
  // the cameras tell the cloud when they erase their cards.
  void SetUp() override {
    QJsonObject seed = demoSeed();
    ASSERT_FALSE(seed.isEmpty());
    const QString yesterday = QDate::currentDate().addDays(-1).toString("yyyyMMdd");
    const QJsonArray segments{
        QJsonObject{{"file", "/sd/1-1.ts"},
                    {"start", QDate::currentDate().addDays(-1).toString(Qt::ISODate) + "T10:00:00"},
                    {"seconds", 1800},
                    {"motion", true}}};
    seed["cards"] = QJsonObject{{"cam-1", QJsonObject{{"days", QJsonArray{yesterday}},
                                                      {"segments", QJsonObject{{yesterday, segments}}},
                                                      {"files", QJsonObject{}}}}};
    world.startCloud(seed);
    ASSERT_TRUE(world.startNetwork());
    ASSERT_TRUE(startCameras());
    ASSERT_TRUE(world.startStation(seed, {1440, 900}));
  }
  bool startCameras() {
    std::vector<std::string> arguments = demoCameras();
    arguments.insert(arguments.end(), {"--cloud", world.cloud->origin().toStdString()});
    return world.startCameras(cameras, arguments);
  }
  void TearDown() override { world.stop(); }

  bool signIn() {
    if (!QTest::qWaitFor([&] { return world.app->content() == VavivizApp::Content::login; }, 10000)) return false;
    auto* login = qobject_cast<LoginScreen*>(world.app->contentWidget());
    if (!login) return false;
    login->choosePhone(false);
    login->emailEdit()->setText("demo@tarnwick.test");
    login->passwordEdit()->setText("wall-demo-2026");
    login->_submit();
    if (!QTest::qWaitFor([&] { return world.app->content() == VavivizApp::Content::shell; }, 20000)) return false;
    return QTest::qWaitFor([&] { return !wall()->loading() && !wall()->busy(); }, 20000);
  }
  // Swaps by dragging, one after another, two at once and with the offline camera; `inPlace`: the
  // media plugin moves live cameras in place (the environment's seamless mode).
  void swapsShowPicturesAllTheWay(bool inPlace);
  WallScreen* screen() const { return world.screen(); }
  WallController* wall() const { return world.app->controller(); }
  _TopBar* bar() const { return screen()->topBar(); }
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wall()->busy(); }, 20000));
    QCoreApplication::processEvents();
  }
  void resize(int w, int h) {
    world.window->resize(w, h);
    QCoreApplication::processEvents();
    ASSERT_EQ(world.window->width(), w);
  }
  void key(int k) {
    QWidget* target = world.window->focusWidget() ? world.window->focusWidget() : screen();
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::processEvents();
  }
  void shoot(const QString& name) {
    QCoreApplication::processEvents();
    const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
    QDir().mkpath(dir);
    world.window->grab().save(dir + '/' + name);
  }
  static std::string text(const QString& s) { return s.toStdString(); }
  // The Recordings page on a camera's memory card.
  RecordingsPage* cardPage(const QString& serial) {
    screen()->_go(VavivizView::recordings);
    auto* page = qobject_cast<RecordingsPage*>(screen()->page());
    if (!page) return nullptr;
    const QList<Camera> all = wall()->allCameras();
    const auto camera = std::find_if(all.begin(), all.end(), [&](const Camera& c) { return c.serial() == serial; });
    if (camera == all.end()) return nullptr;
    page->_pickCamera(*camera);
    page->_pickSource(RecSource::card);
    return page;
  }
  // Clicks the tile in `cell` and opens its camera's settings: the card once its settings came, else null.
  CameraSettings* openSettings(int cell) {
    QTest::mouseClick(screen()->wallView()->tile(cell), Qt::LeftButton, {}, QPoint(30, 30));
    if (!live_station::waitUntil([&] { return screen()->cameraControls() != nullptr; }, 10000)) return nullptr;
    screen()->cameraControls()->button("details")->press();
    CameraSettings* card = screen()->cameraControls()->settingsCard();
    if (!card || !live_station::waitUntil([&] { return card->settings().has_value(); }, 30000)) return nullptr;
    return card;
  }
  void tap(CameraSettings* card, const QString& words) {
    ui::HoverRow* row = card->row(words);
    ASSERT_NE(row, nullptr) << text(words);
    ASSERT_TRUE(CameraSettings::clickable(row)) << text(words);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
  }
};

TEST_F(DemoWorld, TheSignedInScreenRunsFromMouseAndKeyboard) {
  ASSERT_TRUE(signIn());
  ASSERT_EQ(wall()->allCameras().size(), 5);
  // The bar, left to right, at 1440.
  EXPECT_EQ(text(bar()->places().join(' ')),
            "cameraListSwitch wordmark divider siteMenu dragArea layoutMenu fullScreenSwitch screenMenu wallDivider "
            "sosButton clock accountMenu captionButtons");
  EXPECT_EQ(bar()->accountMenu()->letter(), "D");
  EXPECT_EQ(bar()->siteMenu()->button()->toolTip(), "Choose which site the wall shows");
  EXPECT_EQ(wall()->layout().id, "9");

  // Layout "4": fitted caption first; two pages then.
  _LayoutMenu* layout = bar()->layoutMenu();
  layout->button()->press();
  ASSERT_TRUE(layout->isOpen());
  EXPECT_EQ(text(layout->content()->findChild<QLabel*>("layoutCaption")->text()),
            "Fitted to 5 cameras. Pick one to keep it.");
  shoot("demo_layout_menu.png");
  QTest::mouseClick(layout->content()->findChild<QWidget*>("layout_4"), Qt::LeftButton, {}, QPoint(8, 8));
  settle();
  EXPECT_FALSE(layout->isOpen());
  EXPECT_EQ(wall()->layout().id, "4");
  EXPECT_EQ(prefsStore().read("twk_vaviviz_layout"), "4");
  _Pager* pager = bar()->pager();
  // 1440 holds the narrow labels only beside "1 offline on other pages" (below).
  EXPECT_EQ(text(pager->pageLabel()->text()), "1 of 2");
  ASSERT_TRUE(pager->troubleButton()->isVisibleTo(pager));
  EXPECT_EQ(text(pager->troubleButton()->label()), "1 offline on other pages");
  EXPECT_TRUE(pager->tourButton()->isVisibleTo(pager));
  // The camera rail slides in, Car park first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen()->cameraRail() && screen()->railWidth() == _Rail::kWidth; }, 5000));
  const QStringList rows = screen()->cameraRail()->rows();
  ASSERT_GE(rows.size(), 2);
  EXPECT_EQ(text(rows[0]), "NOT PLAYING OR OFFLINE · 1");
  EXPECT_EQ(text(rows[1]), "TEST-10000003-FFMVR");
  // The status bar counts the page's four tiles as they play.
  EXPECT_TRUE(QTest::qWaitFor([&] { return wall()->counts().live == 4; }, 120000))
      << text(_StatusBar::words(screen()->statusBar()->left()));
  QCoreApplication::processEvents();  // the bars follow the cameras' states once per event-loop pass
  EXPECT_EQ(text(_StatusBar::words(screen()->statusBar()->left())), "4 live");
  // With "1 offline on other pages" and "More screens" the wide labels need more than 1440: the
  // bar keeps the narrow ones rather than cut faces, and leaves room to drag the window by.
  const QWidget* drag = bar()->findChild<QWidget*>("dragArea");
  EXPECT_FALSE(bar()->wide());
  EXPECT_GE(drag->width(), _TopBar::kDragRoom);
  shoot("demo_wall_1440.png");
  resize(1280, 800);
  EXPECT_FALSE(bar()->wide());
  EXPECT_GE(drag->width(), _TopBar::kDragRoom);
  shoot("demo_wall_1280.png");
  resize(1200, 800);
  EXPECT_FALSE(bar()->wide());
  EXPECT_EQ(text(pager->pageLabel()->text()), "1 of 2");
  shoot("demo_wall_1200.png");
  resize(1920, 1080);
  EXPECT_TRUE(bar()->veryWide());
  EXPECT_EQ(text(pager->pageLabel()->text()), "Page 1 of 2");
  EXPECT_GE(drag->width(), _TopBar::kDragRoom);
  shoot("demo_wall_1920.png");
  resize(1440, 900);

  // The rail's filter keeps Reception.
  _Rail* rail = screen()->cameraRail();
  QTest::keyClicks(rail->search(), "rec");
  EXPECT_EQ(text(rail->rows().join('|')), "TEST-10000002-BBDNB");
  shoot("demo_rail_filter.png");
  rail->clearButton()->press();
  screen()->setFocus();

  // The keys: arrows from tile to tile, Page Down, Enter, Escape, F11.
  key(Qt::Key_Right);
  const auto first = wall()->selected();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, wall()->tiles()[0]->serial());
  key(Qt::Key_Right);
  EXPECT_EQ(wall()->selected(), wall()->tiles()[1]->serial());
  key(Qt::Key_Down);
  EXPECT_EQ(wall()->selected(), wall()->tiles()[3]->serial());
  EXPECT_TRUE(text(_StatusBar::words(screen()->statusBar()->right())).find("TEST-") != std::string::npos);
  key(Qt::Key_PageDown);
  settle();
  EXPECT_EQ(wall()->page(), 1);
  EXPECT_EQ(text(pager->pageLabel()->text()), "Page 2 of 2");
  key(Qt::Key_PageUp);
  settle();
  key(Qt::Key_Return);
  settle();
  EXPECT_TRUE(wall()->zoomedFrom().has_value());
  key(Qt::Key_Escape);
  settle();
  EXPECT_FALSE(wall()->zoomedFrom().has_value());
  key(Qt::Key_F11);
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen()->wallMode(); }, 5000));
  EXPECT_FALSE(bar()->isVisible());
  shoot("demo_wall_mode.png");
  key(Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !screen()->wallMode(); }, 5000));
  key(Qt::Key_Escape);
  EXPECT_FALSE(wall()->selected().has_value());

  // The tool rail switches the view and back.
  screen()->_go(VavivizView::help);
  EXPECT_NE(screen()->page(), nullptr);
  screen()->_go(VavivizView::wall);
  EXPECT_EQ(screen()->page(), nullptr);

  // A site pick, kept for the next sign-in.
  _SiteMenu* site = bar()->siteMenu();
  site->button()->press();
  ASSERT_TRUE(site->isOpen());
  shoot("demo_site_menu.png");
  QTest::mouseClick(site->content()->findChild<QWidget*>("site_site-hq"), Qt::LeftButton, {}, QPoint(8, 8));
  settle();
  EXPECT_EQ(wall()->site(), "site-hq");

  // The account menu and signing out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.session->plan().has_value(); }, 10000));
  _AccountMenu* account = bar()->accountMenu();
  account->button()->press();
  ASSERT_TRUE(account->isOpen());
  QWidget* content = account->content();
  EXPECT_EQ(text(content->findChild<ui::TextLine*>("signedInAs")->text()), "demo@tarnwick.test");
  EXPECT_EQ(text(content->findChild<ui::TextLine*>("planName")->text()), "Pro plan");
  shoot("demo_account_menu.png");
  QTest::mouseClick(content->findChild<QWidget*>("signOut"), Qt::LeftButton, {}, QPoint(8, 8));
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.app->content() == VavivizApp::Content::login; }, 20000));

  // The next sign-in restores the site and its layout ("4" was stored for all sites; Head office
  // has none of its own, so its three cameras are fitted).
  ASSERT_TRUE(signIn());
  EXPECT_EQ(wall()->site(), "site-hq");
  EXPECT_EQ(text(wall()->siteName()), "Head office");
  runTask(wall()->chooseSite(QString()));
  settle();
  EXPECT_EQ(wall()->layout().id, "4");
  EXPECT_TRUE(wall()->layoutRemembered());
}

// Each camera answers its own memory card: Front door holds the demo's card, the other three have
// none and say so, on Help and on the Recordings page.
TEST_F(DemoWorld, EachCameraReportsItsOwnMemoryCard) {
  ASSERT_TRUE(signIn());
  const auto words = [&](const QString& serial) { return cardWords(world.app->video()->info(serial)); };
  for (const SimCamera& camera : kPlaying)
    ASSERT_TRUE(live_station::waitUntil([&] { return words(camera.serial).has_value(); }, 120000)) << text(camera.name);
  const std::map<QString, QString> expected = {{"Front door", "In place · 29 GB · 66% used"},
                                               {"Reception", "No card"},
                                               {"Loading bay", "No card"},
                                               {"Aisle 3", "No card"}};
  for (const SimCamera& camera : kPlaying) EXPECT_EQ(text(*words(camera.serial)), text(expected.at(camera.name)));

  screen()->_go(VavivizView::help);
  ASSERT_NE(screen()->page(), nullptr);
  shoot("demo_help_cards.png");

  screen()->_go(VavivizView::recordings);
  auto* page = qobject_cast<RecordingsPage*>(screen()->page());
  ASSERT_NE(page, nullptr);
  const QList<Camera> all = wall()->allCameras();
  const auto reception =
      std::find_if(all.begin(), all.end(), [](const Camera& c) { return c.serial() == "TEST-10000002-BBDNB"; });
  ASSERT_NE(reception, all.end());
  page->_pickCamera(*reception);
  page->_pickSource(RecSource::card);
  EXPECT_EQ(page->_cardKnown(), false);
  EXPECT_EQ(text(page->bodyWords()),
            "Reception reports no memory card, so there is nothing to read.\nIts cloud clips are under \"Cloud\".");
  shoot("demo_recordings_no_card.png");
}

// Erasing Front door's card from its settings: the camera empties it, drops off and comes back by
// itself. Its details then say the card is empty, and its Recordings page finds nothing on it (the
// cloud that relays the card heard from the camera).
TEST_F(DemoWorld, AnErasedCardIsEmptyOnceItsCameraIsBack) {
  ASSERT_TRUE(signIn());
  const QString door = kPlaying[0].serial;
  ASSERT_TRUE(live_station::waitUntil([&] { return world.state(door) == "live"; }, 120000)) << text(world.state(door));
  const auto words = [&] { return cardWords(world.app->video()->info(door)).value_or(QString()); };
  ASSERT_TRUE(live_station::waitUntil([&] { return words() == "In place · 29 GB · 66% used"; }, 60000))
      << text(words());
  RecordingsPage* page = cardPage(door);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(live_station::waitUntil([&] { return page->segments() && !page->segments()->isEmpty(); }, 30000))
      << text(page->bodyWords());
  screen()->_go(VavivizView::wall);

  // The tile's panel, its details and the camera's settings: erase the card.
  const auto tiles = wall()->tiles();
  const auto at = std::find_if(tiles.begin(), tiles.end(), [&](const auto& t) { return t && t->serial() == door; });
  ASSERT_NE(at, tiles.end());
  CameraSettings* card = openSettings(int(at - tiles.begin()));
  ASSERT_NE(card, nullptr);
  const auto controls = [&] { return screen()->cameraControls(); };
  tap(card, "Erase the memory card");
  tap(card, "Erase the card");
  ASSERT_TRUE(live_station::waitUntil([&] { return card->note().has_value(); }, 30000));
  EXPECT_EQ(card->note(), "The card is being erased.");
  shoot("demo_erase_note.png");
  EXPECT_EQ(cameras.events("card_erased").size(), 1u);

  // The camera restarts and the wall brings it back by itself, its card empty.
  ASSERT_TRUE(live_station::waitUntil([&] { return world.state(door) != "live"; }, 30000));
  ASSERT_TRUE(live_station::waitUntil([&] { return world.state(door) == "live"; }, 120000)) << text(world.state(door));
  EXPECT_TRUE(live_station::waitUntil([&] { return words() == "In place · 29 GB · 0% used"; }, 60000)) << text(words());
  // The camera's details say so too.
  QTest::mouseClick(screen()->wallView()->tile(int(at - tiles.begin())), Qt::LeftButton, {}, QPoint(30, 30));
  ASSERT_TRUE(live_station::waitUntil([&] { return controls() != nullptr; }, 10000));
  if (!controls()->details()) controls()->button("details")->press();
  const auto detailsSay = [&] {
    if (!controls() || !controls()->details()) return QString();
    for (const auto& [label, value] : controls()->details()->rows())
      if (label == QStringLiteral("Memory card")) return value;
    return QString();
  };
  EXPECT_TRUE(live_station::waitUntil([&] { return detailsSay() == "In place · 29 GB · 0% used"; }, 30000))
      << text(detailsSay());
  // The panel is placed again as its settings card fills in: the picture waits for the card.
  EXPECT_TRUE(live_station::waitUntil(
      [&] { return controls() && controls()->settingsCard() && controls()->settingsCard()->settings().has_value(); },
      30000));
  QCoreApplication::processEvents();
  shoot("demo_erase_details_after.png");
  page = cardPage(door);
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(live_station::waitUntil([&] { return page->days().has_value(); }, 30000)) << text(page->bodyWords());
  EXPECT_EQ(text(page->bodyWords()), "Front door reports no recordings on its card.");
  shoot("demo_erase_recordings_after.png");
}

// The cameras go away long enough for the station to stop trying, then come back: the cloud
// hears it from the rendezvous servers, and the wall plays them again without anyone clicking.
// While a camera plays, the cloud last heard from it just now; once it stops, at its last
// registration, which stays. Help's check says both.
// Tiles swapped by dragging: a live camera's new cell shows a picture of it all the way, its last
// one until its video plays there (or its tile's waiting words), never an empty or black cell.
// Swaps come one after another, two at once, and with Car park, which is offline.
void DemoWorld::swapsShowPicturesAllTheWay(bool inPlace) {
  const QByteArray seamless = qgetenv("TWK_VAVIVIZ_SEAMLESS");
  qputenv("TWK_VAVIVIZ_SEAMLESS", inPlace ? "1" : "0");
  const auto restore = qScopeGuard([seamless] { qputenv("TWK_VAVIVIZ_SEAMLESS", seamless); });
  const QString name = inPlace ? QStringLiteral("demo_swap_in_place") : QStringLiteral("demo_swap");
  ASSERT_TRUE(signIn());
  const SimCamera carPark = {"TEST-10000003-FFMVR", "Car park", "demo-cam-3"};
  ASSERT_TRUE(live_station::waitUntil([&] { return world.allLive(kPlaying); }, 120000));
  const auto tileAt = [&](int cell) { return screen()->wallView()->tile(cell); };
  const auto cellOf = [&](const QString& serial) {
    const auto tiles = wall()->tiles();
    for (int i = 0; i < tiles.size(); ++i)
      if (tiles[i] && tiles[i]->serial() == serial) return i;
    return -1;
  };
  // Every playing camera's cell shows its own colour, on the wall texture itself.
  const auto eachShowsItsOwn = [&](const QImage& view) {
    for (const SimCamera& c : kPlaying)
      if (!live_station::showsColourOf(view.copy(world.cellOf(c.serial)), c.serial)) return false;
    return true;
  };
  QImage view;
  ASSERT_TRUE(live_station::waitUntil([&] { return eachShowsItsOwn(view = world.wallPicture()); }, 60000));

  struct Step {
    const char* name;
    std::vector<std::pair<QString, QString>> swaps;  // dragged, target; sent without waiting
  };
  const QString door = kPlaying[0].serial, reception = kPlaying[1].serial, bay = kPlaying[2].serial,
                aisle = kPlaying[3].serial;
  const std::vector<Step> steps = {
      {"one", {{door, reception}}},
      {"again", {{reception, bay}}},
      {"back", {{bay, reception}}},
      {"two_at_once", {{door, aisle}, {bay, reception}}},
      {"with_offline", {{aisle, carPark.serial}}},
      {"offline_back", {{carPark.serial, aisle}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    QSet<QString> moved;
    for (const auto& [dragged, target] : step.swaps) {
      moved << dragged << target;
      QCoro::connect(wall()->swap(dragged, target), world.window.get(), [] {});
    }
    // Until each moved camera plays in its new cell (the wall shows its picture there, and the
    // picture moves on): a moved live tile that lets the wall show through must find a camera's
    // picture there all the while.
    QString fault, wallFault;
    QImage faulty;
    int samples = 0;
    QHash<QString, QImage> before;  // each playing camera's cell in the last sample that showed it
    QSet<QString> playing;
    const bool settled = live_station::waitUntil(
        [&] {
          view = world.wallPicture();
          ++samples;
          // The wall frame itself draws something in every cell all the while: a camera, its
          // last picture or a placeholder, never a cell left black.
          const QSize box = screen()->wallView()->boxRect().size().toSize();
          const QImage frame =
              world.engine->textures()->frame(*world.app->video()->textureId(), box.width(), box.height());
          const Layout layout = wall()->layout().layout;
          for (int cell = 0; !frame.isNull() && wallFault.isEmpty() && cell < layout.cells(); ++cell) {
            if (drawsIn(frame, wallCellRect(layout, cell, frame.size()).toAlignedRect())) continue;
            wallFault = QString("the wall frame is black in cell %1 (sample %2)").arg(cell).arg(samples);
            frame.save(artefact(QString(name + "_%1_black_cell.png").arg(step.name)));
          }
          for (const QString& serial : std::as_const(moved)) {
            const int cell = cellOf(serial);
            const _Tile* tile = cell >= 0 ? tileAt(cell) : nullptr;
            if (!tile || !tile->live() || !tile->fields().still.isNull()) continue;
            const QImage picture = view.copy(world.cellOf(serial));
            if (fault.isEmpty() && !live_station::showsCameraPicture(picture)) {
              fault = QString("%1 shows no picture in cell %2 (sample %3)").arg(serial).arg(cell).arg(samples);
              faulty = view;
              const QSize box = screen()->wallView()->boxRect().size().toSize();
              world.engine->textures()
                  ->frame(*world.app->video()->textureId(), box.width(), box.height())
                  .save(artefact(QString(name + "_%1_fault_texture.png").arg(step.name)));
            }
            if (!live_station::showsColourOf(picture, serial)) continue;
            const auto last = before.constFind(serial);
            if (last != before.constEnd() && *last != picture) playing << serial;
            before.insert(serial, picture);
          }
          for (const QString& serial : std::as_const(moved))
            if (serial != carPark.serial && !playing.contains(serial)) return false;
          return !wall()->busy();
        },
        60000);
    view.save(artefact(QString(name + "_%1.png").arg(step.name)));
    if (!faulty.isNull()) faulty.save(artefact(QString(name + "_%1_fault.png").arg(step.name)));
    EXPECT_TRUE(fault.isEmpty()) << text(fault);
    EXPECT_TRUE(wallFault.isEmpty()) << text(wallFault);
    ASSERT_TRUE(settled) << "the cameras do not show their own pictures again";
    EXPECT_NE(world.state(carPark.serial), "live");
  }
}

TEST_F(DemoWorld, SwappedCamerasShowAPictureInTheirNewCellsAllTheWay) { swapsShowPicturesAllTheWay(false); }

TEST_F(DemoWorld, CamerasSwappedInPlaceShowAPictureInTheirNewCellsAllTheWay) { swapsShowPicturesAllTheWay(true); }

// A page turned away and back: the cameras start their video again in their cells. A tile that
// shows the wall again (live, no picture of its own over it) must find its camera's picture
// there, never the cell's empty picture or a black cell.
TEST_F(DemoWorld, CamerasBackFromAnotherPageShowTheirPicturesOnceLive) {
  ASSERT_TRUE(signIn());
  ASSERT_TRUE(live_station::waitUntil([&] { return world.allLive(kPlaying); }, 120000));
  runTask(wall()->chooseLayout(layoutById("4")));
  ASSERT_EQ(wall()->pages(), 2);
  const auto eachShowsItsOwn = [&](const QImage& view) {
    for (const SimCamera& c : kPlaying)
      if (!live_station::showsColourOf(view.copy(world.cellOf(c.serial)), c.serial)) return false;
    return true;
  };
  ASSERT_TRUE(live_station::waitUntil([&] { return !wall()->busy() && eachShowsItsOwn(world.wallPicture()); }, 60000));
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    wall()->goToPage(1);
    ASSERT_TRUE(live_station::waitUntil([&] { return !wall()->busy(); }, 30000));
    wall()->goToPage(0);
    QString fault;
    QImage faulty;
    const bool back = live_station::waitUntil(
        [&] {
          const QImage view = world.wallPicture();
          for (const SimCamera& c : kPlaying) {
            const auto tiles = wall()->tiles();
            int cell = -1;
            for (int i = 0; i < tiles.size(); ++i)
              if (tiles[i] && tiles[i]->serial() == c.serial) cell = i;
            const _Tile* tile = cell >= 0 ? screen()->wallView()->tile(cell) : nullptr;
            if (!tile || !tile->live() || !tile->fields().picture.isNull() || !tile->fields().still.isNull()) continue;
            if (fault.isEmpty() && !live_station::showsCameraPicture(view.copy(world.cellOf(c.serial)))) {
              fault = c.name + QStringLiteral(" shows the wall without its picture");
              faulty = view;
            }
          }
          return !wall()->busy() && eachShowsItsOwn(view);
        },
        60000);
    if (!faulty.isNull()) faulty.save(artefact(QStringLiteral("demo_page_back_%1_fault.png").arg(turn)));
    EXPECT_TRUE(fault.isEmpty()) << text(fault);
    ASSERT_TRUE(back) << "the cameras do not show their own pictures again";
  }
}

// "Restart now" in a camera's settings: the camera stays away as a real one does (half a minute
// in the demo world); all the while its tile says it restarts, no trouble bar offers to try it
// again, the wall never gives up on it, and it plays again without a click.
TEST_F(DemoWorld, ARestartTheUserAskedForComesBackByItself) {
  ASSERT_TRUE(signIn());
  const QString door = kPlaying[0].serial;
  ASSERT_TRUE(live_station::waitUntil([&] { return world.state(door) == "live"; }, 120000)) << text(world.state(door));
  const auto tiles = wall()->tiles();
  const auto at = std::find_if(tiles.begin(), tiles.end(), [&](const auto& t) { return t && t->serial() == door; });
  ASSERT_NE(at, tiles.end());
  const int cell = int(at - tiles.begin());
  CameraSettings* card = openSettings(cell);
  ASSERT_NE(card, nullptr);
  tap(card, "Restart the camera");
  tap(card, "Restart now");
  ASSERT_TRUE(live_station::waitUntil([&] { return world.state(door) != "live"; }, 30000));
  QElapsedTimer away;
  away.start();
  std::string fault;
  bool shot = false;
  const bool back = live_station::waitUntil(
      [&] {
        if (world.state(door) == "live") return true;
        if (!shot && away.elapsed() >= 20000) {
          shot = true;
          shoot("demo_restart_away.png");
        }
        if (!fault.empty()) return false;
        const _Tile* tile = screen()->wallView()->tile(cell);
        if (screen()->troubleBar())
          fault = "a trouble bar";
        else if (wall()->resting(door))
          fault = "rested";
        else if (tile && tile->message() && tile->message()->detail() != CameraSettings::kRestarting)
          fault = "its tile says " + text(tile->message()->label()) + ": " +
                  text(tile->message()->detail().value_or(QString()));
        if (!fault.empty()) shoot("demo_restart_fault.png");
        return false;
      },
      150000);
  EXPECT_EQ(fault, "");
  ASSERT_TRUE(back) << text(world.state(door));
  EXPECT_GE(away.elapsed(), 20000) << "the camera came back before its restart was over";
  QTest::qWait(1000);
  shoot("demo_restart_back.png");
}

TEST_F(DemoWorld, CamerasThatComeBackPlayAgainByThemselves) {
  ASSERT_TRUE(signIn());
  const QString door = kPlaying[0].serial;
  ASSERT_TRUE(live_station::waitUntil([&] { return world.state(door) == "live"; }, 120000)) << text(world.state(door));
  const QList<Camera> all = wall()->allCameras();
  const auto camera = std::find_if(all.begin(), all.end(), [&](const Camera& c) { return c.serial() == door; });
  ASSERT_NE(camera, all.end());
  // What the cloud says of the camera: one question at a time, at most four a second, the latest
  // answer kept.
  CameraCheck check(world.client.get());
  std::optional<CheckFacts> told;
  bool asking = false;
  QElapsedTimer since;
  const auto cloudSays = [&](const std::function<bool(const CheckFacts&)>& wanted) {
    told.reset();
    return live_station::waitUntil(
        [&] {
          if (told && wanted(*told)) return true;
          if (!asking && (!since.isValid() || since.elapsed() >= 250)) {
            asking = true;
            since.start();
            QCoro::connect(check.gather(*camera, std::nullopt), world.window.get(), [&](CheckFacts facts) {
              told = std::move(facts);
              asking = false;
            });
          }
          return false;
        },
        30000);
  };
  // What Help's check of the camera says it was last heard from.
  const auto helpSays = [&](const QString& picture) {
    screen()->_go(VavivizView::help);
    auto* help = qobject_cast<HelpPage*>(screen()->page());
    if (!help) return std::string("no Help page");
    help->pick(door);
    if (!live_station::waitUntil([&] { return !help->checking() && help->result(); }, 40000))
      return std::string("no finding");
    QCoreApplication::processEvents();
    shoot(picture);
    std::string words;
    for (const CheckStep& step : help->result()->steps)
      if (step.title == QStringLiteral("Last heard from")) words = text(step.text);
    screen()->_go(VavivizView::wall);
    return words;
  };

  ASSERT_TRUE(cloudSays([](const CheckFacts& f) { return f.online == std::optional<bool>(true); }));
  ASSERT_TRUE(told->lastHeard.has_value());
  EXPECT_LE(std::abs(told->lastHeard->secsTo(QDateTime::currentDateTime())), 5);
  EXPECT_EQ(helpSays("demo_help_playing.png"), "In the last half hour (just now).");

  const QDateTime stopping = QDateTime::currentDateTime();
  cameras.terminate();  // stopped: the cameras say goodbye to the station first
  const QDateTime stopped = QDateTime::currentDateTime();
  ASSERT_TRUE(cloudSays([](const CheckFacts& f) { return f.online == std::optional<bool>(false); }));
  const std::optional<QDateTime> lastHeard = told->lastHeard;
  ASSERT_TRUE(lastHeard.has_value());
  // Registered every second until it stopped, not when the servers let go of it seconds later.
  EXPECT_LE(*lastHeard, stopped);
  EXPECT_GE(*lastHeard, stopping.addSecs(-2));
  EXPECT_EQ(helpSays("demo_help_stopped.png"), "Just now.");
  ASSERT_TRUE(live_station::waitUntil(
      [&] {
        const auto status = wall()->statusOf(door);
        return status && status->reason == QStringLiteral("resting");
      },
      180000));
  ASSERT_TRUE(cloudSays([](const CheckFacts&) { return true; }));
  EXPECT_EQ(told->online, std::optional<bool>(false));
  EXPECT_EQ(told->lastHeard, lastHeard);

  ASSERT_TRUE(startCameras());
  EXPECT_TRUE(live_station::waitUntil([&] { return world.state(door) == "live"; }, 180000))
      << text(world.state(door)) << (wall()->statusOf(door) && wall()->statusOf(door)->reason ? " resting" : "");
}

}  // namespace
