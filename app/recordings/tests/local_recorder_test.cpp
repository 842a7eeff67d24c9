// The local recorder over the real wall video bridge, whose scripted engine switches the live
// writer of testing/ on and off as the device would; real files under temporary user folders.
#include "app/recordings/local_recorder.h"
#include "app/recordings/recording_marks.h"
#include "app/recordings/zr_to_mp4.h"
#include "app/video/wall_video.h"

#include "live_writer.h"
#include "media_files.h"
#include "run_task.h"
#include "scripted_engine.h"
#include "station_folders.h"
#include "zr_files.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// camera_sim's recording the cameras send: 160 x 120 at 10 fps with A-law sound.
const QString &clip() {
  static QTemporaryDir dir;
  static const QString path = [] {
    const QString out = dir.filePath("live.zr");
    runTool(TVV_BUILD_DIR "/camera_sim", {"--make-clip", out, "--video-codec", "h264", "--size", "160x120", "--fps",
                                          "10", "--seconds", "4", "--audio-type", "7", "--time-flag", "fd"});
    return out;
  }();
  return path;
}

// Switches the writer on the record command, as the device's live recording does.
class RecordingEngine : public ScriptedEngine {
 public:
  explicit RecordingEngine(LiveRecordingWriter *writer) : writer_(writer) {}
  // When set and it answers true, the command has been carried out by it instead of the writer.
  std::function<bool(const RecordCmd &)> instead;

  QCoro::Task<CommandAnswer> handle(std::unique_ptr<Command> command) override {
    if (const auto *record = dynamic_cast<RecordCmd *>(command.get());
        record && !refuse.count(QStringLiteral("record")) && !(instead && instead(*record))) {
      if (record->on)
        writer_->switchOn(record->cameraId.toStdString(), record->maxSeconds);
      else
        writer_->switchOff(record->cameraId.toStdString());
    }
    return ScriptedEngine::handle(std::move(command));
  }

 private:
  LiveRecordingWriter *writer_;
};

Camera camera(const QString &serial, const QString &name) {
  return *Camera::fromJson(QJsonObject{{"id", "id-" + serial}, {"serial_number", serial}, {"name", name}});
}

QStringList filesUnder(const QString &folder) {
  QStringList out;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
  out.sort();
  return out;
}

int samplesOf(const QString &mp4) { return int(fields(mp4Box(bytesOf(mp4), "moov/trak/mdia/minf/stbl/stsz"))[1]); }

class LocalRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer =
        std::make_unique<LiveRecordingWriter>(LocalRecorder::defaultEngineFolder().toStdString(), clip().toStdString());
    video = std::make_unique<WallVideo>(64, false, 1.0, [this](int, std::function<void(int)>, bool, double) {
      auto made = std::make_unique<RecordingEngine>(writer.get());
      engine = made.get();
      return made;
    });
    runTask(video->start());
    show({"TWK0001", "TWK0002"});
    live("TWK0001");
    live("TWK0002");
    recorder = std::make_unique<LocalRecorder>(
        [this](const QString &serial) -> std::optional<Camera> {
          for (const Camera &c : cameras)
            if (c.serial() == serial) return c;
          return std::nullopt;
        },
        prefsStore(), video.get());
    recorder->now = [this] { return base.addSecs(shift); };
    recorder->onHoldsChanged = [this]() -> QCoro::Task<> {
      ++holds;
      co_return;
    };
    recorder->log = [this](const QString &line) { logs << line; };
  }
  void TearDown() override {
    recorder->dispose();
    writer.reset();
  }

  void show(const QStringList &serials) {
    WallVideo::Tiles tiles;
    for (const QString &serial : serials)
      tiles.append(TileSource{serial, std::nullopt, false, [] { return Secret("pw"); }});
    runTask(video->show(Layout::g2x2, tiles));
  }
  void state(const QString &serial, const QString &phase) {
    engine->events.publish(CameraStateEvent(serial, 0, phase, 0, std::nullopt, std::nullopt));
  }
  void live(const QString &serial) { state(serial, "live"); }
  // A status change without a change of state (the per-second statistics).
  void tick(const QString &serial = "TWK0001") { engine->events.publish(StatsEvent(serial, 10, 100, 160, 120)); }
  // Runs the event loop until `done` holds.
  bool until(const std::function<bool()> &done, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > timeoutMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  QString engineFolder() const { return LocalRecorder::defaultEngineFolder(); }
  QString videos() const { return LocalRecorder::defaultVideosFolder(); }

  ScopedStationFolders folders;
  std::unique_ptr<LiveRecordingWriter> writer;
  std::unique_ptr<WallVideo> video;
  RecordingEngine *engine = nullptr;
  std::unique_ptr<LocalRecorder> recorder;
  QList<Camera> cameras{camera("TWK0001", "Gate"), camera("TWK0002", "Yard")};
  // The recorder's clock stands still but for `shift`.
  const QDateTime base = QDateTime::currentDateTime();
  qint64 shift = 0;
  int holds = 0;
  QStringList logs;
};

