// The selected camera's controls over the video bridge with a scripted engine and the real local
// recorder: which groups show by rights and camera info, the digital zoom, held buttons, the
// message, talk, recording texts, the details rows and the settings card.
#include <QLabel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <gtest/gtest.h>

#include "app/api/cameras.h"
#include "app/platform/file_map.h"
#include "app/platform/folders.h"
#include "app/recordings/local_recorder.h"
#include "app/ui/bar_button.h"
#include "app/ui/hover_row.h"
#include "app/ui/text_styles.h"
#include "app/video/wall_video.h"
#include "app/wall/camera_controls.h"
#include "app/wall/camera_details.h"
#include "app/wall/camera_settings.h"
#include "app/wall/digital_zoom.h"
#include "app/ui/tests/page_fixture.h"
#include "run_task.h"
#include "scripted_engine.h"
#include "station_folders.h"

namespace {

Camera cameraOf(const QString& serial, const QString& name, bool cellular = false) {
  QJsonObject row{{"id", "id-" + serial}, {"serial_number", serial}, {"name", name}};
  if (cellular) row["connection_type"] = "4G";
  return *Camera::fromJson(row);
}

class CameraControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video = std::make_unique<WallVideo>(
        64, false, 1.0,
        [this](int, std::function<void(int)>, bool, double) {
          auto made = std::make_unique<ScriptedEngine>();
          engine = made.get();
          return made;
        },
        [this](const QString& line) { logs.append(line); });
    runTask(video->start());
    WallVideo::Tiles tiles;
    for (const QString serial : {"CAM01", "CAM02"})
      tiles.append(TileSource{serial, std::nullopt, false, [] { return Secret("pw"); }});
    runTask(video->show(Layout::g2x2, tiles));
    for (const QString serial : {"CAM01", "CAM02"})
      engine->events.publish(
          CameraStateEvent(serial, serial == "CAM01" ? 0 : 1, "live", 0, std::nullopt, std::nullopt));
    recorder = std::make_unique<LocalRecorder>(
        [this](const QString& serial) -> std::optional<Camera> {
          for (const Camera& c : cameras)
            if (c.serial() == serial) return c;
          return std::nullopt;
        },
        prefsStore(), video.get());
    recorder->now = [this] { return base; };
    engine->take();
  }
  void TearDown() override {
    delete panel;
    recorder->dispose();
  }
  CameraControls* make(bool canControl = true, bool canUpdate = true, bool withRecorder = true, int camera = 0) {
    delete panel;
    CameraControls::Inputs inputs;
    inputs.zoom = &zoom;
    inputs.canControl = canControl;
    inputs.canUpdate = canUpdate;
    inputs.recorder = withRecorder ? recorder.get() : nullptr;
    inputs.video = video.get();
    inputs.soundDevices = [this]() -> QCoro::Task<SoundDevices> { co_return sound; };
    panel = new CameraControls(inputs, cameras[camera]);
    panel->now = [this] { return base.addSecs(elapsed); };
    panel->resize(1200, 400);
    panel->show();
    return panel;
  }
  bool until(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

  ScopedStationFolders folders;
  std::unique_ptr<WallVideo> video;
  ScriptedEngine* engine = nullptr;
  std::unique_ptr<LocalRecorder> recorder;
  DigitalZoom zoom;
  QList<Camera> cameras{cameraOf("CAM01", "Front door"), cameraOf("CAM02", "Back gate", true)};
  QDateTime base = QDateTime(QDate(2026, 3, 5), QTime(9, 0, 0));
  int elapsed = 0;
  SoundDevices sound{true, true};  // what this PC has
  QStringList logs;
  CameraControls* panel = nullptr;
};

