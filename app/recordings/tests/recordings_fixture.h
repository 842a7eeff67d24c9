#pragma once
// What the recordings view tests share: real MP4 clips, card pieces and a thumbnail made by ffmpeg
// once per run, a fake cloud seeded with today's clips of two cameras and one memory card, and
// the cameras as the wall knows them.
#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <ostream>

#include "app/api/cameras.h"
#include "app/recordings/tests/media_files.h"
#include "app/ui/tests/page_fixture.h"

// Texts in test messages.
inline std::ostream& operator<<(std::ostream& os, const QString& text) { return os << text.toStdString(); }

namespace rec_test {

// The media, made once: "clip.mp4" (1 s blue then 1 s yellow), "short.mp4" (testsrc, 1 s),
// "broken.mp4" (not a video), card pieces "piece0.ts".., "thumb.jpg"; "long.mp4" (1 s blue then
// 59 s yellow: a clip a loaded machine cannot play to its end while a test looks at it) only once
// a test asks for it (`makeLongClip`).
struct Media {
  QTemporaryDir dir;
  QString clip, longClip, shortClip, broken, thumb;
  QStringList pieces;
  Media() {
    clip = dir.filePath("clip.mp4");
    runTool("ffmpeg", {"-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "color=c=blue:s=320x240:r=25:d=1",
                       "-f",
                       "lavfi",
                       "-i",
                       "color=c=yellow:s=320x240:r=25:d=1",
                       "-filter_complex",
                       "[0][1]concat=n=2:v=1:a=0",
                       "-c:v",
                       "libx264",
                       "-pix_fmt",
                       "yuv420p",
                       "-g",
                       "5",
                       "-movflags",
                       "+faststart",
                       clip});
    longClip = dir.filePath("long.mp4");
    shortClip = makeClip(dir.filePath("short.mp4"));
    broken = dir.filePath("broken.mp4");
    QFile f(broken);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(4096, 'x'));
    f.close();
    pieces = makePieces(dir.path(), 3);
    thumb = dir.filePath("thumb.jpg");
    runTool("ffmpeg",
            {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=green:s=160x90:d=1", "-frames:v", "1", thumb});
  }
  void makeLongClip() {
    if (QFile::exists(longClip)) return;
    runTool("ffmpeg", {"-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "color=c=blue:s=320x240:r=25:d=1",
                       "-f",
                       "lavfi",
                       "-i",
                       "color=c=yellow:s=320x240:r=25:d=59",
                       "-filter_complex",
                       "[0][1]concat=n=2:v=1:a=0",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-pix_fmt",
                       "yuv420p",
                       "-g",
                       "5",
                       "-movflags",
                       "+faststart",
                       longClip});
  }
};

inline Media& media() {
  static Media m;
  return m;
}

inline QDate today() { return QDate::currentDate(); }
inline QDateTime at(int h, int m, int s = 0, int daysBack = 0) {
  return QDateTime(today().addDays(-daysBack), QTime(h, m, s));
}
inline QString utc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODate); }

inline QJsonObject event(const QString& id, const QString& vuid, const QDateTime& time, const QString& key) {
  return QJsonObject{{"type", "recording"},      {"id", id},         {"vuid", vuid},
                     {"occurred_at", utc(time)}, {"video_key", key}, {"poster_key", "poster.jpg"}};
}

// The JSON body of a logged request.
inline QJsonObject bodyOf(const QJsonValue& request) {
  return QJsonDocument::fromJson(request.toObject()["body"].toString().toUtf8()).object();
}

inline QString compact(const QDate& d) { return d.toString("yyyyMMdd"); }

inline QJsonObject segment(const QString& file, const QDateTime& start, int seconds, bool motion) {
  return QJsonObject{{"file", file}, {"start", utc(start)}, {"seconds", seconds}, {"motion", motion}};
}

// Gate: 09:00:00, 09:07:30, 09:30:00; Yard: 10:00:00 — all today. Gate's card: 2.5 h, 3 with
// movement, one stretch from 09:58:00.
inline QJsonObject seed() {
  Media& m = media();
  QJsonObject mediaMap{
      {"clips/gate-1.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", m.shortClip}}},
      {"clips/gate-2.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", m.clip}}},
      {"clips/gate-2-long.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", m.longClip}}},
      {"clips/gate-3.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", m.shortClip}}},
      {"clips/yard-1.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", m.clip}}},
      {"poster.jpg", QJsonObject{{"contentType", "image/jpeg"}, {"file", m.thumb}}},
  };
  QJsonArray events{
      event("g1", "GATE1", at(9, 0), "clips/gate-1.mp4"), event("g2", "GATE1", at(9, 7, 30), "clips/gate-2.mp4"),
      event("g3", "GATE1", at(9, 30), "clips/gate-3.mp4"), event("y1", "YARD1", at(10, 0), "clips/yard-1.mp4"),
      // An event the cloud kept without a video.
      QJsonObject{{"type", "recording"}, {"id", "n1"}, {"vuid", "YARD1"}, {"occurred_at", utc(at(11, 0))}}};
  QJsonArray pieces;
  for (const QString& p : m.pieces) pieces.append(p);
  QJsonObject files;
  for (const char* name : {"/card/a.ts", "/card/b.ts", "/card/c.ts", "/card/d.ts"})
    files[name] = QJsonObject{{"pieces", pieces}, {"pieceSeconds", 2}, {"paceMs", 0}};
  // Ten minutes that the camera sends at twice the normal speed, its three pieces over and over.
  files["/card/paced.ts"] = QJsonObject{{"pieces", pieces}, {"pieceSeconds", 2}, {"paceMs", 1000}, {"seconds", 600}};
  QJsonObject card{
      {"days", QJsonArray{compact(today())}},
      {"segments", QJsonObject{{compact(today()), QJsonArray{segment("/card/a.ts", at(8, 0), 3600, false),
                                                             segment("/card/b.ts", at(9, 0), 3300, true),
                                                             segment("/card/c.ts", at(9, 58), 1200, true),
                                                             segment("/card/d.ts", at(11, 0), 900, true)}}}},
      {"files", files}};
  QJsonObject match1{{"start", at(2, 15, 10).toString(Qt::ISODate)}, {"note", "A person walks to the gate."}};
  QJsonObject match2{{"start", at(4, 40).toString(Qt::ISODate)}, {"note", "A fox crosses the drive."}};
  QJsonObject search{
      {"states",
       QJsonArray{QJsonObject{{"state", "running"}, {"total", 120}, {"checked", 40}, {"matches", QJsonArray{match1}}},
                  QJsonObject{{"state", "done"},
                              {"total", 120},
                              {"checked", 120},
                              {"skipped", 0},
                              {"matches", QJsonArray{match1, match2}}}}},
      {"thumb", m.thumb}};
  return QJsonObject{
      {"media", mediaMap}, {"events", events}, {"cards", QJsonObject{{"dev-gate", card}}}, {"cardSearch", search}};
}

inline Camera camera(const QString& id, const QString& serial, const QString& name) {
  return *Camera::fromJson(QJsonObject{{"id", id}, {"serial_number", serial}, {"name", name}, {"is_online", true}});
}
inline QList<Camera> cameras() { return {camera("dev-gate", "GATE1", "Gate"), camera("dev-yard", "YARD1", "Yard")}; }

inline Recording clipAt(const QString& id, const QString& vuid, const QDateTime& time, const QString& url = {}) {
  Recording r;
  r.id = id;
  r.vuid = vuid;
  r.occurredAt = time;
  r.url = url.isEmpty() ? QStringLiteral("https://cloud.test/") + id : url;
  return r;
}

}  // namespace rec_test