TEST_F(LocalRecorderTest, RecordsTwentySecondsIntoAnMp4) {
  const qint64 origin = QDateTime(QDate(2026, 3, 5), QTime(9, 7, 30)).toMSecsSinceEpoch();
  const qint64 began = QDateTime::currentMSecsSinceEpoch();
  writer->setClock([=] { return origin + QDateTime::currentMSecsSinceEpoch() - began; });
  engine->take();
  QSignalSpy changed(recorder.get(), &LocalRecorder::changed);

  EXPECT_EQ(runTask(recorder->start(cameras[0])), std::nullopt);
  EXPECT_EQ(engine->take(), QStringList{"record(TWK0001, true)"});
  EXPECT_EQ(recorder->recordingNames(), QStringList{"Gate"});
  EXPECT_TRUE(recorder->anyRecording());
  EXPECT_EQ(recorder->busy(), QSet<QString>{"TWK0001"});
  EXPECT_EQ(changed.size(), 1);
  EXPECT_TRUE(until([&] { return holds == 1; }));
  ASSERT_TRUE(writer->waitForFrames("TWK0001", 200, 60000));
  EXPECT_EQ(filesUnder(engineFolder()), QStringList{"TWK0001/20260305/20260305090730_000.mp4.zr"});

  // A write that failed on an earlier day left its ".part" at the name: it does not take it.
  const QString expected = folders.userProfile() + "/Videos/Tarnwick Vaviviz/Gate/Gate 2026-03-05 09.07.30.mp4";
  QDir().mkpath(QFileInfo(expected).path());
  {
    QFile stale(expected + ".part");
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("cut short");
  }
  const QStringList made = runTask(recorder->stop("TWK0001"), 60000);
  ASSERT_EQ(made, QStringList{expected});
  EXPECT_EQ(engine->take(), QStringList{"record(TWK0001, false)"});
  EXPECT_FALSE(recorder->anyRecording());
  EXPECT_FALSE(recorder->saving("TWK0001"));
  EXPECT_EQ(filesUnder(engineFolder()), QStringList());
  EXPECT_EQ(filesUnder(videos()), QStringList{"Gate/Gate 2026-03-05 09.07.30.mp4"});

  const QJsonArray streams = [&] {
    QByteArray out;
    runTool("ffprobe",
            {"-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate,channels", "-of", "json",
             expected},
            &out);
    return QJsonDocument::fromJson(out).object()["streams"].toArray();
  }();
  ASSERT_EQ(streams.size(), 2);
  EXPECT_EQ(streams.at(0)["codec_name"].toString(), "h264");
  EXPECT_EQ(streams.at(0)["width"].toInt(), 160);
  EXPECT_EQ(streams.at(0)["height"].toInt(), 120);
  EXPECT_EQ(streams.at(1)["codec_name"].toString(), "pcm_alaw");
  EXPECT_EQ(streams.at(1)["sample_rate"].toString(), "8000");
  EXPECT_EQ(streams.at(1)["channels"].toInt(), 1);
  QProcess decode;
  decode.start("ffmpeg", {"-v", "error", "-i", expected, "-f", "null", "-"});
  ASSERT_TRUE(decode.waitForFinished(60000));
  EXPECT_EQ(QString::fromUtf8(decode.readAllStandardError()), QString());
  EXPECT_EQ(samplesOf(expected), writer->files().at(0).videoFrames);
}

// Time that passes only by waiting, as SteppingClock's; `stepped` hears of each step.
class SteppedTime : public WaitClock {
 public:
  qint64 nowMs() const override { return now_; }
  QCoro::Task<> wait(std::chrono::milliseconds duration) override {
    now_ += duration.count();
    if (stepped) stepped();
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  }
  std::chrono::milliseconds real(std::chrono::milliseconds duration) const override { return duration; }
  std::function<void()> stepped;

 private:
  qint64 now_ = 0;
};

