// Makes a 1080p 25 fps recording with A-law sound (camera_sim --make-clip; ten minutes by default),
// converts it with convertZr as the recorder does, then reads its preview (first key picture and
// length) ROUNDS times one after the other and two at a time, as the preview worker does: the
// fastest, median and slowest read in milliseconds. The file is in the page cache after the first
// read, as it is for a page shown again. Asserts nothing.
//   build/clip_preview_bench [SECONDS] [ROUNDS]
#include "app/platform/guard.h"
#include "app/recordings/clip_preview.h"
#include "app/recordings/zr_to_mp4.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

double msOf(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-26s fastest %7.1f ms  median %7.1f ms  slowest %7.1f ms  (%zu reads)\n", what, times.front(),
              times[times.size() / 2], times.back(), times.size());
}

QCoro::Task<int> run(int seconds, int rounds) {
  QTemporaryDir dir;
  const QString zr = dir.filePath("20231115071320_000.mp4.zr");
  QProcess make;
  make.start(TVV_BUILD_DIR "/camera_sim",
             {"--make-clip", zr, "--video-codec", "h264", "--size", "1920x1080", "--fps", "25", "--seconds",
              QString::number(seconds), "--audio-type", "7", "--time-flag", "fd"});
  if (!make.waitForFinished(-1) || make.exitCode() != 0) {
    std::fprintf(stderr, "clip_preview_bench: camera_sim could not make the recording\n");
    co_return 1;
  }
  const std::optional<Converted> converted =
      co_await convertZr(zr, [&](QDateTime) { return dir.filePath(QStringLiteral("Gate.mp4")); });
  if (!converted) {
    std::fprintf(stderr, "clip_preview_bench: no MP4\n");
    co_return 1;
  }
  const QString mp4 = converted->file;
  const ClipPreview first = readClipPreview(mp4, clipPreviewBox());
  std::printf("%d s recording, %lld ms long MP4, picture %dx%d\n", seconds,
              static_cast<long long>(first.lengthMs.value_or(-1)), first.picture.width(), first.picture.height());

  std::vector<double> alone;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    readClipPreview(mp4, clipPreviewBox());
    alone.push_back(msOf(start));
  }
  report("one at a time", alone);

  std::vector<double> paired(2 * size_t(rounds));
  for (int i = 0; i < rounds; ++i) {
    std::thread other([&, i] {
      const auto start = std::chrono::steady_clock::now();
      readClipPreview(mp4, clipPreviewBox());
      paired[2 * i + 1] = msOf(start);
    });
    const auto start = std::chrono::steady_clock::now();
    readClipPreview(mp4, clipPreviewBox());
    paired[2 * i] = msOf(start);
    other.join();
  }
  report("two at once", paired);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const int seconds = args.size() > 1 ? args[1].toInt() : 600;
  const int rounds = args.size() > 2 ? args[2].toInt() : 20;
  int code = 1;
  QTimer::singleShot(0, [&] {
    spawn([](int seconds, int rounds, int* code) -> QCoro::Task<> {
      *code = co_await run(seconds, rounds);
      QCoreApplication::quit();
    }(seconds, rounds, &code));
  });
  app.exec();
  return code;
}
