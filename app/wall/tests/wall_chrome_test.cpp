// The wall screen's chrome under Xvfb against the fake cloud, with the engine scripted: the top
// bar by width, its menus (site, layout, account), the pager and the tour. Pictures go to
// build/artifacts.
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QToolTip>
#include <QScreen>
#include <QTimeZone>
#include <gtest/gtest.h>

#include "app/alerts/alert_feed.h"
#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/recordings.h"
#include "app/api/session.h"
#include "app/platform/vaviviz_settings.h"
#include "app/recordings/local_recorder.h"
#include "app/ui/bar_button.h"
#include "app/ui/brand.h"
#include "app/ui/hover_row.h"
#include "app/ui/status_dot.h"
#include "app/ui/text_line.h"
#include "app/video/wall_video.h"
#include "app/wall/account_menu.h"
#include "app/wall/camera_rail.h"
#include "app/wall/status_bar.h"
#include "app/wall/tool_rail.h"
#include "app/wall/layout_menu.h"
#include "app/wall/pager.h"
#include "app/wall/screen_hub.h"
#include "app/wall/screen_menu.h"
#include "app/wall/site_menu.h"
#include "app/wall/top_bar.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "scripted_engine.h"
#include "station_folders.h"

namespace {

const char* kNames[] = {"Front door", "Reception", "Car park", "Loading bay", "Aisle 3", "Back gate",
                        "Stairs",     "Lobby",     "Garden",   "Office",      "Shop",    "Till"};

QString serialOf(int i) { return QStringLiteral("CAM%1").arg(i, 2, 10, QLatin1Char('0')); }

// `count` cameras; the first three at site s1, the rest at s2; `offline` are not online.
QJsonObject world(int count, QList<int> offline = {}, QJsonObject claims = {}, QJsonArray events = {}) {
  QJsonArray devices;
  for (int i = 1; i <= count; ++i)
    devices.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                               {"serial", serialOf(i)},
                               {"name", i <= 12 ? QString(kNames[i - 1]) : QStringLiteral("Camera %1").arg(i)},
                               {"site", i <= 3 ? "s1" : "s2"},
                               {"online", !offline.contains(i)},
                               {"password", QStringLiteral("pw%1").arg(i)}});
  QJsonObject account{
      {"email", "demo@tarnwick.test"},
      {"password", "pw"},
      {"subscription",
       QJsonObject{{"plan", QJsonObject{{"name", "Pro"},
                                        {"features", QJsonArray{QJsonObject{{"feature_key", "cloud_cameras"},
                                                                            {"feature_value", "8"}}}}}},
                   {"status", "active"},
                   {"current_period_end", "2026-12-01T00:00:00Z"}}}};
  if (!claims.isEmpty()) account["claims"] = claims;
  return QJsonObject{{"accounts", QJsonArray{account}},
                     {"events", events},
                     {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Head office"}},
                                          QJsonObject{{"id", "s2"}, {"name", "Warehouse"}}}},
                     {"devices", devices}};
}

class WallChromeTest : public ::testing::Test {
 protected:
  // `site`: the site an extra screen opens on.
  void boot(const QJsonObject& seed, bool extra = false, int width = 1440, std::optional<QString> site = std::nullopt) {
    cloud = std::make_unique<FakeCloudProcess>(seed);
    client = std::make_unique<ApiClient>(secureStore(), cloud->origin());
    session = std::make_unique<Session>(client.get());
    runTask(session->signIn("demo@tarnwick.test", "pw"));
    repository = std::make_unique<CamerasRepository>(client.get());
    video = std::make_unique<WallVideo>(
        extra ? 16 : 64, false, 1.0,
        [this](int, std::function<void(int)>, bool, double) {
          auto made = std::make_unique<ScriptedEngine>();
          engine = made.get();
          return made;
        },
        [](const QString&) {});
    wall = std::make_unique<WallController>(QString(), extra ? 16 : 64, 0, std::nullopt, site,
                                            prefsStore(QStringLiteral("prefs_chrome.json")), repository.get(),
                                            video.get());
    if (!extra) {
      feed = std::make_unique<AlertFeed>(
          [this]() -> QCoro::Task<QList<VavivizAlert>> {
            QList<VavivizAlert> copy = alerts;
            co_return copy;
          },
          [] {});
      runTask(feed->poll());
    }
    runTask(video->start());
    window.resize(width, 860);
    screen = new WallScreen({session.get(), wall.get(), video.get(), feed.get(), extra, hub, nullptr}, &window);
    screen->setGeometry(window.rect());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void load() {
    runTask(wall->load());
    settle();
  }
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wall->busy(); }, 30000));
    QCoreApplication::processEvents();
  }
  void resize(int width) {
    window.resize(width, 860);
    screen->setGeometry(window.rect());
    QCoreApplication::processEvents();
  }
  void key(int k, bool repeat = false) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, QString(), repeat);
    QCoreApplication::sendEvent(window.focusWidget() ? window.focusWidget() : screen, &press);
    QCoreApplication::processEvents();
  }
  bool railOpen() {
    return QTest::qWaitFor([&] { return screen->cameraRail() && screen->railWidth() == _Rail::kWidth; }, 5000);
  }
  void state(int i, const QString& phase) {
    engine->events.publish(CameraStateEvent(serialOf(i), i - 1, phase, 0, std::nullopt, std::nullopt));
    QCoreApplication::processEvents();
  }
  void shoot(const QString& name) {
    QCoreApplication::processEvents();
    const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
    QDir().mkpath(dir);
    window.grab().save(dir + '/' + name);
  }
  _TopBar* bar() const { return screen->topBar(); }
  template <class T = QWidget>
  T* inMenu(QWidget* content, const QString& name) {
    return content ? content->findChild<T*>(name) : nullptr;
  }

  ScopedStationFolders folders;
  std::unique_ptr<FakeCloudProcess> cloud;
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<Session> session;
  std::unique_ptr<CamerasRepository> repository;
  std::unique_ptr<WallVideo> video;
  ScriptedEngine* engine = nullptr;
  std::unique_ptr<WallController> wall;
  std::unique_ptr<AlertFeed> feed;
  QList<VavivizAlert> alerts;
  ScreenHub* hub = nullptr;  // the screen menu is shown only with one
  QWidget window;
  WallScreen* screen = nullptr;
};