// Late pictures carry the camera's time. A station that fell behind the camera shows, and
// records, what the camera sent seconds ago, and may catch up while it records. A recording
// asked for 15 s on the station's clock begins with the first picture after the click (the one on
// screen then), is named by its time, and holds 15 s of the camera's time: cut when the pictures
// reach further, recorded on after the stop (a few seconds at most) when they began late.
TEST_F(LocalRecorderTest, ARecordingIsAsLongAsItWasAskedFor) {
  // Pictures every 100 ms of the camera's time [fromMs, toMs) from the click, reaching the
  // recording evenly spread over [arriveFromMs, arriveToMs) of the station's time from the click.
  struct Pictures {
    qint64 fromMs, toMs, arriveFromMs, arriveToMs;
  };
  struct Case {
    const char *name;
    std::vector<Pictures> pictures;
    qint64 firstMs;
    quint32 lengthMs;
  } cases[] = {
      {"no lag, the first key frame 0.9 s after the click", {{900, 30000, 900, 30000}}, 900, 15100},
      {"8 s behind all along", {{-7600, 30000, 400, 38000}}, -7600, 15100},
      {"8 s behind, caught up by the stop", {{-7600, 15000, 400, 15000}, {15000, 30000, 15000, 30000}}, -7600, 15100},
      {"pictures lost for 1.5 s", {{400, 6000, 400, 6000}, {7500, 30000, 7500, 30000}}, 400, 15100},
      {"the camera stalls at the stop", {{900, 15000, 900, 15000}}, 900, 14100},
  };
  const QDateTime click(QDate(2026, 3, 5), QTime(9, 7, 30));
  SteppedTime time;
  recorder->clock = &time;
  const auto restore = qScopeGuard([&] { recorder->clock = nullptr; });
  const Case *now = nullptr;
  qint64 clickedAt = 0;
  bool on = false;
  // The file as the device has written it by now: from the first key frame after the switch-on.
  auto write = [&] {
    if (!on || !now) return;
    QByteArray zr;
    int picture = 0;
    for (const Pictures &p : now->pictures) {
      for (qint64 at = p.fromMs; at < p.toMs; at += 100, ++picture) {
        const qint64 arrives = p.arriveFromMs + (at - p.fromMs) * (p.arriveToMs - p.arriveFromMs) / (p.toMs - p.fromMs);
        if (arrives > time.nowMs() - clickedAt) continue;
        const qint64 timeMs = click.toMSecsSinceEpoch() + at;
        zr += picture % 20 == 0
                  ? zrRecord(0, timeMs,
                             annexB({baselineSps(10, 8, 4), testPps(), QByteArray::fromHex("65888400aabbccdd")}))
                  : zrRecord(1, timeMs, annexB({QByteArray::fromHex("419a2233")}));
      }
    }
    if (zr.isEmpty()) return;
    const QString file = engineFolder() + "/TWK0001/20260305/20260305090730_000.mp4.zr";
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(zr);
  };
  time.stepped = write;
  engine->instead = [&](const RecordCmd &record) {
    on = record.on;
    write();
    return true;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    now = &c;
    clickedAt = time.nowMs();
    ASSERT_EQ(runTask(recorder->start(cameras[0])), std::nullopt);
    runTask(time.wait(std::chrono::seconds(15)));
    const QStringList made = runTask(recorder->stop("TWK0001"), 60000);
    const QString expected = videos() + "/Gate/Gate " + _stamp(click.addMSecs(c.firstMs)) + ".mp4";
    ASSERT_EQ(made, QStringList{expected});
    EXPECT_EQ(fields(mp4Box(bytesOf(expected), "moov/mvhd"))[3], c.lengthMs);
    EXPECT_EQ(filesUnder(engineFolder()), QStringList());
    QDir(videos()).removeRecursively();
  }
}

// A continuous recording goes on across its pieces, never switched off between them: the media
// plugin ends a piece at the first key frame past its length, which begins the next piece. Each
// finished piece becomes an MP4 of all its pictures while the next one is written. Pieces of 2 s.
TEST_F(LocalRecorderTest, ContinuousPiecesFollowEachOtherWithoutAGap) {
  recorder->pieceSeconds = 2;
  runTask(recorder->setKeep(cameras[0], true));
  ASSERT_TRUE(until([&] { return recorder->since("TWK0001").has_value(); }));
  EXPECT_TRUE(recorder->busy().isEmpty());
  EXPECT_EQ(recorder->recordingNames(), QStringList{"Gate"});
  ASSERT_TRUE(until([&] { return writer->files().size() >= 2; }));
  tick();
  EXPECT_FALSE(recorder->saving("TWK0001")) << "not yet at the piece's length on the recorder's clock";

  shift = 2;
  tick();
  ASSERT_TRUE(until([&] { return recorder->saving("TWK0001"); }));
  ASSERT_TRUE(until([&] { return !recorder->saving("TWK0001"); }));
  EXPECT_EQ(recorder->since("TWK0001"), base.addSecs(2)) << "the next piece began";
  const QStringList first = QDir(videos() + "/Gate/Continuous").entryList(QDir::Files);
  ASSERT_FALSE(first.isEmpty());
  const auto pieces = writer->files();
  EXPECT_FALSE(pieces.back().closed);
  // The piece being written is left alone, and converted at its own end.
  EXPECT_TRUE(filesUnder(engineFolder())
                  .contains(QDir(engineFolder()).relativeFilePath(QString::fromStdString(pieces.back().path))));
  EXPECT_EQ(first.size(), qsizetype(pieces.size()) - 1);

  EXPECT_FALSE(engine->lines.contains("record(TWK0001, false)")) << engine->lines.join(" ").toStdString();

  runTask(recorder->setKeep(cameras[0], false), 60000);
  EXPECT_FALSE(recorder->anyRecording());
  EXPECT_EQ(filesUnder(engineFolder()), QStringList());
  const auto written = writer->files();
  const QStringList mp4s = QDir(videos() + "/Gate/Continuous").entryList(QDir::Files);
  ASSERT_EQ(mp4s.size(), qsizetype(written.size()));
  std::vector<int> samples, frames;
  for (const QString &mp4 : mp4s) samples.push_back(samplesOf(videos() + "/Gate/Continuous/" + mp4));
  for (const auto &piece : written) frames.push_back(piece.videoFrames);
  std::sort(samples.begin(), samples.end());
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(samples, frames);
  for (size_t n = 1; n < written.size(); ++n)
    EXPECT_EQ(written[n].beforeMs, written[n - 1].lastMs) << "pictures lost before piece " << n;
}