TEST_F(CameraControlsTest, GroupsFollowRightsAndCameraInfo) {
  const QStringList all = {"MOVE · HOLD", "ZOOM", "SOUND", "SAVE TO THIS PC", "THIS CAMERA"};
  const struct {
    const char* what;
    QMap<QString, QString> info;
    bool canControl;
    QStringList groups;
    bool talk;
  } table[] = {
      {"not logged in yet: all but the lens", {}, true, all, true},
      {"no motor", {{"motor", "0"}}, true, {"ZOOM", "SOUND", "SAVE TO THIS PC", "THIS CAMERA"}, true},
      {"a zoom lens",
       {{"opticalZoom", "1"}},
       true,
       {"MOVE · HOLD", "ZOOM · LENS", "SOUND", "SAVE TO THIS PC", "THIS CAMERA"},
       true},
      {"no control: digital zoom and listen stay",
       {{"opticalZoom", "1"}},
       false,
       {"ZOOM", "SOUND", "SAVE TO THIS PC", "THIS CAMERA"},
       false},
      {"no microphone, a speaker", {{"mic", "0"}}, true, all, true},
      {"no sound at all",
       {{"mic", "0"}, {"speaker", "0"}},
       true,
       {"MOVE · HOLD", "ZOOM", "SAVE TO THIS PC", "THIS CAMERA"},
       false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    engine->infos["CAM01"] = row.info;
    make(row.canControl);
    EXPECT_EQ(panel->groups(), row.groups);
    EXPECT_EQ(panel->hold("talk") != nullptr, row.talk);
  }
  // The details button by the right to update; no recording without a recorder.
  engine->infos.clear();
  make(true, false, false);
  EXPECT_EQ(panel->button("details")->label(), "Details");
  EXPECT_EQ(panel->button("record"), nullptr);
  EXPECT_EQ(panel->button("always"), nullptr);
  EXPECT_NE(panel->button("picture"), nullptr);
  make(true, true, true);
  EXPECT_EQ(panel->button("details")->label(), "Settings");
  EXPECT_EQ(panel->button("record")->label(), "Record");
}

TEST_F(CameraControlsTest, DigitalZoomClicks) {
  make();
  auto title = [&] { return panel->groups()[1]; };
  EXPECT_EQ(title(), "ZOOM");
  EXPECT_FALSE(panel->button("zoomOut")->enabledAction());
  panel->button("zoomIn")->press();
  EXPECT_DOUBLE_EQ(zoom.of("CAM01").scale, 1.5);
  EXPECT_EQ(title(), "ZOOM · 1.5×");
  panel->button("zoomOut")->press();
  EXPECT_FALSE(zoom.zoomed("CAM01"));
  EXPECT_EQ(title(), "ZOOM");
  for (int i = 0; i < 6; ++i) panel->button("zoomIn")->press();
  EXPECT_DOUBLE_EQ(zoom.of("CAM01").scale, 8.0);
  EXPECT_EQ(title(), "ZOOM · 8.0×");
  EXPECT_FALSE(panel->button("zoomIn")->enabledAction());
}

// The bar is centred: words that change (listening, talking, the zoom factor, the recording's
// clock) move no control along it, and the group titles stand on one line whatever the height of
// their buttons.
TEST_F(CameraControlsTest, ControlsKeepTheirPlacesAsTheirWordsChange) {
  make();
  auto places = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* bar = panel->findChild<QWidget*>("controlsBar");
    QStringList out;
    for (const char* name : {"left", "up", "right", "zoomOut", "zoomIn", "listen", "talk", "picture", "record",
                             "always", "pictures", "enlarge", "details", "close"}) {
      QWidget* w = panel->findChild<QWidget*>(name);
      if (!w) {
        out << QString(name) + " missing";
        continue;
      }
      // Across the panel, and down the bar (a message above the bar may move the whole bar down).
      out << QStringLiteral("%1 x=%2 y=%3 %4x%5")
                 .arg(name)
                 .arg(w->mapTo(panel, QPoint()).x())
                 .arg(w->mapTo(bar, QPoint()).y())
                 .arg(w->width())
                 .arg(w->height());
    }
    return out.join('\n').toStdString();
  };
  const std::string first = places();
  panel->button("listen")->press();
  ASSERT_TRUE(until([&] { return panel->button("listen")->label() == "Listening"; }));
  EXPECT_EQ(places(), first) << "listening";
  panel->hold("talk")->_down();
  EXPECT_EQ(panel->hold("talk")->options().label, "Talking");
  EXPECT_EQ(places(), first) << "talking";
  panel->hold("talk")->_up();
  for (int i = 0; i < 6; ++i) panel->button("zoomIn")->press();
  EXPECT_EQ(panel->groups()[1], "ZOOM · 8.0×");
  EXPECT_EQ(places(), first) << "zoomed";
  panel->button("record")->press();
  ASSERT_TRUE(until([&] { return recorder->since("CAM01").has_value() && panel->clock(); }));
  elapsed = 4503;
  QMetaObject::invokeMethod(panel->clock(), "timeout", Qt::DirectConnection);
  EXPECT_EQ(panel->button("record")->label(), "Stop 75:03");
  EXPECT_EQ(places(), first) << "recording";
  page_test::shoot(panel, "camera_controls_changed_words.png");

  QList<int> tops;
  for (QLabel* title : panel->findChildren<QLabel*>("groupTitle")) tops << title->mapTo(panel, QPoint()).y();
  ASSERT_EQ(tops.size(), 5);
  for (const int top : tops) EXPECT_EQ(top, tops.first());
  panel->button("record")->press();
  EXPECT_TRUE(until([&] { return panel->clock() == nullptr; }));
}