TEST_F(WallChromeTest, BarPlacesAndLabelsFollowItsWidth) {
  boot(world(5, {3}));
  // Loading: no wall controls.
  EXPECT_EQ(bar()->places().join(' ').toStdString(),
            "cameraListSwitch wordmark divider siteMenu dragArea sosButton clock accountMenu captionButtons");
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  ASSERT_EQ(wall->pages(), 2);
  // The cloud lists the offline camera last.
  ASSERT_EQ(wall->cameras().last().serial(), serialOf(3));

  struct Case {
    int width;
    bool wide, veryWide;
    const char* railLabel;
    const char* page;
    const char* suffix;
  };
  // With "1 offline on other pages" in it, the labels of a class need more than its least width:
  // at 1280 the bar keeps the narrow faces, at 1440 the wide ones.
  const Case cases[] = {{1279, false, false, "", "1 of 2", ""},
                        {1280, false, false, "", "1 of 2", ""},
                        {1440, true, false, "Cameras", "Page 1 of 2", ""},
                        {1600, true, true, "Cameras", "Page 1 of 2", "Vaviviz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    resize(c.width);
    EXPECT_EQ(bar()->width(), c.width);
    EXPECT_EQ(bar()->wide(), c.wide);
    EXPECT_EQ(bar()->veryWide(), c.veryWide);
    EXPECT_EQ(bar()->places().join(' ').toStdString(),
              "cameraListSwitch wordmark divider siteMenu dragArea pager layoutMenu fullScreenSwitch wallDivider "
              "sosButton clock accountMenu captionButtons");
    EXPECT_EQ(bar()->railSwitch()->label(), c.railLabel);
    EXPECT_EQ(bar()->fullScreenSwitch()->label(), c.wide ? "Full screen" : "");
    EXPECT_EQ(bar()->pager()->pageLabel()->text(), c.page);
    EXPECT_EQ(bar()->pager()->tourButton()->button()->label(), c.wide ? "Tour" : "");
    EXPECT_EQ(bar()->wordmark()->suffix(), c.suffix);
    EXPECT_EQ(bar()->accountMenu()->labelShown(), c.veryWide);
    EXPECT_EQ(bar()->accountMenu()->letter(), "D");
    // A menu's place follows its button as the bar widens (its face grows): nothing is cut.
    for (const char* menu : {"siteMenu", "layoutMenu", "accountMenu"}) {
      const QWidget* place = bar()->findChild<QWidget*>(menu);
      EXPECT_GE(place->width(), place->findChild<ui::BarButton*>()->width()) << menu;
    }
    // Everything fits: the caption buttons end at the right edge.
    const QWidget* caption = bar()->findChild<QWidget*>("captionButtons");
    EXPECT_LE(caption->geometry().right(), c.width - 1);
    EXPECT_GE(bar()->findChild<QWidget*>("dragArea")->width(), _TopBar::kDragRoom);
    // Left to right in their order, none over another.
    const QWidget* previous = nullptr;
    for (const QString& name : bar()->places()) {
      const QWidget* place = bar()->findChild<QWidget*>(name);
      ASSERT_NE(place, nullptr) << name.toStdString();
      if (previous) {
        EXPECT_GT(place->x(), previous->geometry().right()) << name.toStdString();
      }
      EXPECT_GE(place->width(), 0) << name.toStdString();
      previous = place;
    }
    shoot(QStringLiteral("chrome_bar_%1.png").arg(c.width));
  }
  // A menu opened before the bar has settled at a new width still hangs under its button.
  window.resize(1279, 860);
  screen->setGeometry(window.rect());
  QCoreApplication::processEvents();
  window.resize(1440, 860);
  screen->setGeometry(window.rect());
  _LayoutMenu* layout = bar()->layoutMenu();
  layout->button()->press();
  QCoreApplication::processEvents();
  ASSERT_TRUE(layout->isOpen());
  EXPECT_EQ(layout->content()->parentWidget()->x(), layout->button()->mapTo(&window, QPoint()).x());
  layout->toggle();
  // Car park, offline, is on the second page: the trouble button brings it up.
  _Pager* pager = bar()->pager();
  EXPECT_FALSE(pager->previousButton()->enabledAction());
  EXPECT_TRUE(pager->nextButton()->enabledAction());
  ASSERT_TRUE(pager->troubleButton()->isVisibleTo(pager));
  EXPECT_EQ(pager->troubleButton()->label(), "1 offline on other pages");
  EXPECT_EQ(pager->troubleButton()->toolTip(), "Not on this page and offline:\nCar park\n\nClick to go to the first");
  pager->troubleButton()->press();
  settle();
  EXPECT_EQ(wall->page(), 1);
  EXPECT_EQ(wall->selected(), serialOf(3));
  EXPECT_FALSE(pager->troubleButton()->isVisibleTo(pager));
  EXPECT_TRUE(pager->previousButton()->enabledAction());
  EXPECT_FALSE(pager->nextButton()->enabledAction());
  EXPECT_EQ(pager->pageLabel()->toolTip(),
            "The site has more cameras than the wall shows at once.\nThis is page 2 of 2.");
  pager->previousButton()->press();
  settle();
  EXPECT_EQ(wall->page(), 0);
  // The tour steps on and off from its button.
  ui::BarButton* tour = pager->tourButton()->button();
  for (int expected : {15, 30, 60, 0}) {
    tour->press();
    QCoreApplication::processEvents();
    EXPECT_EQ(wall->tour(), expected);
    EXPECT_EQ(tour->active(), expected > 0);
  }
  // One page: no pager at all.
  runTask(wall->chooseLayout(layoutById("9")));
  settle();
  EXPECT_FALSE(bar()->places().contains("pager"));
  EXPECT_EQ(pager->sizeHint().width(), 0);
}

// While one camera is enlarged the wall shows one camera per page: the pager counts cameras, not
// the pages of the wall the user came from (which may have one), and the offline camera it names
// is one not shown, wherever it lies on that wall. Back on the wall, the pager is the wall's again.
TEST_F(WallChromeTest, WhileOneCameraIsEnlargedThePagerSpeaksOfCameras) {
  boot(world(5, {3}));
  load();
  struct Case {
    const char* layout;
    const char* back;  // the page label back on the wall; empty: no pager there
  };
  const Case cases[] = {{"1+5", ""}, {"4", "1 of 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    runTask(wall->chooseLayout(layoutById(c.layout)));
    settle();
    wall->toggleZoom(wall->cameras().at(1));
    settle();
    ASSERT_TRUE(wall->zoomedFrom());
    ASSERT_TRUE(bar()->places().contains("pager"));
    _Pager* pager = bar()->pager();
    const QString word = bar()->wide() ? "Camera " : "";
    EXPECT_EQ(pager->pageLabel()->text(), word + "2 of 5");
    EXPECT_EQ(pager->pageLabel()->toolTip(),
              "One camera is shown large: camera 2 of 5.\nEsc goes back to the wall of cameras.");
    EXPECT_EQ(pager->previousButton()->toolTip(), "The camera before this one (Page Up)");
    EXPECT_EQ(pager->nextButton()->toolTip(), "The camera after this one (Page Down)");
    ASSERT_TRUE(pager->troubleButton()->isVisibleTo(pager));
    EXPECT_EQ(pager->troubleButton()->label(), "1 offline, not shown");
    EXPECT_EQ(pager->troubleButton()->toolTip(),
              "Offline, not shown while one camera is enlarged:\nCar park\n\nClick to go to the first");
    shoot(QStringLiteral("wall9/enlarged_pager_%1.png").arg(QString(c.layout).replace('+', 'p')));

    wall->exitZoom();
    settle();
    ASSERT_EQ(wall->layout().id, c.layout);
    if (QString(c.back).isEmpty()) {
      EXPECT_FALSE(bar()->places().contains("pager"));
      continue;
    }
    EXPECT_EQ(pager->pageLabel()->text(), (bar()->wide() ? "Page " : "") + QString(c.back));
    EXPECT_EQ(pager->nextButton()->toolTip(), "The cameras after these (Page Down)");
    // Car park, offline, comes last: on the second page.
    EXPECT_EQ(pager->troubleButton()->label(), "1 offline on other pages");
  }
}

// With the screen menu and an offline camera on another page the faces of a class need more than
// its least width: the bar takes the labels of the narrower class instead of cutting faces, and
// keeps room to drag the window by.
TEST_F(WallChromeTest, TheBarStepsDownRatherThanCutItsFaces) {
  ScreenHub screens;
  hub = &screens;
  boot(world(5, {3}));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  ASSERT_EQ(wall->pages(), 2);
  struct Case {
    int width;
    bool wide, veryWide;
  };
  // The screen menu's "More screens" too: the wide faces need more than 1440, the very wide ones
  // more than 1560.
  const Case cases[] = {{1200, false, false}, {1280, false, false}, {1440, false, false}, {1560, true, false},
                        {1920, true, true},   {1440, false, false}, {1600, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    resize(c.width);
    EXPECT_EQ(bar()->wide(), c.wide);
    EXPECT_EQ(bar()->veryWide(), c.veryWide);
    EXPECT_EQ(bar()->pager()->pageLabel()->text(), c.wide ? "Page 1 of 2" : "1 of 2");
    EXPECT_EQ(bar()->pager()->troubleButton()->label(), "1 offline on other pages");
    EXPECT_TRUE(bar()->places().contains("screenMenu"));
    // No face is given less than it asks for, and there is room to drag the window.
    for (const QString& name : bar()->places()) {
      const QWidget* place = bar()->findChild<QWidget*>(name);
      ASSERT_NE(place, nullptr) << name.toStdString();
      if (name == "dragArea") continue;
      EXPECT_GE(place->width(), place->sizeHint().width()) << name.toStdString();
    }
    for (const ui::BarButton* button : bar()->pager()->findChildren<ui::BarButton*>()) {
      if (button->isVisibleTo(bar())) {
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->objectName().toStdString();
      }
    }
    EXPECT_GE(bar()->findChild<QWidget*>("dragArea")->width(), _TopBar::kDragRoom);
    EXPECT_LE(bar()->findChild<QWidget*>("captionButtons")->geometry().right(), c.width - 1);
    shoot(QStringLiteral("chrome_bar_screens_%1.png").arg(c.width));
  }
}

TEST_F(WallChromeTest, AnExtraScreenHasNoAccountMenu) {
  boot(world(2), true, 1200);
  load();
  EXPECT_EQ(bar()->wordmark()->suffix(), "Extra screen");
  EXPECT_EQ(bar()->accountMenu(), nullptr);
  const QStringList places = bar()->places();
  EXPECT_FALSE(places.contains("accountMenu"));
  EXPECT_FALSE(places.contains("notRecordedMark"));
  EXPECT_TRUE(places.contains("layoutMenu"));
  resize(1500);
  EXPECT_EQ(bar()->wordmark()->suffix(), "Extra screen");
  shoot("chrome_bar_extra_screen.png");
  // An extra screen offers the layouts up to sixteen cells.
  bar()->layoutMenu()->toggle();
  QWidget* content = bar()->layoutMenu()->content();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->findChildren<ui::HoverRow*>().size(), 8);
  EXPECT_EQ(inMenu(content, "layout_25"), nullptr);
}

// An extra screen opened on the warehouse while Car park, at head office, is offline: its site
// face shows the red dot, and its tooltip says what the dot stands for.
TEST_F(WallChromeTest, AnExtraScreensSiteDotIsExplained) {
  boot(world(5, {3}), true, 1500, QStringLiteral("s2"));
  load();
  ASSERT_EQ(wall->site(), "s2");
  ASSERT_EQ(wall->troubleElsewhere(), 1);
  _SiteMenu* site = bar()->siteMenu();
  ASSERT_NE(site->button(), nullptr);
  const auto* dot = site->findChild<ui::StatusDot*>();
  ASSERT_NE(dot, nullptr);
  EXPECT_TRUE(dot->isVisibleTo(site));
  EXPECT_EQ(site->button()->toolTip(), "Choose which site the wall shows.\n1 camera at other sites is not playing");
  // The tooltip as the user sees it, over the bar.
  QToolTip::showText(site->button()->mapToGlobal(QPoint(20, site->button()->height())), site->button()->toolTip(),
                     site->button());
  ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 5000));
  QTest::qWait(300);
  QDir().mkpath(QStringLiteral(TVV_BUILD_DIR "/artifacts/wall9"));
  QGuiApplication::primaryScreen()
      ->grabWindow(0, 0, 0, 1500, 200)
      .save(QStringLiteral(TVV_BUILD_DIR "/artifacts/wall9/extra_screen_site_tooltip.png"));
  QToolTip::hideText();
}