// An always-record camera is started once the wall has applied its hold (the quality it keeps
// kept cameras at), not by a status change meanwhile: started before, its recording would begin
// with pictures of the size the camera sends until then and be cut into a short file of its own
// when the new size comes.
TEST_F(LocalRecorderTest, AlwaysRecordStartsOnceTheWallHoldsTheCamera) {
  struct Case {
    const char *by;
    std::function<QCoro::Task<>()> turnOn;
  } cases[] = {
      {"setKeep", [&] { return recorder->setKeep(cameras[0], true); }},
      {"restore",
       [&] {
         prefsStore().write("twk_vaviviz_record_keep", "TWK0001");
         return recorder->restore();
       }},
  };
  for (const Case &c : cases) {
    Promise<> applied;
    recorder->onHoldsChanged = [&applied]() -> QCoro::Task<> {
      const Future<> done = applied.future();
      co_await done;
    };
    engine->lines.clear();
    QCoro::Task<> turning = c.turnOn();
    for (int n = 0; n < 5; ++n) {
      tick();
      QCoreApplication::processEvents();
    }
    EXPECT_FALSE(recorder->since("TWK0001").has_value()) << c.by;
    EXPECT_FALSE(engine->lines.contains("record(TWK0001, true)"))
        << c.by << ": " << engine->lines.join(" ").toStdString();
    applied.resolve();
    runTask(std::move(turning));
    EXPECT_TRUE(until([&] { return recorder->since("TWK0001").has_value(); })) << c.by;
    runTask(recorder->setKeep(cameras[0], false), 60000);
    ASSERT_TRUE(until([&] { return !recorder->saving("TWK0001"); })) << c.by;
  }
}

// A manual recording ends past 3605 s; a continuous one goes on whatever its length (its pieces
// end in the media plugin).
TEST_F(LocalRecorderTest, PieceLimits) {
  struct Case {
    bool continuous;
    qint64 at;
    bool stops;
  } cases[] = {{true, 3569, false}, {true, 100000, false}, {false, 3605, false}, {false, 3606, true}};
  for (const Case &c : cases) {
    shift = 0;
    ASSERT_EQ(runTask(recorder->start(cameras[1], c.continuous)), std::nullopt);
    shift = c.at;
    tick("TWK0002");
    EXPECT_EQ(recorder->since("TWK0002").has_value(), !c.stops) << c.at;
    if (!c.stops) runTask(recorder->stop("TWK0002"), 60000);
    EXPECT_TRUE(until([&] { return !recorder->saving("TWK0002"); })) << c.at;
  }
}

TEST_F(LocalRecorderTest, LossOfLiveSavesAtOnceAndContinuousStartsAgain) {
  runTask(recorder->setKeep(cameras[0], true));
  ASSERT_TRUE(until([&] { return recorder->since("TWK0001").has_value(); }));
  ASSERT_EQ(runTask(recorder->start(cameras[1])), std::nullopt);
  ASSERT_TRUE(writer->waitForFrames("TWK0001", 10, 30000));
  ASSERT_TRUE(writer->waitForFrames("TWK0002", 10, 30000));
  const int holdsBefore = holds;

  state("TWK0001", "reconnecting");
  state("TWK0002", "offline");
  EXPECT_FALSE(recorder->anyRecording());
  ASSERT_TRUE(until([&] { return !recorder->saving("TWK0001") && !recorder->saving("TWK0002"); }));
  EXPECT_TRUE(until([&] { return holds == holdsBefore + 1; }));  // only the manual one
  EXPECT_EQ(QDir(videos() + "/Gate/Continuous").entryList(QDir::Files).size(), 1);
  EXPECT_EQ(QDir(videos() + "/Yard").entryList(QDir::Files).size(), 1);
  EXPECT_FALSE(recorder->since("TWK0001"));

  live("TWK0001");
  EXPECT_TRUE(until([&] { return recorder->since("TWK0001").has_value(); }));
  EXPECT_FALSE(recorder->since("TWK0002"));
}