// The row a button's words stand on, read from the bar's picture: the last row under the icon with
// a pixel brighter than the bar's dark background (the words of these buttons have no descenders).
int baseline(const QImage& bar, const QRect& button) {
  int last = -1;
  for (int y = button.top() + button.height() / 2; y <= button.bottom(); ++y)
    for (int x = button.left(); x <= button.right(); ++x)
      if (qGray(bar.pixel(x, y)) > 100) {
        last = y;
        break;
      }
  return last;
}

// The held talk button is drawn by its own hand: its words stand on the same line as those of the
// buttons beside it (they sat lower).
TEST_F(CameraControlsTest, HeldButtonsWordsLineUpWithTheOthers) {
  make();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  auto* bar = panel->findChild<QWidget*>("controlsBar");
  ASSERT_NE(bar, nullptr);
  const QImage picture = bar->grab().toImage();
  const auto rect = [&](QWidget* w) { return QRect(w->mapTo(bar, QPoint()), w->size()); };
  const int listen = baseline(picture, rect(panel->button("listen")));
  ASSERT_GE(listen, 0);
  for (const char* name : {"picture", "record"})
    EXPECT_EQ(baseline(picture, rect(panel->button(name))), listen) << name;
  EXPECT_EQ(baseline(picture, rect(panel->hold("talk"))), listen) << "talk";
}

