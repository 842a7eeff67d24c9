// The selected camera's controls end to end: the station over the real engine, adapter and
// plugins against camera_sim. A held move reaches the camera as a start and a stop, a picture is
// written, the settings are read and changed on the camera, a restart brings it back by itself,
// and the memory card is erased on request.
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include "app/api/wait_clock.h"
#include "app/recordings/local_recorder.h"
#include "app/ui/bar_button.h"
#include "app/ui/hover_row.h"
#include "app/wall/camera_controls.h"
#include "app/wall/camera_details.h"
#include "app/wall/camera_settings.h"
#include "app/wall/wall_tile.h"
#include "live_station.h"

namespace {

using live_station::SimCamera;

const SimCamera kFront = {"TEST-10000001-PRKBR", "Front door", "demo-cam-1"};

QString artefact(const QString& name) {
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  return dir + '/' + name;
}

class LiveControls : public ::testing::Test {
 protected:
  live_station::World world;
  engine_sims::SimProcess camera;

  void SetUp() override {
    ASSERT_TRUE(world.startNetwork());
    // A camera with a memory card in place.
    const size_t before = world.server2.events("register").size();
    ASSERT_TRUE(engine_sims::startCamera(
        camera, TVV_BUILD_DIR "/camera_sim", live_station::kDeployment,
        {{kFront.serial.toStdString(), kFront.password.toStdString()}},
        {"--status", "record_sd_status=1", "--status", "sdtotal=29819", "--status", "sdfree=10000"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.server2.events("register").size() > before; }, 20000));
    ASSERT_TRUE(world.startStation(live_station::seedWith({kFront})));
  }
  void TearDown() override { world.stop(); }

  // What camera_sim was asked through `cgi`, each without its credentials.
  QStringList requests(const std::string& cgi) const {
    QStringList out;
    for (const auto& r : camera.events("request")) {
      if (r.value("cgi", "") != cgi) continue;
      std::string t = r.value("text", "");
      t = t.substr(0, t.find("loginuse="));
      out << QString::fromStdString(t.rfind("GET /", 0) == 0 ? t.substr(5) : t);
    }
    return out;
  }
  CameraControls* controls() const { return world.screen() ? world.screen()->cameraControls() : nullptr; }
  void tap(CameraSettings* card, const QString& text) {
    ui::HoverRow* row = card->row(text);
    ASSERT_NE(row, nullptr) << text.toStdString();
    ASSERT_TRUE(CameraSettings::clickable(row)) << text.toStdString();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
  }
};

TEST_F(LiveControls, MovePictureSettingsAndRestartReachTheCamera) {
  ASSERT_TRUE(world.signIn());
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.state(kFront.serial) == "live"; }, 120000))
      << world.state(kFront.serial).toStdString();

  // A click on the live tile brings up the panel.
  WallScreen* screen = world.screen();
  ASSERT_NE(screen->wallView(), nullptr);
  ASSERT_GE(screen->wallView()->tileCount(), 1);
  QTest::mouseClick(screen->wallView()->tile(0), Qt::LeftButton, {}, QPoint(30, 30));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls() != nullptr; }, 10000));
  EXPECT_EQ(controls()->camera().name(), "Front door");
  ASSERT_NE(controls()->hold("left"), nullptr);

  // Held left: the turn starts on the press and stops on the release.
  controls()->hold("left")->_down();
  EXPECT_TRUE(QTest::qWaitFor([&] { return requests("decoder_control.cgi").size() == 1; }, 20000));
  controls()->hold("left")->_up();
  EXPECT_TRUE(QTest::qWaitFor([&] { return requests("decoder_control.cgi").size() == 2; }, 20000));
  EXPECT_EQ(requests("decoder_control.cgi"),
            (QStringList{"decoder_control.cgi?command=4&onestep=0&", "decoder_control.cgi?command=5&onestep=0&"}));

  // A picture into the pictures folder. The media plugin writes it when it can: on a loaded test
  // machine that may take longer than the bridge's 3 s of looking, so the looks are spaced wider
  // here (their pacing is checked against a stand-in writer in the bridge's own tests).
  world.app->video()->pause = [](std::chrono::milliseconds) {
    return WaitClock::standard().wait(std::chrono::seconds(1));
  };
  controls()->button("picture")->press();
  // "Taking a picture…" until the file is there or the picture failed.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return controls()->message().has_value() && controls()->message() != CameraControls::kTakingPicture; },
      20000));
  EXPECT_EQ(controls()->message(), "Picture saved in Pictures › Tarnwick Vaviviz");
  const QStringList pictures = QDir(CameraControls::picturesFolder()).entryList({"Front door *.jpg"}, QDir::Files);
  ASSERT_EQ(pictures.size(), 1);
  EXPECT_GT(QFileInfo(QDir(CameraControls::picturesFolder()).filePath(pictures[0])).size(), 0);
  world.window->grab().save(artefact("live_controls_picture.png"));

  // The details and the camera's own settings.
  controls()->button("details")->press();
  ASSERT_NE(controls()->details(), nullptr);
  CameraSettings* card = controls()->settingsCard();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->settings().has_value(); }, 30000));
  ASSERT_FALSE(card->settings()->isEmpty());
  QStringList labels;
  for (const auto& [label, value] : controls()->details()->rows()) labels << label;
  EXPECT_TRUE(labels.contains("Memory card")) << labels.join(", ").toStdString();
  EXPECT_TRUE(labels.contains("Firmware")) << labels.join(", ").toStdString();
  EXPECT_TRUE(card->row("As mounted")->selected());
  EXPECT_TRUE(card->row("Shown")->selected());
  EXPECT_TRUE(card->row("Smart")->selected());
  world.window->grab().save(artefact("live_controls_settings.png"));

  tap(card, "Mirrored");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !card->busy() && card->row("Mirrored") && card->row("Mirrored")->selected(); }, 30000));
  EXPECT_TRUE(requests("camera_control.cgi").contains("camera_control.cgi?param=5&value=1&"))
      << requests("camera_control.cgi").join(" | ").toStdString();

  // Restart: the camera goes and the wall brings it back by itself.
  tap(card, "Restart the camera");
  tap(card, "Restart now");
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->note().has_value(); }, 30000));
  EXPECT_EQ(card->note(), "Restarting. It will reconnect by itself.");
  world.window->grab().save(artefact("live_controls_restart.png"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !camera.events("reboot").empty(); }, 20000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return world.state(kFront.serial) != "live"; }, 30000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return world.state(kFront.serial) == "live"; }, 120000))
      << world.state(kFront.serial).toStdString();

  // Back live, the panel again; the card is erased on request.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls() != nullptr; }, 10000));
  if (!controls()->settingsCard()) controls()->button("details")->press();
  card = controls()->settingsCard();
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->settings().has_value(); }, 30000));
  EXPECT_TRUE(card->row("Mirrored")->selected());  // kept by the camera across its restart
  tap(card, "Erase the memory card");
  tap(card, "Erase the card");
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->note().has_value(); }, 30000));
  EXPECT_EQ(card->note(), "The card is being erased.");
  EXPECT_EQ(requests("set_formatsd.cgi").size(), 1);

  // Close puts the panel away.
  controls()->button("close")->press();
  EXPECT_EQ(controls(), nullptr);
}