// A piece closed while an earlier collect of the camera converts (it listed the files before the
// piece was closed) is converted when that collect ends, not left raw until the next start. The
// earlier collect is held in its conversions by an older piece that is a FIFO: its reading waits
// for a writer, which the test opens once the conversion is at it.
TEST_F(LocalRecorderTest, APieceClosedWhileAnotherIsConvertedIsConvertedToo) {
  const QString held = engineFolder() + "/TWK0001/20000101/20000101000000_000.mp4.zr";
  QDir().mkpath(QFileInfo(held).path());
  ASSERT_EQ(mkfifo(QFile::encodeName(held).constData(), 0600), 0);
  int writing = -1;
  const auto release = qScopeGuard([&] {
    if (writing < 0) writing = ::open(QFile::encodeName(held).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writing >= 0) ::close(writing);
  });

  ASSERT_EQ(runTask(recorder->start(cameras[0])), std::nullopt);
  ASSERT_TRUE(writer->waitForFrames("TWK0001", 10, 30000));
  QCoro::Task<QStringList> first = recorder->stop("TWK0001");
  ASSERT_TRUE(until([&] { return recorder->saving("TWK0001"); }));
  ASSERT_EQ(runTask(recorder->start(cameras[0])), std::nullopt);  // a second piece while the first is saved
  ASSERT_TRUE(writer->waitForFrames("TWK0001", 10, 30000));
  ASSERT_TRUE(until([&] {
    writing = ::open(QFile::encodeName(held).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writing >= 0;
  }));
  // The conversion of the older piece can go on now, but its end waits for this event loop.
  state("TWK0001", "offline");
  EXPECT_FALSE(recorder->anyRecording());
  ::close(writing);
  writing = -1;

  EXPECT_EQ(runTask(std::move(first), 60000).size(), 1);
  ASSERT_TRUE(until([&] { return !recorder->saving("TWK0001"); }, 60000));
  EXPECT_EQ(filesUnder(engineFolder()), QStringList());
  EXPECT_EQ(QDir(videos() + "/Gate").entryList(QDir::Files).size(), 2);
}

TEST_F(LocalRecorderTest, PauseAndResume) {
  ASSERT_EQ(runTask(recorder->start(cameras[0])), std::nullopt);
  const QDateTime since = *recorder->since("TWK0001");
  ASSERT_TRUE(writer->waitForFrames("TWK0001", 10, 30000));
  engine->take();
  QSignalSpy changed(recorder.get(), &LocalRecorder::changed);

  runTask(recorder->pause("TWK0001"));
  EXPECT_EQ(engine->take(), QStringList{"record(TWK0001, false)"});
  EXPECT_EQ(changed.size(), 0);
  EXPECT_EQ(recorder->since("TWK0001"), since);
  EXPECT_EQ(recorder->busy(), QSet<QString>{"TWK0001"});
  EXPECT_EQ(recorder->recordingNames(), QStringList{"Gate"});
  EXPECT_EQ(runTask(recorder->stop("TWK0001")), QStringList());
  tick();
  EXPECT_FALSE(recorder->saving("TWK0001"));

  recorder->resume("TWK0001");
  ASSERT_TRUE(until([&] { return changed.size() == 1; }));
  EXPECT_EQ(recorder->since("TWK0001"), since);  // a manual recording keeps its start
  ASSERT_TRUE(writer->waitForFrames("TWK0001", 10, 30000));

  // A resume the engine refuses saves both pieces.
  runTask(recorder->pause("TWK0001"));
  engine->refuse["record"] = ErrorCode::sdkRejected;
  recorder->resume("TWK0001");
  ASSERT_TRUE(until([&] { return !recorder->anyRecording() && !recorder->saving("TWK0001"); }));
  EXPECT_EQ(QDir(videos() + "/Gate").entryList(QDir::Files).size(), 2);
  EXPECT_EQ(filesUnder(engineFolder()), QStringList());
}

TEST_F(LocalRecorderTest, RefusedStartStoresNothing) {
  engine->refuse["record"] = ErrorCode::notLive;
  const std::optional<QString> refused = runTask(recorder->start(cameras[0]));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->isEmpty());
  EXPECT_FALSE(recorder->anyRecording());
  EXPECT_EQ(runTask(recorder->stop("TWK0001")), QStringList());
}

