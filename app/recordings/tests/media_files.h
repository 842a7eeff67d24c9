#pragma once

// Test media made by ffmpeg from its own test sources, and clocks the savers wait on.
#include "app/api/wait_clock.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <stdexcept>

inline void runTool(const QString &program, const QStringList &arguments, QByteArray *out = nullptr) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(120000) || process.exitCode() != 0)
    throw std::runtime_error((program + " failed: " + process.readAllStandardError()).toStdString());
  if (out) *out = process.readAllStandardOutput();
}

// A one-second H.264 MP4 clip.
inline QString makeClip(const QString &path) {
  runTool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v",
                     "libx264", "-pix_fmt", "yuv420p", path});
  return path;
}

// `count` MPEG-TS pieces of two seconds each: "piece0.ts", "piece1.ts", ... in `folder`.
inline QStringList makePieces(const QString &folder, int count) {
  runTool("ffmpeg", {"-loglevel",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc=size=160x120:rate=10",
                     "-t",
                     QString::number(2 * count),
                     "-c:v",
                     "libx264",
                     "-pix_fmt",
                     "yuv420p",
                     "-g",
                     "10",
                     "-f",
                     "segment",
                     "-segment_time",
                     "2",
                     "-segment_format",
                     "mpegts",
                     QDir(folder).filePath("piece%d.ts")});
  QStringList pieces;
  for (int i = 0; i < count; ++i) pieces.append(QDir(folder).filePath(QString("piece%1.ts").arg(i)));
  return pieces;
}

inline QByteArray bytesOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ffprobe's "format_name" and first stream's "codec_name".
inline std::pair<QString, QString> probe(const QString &path) {
  QByteArray out;
  runTool("ffprobe", {"-v", "error", "-show_entries", "format=format_name:stream=codec_name", "-of", "json", path},
          &out);
  const QJsonObject info = QJsonDocument::fromJson(out).object();
  return {info["format"].toObject()["format_name"].toString(),
          info["streams"].toArray().at(0).toObject()["codec_name"].toString()};
}

// Time that passes only by waiting: each wait moves it on at once, so minutes of retries take
// moments. Single requests keep their real time-outs.
class SteppingClock : public WaitClock {
 public:
  qint64 nowMs() const override { return _now; }
  QCoro::Task<> wait(std::chrono::milliseconds duration) override {
    _now += duration.count();
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  }
  std::chrono::milliseconds real(std::chrono::milliseconds duration) const override { return duration; }

 private:
  qint64 _now = 0;
};

// Waits shortened by a factor, single requests with their real time-outs (a loaded machine may
// take long to answer one).
class QuickClock : public WaitClock {
 public:
  explicit QuickClock(double scale) : WaitClock(scale) {}
  std::chrono::milliseconds real(std::chrono::milliseconds duration) const override { return duration; }
};