TEST_F(WallChromeTest, SiteAndLayoutMenus) {
  boot(world(5, {4}));
  load();
  // Site menu: all sites, then each site with its counts; a click chooses and closes.
  _SiteMenu* site = bar()->siteMenu();
  ASSERT_NE(site->button(), nullptr);
  EXPECT_EQ(site->button()->toolTip(), "Choose which site the wall shows");
  site->button()->press();
  ASSERT_TRUE(site->isOpen());
  EXPECT_TRUE(site->button()->active());
  QWidget* content = site->content();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->findChildren<ui::HoverRow*>().size(), 3);
  EXPECT_TRUE(inMenu<ui::HoverRow>(content, "site_all")->selected());
  // The card hangs 6 pixels under its button.
  const QPoint under = site->button()->mapTo(&window, QPoint(0, site->button()->height() + 6));
  EXPECT_EQ(content->parentWidget()->findChild<QWidget*>() != nullptr, true);
  EXPECT_GE(content->mapTo(&window, QPoint(0, 0)).y(), under.y());
  shoot("chrome_site_menu.png");
  QTest::mouseClick(inMenu(content, "site_s1"), Qt::LeftButton, {}, QPoint(8, 8));
  settle();
  EXPECT_FALSE(site->isOpen());
  EXPECT_FALSE(site->button()->active());
  EXPECT_EQ(wall->site(), "s1");
  // Loading bay (offline) is at the other site now.
  EXPECT_EQ(wall->troubleElsewhere(), 1);
  EXPECT_EQ(site->button()->toolTip(), "Choose which site the wall shows.\n1 camera at other sites is not playing");
  // A bar button toggles its menu.
  site->button()->press();
  EXPECT_TRUE(site->isOpen());
  site->button()->press();
  EXPECT_FALSE(site->isOpen());

  // Layout menu: twelve tiles, the one in force selected, the fitted caption.
  _LayoutMenu* layout = bar()->layoutMenu();
  runTask(wall->chooseSite(QString()));
  settle();
  EXPECT_FALSE(wall->layoutRemembered());
  layout->button()->press();
  ASSERT_TRUE(layout->isOpen());
  EXPECT_TRUE(layout->button()->active());
  content = layout->content();
  EXPECT_EQ(content->findChildren<ui::HoverRow*>().size(), 12);
  EXPECT_TRUE(inMenu<ui::HoverRow>(content, "layout_9")->selected());
  EXPECT_EQ(inMenu<QLabel>(content, "layoutCaption")->text(), "Fitted to 5 cameras. Pick one to keep it.");
  // The card ends under its last line of words, with no empty foot.
  int bottom = 0;
  for (QWidget* part : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (part->isVisible()) bottom = std::max(bottom, part->geometry().bottom() + 1);
  EXPECT_LE(content->height() - bottom, 1);
  shoot("chrome_layout_menu.png");
  QTest::mouseClick(inMenu(content, "layout_4"), Qt::LeftButton, {}, QPoint(8, 8));
  settle();
  EXPECT_FALSE(layout->isOpen());
  EXPECT_EQ(wall->layout().id, "4");
  EXPECT_EQ(prefsStore(QStringLiteral("prefs_chrome.json")).read("twk_vaviviz_layout"), "4");
  layout->toggle();
  content = layout->content();
  EXPECT_EQ(inMenu<QLabel>(content, "layoutCaption")->text(), "Remembered for All sites.");
  // Enlarged: the button shows "1" and no tile is selected.
  layout->toggle();
  wall->toggleZoom(wall->cameras().first());
  settle();
  layout->toggle();
  content = layout->content();
  for (auto* row : content->findChildren<ui::HoverRow*>())
    EXPECT_FALSE(row->selected()) << row->objectName().toStdString();
  EXPECT_EQ(wall->layout().id, "1");
  layout->toggle();
  // Put back the operator's order: the menu stays open.
  wall->toggleZoom(wall->cameras().first());
  runTask(wall->swap(serialOf(1), serialOf(2)));
  settle();
  layout->toggle();
  auto* reset = inMenu(layout->content(), "resetOrder");
  ASSERT_NE(reset, nullptr);
  QTest::mouseClick(reset, Qt::LeftButton, {}, QPoint(4, 4));
  settle();
  EXPECT_FALSE(wall->arranged());
  EXPECT_TRUE(layout->isOpen());
  EXPECT_EQ(inMenu(layout->content(), "resetOrder"), nullptr);
  // Open while the layout changes (a key, another window): the card marks the layout in force and
  // still hangs under the button, whose face changed width.
  QList<int> lefts;
  for (const char* id : {"1+12", "9"}) {
    runTask(wall->chooseLayout(layoutById(id)));
    settle();
    ASSERT_TRUE(layout->isOpen());
    content = layout->content();
    for (auto* row : content->findChildren<ui::HoverRow*>())
      EXPECT_EQ(row->selected(), row->objectName() == QStringLiteral("layout_") + id)
          << row->objectName().toStdString();
    QWidget* card = content->parentWidget();
    const QPoint under = layout->button()->mapTo(&window, QPoint(0, layout->button()->height() + 6));
    EXPECT_EQ(card->mapTo(&window, QPoint(0, 0)),
              QPoint(std::clamp(under.x(), 8, window.width() - 8 - card->width()), under.y()))
        << id;
    lefts.append(under.x());
  }
  EXPECT_NE(lefts[0], lefts[1]);
}