TEST_F(LocalRecorderTest, StoredPreferences) {
  struct Case {
    QString keep;
    QString days;
    QSet<QString> kept;
    int keepDays;
  } cases[] = {
      {",,TWK0001,,TWK0009,", "14", {"TWK0001", "TWK0009"}, 14},
      {"", "5", {}, 7},
      {"TWK0002", "soon", {"TWK0002"}, 7},
      {"TWK0002,TWK0002", "30", {"TWK0002"}, 30},
  };
  for (const Case &c : cases) {
    _FileMap prefs = prefsStore();
    prefs.write("twk_vaviviz_record_keep", c.keep);
    prefs.write("twk_vaviviz_record_days", c.days);
    LocalRecorder fresh([](const QString &) { return std::nullopt; }, prefsStore(), video.get());
    runTask(fresh.restore());
    EXPECT_EQ(fresh.kept(), c.kept) << c.keep.toStdString();
    EXPECT_EQ(fresh.keepDays(), c.keepDays) << c.days.toStdString();
    fresh.dispose();
  }
  runTask(recorder->setKeepDays(5));
  EXPECT_EQ(recorder->keepDays(), 7);
  runTask(recorder->setKeepDays(3));
  EXPECT_EQ(recorder->keepDays(), 3);
  EXPECT_EQ(prefsStore().read("twk_vaviviz_record_days"), "3");
}

