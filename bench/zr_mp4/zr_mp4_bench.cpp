// Converts a 1080p 25 fps recording with A-law sound from camera_sim --make-clip (an hour by
// default, the longest piece the recorder keeps) with convertZr, and remuxes the same H.264 and A-law streams, taken out of the
// recording, with `ffmpeg -c copy` into MOV (FFmpeg's MP4 muxer refuses A-law), in the same run:
// wall time and peak memory (each measured in a child process of its own, from its rusage), one
// conversion and four at once, and their ratios. Leaves its MP4 for ffprobe. Asserts nothing.
// Every measured program is a child of a parent that stays small: a child's peak as the kernel
// reports it starts from the parent's own peak, so the streams are taken out in a child too.
// A recording.zr already in FOLDER is used as it is (delete it to make a new one).
//   build/zr_mp4_bench [SECONDS] [FOLDER]
//   build/zr_mp4_bench --convert N SOURCE TARGET   (the measured child: N conversions at once)
//   build/zr_mp4_bench --extract SOURCE H264 ALAW   (the streams for ffmpeg)
#include "app/recordings/zr_to_mp4.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Run {
  double seconds = -1;
  long peakKb = 0;
};

pid_t spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Runs the programs at once; the wall time until the last ends and the sum of their peaks.
Run runAll(const std::vector<std::vector<std::string>> &programs) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const auto &args : programs) pids.push_back(spawn(args));
  Run run;
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    run.peakKb += usage.ru_maxrss;
  }
  if (ok) run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// The child: N conversions of SOURCE at once, into TARGET, TARGET.2, ...
int convertMany(int count, const QString &source, const QString &target) {
  int pending = count, failed = 0;
  for (int i = 0; i < count; ++i) {
    const QString file = i == 0 ? target : target + QStringLiteral(".%1.mp4").arg(i + 1);
    QFile::remove(file);
    [](QString source, QString file, int *pending, int *failed) -> QCoro::Task<> {
      try {
        QCoro::Task<std::optional<Converted>> converting = convertZr(source, [file](QDateTime) { return file; });
        if (!co_await converting) ++*failed;
      } catch (const std::exception &e) {
        std::fprintf(stderr, "zr_mp4_bench: %s\n", e.what());
        ++*failed;
      }
      if (--*pending == 0) QCoreApplication::exit(0);
    }(source, file, &pending, &failed);
  }
  if (pending > 0) QCoreApplication::exec();
  return failed ? 1 : 0;
}

// The child: the video payloads back to back, the sound bytes back to back, read in blocks.
int extract(const QString &source, const QString &h264, const QString &alaw) {
  QFile in(source), video(h264), sound(alaw);
  if (!in.open(QIODevice::ReadOnly) || !video.open(QIODevice::WriteOnly) || !sound.open(QIODevice::WriteOnly)) return 1;
  ZrWalker walker(in.handle(), in.size(), source);
  const QByteArray startCode = QByteArray::fromHex("00000001");
  while (const std::optional<ZrRecord> record = walker.next()) {
    if (record->type == kZrAlaw) {
      sound.write(record->payload.data(), record->payload.size());
    } else if (record->type == kZrH264Key || record->type == kZrH264Other) {
      forEachNal(record->payload, [&](QByteArrayView nal) {
        video.write(startCode);
        video.write(nal.data(), nal.size());
      });
    }
  }
  return video.flush() && sound.flush() ? 0 : 1;
}

// The machine's load averages (1, 5 and 15 minutes), as /proc/loadavg says.
std::string loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  return file.open(QIODevice::ReadOnly) ? file.readLine().toStdString() : std::string("unknown\n");
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 5 && args[1] == QLatin1String("--convert")) return convertMany(args[2].toInt(), args[3], args[4]);
  if (args.size() == 5 && args[1] == QLatin1String("--extract")) return extract(args[2], args[3], args[4]);

  const int seconds = args.size() > 1 ? args[1].toInt() : 3600;
  const QString folder = args.size() > 2 ? args[2] : QStringLiteral(TVV_BUILD_DIR "/bench_zr_mp4");
  QDir().mkpath(folder);
  const QString zr = folder + QStringLiteral("/recording.zr");
  std::printf("zr_mp4_bench: a %d s 1920x1080 25 fps recording with A-law sound in %s\n", seconds, qPrintable(folder));
  if (QFileInfo(zr).size() > 0) {
    std::printf("zr_mp4_bench: using the recording already there\n");
  } else if (runAll({{TVV_BUILD_DIR "/camera_sim", "--make-clip", zr.toStdString(), "--video-codec", "h264", "--size",
                      "1920x1080", "--fps", "25", "--seconds", std::to_string(seconds), "--audio-type", "7",
                      "--time-flag", "fd"}})
                 .seconds < 0) {
    std::fprintf(stderr, "zr_mp4_bench: camera_sim could not make the recording\n");
    return 1;
  }

  // The same streams for ffmpeg.
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  const QString h264 = folder + QStringLiteral("/video.h264"), alaw = folder + QStringLiteral("/sound.alaw");
  if (runAll({{self, "--extract", zr.toStdString(), h264.toStdString(), alaw.toStdString()}}).seconds < 0) {
    std::fprintf(stderr, "zr_mp4_bench: could not take the streams out of the recording\n");
    return 1;
  }

  auto ffmpeg = [&](int i) {
    return std::vector<std::string>{"ffmpeg",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "h264",
                                    "-r",
                                    "25",
                                    "-i",
                                    h264.toStdString(),
                                    "-f",
                                    "alaw",
                                    "-ar",
                                    "8000",
                                    "-ac",
                                    "1",
                                    "-i",
                                    alaw.toStdString(),
                                    "-c",
                                    "copy",
                                    (folder + QStringLiteral("/reference%1.mov").arg(i)).toStdString()};
  };
  const std::string mp4 = (folder + QStringLiteral("/recording.mp4")).toStdString();

  std::printf("load before: %s", loadAverage().c_str());
  std::printf("%-28s %10s %12s %10s %12s\n", "", "wall s", "peak MiB", "ratio", "peak ratio");
  for (int count : {1, 4}) {
    std::vector<std::vector<std::string>> references;
    for (int i = 0; i < count; ++i) references.push_back(ffmpeg(i + 1));
    const Run reference = runAll(references);
    const Run ours = runAll({{self, "--convert", std::to_string(count), zr.toStdString(), mp4}});
    if (reference.seconds < 0 || ours.seconds < 0) {
      std::fprintf(stderr, "zr_mp4_bench: a conversion failed\n");
      return 1;
    }
    std::printf("%-28s %10.2f %12.1f\n", (std::to_string(count) + " x ffmpeg -c copy").c_str(), reference.seconds,
                reference.peakKb / 1024.0);
    std::printf("%-28s %10.2f %12.1f %10.2f %12.2f\n", (std::to_string(count) + " x convertZr").c_str(), ours.seconds,
                ours.peakKb / 1024.0, ours.seconds / reference.seconds, double(ours.peakKb) / double(reference.peakKb));
  }
  std::printf("MP4 left for ffprobe: %s\n", mp4.c_str());
  std::printf("load: %s", loadAverage().c_str());
  return 0;
}