TEST_F(CameraControlsTest, HeldButtonsMoveOnlyWhileHeld) {
  make();
  _Hold* left = panel->hold("left");
  ASSERT_NE(left, nullptr);
  // Press and release.
  QTest::mousePress(left, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(left->pressed());
  QTest::mouseRelease(left, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(left->pressed());
  EXPECT_TRUE(until([&] { return engine->lines.size() == 2; }));
  EXPECT_EQ(engine->take(), (QStringList{"ptz(CAM01, left)", "ptz(CAM01, stop)"}));
  // Dragged off: the stop goes when the pointer leaves.
  left->_down();
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(left, &leave);
  EXPECT_FALSE(left->pressed());
  EXPECT_TRUE(until([&] { return engine->lines.size() == 2; }));
  EXPECT_EQ(engine->take(), (QStringList{"ptz(CAM01, left)", "ptz(CAM01, stop)"}));
  // Another camera while held: the old one stops, the held button's release stops the new one.
  panel->hold("up")->_down();
  panel->setCamera(cameras[1]);
  panel->hold("up")->_up();
  EXPECT_TRUE(until([&] { return engine->lines.size() == 3; }));
  EXPECT_EQ(engine->take(), (QStringList{"ptz(CAM01, up)", "ptz(CAM01, stop)", "ptz(CAM02, stop)"}));
  // The panel goes while a button is held: the move stops.
  panel->hold("right")->_down();
  delete panel;
  panel = nullptr;
  EXPECT_TRUE(until([&] { return engine->lines.size() >= 2; }));
  EXPECT_EQ(engine->lines.first(), "ptz(CAM02, right)");
  EXPECT_TRUE(engine->lines.contains("ptz(CAM02, stop)"));
}

TEST_F(CameraControlsTest, TalkAndListen) {
  make();
  panel->hold("talk")->_down();
  EXPECT_TRUE(panel->talking());
  EXPECT_EQ(panel->hold("talk")->options().label, "Talking");
  EXPECT_TRUE(until([&] { return engine->lines.size() == 1; }));
  EXPECT_EQ(engine->take(), QStringList{"audio(CAM01, listen false, talk true)"});
  // Another camera while talking: talk goes off on the old one, not on the new one.
  panel->setCamera(cameras[1]);
  EXPECT_FALSE(panel->talking());
  EXPECT_TRUE(until([&] { return engine->lines.size() == 2; }));
  EXPECT_EQ(engine->take(), (QStringList{"ptz(CAM01, stop)", "audio(CAM01, listen false, talk false)"}));
  panel->hold("talk")->_up();  // released after the switch: nothing was held
  // A refused talk start clears the lit state and says why.
  engine->refuse["audio"] = ErrorCode::unsupported;
  panel->hold("talk")->_down();
  EXPECT_TRUE(until([&] { return panel->message().has_value(); }));
  EXPECT_FALSE(panel->talking());
  EXPECT_EQ(panel->message(), "This camera has no sound.");
  panel->hold("talk")->_up();
  engine->refuse.clear();
  engine->take();
  panel->button("listen")->press();
  EXPECT_TRUE(until([&] { return video->listening().contains("CAM02"); }));
  EXPECT_EQ(panel->button("listen")->label(), "Listening");
  EXPECT_TRUE(panel->button("listen")->active());
}

// A PC without a microphone or without speakers says so, and the camera is asked nothing.
TEST_F(CameraControlsTest, TalkAndListenWithoutSoundDevices) {
  make();
  sound = {false, true};
  panel->hold("talk")->_down();
  EXPECT_TRUE(until([&] { return panel->message().has_value(); }));
  EXPECT_EQ(panel->message(), "This PC has no microphone: plug one in to talk to the camera.");
  EXPECT_FALSE(panel->talking());
  panel->hold("talk")->_up();
  sound = {true, false};
  panel->button("listen")->press();
  EXPECT_TRUE(
      until([&] { return panel->message() != "This PC has no microphone: plug one in to talk to the camera."; }));
  EXPECT_EQ(panel->message(), "This PC has no sound output: connect speakers or headphones to listen.");
  EXPECT_EQ(panel->button("listen")->label(), "Listen");
  EXPECT_FALSE(video->listening().contains("CAM01"));
  // Both asked nothing of the camera; with the devices back, both go out again.
  sound = {true, true};
  panel->hold("talk")->_down();
  EXPECT_TRUE(until([&] { return engine->lines.size() == 1; }));
  panel->hold("talk")->_up();
  EXPECT_TRUE(until([&] { return engine->lines.size() == 2; }));
  EXPECT_EQ(engine->take(),
            (QStringList{"audio(CAM01, listen false, talk true)", "audio(CAM01, listen false, talk false)"}));
}

// The pictures folder on a PC without xdg-open, or with one that finds no file manager: a
// sentence, not silence.
TEST_F(CameraControlsTest, PicturesWithoutAnOpenerSaysSo) {
  for (const bool present : {false, true}) {
    make();
    ASSERT_FALSE(panel->message().has_value());
    page_test::FakeOpener opener(present, 3);
    panel->_openPictures();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->message() && panel->message() != openingFolderWords(); }, 10000))
        << present;
    EXPECT_EQ(panel->message(), noOpenerWords(CameraControls::picturesFolder())) << present;
  }
}