TEST_F(LocalRecorderTest, PruneTouchesOnlyTheKeptSubFolders) {
  const QDateTime now = QDateTime::currentDateTime();
  const QString old = _stamp(now.addDays(-8)), fresh = _stamp(now.addDays(-6));
  const QStringList files = {
      "Gate/Continuous/Gate " + old + ".mp4",
      "Gate/Continuous/Gate " + fresh + ".mp4",
      "Gate/From the cloud/Gate " + old + ".mp4",
      "Gate/From the card/Gate " + old + ".ts",
      "Gate/Gate " + old + ".mp4",
      "Gate/Saved/Gate " + old + ".mp4",
      "Gate/Continuous/notes.txt",
      "Yard/Continuous/Yard " + old + " (2).mp4",
  };
  for (const QString &file : files) {
    QDir().mkpath(QFileInfo(videos() + "/" + file).absolutePath());
    QFile out(videos() + "/" + file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  }
  EXPECT_EQ(runTask(recorder->prune()), 4);
  EXPECT_EQ(filesUnder(videos()), (QStringList{"Gate/Continuous/Gate " + fresh + ".mp4", "Gate/Continuous/notes.txt",
                                               "Gate/Gate " + old + ".mp4", "Gate/Saved/Gate " + old + ".mp4"}));

  const QList<Recording> listed = runTask(recorder->list(cameras[0]));
  ASSERT_EQ(listed.size(), 3);
  EXPECT_EQ((QSet<QString>{listed[0].url, listed[1].url}),
            (QSet<QString>{videos() + "/Gate/Gate " + old + ".mp4", videos() + "/Gate/Saved/Gate " + old + ".mp4"}));
  EXPECT_EQ(listed[2].url, videos() + "/Gate/Continuous/Gate " + fresh + ".mp4");
  EXPECT_EQ(listed[2].occurredAt, *stampOf("Gate " + fresh + ".mp4"));
  EXPECT_EQ(listed[2].vuid, "TWK0001");
}

TEST_F(LocalRecorderTest, SweepConvertsLeftoversIntoTheCameraFolder) {
  const QString folder = engineFolder() + "/TWK0001/20260305";
  QDir().mkpath(folder);
  auto write = [](const QString &path, const QByteArray &bytes) {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
  };
  QFile::copy(clip(), folder + "/20260305090000_000.mp4.zr");
  // The same start with one more frame: another recording, not the first one again.
  write(folder + "/20260305090100_000.mp4.zr",
        bytesOf(clip()) + zrRecord(1, 1700000004100, annexB({QByteArray::fromHex("419a2233")})));
  write(folder + "/20260305090200_000.mp4.zr", zrRecord(1, 0, "small"));
  write(folder + "/20260305090300_000.mp4.zr", zrRecord(1, 0, QByteArray(5000, 'x')));
  write(folder + "/20260305090400_000.mp4.zr.part", zrRecord(1, 0, "staging"));
  QDir().mkpath(engineFolder() + "/TWK0003");

  runTask(recorder->sweep([](const QString &serial) -> std::optional<QString> {
    return serial == "TWK0001" ? std::optional<QString>("Gate") : std::nullopt;
  }),
          60000);
  // Both copies of the clip begin in the same second: the second takes a number.
  EXPECT_EQ(filesUnder(videos()),
            (QStringList{"Gate/Gate 2023-11-15 07.13.20 (2).mp4", "Gate/Gate 2023-11-15 07.13.20.mp4"}));
  EXPECT_EQ(filesUnder(engineFolder()), (QStringList{"TWK0001/20260305/20260305090300_000.mp4.zr",
                                                     "TWK0001/20260305/20260305090400_000.mp4.zr.part"}));
}

// A camera with two lenses records both into one file, each record marked with its lens: each
// lens becomes an MP4 of its own beside the other, and a sweep that finds the source again (its
// removal cut off) makes neither twice.
TEST_F(LocalRecorderTest, ATwoChannelRecordingBecomesAnMp4PerChannel) {
  QTemporaryDir clips;
  const QString wide = clips.filePath("wide.zr");
  runTool(TVV_BUILD_DIR "/camera_sim", {"--make-clip", wide, "--video-codec", "h264", "--size", "320x240", "--fps",
                                        "10", "--seconds", "2", "--audio-type", "7", "--time-flag", "fd"});
  QByteArray twoLenses;
  auto add = [&](const QString &clipFile, int lens, bool withSound) {
    const QByteArray bytes = bytesOf(clipFile);
    ZrWalker walker(bytes);
    while (const std::optional<ZrRecord> r = walker.next()) {
      if (r->type == kZrAlaw && !withSound) continue;
      QByteArray record = zrRecord(r->type, r->timeMs, r->payload.toByteArray());
      record[20] = char(0x90);
      record[26] = char(lens);
      twoLenses += record;
    }
  };
  add(clip(), 0, true);  // 4 s, 160 x 120
  add(wide, 1, false);   // 2 s, 320 x 240, the same start
  const QString source = engineFolder() + "/TWK0001/20260305/20260305090000_000.mp4.zr";
  QDir().mkpath(QFileInfo(source).path());
  const QStringList both{"Gate/Gate 2023-11-15 07.13.20 (2).mp4", "Gate/Gate 2023-11-15 07.13.20.mp4"};
  for (const char *round : {"first", "again"}) {
    SCOPED_TRACE(round);
    QFile out(source);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(twoLenses);
    out.close();
    runTask(recorder->sweep([](const QString &) -> std::optional<QString> { return QString("Gate"); }), 60000);
    EXPECT_EQ(filesUnder(videos()), both);
    EXPECT_FALSE(QFileInfo::exists(source));
  }
  EXPECT_EQ(samplesOf(videos() + "/" + both[1]), 40);
  EXPECT_EQ(samplesOf(videos() + "/" + both[0]), 20);
}

// What a start finds beside the recordings: the playback device's replay caches in the same tree,
// the whole MP4 of a conversion whose end (the source's removal) was cut off by a sign-out, the
// ".part" files of writes that never finished, and a damaged piece that cannot become an MP4.
TEST_F(LocalRecorderTest, SweepTakesOnlyRecordingsAndNeverConvertsOneTwice) {
  const QString camera = engineFolder() + "/TWK0001";
  auto write = [](const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
  };
  const QStringList caches = {"20231115/20231115071320.h264.zr", "20231115/20231115071320_000.mp4.zr.part",
                              "record_0001/record_0001.zr", "20260305/20260305090000_000.mp4.zr.zr"};
  for (const QString &cache : caches) write(camera + "/" + cache, bytesOf(clip()));

  // Converted before the interruption, as a continuous piece.
  const QString piece = camera + "/20260305/20260305090000_000.mp4.zr";
  write(piece, bytesOf(clip()));
  const QString finished = videos() + "/Gate/Continuous/Gate 2023-11-15 07.13.20.mp4";
  ASSERT_TRUE(runTask(convertZr(piece, [&](QDateTime) { return finished; }), 60000));
  const QByteArray finishedBytes = bytesOf(finished);
  write(videos() + "/Gate/Gate 2023-11-15 07.13.20.mp4.part", "cut short");
  write(videos() + "/Gate/Continuous/Gate 2023-11-15 07.13.20 (2).mp4.part", "cut short");
  write(videos() + "/Gate/Saved/Gate 2023-11-15 07.13.20.mp4.part", "a saver's own");

  // An SPS too long for the MP4's 16-bit length: no MP4, and the source stays.
  const QByteArray longSps = baselineSps(10, 8, 4) + QByteArray(70000, '\x11');
  const QString damaged = camera + "/20260305/20260305090500_000.mp4.zr";
  write(damaged, zrRecord(0, 1700000000000, annexB({longSps, testPps(), QByteArray::fromHex("65888400aabbccdd")})));

  runTask(recorder->sweep([](const QString &) -> std::optional<QString> { return QString("Gate"); }), 60000);
  EXPECT_EQ(filesUnder(videos()), (QStringList{"Gate/Continuous/Gate 2023-11-15 07.13.20.mp4",
                                               "Gate/Saved/Gate 2023-11-15 07.13.20.mp4.part"}));
  EXPECT_EQ(bytesOf(finished), finishedBytes);
  QStringList left;
  for (const QString &cache : caches) left << "TWK0001/" + cache;
  left << "TWK0001/20260305/20260305090500_000.mp4.zr";
  left.sort();
  EXPECT_EQ(filesUnder(engineFolder()), left);
  EXPECT_FALSE(QFileInfo::exists(piece));
}

TEST_F(LocalRecorderTest, SerialsThatAreNoPlainFolderNameTouchNothing) {
  const QString outside = engineFolder() + "/victim.zr";
  QDir().mkpath(engineFolder());
  QFile::copy(clip(), outside);
  const Camera odd = camera("..", "Odd");
  cameras.append(odd);
  show({"TWK0001", "TWK0002", ".."});
  live("..");
  ASSERT_EQ(runTask(recorder->start(odd)), std::nullopt);
  EXPECT_EQ(runTask(recorder->stop("..")), QStringList());
  EXPECT_TRUE(QFileInfo::exists(outside));
  EXPECT_EQ(filesUnder(videos()), QStringList());
}

// A picture of `widget` on the wall's dark background, in build/artifacts.
void shoot(QWidget &widget, const QString &name) {
  QWidget stage;
  stage.setAutoFillBackground(true);
  QPalette palette = stage.palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(0xFF05070A));
  stage.setPalette(palette);
  widget.setParent(&stage);
  widget.move(12, 8);
  widget.resize(widget.sizeHint());
  widget.show();
  stage.resize(widget.sizeHint() + QSize(24, 16));
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  stage.grab().save(dir + '/' + name);
  widget.setParent(nullptr);
}

