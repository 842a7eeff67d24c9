// record_length_bench [--runs N] [--seconds S]
// Records one live camera through the camera controls for S seconds (15) by the station's clock,
// N times (3), and prints for each recording the time between the two presses, the MP4's length
// as ffprobe reads it, the distance of its first picture (to the second: the file's name) from
// the first press, and the load average then. camera_sim stamps its pictures with this machine's
// clock, so a station that shows them late records them with their sending time. The station runs
// over the real plugins against the fake cloud and camera_sim, in a network namespace of its own
// (run as root, on an X display). Asserts nothing; prints the figures.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/recordings/local_recorder.h"
#include "app/ui/bar_button.h"
#include "app/ui/theme.h"
#include "app/wall/camera_controls.h"
#include "app/wall/wall_tile.h"
#include "live_station.h"

namespace {

const live_station::SimCamera kCamera = {"TEST-10000001-PRKBR", "Front door", "demo-cam-1"};

QString loadAverage() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(' ', 0, 2);
}

double probedSeconds(const QString& mp4) {
  QProcess probe;
  probe.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", mp4});
  if (!probe.waitForFinished(60000)) return -1;
  return probe.readAllStandardOutput().trimmed().toDouble();
}

int fail(const char* what) {
  std::fprintf(stderr, "record_length_bench: %s\n", what);
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int seconds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }
  if (!engine_sims::enterPrivateNetwork()) return fail("cannot make a network namespace of its own");
  QApplication app(argc, argv);
  ui::installTheme(&app);

  live_station::World world;
  engine_sims::SimProcess camera;
  if (!world.startNetwork()) return fail("the network did not start");
  const size_t before = world.server2.events("register").size();
  if (!engine_sims::startCamera(camera, TVV_BUILD_DIR "/camera_sim", live_station::kDeployment,
                                {{kCamera.serial.toStdString(), kCamera.password.toStdString()}}, {}))
    return fail("camera_sim did not start");
  if (!QTest::qWaitFor([&] { return world.server2.events("register").size() > before; }, 20000))
    return fail("the camera did not register");
  if (!world.startStation(live_station::seedWith({kCamera})) || !world.signIn()) return fail("no sign-in");
  if (!QTest::qWaitFor([&] { return world.state(kCamera.serial) == "live"; }, 120000)) return fail("never live");
  WallScreen* screen = world.screen();
  auto controls = [&] { return screen->cameraControls(); };
  QTest::mouseClick(screen->wallView()->tile(0), Qt::LeftButton, {}, QPoint(30, 30));
  if (!QTest::qWaitFor([&] { return controls() != nullptr; }, 10000)) return fail("no camera controls");
  // Pictures flow for a while before the first recording, as on a wall in use.
  live_station::waitUntil([] { return false; }, 5000);

  const QString folder = LocalRecorder::defaultVideosFolder() + "/" + kCamera.name;
  std::printf("asked s   mp4 s   first picture - press s   load\n");
  for (int run = 0; run < runs; ++run) {
    const QStringList had = QDir(folder).entryList({"*.mp4"}, QDir::Files);
    const QDateTime pressed = QDateTime::currentDateTime();
    QElapsedTimer held;
    held.start();
    controls()->button("record")->press();
    if (!QTest::qWaitFor([&] { return screen->recorder()->since(kCamera.serial).has_value(); }, 30000))
      return fail("the recording did not start");
    live_station::waitUntil([&] { return held.elapsed() >= qint64(seconds) * 1000; }, seconds * 1000 + 1000);
    const QString load = loadAverage();
    controls()->button("record")->press();
    const qint64 asked = held.elapsed();
    if (!live_station::waitUntil(
            [&] {
              return !screen->recorder()->anyRecording() && !screen->recorder()->saving(kCamera.serial) &&
                     QDir(folder).entryList({"*.mp4"}, QDir::Files).size() > had.size();
            },
            120000))
      return fail("no MP4");
    QString made;
    for (const QString& name : QDir(folder).entryList({"*.mp4"}, QDir::Files))
      if (!had.contains(name)) made = name;
    const std::optional<QDateTime> first = stampOf(made);
    std::printf("%7.2f %7.2f %25.1f   %s\n", double(asked) / 1000, probedSeconds(folder + "/" + made),
                first ? double(pressed.msecsTo(*first)) / 1000 : 0.0, qPrintable(load));
    std::fflush(stdout);
  }
  world.stop();
  std::fflush(nullptr);
  _exit(0);
}