// A long folder's path in the message wraps only after a separator inside it: never after its
// leading "/" (which would stand alone at a line's end), nor within a name. The words shown read
// as the path itself.
TEST(FolderMessage, APathWrapsOnlyAfterASeparatorInsideIt) {
  const QString prose = QStringLiteral("The folder is ");
  const QString paths[] = {
      QStringLiteral("/home/operator-of-the-station/Pictures/Tarnwick Vaviviz"),
      QStringLiteral("/home/op/Videos/Tarnwick Vaviviz/Gate – north side/From the cloud"),
      QStringLiteral("/srv/station/前门摄像头/Saved"),
  };
  const QFont font = ui::T::body().font;  // as the controls' message shows it
  for (const QString& path : paths) {
    const QString words = noOpenerWords(path);
    EXPECT_EQ(QString(words).remove(QChar(0x2060)).replace(QChar(QChar::Nbsp), QLatin1Char(' ')),
              noOpenerWords(QStringLiteral("/x")).remove(QChar(0x2060)).chopped(3) + path + '.');
    const qsizetype start = words.indexOf(prose) + prose.size();
    for (int width = 60; width <= 900; width += 3) {
      QTextLayout layout(words, font);
      QTextOption option;
      option.setWrapMode(QTextOption::WordWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      QStringList lines;
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(words.mid(line.textStart(), line.textLength()).remove(QChar(0x2060)));
        const qsizetype end = line.textStart() + line.textLength();
        if (end <= start || end >= words.size()) continue;
        const bool afterInnerSeparator = words.at(end - 1) == QLatin1Char('/') && end - 1 != start;
        EXPECT_TRUE(afterInnerSeparator) << width << " px: " << lines.join(QStringLiteral(" | ")).toStdString();
      }
      layout.endLayout();
    }
  }
}

// An opener that takes long (xdg-open on a busy PC): the panel says at once that the folder is
// opening, and keeps saying it until the opener has ended; then the outcome replaces it, also when
// the opener ended well (it may have shown nothing: the message names the folder).
TEST_F(CameraControlsTest, PicturesSaysItIsOpeningUntilTheOpenerEnds) {
  const struct {
    int exitCode;
    std::optional<QString> after;
  } cases[] = {{3, noOpenerWords(CameraControls::picturesFolder())},
               {0, openedFolderWords(CameraControls::picturesFolder())}};
  for (const auto& c : cases) {
    make();
    page_test::FakeOpener opener(true, c.exitCode, true);
    panel->_openPictures();
    EXPECT_EQ(panel->message(), openingFolderWords()) << c.exitCode;
    ASSERT_TRUE(opener.waitFor(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->message(), openingFolderWords()) << c.exitCode;
    opener.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->message() != openingFolderWords(); }, 10000)) << c.exitCode;
    EXPECT_EQ(panel->message(), c.after) << c.exitCode;
  }
}