// Recording through the panel with APPDATA set (as scripts/demo runs the station): the media plugin
// writes the recording file where the recorder looks for it, and stopping leaves an MP4 on "This PC".
TEST_F(LiveControls, RecordingEndsAsAnMp4OnThisPc) {
  ASSERT_TRUE(world.signIn());
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.state(kFront.serial) == "live"; }, 120000))
      << world.state(kFront.serial).toStdString();
  WallScreen* screen = world.screen();
  ASSERT_NE(screen->recorder(), nullptr);
  QTest::mouseClick(screen->wallView()->tile(0), Qt::LeftButton, {}, QPoint(30, 30));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls() != nullptr; }, 10000));

  auto recordedBytes = [] {
    qint64 bytes = 0;
    QDirIterator it(LocalRecorder::defaultEngineFolder() + "/" + kFront.serial, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) bytes += QFileInfo(it.next()).size();
    return bytes;
  };
  controls()->button("record")->press();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->recorder()->since(kFront.serial).has_value(); }, 30000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return recordedBytes() > 32 * 1024; }, 60000))
      << "nothing recorded under " << LocalRecorder::defaultEngineFolder().toStdString();

  controls()->button("record")->press();
  const std::optional<QString> saving = controls()->message();  // until the stop's own answer
  ASSERT_TRUE(saving.has_value());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls() && controls()->message() != saving; }, 120000));
  EXPECT_FALSE(screen->recorder()->anyRecording());
  const QString folder = LocalRecorder::defaultVideosFolder() + "/Front door";
  const QStringList made = QDir(folder).entryList({"Front door *.mp4"}, QDir::Files);
  ASSERT_EQ(made.size(), 1) << QDir(folder).entryList().join(", ").toStdString();
  EXPECT_EQ(recordedBytes(), 0);  // the converted source is gone
  QProcess probe;
  probe.start("ffprobe",
              {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", folder + "/" + made[0]});
  ASSERT_TRUE(probe.waitForFinished(60000));
  EXPECT_TRUE(probe.readAllStandardOutput().startsWith("h264"));
}

}  // namespace