// While a menu is open, one click on another menu's button closes it and opens the other (the
// "More screens" menu stays open after a launch, and the click on the account button only closed
// it). A click on the open menu's own button closes it; elsewhere, a click only closes the menu.
TEST_F(WallChromeTest, OneClickGoesFromAnOpenMenuToTheNext) {
  ScreenHub screens;
  hub = &screens;
  boot(world(5));
  load();
  struct Menu {
    const char* name;
    std::function<ui::BarButton*()> button;
    std::function<bool()> open;
  };
  const Menu menus[] = {
      {"site", [&] { return bar()->siteMenu()->button(); }, [&] { return bar()->siteMenu()->isOpen(); }},
      {"layout", [&] { return bar()->layoutMenu()->button(); }, [&] { return bar()->layoutMenu()->isOpen(); }},
      {"screens", [&] { return bar()->screenMenu()->button(); }, [&] { return bar()->screenMenu()->isOpen(); }},
      {"account", [&] { return bar()->accountMenu()->button(); }, [&] { return bar()->accountMenu()->isOpen(); }}};
  const auto click = [&](QPoint at) {
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
    settle();
  };
  const auto on = [&](ui::BarButton* button) { return button->mapTo(&window, button->rect().center()); };
  const auto anyOpen = [&] {
    return std::any_of(std::begin(menus), std::end(menus), [](const Menu& m) { return m.open(); });
  };
  for (const Menu& from : menus)
    for (const Menu& to : menus) {
      if (&from == &to) continue;
      SCOPED_TRACE(std::string(from.name) + " to " + to.name);
      click(on(from.button()));
      ASSERT_TRUE(from.open());
      click(on(to.button()));
      EXPECT_FALSE(from.open());
      EXPECT_TRUE(to.open());
      EXPECT_TRUE(to.button()->active());
      if (std::string(from.name) == "screens" && std::string(to.name) == "account") shoot("chrome_menu_to_menu.png");
      click(on(to.button()));
      EXPECT_FALSE(anyOpen());
    }
  // A click on the wall only closes the open menu.
  click(on(menus[3].button()));
  ASSERT_TRUE(menus[3].open());
  const int selected = int(wall->selected().has_value());
  click(QPoint(window.width() / 2, window.height() / 2));
  EXPECT_FALSE(anyOpen());
  EXPECT_EQ(int(wall->selected().has_value()), selected);
}