// A picture says at once that it is on its way and keeps saying so (not only 4 s) until the
// media plugin has written the file, then where it went or why there is none; a second click
// meanwhile asks nothing more of the camera.
TEST_F(CameraControlsTest, APictureSaysItIsOnItsWayThenWhereItWent) {
  video->now = [this] { return base; };
  const QString file = QDir(CameraControls::picturesFolder()).filePath("Front door 2026-03-05 09.00.00.jpg");
  int looks = 0;
  video->pause = [&](std::chrono::milliseconds) -> QCoro::Task<> {
    if (++looks == 3) {
      QFile out(file);
      if (out.open(QIODevice::WriteOnly)) out.write("jpeg");
    }
    co_return;
  };
  make();
  engine->take();
  engine->hold = true;
  panel->button("picture")->press();
  EXPECT_EQ(panel->message(), "Taking a picture…");
  EXPECT_FALSE(panel->messageTimer()->isActive());
  EXPECT_TRUE(panel->button("picture")->active());
  EXPECT_EQ(engine->take(), QStringList{"snapshot(CAM01)"});
  panel->button("picture")->press();
  QCoreApplication::processEvents();
  EXPECT_EQ(engine->take(), QStringList{});
  EXPECT_EQ(panel->message(), "Taking a picture…");

  engine->release();
  ASSERT_TRUE(until([&] { return panel->message() != "Taking a picture…"; }));
  EXPECT_EQ(panel->message(), "Picture saved in Pictures › Tarnwick Vaviviz");
  // The longer words are shown whole: the bubble grew with them, and the panel's mask with it.
  auto* bubble = panel->findChild<QWidget*>(QStringLiteral("controlsMessage"));
  ASSERT_NE(bubble, nullptr);
  auto* words = bubble->findChild<QLabel*>();
  ASSERT_NE(words, nullptr);
  EXPECT_GE(words->width(), words->sizeHint().width());
  if (!panel->mask().isEmpty()) {
    EXPECT_TRUE(QRegion(bubble->geometry()).subtracted(panel->mask()).isEmpty());
  }
  EXPECT_TRUE(QFileInfo::exists(file));
  EXPECT_TRUE(panel->messageTimer()->isActive());
  EXPECT_FALSE(panel->button("picture")->active());

  // Refused: why, and the button takes the next click.
  engine->refuse["snapshot"] = ErrorCode::notLive;
  panel->button("picture")->press();
  ASSERT_TRUE(until([&] { return panel->message() != "Taking a picture…"; }));
  EXPECT_EQ(panel->message(), "The camera is not live.");
  EXPECT_FALSE(panel->button("picture")->active());
  EXPECT_EQ(engine->take(), QStringList{"snapshot(CAM01)"});
}

TEST_F(CameraControlsTest, AMessageStaysFourSecondsFromTheNewest) {
  make();
  panel->_say(std::nullopt);
  EXPECT_EQ(panel->message(), std::nullopt);
  panel->_say(QStringLiteral("First"));
  EXPECT_EQ(panel->message(), "First");
  EXPECT_EQ(panel->messageTimer()->interval(), 4000);
  // 3 s later a second one: shown at once, the 4 s start again.
  panel->messageTimer()->start(1000);  // as if 3 s had passed
  panel->_say(QStringLiteral("Second"));
  EXPECT_EQ(panel->message(), "Second");
  EXPECT_EQ(panel->messageTimer()->interval(), 4000);
  EXPECT_GT(panel->messageTimer()->remainingTime(), 3000);
  QMetaObject::invokeMethod(panel->messageTimer(), "timeout", Qt::DirectConnection);
  EXPECT_EQ(panel->message(), std::nullopt);
}

TEST_F(CameraControlsTest, RecordButtonTextsAndAlwaysRecord) {
  const struct {
    int seconds;
    const char* text;
  } elapsedTable[] = {{0, "00:00"}, {59, "00:59"}, {3665, "61:05"}, {4503, "75:03"}};
  for (const auto& row : elapsedTable) EXPECT_EQ(CameraControls::_elapsed(base, base.addSecs(row.seconds)), row.text);

  make();
  ui::BarButton* record = panel->button("record");
  EXPECT_EQ(record->toolTip(), "Start recording this camera to this PC");
  record->press();
  EXPECT_TRUE(until([&] { return recorder->since("CAM01").has_value(); }));
  EXPECT_TRUE(until([&] { return panel->message() == "Recording to this PC. Press again to stop."; }));
  ASSERT_NE(panel->clock(), nullptr);
  elapsed = 3665;
  QMetaObject::invokeMethod(panel->clock(), "timeout", Qt::DirectConnection);
  EXPECT_EQ(record->label(), "Stop 61:05");
  EXPECT_TRUE(record->active());
  EXPECT_EQ(record->toolTip(), "Recording. Click to stop and save");
  // Stopping with nothing written: saving, then the sentence.
  record->press();
  EXPECT_EQ(panel->message(), "Saving the recording…");
  EXPECT_EQ(record->label(), "Saving");
  EXPECT_FALSE(record->enabledAction());
  EXPECT_TRUE(until([&] { return panel->message() == "Nothing was recorded."; }));
  EXPECT_EQ(record->label(), "Record");
  EXPECT_TRUE(until([&] { return panel->clock() == nullptr; }));

  // Always record, a camera of the wired kind, 7 days: the record button is off.
  panel->button("always")->press();
  EXPECT_TRUE(until([&] { return panel->message().has_value() && panel->message()->startsWith("Recorded all"); }));
  EXPECT_EQ(panel->message(), "Recorded all the time, in one-hour files, kept 7 days.");
  EXPECT_TRUE(panel->button("always")->active());
  EXPECT_FALSE(record->enabledAction());
  EXPECT_EQ(record->toolTip(), "This camera is on \"Always record\". Turn that off to stop");
  panel->button("always")->press();
  EXPECT_TRUE(
      until([&] { return panel->message() == "No longer recorded all the time. What was recorded is saved."; }));
  // A 4G camera and 1 day.
  runTask(recorder->setKeepDays(1));
  make(true, true, true, 1);
  panel->button("always")->press();
  EXPECT_TRUE(until([&] { return panel->message().has_value(); }));
  EXPECT_EQ(panel->message(), "Recorded while on the wall, and its cloud clips are copied here. Kept 1 day.");
  panel->button("always")->press();
  EXPECT_TRUE(until([&] { return !recorder->keeps("CAM02"); }));
}