TEST_F(LocalRecorderTest, RecordingMarkCountsRunningAndPausedRecordings) {
  _RecordingMark mark(recorder.get());
  EXPECT_EQ(mark.text(), "REC 0");
  ASSERT_EQ(runTask(recorder->start(cameras[1])), std::nullopt);
  EXPECT_EQ(mark.text(), "REC 1");  // the mark of the recording while it records
  ASSERT_EQ(runTask(recorder->start(cameras[0])), std::nullopt);
  runTask(recorder->pause("TWK0001"));
  ASSERT_EQ(recorder->recordingNames(), (QStringList{"Gate", "Yard"}));
  recorder->resume("TWK0001");  // notifies; the count stays
  ASSERT_TRUE(until([&] { return !recorder->busy().isEmpty() && mark.text() == "REC 2"; }));
  EXPECT_EQ(mark.hoverText(), "Recording to this PC:\nGate\nYard");
  shoot(mark, "rec-mark.png");
  runTask(recorder->stop("TWK0001"), 60000);
  EXPECT_EQ(mark.text(), "REC 1");
}

TEST(RecordingMarks, NamesListTwelveAndTheRest) {
  QStringList names;
  for (int i = 1; i <= 15; ++i) names << QString("Camera %1").arg(i, 2, 10, QChar('0'));
  EXPECT_EQ(_markNames(names), names.mid(0, 12).join('\n') + "\nand 3 more");
  EXPECT_EQ(_markNames(names.mid(0, 12)), names.mid(0, 12).join('\n'));
  EXPECT_EQ(_markNames({}), "");
}

TEST(RecordingMarks, NotRecordedMarkShowsTheSetsSize) {
  ScriptedEngine *engine = nullptr;
  WallVideo video(4, false, 1.0, [&](int, std::function<void(int)>, bool, double) {
    auto made = std::make_unique<ScriptedEngine>();
    engine = made.get();
    return made;
  });
  runTask(video.start());
  _NotRecordedMark mark(nullptr, &video);
  EXPECT_EQ(mark.sizeHint(), QSize(0, 0));  // nothing to report: no room taken
  EXPECT_EQ(mark.text(), "");

  auto tile = [](const QString &serial) {
    return TileSource{serial, std::nullopt, false, [] { return Secret("pw"); }};
  };
  // Four tiles fill the bridge's four places: the cameras behind the wall find no room.
  runTask(video.show(Layout::g2x2, {tile("A"), tile("B"), tile("C"), tile("D")}, {tile("K1"), tile("K2")}));
  ASSERT_EQ(video.notHeld(), (QSet<QString>{"K1", "K2"}));
  EXPECT_EQ(mark.text(), "2 NOT RECORDED");  // counted, though no camera of the wall names them
  EXPECT_TRUE(mark.hoverText().startsWith("Set to always record, but not recorded now:\n\n\nThe station holds 64"));
  EXPECT_GT(mark.sizeHint().width(), 100);
  shoot(mark, "not-recorded-mark.png");
}

}  // namespace