TEST_F(WallChromeTest, AccountMenuShowsThePlanAndTheStationSwitches) {
  boot(world(2));
  load();
  ASSERT_TRUE(QTest::qWaitFor([&] { return session->plan().has_value(); }, 10000));
  _AccountMenu* account = bar()->accountMenu();
  EXPECT_EQ(account->button()->toolTip(), "Settings of this station, and signing out\ndemo@tarnwick.test");
  account->button()->press();
  ASSERT_TRUE(account->isOpen());
  QWidget* content = account->content();
  EXPECT_EQ(inMenu<ui::TextLine>(content, "signedInAs")->text(), "demo@tarnwick.test");
  EXPECT_EQ(inMenu<ui::TextLine>(content, "planName")->text(), _AccountMenu::planName(*session->plan()));
  EXPECT_FALSE(inMenu<ui::TextLine>(content, "planName")->text().contains(" · "));
  EXPECT_NE(inMenu(content, "planNote"), nullptr);
  // The recorder's keep days step on from the row.
  ASSERT_NE(screen->recorder(), nullptr);
  auto* keep = inMenu(content, "keepDays");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(screen->recorder()->keepDays(), 7);
  QTest::mouseClick(keep, Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->recorder()->keepDays() == 14; }, 5000));
  shoot("chrome_account_menu.png");
  // The sound switch mutes the feed and then shows off; the menu stays open.
  auto* sound = inMenu<_Switch>(content, "soundSwitch");
  ASSERT_NE(sound, nullptr);
  EXPECT_TRUE(sound->value());
  QTest::mouseClick(sound, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(feed->muted());
  EXPECT_FALSE(sound->value());
  EXPECT_TRUE(account->isOpen());
  auto* wallOnly = inMenu<_Switch>(content, "wallOnlySwitch");
  QTest::mouseClick(wallOnly, Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->settings()->startInWallMode(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return wallOnly->value(); }, 5000));
  // This platform's words: the switch writes a desktop autostart entry, read at sign-in.
  EXPECT_EQ(inMenu<_Switch>(content, "startUpSwitch")->title(), "Start when I sign in");
  // Sign out closes the menu.
  QTest::mouseClick(inMenu(content, "signOut"), Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_FALSE(account->isOpen());
  EXPECT_TRUE(QTest::qWaitFor([&] { return session->phase() != SessionPhase::signedIn; }, 10000));
}

TEST_F(WallChromeTest, KeepDaysRowStepsTheRecordersDays) {
  boot(world(1));
  load();
  // A stand-in for the recorder: its days, their setter and its change notice.
  int days = 30;
  std::vector<std::function<void()>> listeners;
  _KeepDays keep{[&] { return days; },
                 [&](int d) {
                   days = d;
                   for (auto& f : listeners) f();
                 },
                 [&](QObject*, std::function<void()> f) {
                   listeners.push_back(std::move(f));
                   return QMetaObject::Connection();
                 }};
  _AccountMenu menu({session.get(), nullptr, nullptr, keep, {}, {}}, false, &window);
  menu.show();
  menu.toggle();
  QWidget* content = menu.content();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(inMenu(content, "soundSwitch"), nullptr);  // no feed
  auto* row = inMenu<ui::HoverRow>(content, "keepDays");
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_EQ(days, 1);
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_EQ(days, 3);
  days = 7;
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_EQ(days, 14);
  EXPECT_TRUE(menu.isOpen());
  menu.toggle();
  listeners.clear();
}

TEST_F(WallChromeTest, PlayTheAlertSoundSaysWhenThereIsNoSpeaker) {
  boot(world(1));
  load();
  // A stand-in for the chime: whether this PC has a sound output, and how often it was asked.
  bool speaker = false;
  int played = 0;
  _AccountMenu menu({session.get(), nullptr, feed.get(), std::nullopt,
                     [&] {
                       ++played;
                       return speaker;
                     },
                     [&] { return speaker; }},
                    false, &window);
  menu.show();
  menu.toggle();
  QWidget* content = menu.content();
  ASSERT_NE(content, nullptr);
  QWidget* row = inMenu(content, "playChime");
  QWidget* words = inMenu(content, "playChimeWords");
  ASSERT_NE(row, nullptr);
  ASSERT_NE(words, nullptr);
  // Without an output it says so before any click.
  EXPECT_EQ(words->accessibleDescription(), "This PC has no sound output");
  struct Case {
    bool speaker;
    const char* caption;
  };
  for (const Case& c : {Case{false, "This PC has no sound output"}, Case{true, "to check the volume"}}) {
    speaker = c.speaker;
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(words->accessibleDescription(), c.caption) << c.speaker;
    if (!c.speaker) shoot("chrome_account_menu_no_speaker.png");
  }
  EXPECT_EQ(played, 2);
  EXPECT_TRUE(menu.isOpen());
  menu.toggle();
}

