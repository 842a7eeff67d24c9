// record_gaps_bench [--seconds S] [--cameras N] [--piece S] [--starts K] [--shot FILE.png]
// "Always record" on the first of N live cameras (4) showing camera_sim's natural picture, as in
// the demo, for S seconds (120), then off, K times (1); with more than four cameras the wall shows
// them at general quality, and "Always record" switches the camera to high quality. Prints, each
// time, for each MP4 made its pictures, its length and the biggest step between two pictures'
// times (ffprobe's packet times), the load average at the start and at the end, and then, of the
// recording's time, the pictures camera_sim sent of that camera and the biggest step between two
// of them (its log's send times). With --piece the pieces are that many seconds long instead of
// just under an hour: the pictures of all pieces together against the camera's tell whether any
// fell between two pieces. camera_sim stamps its pictures with the time it makes them: a picture
// it could not send in time (a link held up because the station did not read it, or camera_sim
// itself starved) shows as a longer step. --shot saves the window showing This PC at the end. The
// station runs over the real plugins against the fake cloud and camera_sim, in a network
// namespace of its own (run as root, on an X display). Asserts nothing; prints figures.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/recordings/local_recorder.h"
#include "app/recordings/recordings_page.h"
#include "app/ui/theme.h"
#include "live_station.h"
#include "numbered_cameras.h"

namespace {

QString loadAverage() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  return QString::fromLatin1(file.readAll()).section(' ', 0, 2);
}

// The video packets' times of an MP4, in seconds, in order.
std::vector<double> packetTimes(const QString& mp4) {
  QProcess probe;
  probe.start("ffprobe",
              {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", mp4});
  std::vector<double> out;
  if (!probe.waitForFinished(120000)) return out;
  for (const QByteArray& line : probe.readAllStandardOutput().split('\n'))
    if (!line.trimmed().isEmpty()) out.push_back(line.trimmed().toDouble());
  std::sort(out.begin(), out.end());
  return out;
}

// The pictures camera_sim sent of `device` from `fromMs` to `toMs`, and the biggest step between
// two of them (its log's send times): what the camera itself could not send in time.
std::pair<int, double> sent(const engine_sims::SimProcess& sim, const QString& device, qint64 fromMs, qint64 toMs) {
  std::vector<qint64> times;
  for (const nlohmann::json& e : sim.events("video_frame")) {
    if (e.value("device", std::string()) != device.toStdString()) continue;
    const qint64 tm = e.value("tm", qint64(0));
    if (tm >= fromMs && tm <= toMs) times.push_back(tm);
  }
  std::sort(times.begin(), times.end());
  qint64 step = 0;
  for (size_t n = 1; n < times.size(); ++n) step = std::max(step, times[n] - times[n - 1]);
  return {int(times.size()), double(step) / 1000};
}

int fail(const char* what) {
  std::fprintf(stderr, "record_gaps_bench: %s\n", what);
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  int count = 4;
  int piece = 0;
  int starts = 1;
  const char* shot = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--cameras")) count = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--piece")) piece = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--starts")) starts = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--shot")) shot = argv[i + 1];
  }
  if (!engine_sims::enterPrivateNetwork()) return fail("cannot make a network namespace of its own");
  QApplication app(argc, argv);
  ui::installTheme(&app);

  const std::vector<live_station::SimCamera> cameras = live_station::numberedCameras(count);
  if (int(cameras.size()) != count) return fail("the test deployment could not be read");
  live_station::World world;
  engine_sims::SimProcess sim;
  if (!world.startNetwork()) return fail("the network did not start");
  std::vector<std::string> arguments = {"--picture", "natural"};
  for (const auto& c : cameras)
    arguments.insert(arguments.end(), {"--id", c.serial.toStdString(), "--password", c.password.toStdString()});
  if (!world.startCameras(sim, arguments)) return fail("camera_sim did not start");
  if (!world.startStation(live_station::seedWith(cameras), {1600, 900}) || !world.signIn()) return fail("no sign-in");
  if (!live_station::waitUntil([&] { return world.allLive(cameras); }, 120000)) return fail("not every camera live");
  live_station::waitUntil([] { return false; }, 5000);  // pictures flow a while, as on a wall in use

  LocalRecorder* recorder = world.screen()->recorder();
  if (!recorder) return fail("no recorder");
  if (piece > 0) recorder->pieceSeconds = piece;
  std::optional<Camera> camera;
  for (const Camera& c : world.app->controller()->allCameras())
    if (c.serial() == cameras[0].serial) camera = c;
  if (!camera) return fail("the camera is not on the wall");
  const QString serial = camera->serial();
  const QString folder = recorder->folderOf(*camera) + "/Continuous";

  // Each start: "Always record" on for `seconds`, then off; the MP4s it made (a start that left
  // more pieces than the piece length gives made a short stray file).
  QStringList had;
  for (int start = 1; start <= starts; ++start) {
    const QString loadBefore = loadAverage();
    const qint64 fromMs = QDateTime::currentMSecsSinceEpoch();
    bool on = false;
    QCoro::connect(recorder->setKeep(*camera, true), world.window.get(), [&on] { on = true; });
    if (!live_station::waitUntil([&] { return on && recorder->since(serial).has_value(); }, 60000))
      return fail("the recording did not start");
    live_station::waitUntil([] { return false; }, seconds * 1000);
    const QString loadAfter = loadAverage();
    const qint64 toMs = QDateTime::currentMSecsSinceEpoch();
    bool off = false;
    QCoro::connect(recorder->setKeep(*camera, false), world.window.get(), [&off] { off = true; });
    if (!live_station::waitUntil([&] { return off && !recorder->anyRecording() && !recorder->saving(serial); }, 300000))
      return fail("the recording was not saved");

    QStringList made;
    for (const QString& name : QDir(folder).entryList({"*.mp4"}, QDir::Files, QDir::Name))
      if (!had.contains(name)) made.append(name);
    had += made;
    std::printf("start %d: recorded %d s of %d cameras; load %s at the start, %s at the end\n", start, seconds, count,
                qPrintable(loadBefore), qPrintable(loadAfter));
    std::printf("%-44s %8s %9s %14s\n", "mp4", "pictures", "length s", "biggest step s");
    int pictures = 0;
    double biggest = 0;
    for (const QString& name : made) {
      const std::vector<double> times = packetTimes(folder + "/" + name);
      double step = 0;
      for (size_t n = 1; n < times.size(); ++n) step = std::max(step, times[n] - times[n - 1]);
      const double length = times.empty() ? 0 : times.back() - times.front();
      std::printf("%-44s %8zu %9.2f %14.3f\n", qPrintable(name), times.size(), length, step);
      pictures += int(times.size());
      biggest = std::max(biggest, step);
    }
    const auto [cameraPictures, cameraStep] = sent(sim, serial, fromMs, toMs);
    std::printf(
        "record_gaps: pieces=%lld pictures=%d biggest_step_s=%.3f camera_pictures=%d camera_biggest_step_s=%.3f\n",
        (long long)made.size(), pictures, biggest, cameraPictures, cameraStep);
    std::fflush(stdout);
  }
  if (shot) {
    // What a user finds in This PC afterwards.
    WallScreen* screen = world.screen();
    screen->_go(VavivizView::recordings);
    auto* page = screen->findChild<RecordingsPage*>();
    if (page) page->_pickSource(RecSource::pc);
    live_station::waitUntil([] { return false; }, 5000);
    world.window->grab().save(QString::fromLocal8Bit(shot));
  }
  world.stop();
  std::fflush(nullptr);
  _exit(0);
}