TEST(CameraDetailsRows, ValuesAndRates) {
  const Camera camera = cameraOf("CAM01", "Front door");
  TileStatus live("live");
  EXPECT_EQ(detailRows(camera, std::nullopt, {}), (QList<QPair<QString, QString>>{{"Serial", "CAM01"}}));
  const struct {
    std::optional<int> width, height;
    std::optional<double> fps, kbps;
    QList<QPair<QString, QString>> rows;
  } table[] = {
      {1920, 1080, 24.6, 999.6, {{"Serial", "CAM01"}, {"Picture", "1920 × 1080 · 25 fps"}, {"Stream", "1000 kbit/s"}}},
      {1920, 1080, std::nullopt, 1000, {{"Serial", "CAM01"}, {"Picture", "1920 × 1080"}, {"Stream", "1.0 Mbit/s"}}},
      {0, 1080, 25, 2345, {{"Serial", "CAM01"}, {"Stream", "2.3 Mbit/s"}}},
      {640, std::nullopt, 25, std::nullopt, {{"Serial", "CAM01"}}},
  };
  for (const auto& row : table)
    EXPECT_EQ(detailRows(camera, live.withStats(row.fps, row.kbps, row.width, row.height), {}), row.rows);
  const CameraInfo info{{"card", "2"},     {"cardTotalMb", "8192"}, {"cardFreeMb", "2048"}, {"battery", "100"},
                        {"charging", "1"}, {"viewers", "2"},        {"firmware", "3.1.4"}};
  EXPECT_EQ(detailRows(camera, std::nullopt, info),
            (QList<QPair<QString, QString>>{{"Serial", "CAM01"},
                                            {"Memory card", "Recording · 8.0 GB · 75% used"},
                                            {"Battery", "100% · charging"},
                                            {"Watching now", "2"},
                                            {"Firmware", "3.1.4"}}));
}

class CameraSettingsTest : public CameraControlsTest {
 protected:
  CameraSettings* card(bool hasCard = true) {
    delete settings;
    settings = new CameraSettings("CAM01", video.get(), hasCard);
    settings->show();
    return settings;
  }
  void tap(const QString& text) {
    ui::HoverRow* row = settings->row(text);
    ASSERT_NE(row, nullptr) << text.toStdString();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
  }
  void TearDown() override {
    delete settings;
    CameraControlsTest::TearDown();
  }
  CameraSettings* settings = nullptr;
};