// The card made ahead at sign-in (never shown) does not ask for the sound output: the chime's
// answer starts the audio library on the UI thread. The card that opens asks once.
TEST_F(WallChromeTest, OnlyAnOpenedAccountMenuAsksForTheSoundOutput) {
  boot(world(1));
  load();
  int asked = 0;
  _AccountMenu menu({session.get(), nullptr, feed.get(), std::nullopt, [] { return true; },
                     [&] {
                       ++asked;
                       return true;
                     }},
                    false, &window);
  menu.show();
  EXPECT_EQ(asked, 0) << "made at sign-in";
  menu.toggle();
  ASSERT_NE(menu.content(), nullptr);
  EXPECT_EQ(asked, 1) << "opened";
  menu.toggle();
}

// Without a sound output the alert sound switch and the "Play" row say so from the start, and the
// switch still shows what the user chose.
TEST_F(WallChromeTest, TheSoundSwitchSaysWhenThereIsNoSoundOutput) {
  boot(world(1));
  load();
  struct Case {
    bool speaker, muted;
    const char* detail;
  };
  for (const Case& c :
       {Case{false, false, "This PC has no sound output"}, Case{false, true, "This PC has no sound output"},
        Case{true, false, "Two rising notes, from this PC’s speaker"}}) {
    feed->setMuted(c.muted);
    _AccountMenu menu(
        {session.get(), nullptr, feed.get(), std::nullopt, [&] { return c.speaker; }, [&] { return c.speaker; }}, false,
        &window);
    menu.show();
    menu.toggle();
    auto* sound = inMenu<_Switch>(menu.content(), "soundSwitch");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->detail().toStdString(), c.detail) << c.speaker << c.muted;
    EXPECT_EQ(sound->value(), !c.muted) << c.speaker << c.muted;
    QWidget* play = inMenu(menu.content(), "playChimeWords");
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->accessibleDescription().toStdString(),
              c.speaker ? "to check the volume" : "This PC has no sound output")
        << c.speaker << c.muted;
    if (!c.speaker && !c.muted) shoot("chrome_account_menu_no_sound_output.png");
    menu.toggle();
  }
  feed->setMuted(false);
}

TEST_F(WallChromeTest, CameraRailListsTroubleFirstAndFilters) {
  boot(world(5, {3}));
  load();
  // One page: no rail.
  EXPECT_EQ(screen->cameraRail(), nullptr);
  EXPECT_EQ(screen->railWidth(), 0);
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  // Two pages: the rail slides in, Car park (offline, off the page) first.
  ASSERT_TRUE(railOpen());
  _Rail* rail = screen->cameraRail();
  EXPECT_EQ(rail->rows().join('|').toStdString(),
            "NOT PLAYING OR OFFLINE · 1|CAM03|WORKING · 4|CAM01|CAM02|CAM04|CAM05");
  EXPECT_EQ(rail->count(), "5");
  EXPECT_TRUE(bar()->railSwitch()->active());
  const auto rows = rail->cameraRows();
  EXPECT_FALSE(rows[0]->onWall());
  EXPECT_EQ(rows[0]->words(), "Offline");
  EXPECT_EQ(rows[0]->tooltip(), "Car park\nOffline · not on this page: click to bring it up\nDouble-click to enlarge");
  EXPECT_TRUE(rows[1]->onWall());
  // A camera that fails on the page stays in trouble; one connecting is working.
  state(1, "connecting");
  state(2, "offline");
  EXPECT_EQ(rail->rows().join('|').toStdString(),
            "NOT PLAYING OR OFFLINE · 2|CAM02|CAM03|WORKING · 3|CAM01|CAM04|CAM05");
  shoot("chrome_rail.png");
  // The filter: name or serial, any case; the count reads matches of all.
  rail->search()->setFocus();
  QTest::keyClicks(rail->search(), "REC");
  EXPECT_EQ(rail->rows().join('|').toStdString(), "NOT PLAYING OR OFFLINE · 1|CAM02");
  EXPECT_EQ(rail->count(), "1 of 5");
  EXPECT_TRUE(rail->clearButton()->isVisibleTo(rail));
  shoot("chrome_rail_filter.png");
  // Arrow keys in the search field edit the text, not the wall.
  const auto selected = wall->selected();
  key(Qt::Key_Left);
  key(Qt::Key_Down);
  EXPECT_EQ(wall->selected(), selected);
  rail->search()->setText("cam0");
  EXPECT_EQ(rail->count(), "5 of 5");
  rail->search()->setText("zzz");
  EXPECT_TRUE(rail->rows().isEmpty());
  EXPECT_EQ(rail->emptyText(), "No camera has \"zzz\" in its name.");
  shoot("chrome_rail_no_match.png");
  rail->clearButton()->press();
  EXPECT_EQ(rail->search()->text(), "");
  EXPECT_EQ(rail->count(), "5");
  EXPECT_FALSE(rail->clearButton()->isVisibleTo(rail));
  screen->setFocus();
  // A click brings a camera of the other page up and selects it; the row and the status bar follow.
  auto rowOf = [&](int i) -> _RailRow* {
    for (_RailRow* row : screen->cameraRail()->cameraRows())
      if (row->camera().serial() == serialOf(i)) return row;
    return nullptr;
  };
  ASSERT_FALSE(rowOf(3)->selected());
  QTest::mouseClick(rowOf(3), Qt::LeftButton, {}, QPoint(40, 10));
  settle();
  EXPECT_EQ(wall->selected(), serialOf(3));
  EXPECT_EQ(wall->page(), 1);
  EXPECT_TRUE(rowOf(3)->selected());
  EXPECT_TRUE(rowOf(3)->onWall());
  EXPECT_FALSE(rowOf(1)->onWall());
  EXPECT_EQ(_StatusBar::words(screen->statusBar()->right()).toStdString(), "Car park CAM03 Waiting to connect");
  // A double click enlarges it.
  QTest::mouseDClick(rowOf(3), Qt::LeftButton, {}, QPoint(40, 10));
  settle();
  EXPECT_TRUE(wall->zoomedFrom().has_value());
  wall->exitZoom();
  settle();
  EXPECT_FALSE(wall->zoomedFrom().has_value());
  EXPECT_EQ(wall->layout().id, "4");
  // The bar's switch hides the rail for good, and shows it again, with what was typed dropped.
  const QStringList everyRow = screen->cameraRail()->rows();
  screen->cameraRail()->search()->setText("REC");
  bar()->railSwitch()->press();
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->cameraRail() == nullptr && screen->railWidth() == 0; }, 5000));
  EXPECT_EQ(screen->railOverride(), std::optional<bool>(false));
  EXPECT_FALSE(bar()->railSwitch()->active());
  bar()->railSwitch()->press();
  EXPECT_TRUE(railOpen());
  EXPECT_EQ(screen->cameraRail()->search()->text(), "");
  EXPECT_EQ(screen->cameraRail()->count(), "5");
  EXPECT_EQ(screen->cameraRail()->rows(), everyRow);
  // Pages hide the rail; the wall brings it back.
  screen->_go(VavivizView::help);
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->cameraRail() == nullptr; }, 5000));
  EXPECT_FALSE(bar()->places().contains("cameraListSwitch"));
  screen->_go(VavivizView::wall);
  EXPECT_TRUE(railOpen());
}

// Showing a widget in a shown window has Qt ask the X server where the pointer is, a round trip
// that waits for all the server has queued (the last frames of the wall): a layout switch that
// brings a second page, and with it the pager, shows nothing in the top bar.
TEST_F(WallChromeTest, ALayoutSwitchToMorePagesShowsNothingInTheBar) {
  boot(world(5));
  load();
  ASSERT_EQ(wall->pages(), 1);
  EXPECT_FALSE(bar()->pager()->shown());
  EXPECT_EQ(bar()->pager()->width(), 0);

  struct Shows : QObject {
    QWidget* bar;
    QStringList shown;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
      if (!bar->isAncestorOf(static_cast<QWidget*>(watched))) return false;
      QString path;
      for (QObject* o = watched; o != bar; o = o->parent())
        path += QString::fromLatin1(o->metaObject()->className()) + '#' + o->objectName() + '/';
      shown.append(path);
      return false;
    }
  } shows;
  shows.bar = bar();
  qApp->installEventFilter(&shows);
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  qApp->removeEventFilter(&shows);
  EXPECT_EQ(shows.shown.join(' ').toStdString(), "");
  EXPECT_TRUE(bar()->pager()->shown());
  EXPECT_TRUE(bar()->places().contains("pager"));
  EXPECT_EQ(bar()->pager()->pageLabel()->text(), "Page 1 of 2");
  EXPECT_GT(bar()->pager()->width(), 0);
  shoot("chrome_pager_again.png");
  runTask(wall->chooseLayout(layoutById("9")));
  settle();
  EXPECT_FALSE(bar()->places().contains("pager"));
  EXPECT_EQ(bar()->pager()->width(), 0);
}

TEST_F(WallChromeTest, StatusBarCountsThePageAndShowsTheSelection) {
  boot(world(4));
  load();
  _StatusBar* status = screen->statusBar();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(_StatusBar::words(status->right()), _StatusBar::hint());
  // Only the live count while nothing connects or fails.
  for (int i = 1; i <= 4; ++i) state(i, "live");
  EXPECT_EQ(_StatusBar::words(status->left()).toStdString(), "4 live");
  const QImage allLive = status->grab().toImage();
  const auto allOffline = [&] {
    for (int i = 1; i <= 4; ++i) state(i, "offline");
  };
  allOffline();
  EXPECT_EQ(_StatusBar::words(status->left()).toStdString(), "0 live 4 not playing");
  const QImage offline = status->grab().toImage();
  EXPECT_NE(offline, allLive);
  // A state shown before shows as it did, and so does the next.
  for (int i = 1; i <= 4; ++i) state(i, "live");
  EXPECT_EQ(status->grab().toImage(), allLive);
  allOffline();
  EXPECT_EQ(status->grab().toImage(), offline);
  state(1, "live");
  state(2, "connecting");
  state(3, "authFailed");
  state(4, "starting");
  EXPECT_EQ(_StatusBar::words(status->left()).toStdString(), "1 live 2 connecting 1 not playing");
  wall->select(serialOf(1));
  QCoreApplication::processEvents();
  EXPECT_EQ(_StatusBar::words(status->right()).toStdString(), "Front door CAM01 Live");
  engine->events.publish(StatsEvent(serialOf(1), 25, 1850, 1920, 1080));
  QCoreApplication::processEvents();
  EXPECT_EQ(_StatusBar::words(status->right()).toStdString(), "Front door CAM01 Live 1920×1080");
  shoot("chrome_status_bar.png");
  // A selection that matches no camera shows the hint.
  wall->select(QStringLiteral("nobody"));
  QCoreApplication::processEvents();
  EXPECT_EQ(_StatusBar::words(status->right()), _StatusBar::hint());
}

TEST_F(WallChromeTest, ToolRailSwitchesViewsAndTheAlertsPanel) {
  boot(world(2));
  load();
  alerts = {VavivizAlert("a1", "person", serialOf(1), QDateTime::currentDateTime())};
  runTask(feed->poll());
  QCoreApplication::processEvents();
  ASSERT_EQ(feed->unseen(), 1);
  _ToolRail* tools = screen->toolRail();
  ASSERT_NE(tools, nullptr);
  QStringList tips;
  for (auto* entry : tools->entries()) tips.append(entry->objectName());
  EXPECT_EQ(tips.join(' ').toStdString(),
            "rail_wall rail_alerts rail_recordings rail_activity rail_nerin rail_reports rail_help");
  EXPECT_TRUE(tools->entry("rail_wall")->active());
  EXPECT_EQ(tools->pill(), "1");
  EXPECT_EQ(tools->entry("rail_alerts")->toolTip(), "1 new alert since you last looked");
  shoot("chrome_tool_rail.png");
  // Each view entry switches the view and back to the wall.
  for (const char* name : {"rail_recordings", "rail_activity", "rail_nerin", "rail_reports", "rail_help"}) {
    SCOPED_TRACE(name);
    tools->entry(name)->press();
    EXPECT_NE(screen->view(), VavivizView::wall);
    EXPECT_NE(screen->page(), nullptr);
    EXPECT_TRUE(tools->entry(name)->active());
    EXPECT_FALSE(tools->entry("rail_wall")->active());
  }
  screen->setFocus();
  tools->entry("rail_wall")->press();
  EXPECT_EQ(screen->view(), VavivizView::wall);
  EXPECT_EQ(window.focusWidget(), screen);
  // The alerts entry opens the panel, marks alerts seen, and closes it.
  tools->entry("rail_alerts")->press();
  EXPECT_TRUE(screen->alertsOpen());
  EXPECT_EQ(feed->unseen(), 0);
  EXPECT_TRUE(tools->entry("rail_alerts")->active());
  EXPECT_EQ(tools->pill(), "");
  EXPECT_EQ(tools->entry("rail_alerts")->toolTip(), "Close the alerts");
  tools->entry("rail_alerts")->press();
  EXPECT_FALSE(screen->alertsOpen());
  // A muted feed shows the paused bell; an extra look at the face.
  feed->setMuted(true);
  QCoreApplication::processEvents();
  EXPECT_EQ(tools->entry("rail_alerts")->toolTip(), "Alerts: what the cameras raised, newest first");
}