TEST_F(CameraSettingsTest, ReadsChangesAndConfirms) {
  engine->settings["CAM01"] = {{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}};
  engine->stall.insert("settingsOf");
  card();
  EXPECT_TRUE(settings->spinning());
  EXPECT_NE(settings->row("Restart the camera"), nullptr);  // there while loading
  engine->release();
  EXPECT_TRUE(until([&] { return settings->settings().has_value(); }));
  EXPECT_FALSE(settings->spinning());
  EXPECT_EQ(settings->row("Colour"), nullptr);  // no full-colour night vision
  EXPECT_TRUE(settings->row("As mounted")->selected());
  EXPECT_FALSE(CameraSettings::clickable(settings->row("As mounted")));
  EXPECT_TRUE(CameraSettings::clickable(settings->row("Mirrored")));
  engine->take();
  tap("As mounted");  // the selected choice: nothing
  QCoreApplication::processEvents();
  EXPECT_TRUE(engine->take().isEmpty());

  // A choice: everything off and the spinner on until the re-read ends.
  engine->stall = {"settingsOf"};
  tap("Mirrored");
  EXPECT_TRUE(until([&] { return engine->lines.size() == 2; }));
  EXPECT_EQ(engine->take(), (QStringList{"setFlip(CAM01, 1)", "settingsOf(CAM01)"}));
  EXPECT_TRUE(settings->busy());
  EXPECT_TRUE(settings->spinning());
  EXPECT_FALSE(CameraSettings::clickable(settings->row("Hidden")));
  EXPECT_FALSE(CameraSettings::clickable(settings->row("Restart the camera")));
  engine->release();
  EXPECT_TRUE(until([&] { return !settings->busy(); }));
  EXPECT_TRUE(settings->row("Mirrored")->selected());
  EXPECT_EQ(settings->note(), std::nullopt);

  // Cancel sends nothing; a refused change says so without a re-read.
  engine->stall.clear();
  tap("Erase the memory card");
  EXPECT_EQ(settings->confirming(), "format");
  tap("Cancel");
  EXPECT_EQ(settings->confirming(), std::nullopt);
  EXPECT_NE(settings->row("Restart the camera"), nullptr);
  QCoreApplication::processEvents();
  EXPECT_TRUE(engine->take().isEmpty());
  engine->answers["setStamp"] = false;
  tap("Hidden");
  EXPECT_TRUE(until([&] { return settings->note().has_value(); }));
  EXPECT_EQ(settings->note(), "The camera did not take that. Try again.");
  EXPECT_EQ(engine->take(), QStringList{"setStamp(CAM01, false)"});
  tap("Restart the camera");
  tap("Restart now");
  EXPECT_TRUE(until([&] { return settings->note() == "Restarting. It will reconnect by itself."; }));
  EXPECT_EQ(engine->take(), QStringList{"restart(CAM01)"});
}

TEST_F(CameraSettingsTest, OddAnswers) {
  // No answer at all: the sentence, and restart still offered; no card: no erase.
  video->guardLimit = std::chrono::milliseconds(50);
  engine->stall.insert("settingsOf");
  card(false);
  EXPECT_TRUE(until([&] { return settings->showsNoAnswer(); }));
  EXPECT_NE(settings->row("Restart the camera"), nullptr);
  EXPECT_EQ(settings->row("Erase the memory card"), nullptr);
  EXPECT_EQ(logs, QStringList{"camera setting failed: TimeoutException"});
  engine->release();
  // An unknown night mode: no choice selected, all clickable; colour offered with full colour.
  engine->stall.clear();
  engine->settings["CAM01"] = {{"flip", "2"}, {"stamp", "0"}, {"colourNight", "1"}};
  card();
  EXPECT_TRUE(until([&] { return settings->settings().has_value(); }));
  for (const QString choice : {"Smart", "Infrared", "Colour"}) {
    ASSERT_NE(settings->row(choice), nullptr) << choice.toStdString();
    EXPECT_FALSE(settings->row(choice)->selected());
    EXPECT_TRUE(CameraSettings::clickable(settings->row(choice)));
  }
  tap("Colour");
  EXPECT_TRUE(
      until([&] { return !settings->busy() && settings->row("Colour") && settings->row("Colour")->selected(); }));
  EXPECT_TRUE(engine->lines.contains("setNight(CAM01, true, false)"));
}

}  // namespace