TEST_F(WallChromeTest, AnAccountWithoutVideosOrAnalyticsHasNoSuchEntries) {
  boot(world(2, {}, QJsonObject{{"permissions", QJsonArray{"devices:*", "alerts:*"}}}));
  load();
  ASSERT_NE(screen->toolRail(), nullptr);
  QStringList names;
  for (auto* entry : screen->toolRail()->entries()) names.append(entry->objectName());
  EXPECT_EQ(names.join(' ').toStdString(), "rail_wall rail_alerts rail_nerin rail_reports rail_help");
}

TEST_F(WallChromeTest, KeysMoveSelectTurnEnlargeAndStepBack) {
  boot(world(5, {3}));
  load();
  runTask(wall->chooseLayout(layoutById("4")));
  settle();
  screen->setFocus();
  // Nothing selected: an arrow selects the page's first camera; a held key moves once.
  key(Qt::Key_Down);
  EXPECT_EQ(wall->selected(), serialOf(1));
  key(Qt::Key_Right);
  EXPECT_EQ(wall->selected(), serialOf(2));
  key(Qt::Key_Down, true);
  EXPECT_EQ(wall->selected(), serialOf(2));
  key(Qt::Key_Down);
  EXPECT_EQ(wall->tiles()[3]->serial(), wall->selected());
  key(Qt::Key_Up);
  key(Qt::Key_Up);  // the top row: nothing above
  EXPECT_EQ(wall->selected(), serialOf(2));
  // Right at the right edge turns the page.
  key(Qt::Key_Right);
  settle();
  EXPECT_EQ(wall->page(), 1);
  key(Qt::Key_PageUp);
  settle();
  EXPECT_EQ(wall->page(), 0);
  key(Qt::Key_PageDown);
  settle();
  EXPECT_EQ(wall->page(), 1);
  key(Qt::Key_PageDown);  // the last page stays
  EXPECT_EQ(wall->page(), 1);
  key(Qt::Key_PageUp);
  settle();
  // Enter enlarges the selected camera of this page and shrinks it back.
  wall->select(serialOf(2));
  key(Qt::Key_Return);
  settle();
  EXPECT_TRUE(wall->zoomedFrom().has_value());
  key(Qt::Key_Enter);
  settle();
  EXPECT_FALSE(wall->zoomedFrom().has_value());
  // Enter with the selected camera on another page does nothing.
  wall->select(serialOf(3));
  key(Qt::Key_Return);
  EXPECT_FALSE(wall->zoomedFrom().has_value());
  // The Escape chain: enlarged in wall mode shrinks, then wall mode ends, then the selection goes.
  wall->select(serialOf(1));
  key(Qt::Key_Return);
  settle();
  key(Qt::Key_F11);
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->wallMode(); }, 5000));
  shoot("chrome_wall_mode.png");
  key(Qt::Key_Escape);
  settle();
  EXPECT_FALSE(wall->zoomedFrom().has_value());
  EXPECT_TRUE(screen->wallMode());
  key(Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !screen->wallMode(); }, 5000));
  EXPECT_EQ(wall->selected(), serialOf(1));
  key(Qt::Key_Escape);
  EXPECT_EQ(wall->selected(), std::nullopt);
  // On other views the wall keys do nothing; an alert opened there closes with Escape.
  screen->_go(VavivizView::reports);
  screen->setFocus();
  key(Qt::Key_Down);
  EXPECT_EQ(wall->selected(), std::nullopt);
  screen->_showAlert(VavivizAlert("a1", "person", serialOf(1), QDateTime::currentDateTime()));
  ASSERT_NE(screen->alertViewer(), nullptr);
  key(Qt::Key_Down);
  EXPECT_EQ(wall->selected(), std::nullopt);
  key(Qt::Key_Escape);
  EXPECT_EQ(screen->alertViewer(), nullptr);
  EXPECT_FALSE(screen->alert().has_value());
  EXPECT_EQ(screen->view(), VavivizView::reports);
}

TEST_F(WallChromeTest, AnAlertJustAfterLocalMidnightFindsItsClipOnTheUtcDate) {
  // Tokyo is 9 h ahead: 00:30 on the 15th there is 15:30 on the 14th in UTC.
  const QJsonArray events{QJsonObject{{"id", "e1"},
                                      {"type", "recording"},
                                      {"vuid", serialOf(1)},
                                      {"occurred_at", "2026-12-14T15:30:20Z"},
                                      {"video_key", "clips/e1.mp4"}}};
  boot(world(2, {}, {}, events));
  load();
  const QDateTime tokyo(QDate(2026, 12, 15), QTime(0, 30), QTimeZone("Asia/Tokyo"));
  const auto clip = runTask(screen->_clipFor(VavivizAlert("a1", "person", serialOf(1), tokyo)));
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->id, "e1");
  // Without a camera there is nothing to ask the cloud.
  EXPECT_FALSE(runTask(screen->_clipFor(VavivizAlert("a2", "person", QString(), tokyo))).has_value());
  // Far from any clip: none.
  EXPECT_FALSE(runTask(screen->_clipFor(VavivizAlert("a3", "person", serialOf(1), tokyo.addSecs(600)))).has_value());
}

}  // namespace
