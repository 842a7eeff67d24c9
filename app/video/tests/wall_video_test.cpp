// The wall's video bridge: exact engine command lists against a scripted engine, and one road to
// "live" through the real engine over the scripted adapter.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/video/wall_video.h"
#include "collect.h"
#include "scripted_adapter.h"
#include "scripted_engine.h"

namespace {

// The password of serial "A" is "pw-A", so a test can tell whose secret reached the adapter.
TileSource source(const QString& serial, std::optional<Quality> quality = std::nullopt, bool busy = false) {
  return TileSource{serial, quality, busy, [serial] { return Secret("pw-" + serial); }};
}

// An empty serial stands for an empty cell: tiles({"", "A"}) leaves cell 0 free and puts A in cell
// 1.
WallVideo::Tiles tiles(const QStringList& serials) {
  WallVideo::Tiles out;
  for (const auto& serial : serials) {
    if (serial.isEmpty())
      out.append(std::nullopt);
    else
      out.append(source(serial));
  }
  return out;
}

QStringList names(const QString& prefix, int from, int to) {
  QStringList out;
  for (int i = from; i < to; ++i) out.append(prefix + QString::number(i));
  return out;
}

// Each test gets a running bridge with 64 slots, a ScriptedEngine behind it and the log lines it
// wrote. Tests push events in through state() or `engine->events` and read the commands that came
// out with engine->take().
class WallVideoTest : public ::testing::Test {
 protected:
  // May be called again to get another slot count: the maker points `engine` at the new engine,
  // then the assignment destroys the old bridge. `seamless` is false here, so moves of live
  // cameras go through the recording hooks.
  void build(int slotCount) {
    video = std::make_unique<WallVideo>(
        slotCount, false, 1.0,
        [this](int, std::function<void(int)> onTexture, bool, double) {
          auto made = std::make_unique<ScriptedEngine>();
          engine = made.get();
          texture = std::move(onTexture);
          return made;
        },
        [this](const QString& line) { logs.append(line); });
    ASSERT_TRUE(collect(video->start()).done());
    ASSERT_EQ(video->phase(), VideoPhase::running);
    engine->take();
  }
  void SetUp() override { build(64); }

  // Expects the update to be over on return, which holds as long as the engine answers at once.
  // With `engine->hold` set a command would still be waiting, so such tests call video->show()
  // themselves.
  void show(Layout layout, WallVideo::Tiles wall, QList<TileSource> background = {}) {
    auto done = collect(video->show(layout, std::move(wall), std::move(background)));
    EXPECT_TRUE(done.done());
  }
  void state(const QString& camera, int slot, const QString& phase, int attempt = 0) {
    engine->events.publish(CameraStateEvent(camera, slot, phase, attempt, std::nullopt, std::nullopt));
  }

  std::unique_ptr<WallVideo> video;
  // Not owned: it points into `video` and is valid until that is rebuilt or destroyed.
  ScriptedEngine* engine = nullptr;
  std::function<void(int)> texture;
  QStringList logs;
};

// The order is what counts: cameras wanted nowhere go first, then the background pair leaves the
// wall, and the layout shrinks only after that. Off-wall slots are handed out from the top, 63
// then 62. Going from 16 cells to 4 raises the layout quality from general to high, which C0 to C3
// and C9 get.
TEST_F(WallVideoTest, SixteenToFourKeepsBackgroundCamerasOffTheWall) {
  show(Layout::g4x4, tiles(names("C", 0, 16)));
  EXPECT_EQ(engine->take().first(), "setLayout(4x4, page 0)");
  show(Layout::g2x2, tiles(names("C", 0, 4)), {source("C5", std::nullopt, true), source("C9")});
  EXPECT_EQ(engine->take(),
            (QStringList{
                "unassign(slot 4)", "unassign(slot 6)", "unassign(slot 7)", "unassign(slot 8)", "unassign(slot 10)",
                "unassign(slot 11)", "unassign(slot 12)", "unassign(slot 13)", "unassign(slot 14)", "unassign(slot 15)",
                "move(C5, slot 63, offscreen)", "move(C9, slot 62, offscreen)", "setLayout(2x2, page 0)",
                "setQuality(C0, high)", "setQuality(C1, high)", "setQuality(C2, high)", "setQuality(C3, high)",
                "setQuality(C9, high)",  // C5 is being recorded: it keeps its quality
            }));
  EXPECT_TRUE(video->notHeld().isEmpty());
  EXPECT_EQ(video->layout(), Layout::g2x2);
}

// A holds slot 0 and B slot 1, and each wants the other's. B, first in cell order, steps aside to
// slot 63, A takes the freed slot 1, then B returns to slot 0. Neither is unassigned, and no
// setQuality follows since both stay at high.
TEST_F(WallVideoTest, TwoCamerasTradePlacesThroughAFreeOffWallSlot) {
  show(Layout::g2x2, tiles({"A", "B"}));
  engine->take();
  show(Layout::g2x2, tiles({"B", "A"}));
  EXPECT_EQ(engine->take(), (QStringList{"move(B, slot 63, offscreen)", "move(A, slot 1)", "move(B, slot 0)"}));
}

// With 4 slots and 4 cells there is nothing off the wall to step aside to. B is dropped instead, A
// moves into slot 1, and B is assigned afresh to slot 0 in the same update.
TEST_F(WallVideoTest, TwoCamerasTradePlacesWithoutAFreeOffWallSlot) {
  build(4);
  show(Layout::g2x2, tiles({"A", "B"}));
  engine->take();
  show(Layout::g2x2, tiles({"B", "A"}));
  EXPECT_EQ(engine->take(), (QStringList{"unassign(slot 1)", "move(A, slot 1)", "assign(slot 0, camera B, high)"}));
  EXPECT_EQ(logs, QStringList{"no room to keep a camera connected off the wall"});
}

// An 8x8 wall claims all 64 slots, even with one camera shown, so R gets no slot. The wall itself
// is still set up; R ends up in notHeld() and the log has one line.
TEST_F(WallVideoTest, ARecordedCameraFindsNoRoomBesideSixtyFourCells) {
  show(Layout::g8x8, tiles({"C0"}), {source("R", std::nullopt, true)});
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(8x8, page 0)", "assign(slot 0, camera C0, low)"}));
  EXPECT_EQ(video->notHeld(), QSet<QString>{"R"});
  EXPECT_EQ(logs, QStringList{"no room to keep a camera connected off the wall"});
}

// At 16 cells the layout asks for general. A is busy and stays in its slot, so it keeps high; B
// has a fixed quality; only C follows the layout. An unchanged quality sends no command.
TEST_F(WallVideoTest, QualitiesFromFourToSixteen) {
  WallVideo::Tiles wall{source("A", std::nullopt, true), source("B", Quality::high), source("C")};
  show(Layout::g2x2, wall);
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(2x2, page 0)", "assign(slot 0, camera A, high)",
                                         "assign(slot 1, camera B, high)", "assign(slot 2, camera C, high)"}));
  show(Layout::g4x4, wall);
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(4x4, page 0)", "setQuality(C, general)"}));
}

// The first update is already waiting on setLayout and is finished, not cut short. When it ends,
// the second finds that a third call came after it and does nothing, so B never shows up in the
// commands; the third then replaces A by C.
TEST_F(WallVideoTest, OnlyTheNewestQueuedUpdateRuns) {
  engine->hold = true;
  auto first = collect(video->show(Layout::g2x2, tiles({"A"})));
  auto second = collect(video->show(Layout::g2x2, tiles({"B"})));
  auto third = collect(video->show(Layout::g2x2, tiles({"C"})));
  EXPECT_EQ(engine->lines, QStringList{"setLayout(2x2, page 0)"});
  engine->release();
  EXPECT_TRUE(first.done() && second.done() && third.done());
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(2x2, page 0)", "assign(slot 0, camera A, high)", "unassign(slot 0)",
                                         "assign(slot 0, camera C, high)"}));
}

TEST_F(WallVideoTest, RefusedCommands) {
  engine->refuse["setLayout"] = ErrorCode::sdkRejected;
  show(Layout::g2x2, tiles({"A"}));
  // A refused setLayout ends the update before any assign, and layout() stays at the one the
  // engine still has.
  EXPECT_EQ(engine->take(), QStringList{"setLayout(2x2, page 0)"});
  EXPECT_EQ(logs.takeFirst(), "setLayout refused: sdkRejected");
  EXPECT_EQ(video->layout(), Layout::g1x1);

  engine->refuse.clear();
  engine->refuse["assign"] = ErrorCode::cameraInOtherSlot;
  show(Layout::g1x1, tiles({"A"}));
  EXPECT_EQ(logs.takeFirst(), "assign refused: cameraInOtherSlot");
  const TileStatus refused = video->status().value("A");
  EXPECT_EQ(refused.state, "error");
  EXPECT_EQ(refused.reason, "cameraInOtherSlot");
  engine->take();
  // Not held after the refusal: the next update assigns it again.
  show(Layout::g1x1, tiles({"A"}));
  EXPECT_EQ(engine->take(), QStringList{"assign(slot 0, camera A, high)"});
}

// A is live, so its recording is paused before the move. When the move is refused, A is dropped
// from slot 0, its recording is resumed, and the same update then assigns it to slot 3, the cell
// it was wanted in.
TEST_F(WallVideoTest, ARefusedMoveDropsTheCameraAndResumesItsRecording) {
  QStringList recorder;
  video->pauseRecording = [&](QString serial) -> QCoro::Task<> {
    recorder.append("pause " + serial);
    co_return;
  };
  video->resumeRecording = [&](QString serial) { recorder.append("resume " + serial); };
  show(Layout::g2x2, tiles({"A", "B"}));
  state("A", 0, "live");
  engine->take();
  engine->refuse["move"] = ErrorCode::slotBusy;
  show(Layout::g2x2, tiles({"", "", "", "A"}));
  EXPECT_EQ(engine->take(),
            (QStringList{"unassign(slot 1)", "move(A, slot 3)", "unassign(slot 0)", "assign(slot 3, camera A, high)"}));
  EXPECT_EQ(logs, QStringList{"move refused: slotBusy"});
  EXPECT_EQ(recorder, (QStringList{"pause A", "resume A"}));
}

TEST_F(WallVideoTest, StatusFollowsEventsOfHeldCamerasOnly) {
  show(Layout::g1x1, tiles({"A"}));
  EXPECT_EQ(video->status().value("A").state, "queued");
  state("B", 3, "live");  // not held
  engine->events.publish(StatsEvent("B", 25, 900, 640, 360));
  EXPECT_FALSE(video->status().contains("B"));

  state("A", 0, "live");
  engine->events.publish(StatsEvent("A", 25, 900, 640, 360));
  TileStatus a = video->status().value("A");
  EXPECT_EQ(a.fps, 25);
  EXPECT_EQ(a.width, 640);
  engine->events.publish(CameraStateEvent("A", 0, "reconnecting", 1, 1000, QStringLiteral("playBreakDown")));
  a = video->status().value("A");
  // Out of live the frame and bit rates are cleared, but the picture size stays at 640 by 360. The
  // whole value is compared, so a leftover rate would show.
  TileStatus want("reconnecting", 1, 1000, QStringLiteral("playBreakDown"));
  want.width = 640;
  want.height = 360;
  EXPECT_EQ(a, want);
  EXPECT_TRUE(a.failed() == false);
}

TEST_F(WallVideoTest, AudioAndRecordAnswers) {
  show(Layout::g1x1, tiles({"A"}));
  state("A", 0, "live");
  // Listening is recorded once the engine has accepted it; a camera that stops being live falls
  // out of listening() by its event alone, without a command.
  auto listened = collect(video->audio("A", true, false));
  EXPECT_EQ(listened.value(), std::nullopt);
  EXPECT_EQ(video->listening(), QSet<QString>{"A"});
  state("A", 0, "reconnecting", 1);
  EXPECT_TRUE(video->listening().isEmpty());

  // notLive and unknownCamera share one sentence, and a code with no sentence of its own, such as
  // sdkRejected, gives the general refusal.
  const std::pair<ErrorCode, const char*> answers[] = {
      {ErrorCode::unsupported, "This camera cannot do that."}, {ErrorCode::notLive, "The camera is not live."},
      {ErrorCode::unknownCamera, "The camera is not live."},   {ErrorCode::sdkTimeout, "The camera did not answer."},
      {ErrorCode::sdkRejected, "The camera refused."},
  };
  for (const auto& [code, sentence] : answers) {
    engine->refuse["record"] = code;
    auto answer = collect(video->record("A", true));
    EXPECT_EQ(answer.value(), QString::fromLatin1(sentence));
  }
  engine->refuse["audio"] = ErrorCode::unsupported;
  EXPECT_EQ(collect(video->audio("A", true, true)).value(), "This camera has no sound.");
}

// Runs the event loop until `task` has answered (generous deadline).
template <class T>
T await(QCoro::Task<T> task) {
  auto done = collect(std::move(task));
  QElapsedTimer clock;
  clock.start();
  while (!done.done() && clock.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(done.done());
  // Past the deadline the test has failed already; an empty T lets it go on instead of reading a
  // value that is not there.
  return done.done() ? done.value() : T{};
}

TEST_F(WallVideoTest, PtzTakesConsecutiveIdsAndAnswersSentences) {
  show(Layout::g1x1, tiles({"A"}));
  state("A", 0, "live");
  engine->take();
  // take() clears the lines but not `ids`, which still has the id of the assign above.
  engine->ids.clear();
  EXPECT_EQ(await(video->ptz("A", PtzAction::left)), std::nullopt);
  EXPECT_EQ(await(video->ptz("A", PtzAction::stop)), std::nullopt);
  ASSERT_EQ(engine->ids.size(), 2);
  EXPECT_EQ(engine->ids[1], engine->ids[0] + 1);
  EXPECT_EQ(engine->take(), (QStringList{"ptz(A, left)", "ptz(A, stop)"}));
  engine->refuse["ptz"] = ErrorCode::unsupported;
  EXPECT_EQ(await(video->ptz("A", PtzAction::zoomIn)), "This camera cannot do that.");
  engine->refuse["ptz"] = ErrorCode::notLive;
  EXPECT_EQ(await(video->ptz("A", PtzAction::up)), "The camera is not live.");
}

// Rows go from usable names to the last resort. In the gate's name the colon, blank and quote are
// three characters and become three blanks. "|" leaves nothing, and its serial ".." is turned down
// too, so "camera" remains.
TEST(WallVideoPictures, BaseNamesAndStamps) {
  const struct {
    const char* name;
    const char* serial;
    const char* base;
  } table[] = {
      {"Front door", "TWK1", "Front door"},
      {"Gate: \"north\"/ side", "TWK1", "Gate   north   side"},  // one blank per sign, runs kept
      {"  ::**?  ", "TWK1", "TWK1"},                             // nothing left: the serial
      {"", "TWK/1", "TWK 1"},                                    // the serial is cleaned too
      {"|", "..", "camera"},                                     // never a folder step
      {"", "", "camera"},
      {"Tab\there", "TWK1", "Tab here"},
  };
  for (const auto& row : table)
    EXPECT_EQ(WallVideo::pictureBase(QString::fromUtf8(row.name), row.serial), QString::fromUtf8(row.base)) << row.name;
  // Dots part the time, as a colon is not allowed in a Windows file name; months, hours and the
  // like get two digits.
  EXPECT_EQ(WallVideo::pictureStamp(QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2))), "2024-03-07 09.05.02");
  EXPECT_EQ(WallVideo::pictureStamp(QDateTime(QDate(987, 12, 31), QTime(23, 59, 59))), "987-12-31 23.59.59");
}

TEST_F(WallVideoTest, APictureIsAnsweredOnceTheMediaPluginWroteIt) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/Pictures/Tarnwick Vaviviz";
  const QString expected = folder + "/Front door 2024-03-07 09.05.02.jpg";
  video->now = [] { return QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2)); };
  show(Layout::g1x1, tiles({"A"}));
  state("A", 0, "live");
  engine->take();
  // The writer stands in for the media plugin: the file appears some time after the
  // acknowledgement (seconds on a busy PC, where the camera's next picture is late).
  int waits = 0;
  int writeAfterMs = 1000;
  QByteArray bytes = "jpeg";
  // Takes the place of the real wait between two looks, so time is counted and not spent: `waits`
  // times the interval is the time passed. The file is written in the first wait that reaches
  // writeAfterMs.
  video->pause = [&](std::chrono::milliseconds every) -> QCoro::Task<> {
    ++waits;
    if (waits * every.count() >= writeAfterMs) {
      QFile file(expected);
      if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    }
    co_return;
  };
  // The counts follow from looks 150 ms apart. For 1000 ms six waits make 900 and the seventh
  // 1050; for 4000 the 27th makes 4050; for 20000 the 134th makes 20100.
  const struct {
    int writeAfterMs;
    int waits;  // the looks before the answer, less one
  } late[] = {{1000, 7}, {4000, 27}, {20000, 134}};
  for (const auto& row : late) {
    // With the clock fixed each row expects the same file name, so the last row's file must go
    // first.
    QFile::remove(expected);
    waits = 0;
    writeAfterMs = row.writeAfterMs;
    SnapshotResult saved = await(video->snapshot("A", "Front door", folder));
    EXPECT_EQ(saved.file, expected) << row.writeAfterMs;
    EXPECT_EQ(saved.why, std::nullopt) << row.writeAfterMs;
    EXPECT_EQ(waits, row.waits) << row.writeAfterMs;
    EXPECT_EQ(engine->take(), QStringList{"snapshot(A)"});
  }

  // A file left empty is not a picture: 30 s of looks, then the sentence.
  QFile::remove(expected);
  // writeAfterMs is still 20000, so the empty file appears in the 134th wait and is passed over by
  // the looks that follow.
  waits = 0;
  bytes.clear();
  SnapshotResult saved = await(video->snapshot("A", "Front door", folder));
  EXPECT_EQ(saved.file, std::nullopt);
  EXPECT_EQ(saved.why, "The picture was not saved.");
  // 200 looks 150 ms apart have 199 waits between them.
  EXPECT_EQ(waits, 199);
}

TEST_F(WallVideoTest, PicturesOfCamerasNotOnTheWallOrWithoutAFolder) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/Pictures/Tarnwick Vaviviz";
  engine->refuse["snapshot"] = ErrorCode::unknownCamera;
  SnapshotResult saved = await(video->snapshot("B", "Back gate", folder));
  EXPECT_EQ(saved.why, "The camera is not live.");
  // The folder is made before the engine is asked, so it is there even after a refusal, with no
  // file in it.
  EXPECT_TRUE(QDir(folder).exists());
  EXPECT_TRUE(QDir(folder).isEmpty());
  engine->take();
  // A folder that cannot be made: nothing is asked of the engine.
  QFile blocker(dir.path() + "/file");
  // A plain file where the path needs a folder makes creating the subfolder fail.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  saved = await(video->snapshot("B", "Back gate", dir.path() + "/file/Pictures"));
  EXPECT_EQ(saved.why, "Could not use the pictures folder.");
  EXPECT_TRUE(engine->take().isEmpty());
}

TEST_F(WallVideoTest, SettingsCallsAreBoundedAndNeverFail) {
  // Short, as the stalled read below really waits this long.
  video->guardLimit = std::chrono::milliseconds(50);
  engine->settings["A"] = {{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}};
  EXPECT_EQ(await(video->settings("A")), (QMap<QString, QString>{{"flip", "0"}, {"stamp", "1"}, {"night", "smart"}}));
  EXPECT_TRUE(await(video->setFlip("A", 1)));
  EXPECT_TRUE(await(video->setNight("A", false, true)));
  EXPECT_TRUE(await(video->setStamp("A", false)));
  EXPECT_TRUE(await(video->restartCamera("A")));
  EXPECT_TRUE(await(video->formatCard("A")));
  EXPECT_EQ(engine->take(), (QStringList{"settingsOf(A)", "setFlip(A, 1)", "setNight(A, true, false)",
                                         "setStamp(A, false)", "restart(A)", "formatCard(A)"}));
  // Out of range: false, and nothing is asked.
  EXPECT_FALSE(await(video->setFlip("A", 4)));
  EXPECT_FALSE(await(video->setFlip("A", -1)));
  EXPECT_TRUE(engine->take().isEmpty());
  // A refusal is an answer: false, and not logged.
  engine->answers["setStamp"] = false;
  EXPECT_FALSE(await(video->setStamp("A", true)));
  EXPECT_TRUE(logs.isEmpty());

  // A read that never answers: the empty map after the limit, one line; its late answer is dropped.
  engine->stall.insert("settingsOf");
  EXPECT_EQ(await(video->settings("A")), (QMap<QString, QString>{}));
  EXPECT_EQ(logs, QStringList{"camera setting failed: TimeoutException"});
  engine->release();
  QCoreApplication::processEvents();
  EXPECT_EQ(logs.size(), 1);
  // A call that fails: the fallback and the failure's type.
  logs.clear();
  engine->throwing.insert("restart");
  EXPECT_FALSE(await(video->restartCamera("A")));
  EXPECT_EQ(logs, QStringList{"camera setting failed: StateError"});
}

// A camera told to restart is marked as restarting from the answer until it is live again after
// it went away, and is then reported back once; a refused restart, a camera off the engine and a
// restart long ago mark nothing.
TEST_F(WallVideoTest, ARestartedCameraIsRestartingUntilItIsBack) {
  QDateTime clock = QDateTime::currentDateTime();
  video->now = [&clock] { return clock; };
  struct Case {
    const char* name;
    QString camera;  // the one restarted ("B" is not on the wall)
    bool taken;
    std::vector<std::pair<QString, bool>> after;  // a state of A, and whether A is restarting then
    bool back;                                    // A is reported back after them
  };
  // The second row is the tricky one: a live report before the camera went away does not end the
  // restart, since the camera may not have begun it yet. Only live after some other state does.
  const std::vector<Case> cases = {
      {"drops and comes back", "A", true, {{"reconnecting", true}, {"connecting", true}, {"live", false}}, true},
      {"still live a moment", "A", true, {{"live", true}, {"reconnecting", true}, {"live", false}}, true},
      {"offline for a while", "A", true, {{"offline", true}, {"starting", true}, {"live", false}}, true},
      {"not back yet", "A", true, {{"reconnecting", true}}, false},
      {"refused", "A", false, {{"reconnecting", false}, {"live", false}}, false},
      {"another camera", "B", true, {{"reconnecting", false}, {"live", false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    show(Layout::g2x2, tiles({"A"}));
    state("A", 0, "live");
    engine->answers["restart"] = c.taken;
    EXPECT_EQ(await(video->restartCamera(c.camera)), c.taken);
    EXPECT_EQ(video->restarting("A"), c.taken && c.camera == "A");
    for (const auto& [phase, restarting] : c.after) {
      state("A", 0, phase);
      EXPECT_EQ(video->restarting("A"), restarting) << phase.toStdString();
    }
    // Being back is reported once: asking takes the mark away, so the second call is false.
    EXPECT_EQ(video->takeBackFromRestart("A"), c.back);
    EXPECT_FALSE(video->takeBackFromRestart("A"));
    // For "not back yet" this live report ends the restart; the empty wall then drops A, and with
    // it any mark of a restart or return.
    state("A", 0, "live");
    show(Layout::g2x2, tiles({}));  // the next case starts afresh
  }

  // Gone from the wall, it is no longer restarting there.
  engine->answers["restart"] = true;
  show(Layout::g2x2, tiles({"A"}));
  state("A", 0, "live");
  EXPECT_TRUE(await(video->restartCamera("A")));
  show(Layout::g2x2, tiles({}));
  EXPECT_FALSE(video->restarting("A"));
  // A restart that never took the camera away is forgotten after a few minutes.
  show(Layout::g2x2, tiles({"A"}));
  state("A", 0, "live");
  EXPECT_TRUE(await(video->restartCamera("A")));
  // Either side of the three-minute limit: 179 s still counts, 181 s does not.
  clock = clock.addSecs(179);
  EXPECT_TRUE(video->restarting("A"));
  clock = clock.addSecs(2);
  EXPECT_FALSE(video->restarting("A"));
  // Back, but not taken within half a minute: old news.
  state("A", 0, "reconnecting");
  EXPECT_TRUE(await(video->restartCamera("A")));
  state("A", 0, "live");
  clock = clock.addSecs(31);
  EXPECT_FALSE(video->takeBackFromRestart("A"));
}

TEST_F(WallVideoTest, StartFailureAndDispose) {
  auto failing = std::make_unique<WallVideo>(
      16, false, 1.0,
      [](int, std::function<void(int)>, bool, double) {
        auto made = std::make_unique<ScriptedEngine>();
        made->failStart = true;
        return made;
      },
      [this](const QString& line) { logs.append(line); });
  collect(failing->start());
  EXPECT_EQ(failing->phase(), VideoPhase::failed);
  EXPECT_EQ(logs, QStringList{"video start failed: StateError"});
  EXPECT_EQ(toString(failing->phase()), "VideoPhase.failed");

  // A queued update does not run once the bridge is disposed; the one running ends before the
  // adapter goes (the video may be dropped right after its dispose).
  engine->hold = true;
  collect(video->show(Layout::g2x2, tiles({"A"})));
  auto queued = collect(video->show(Layout::g2x2, tiles({"B"})));
  auto disposed = collect(video->dispose());
  engine->release();
  EXPECT_TRUE(queued.done() && disposed.done());
  // A's assign comes after releaseAll because the running update goes on to its end, B's commands
  // are absent, and disposeAdapter waits for both calls to finish.
  EXPECT_EQ(engine->take(),
            (QStringList{"setLayout(2x2, page 0)", "releaseAll", "assign(slot 0, camera A, high)", "disposeAdapter"}));
  EXPECT_EQ(video->phase(), VideoPhase::stopped);
}

TEST(WallVideoEngine, ReachesLiveThroughTheEngine) {
  ScriptedAdapter* adapter = nullptr;
  WallVideo video(64, false, 1.0, engineWith([&](int, std::function<void(int)> onTexture, bool, double) {
                    // Fires while the bridge is still being constructed, and the id must be kept
                    // all the same.
                    onTexture(2027);
                    auto made = std::make_unique<ScriptedAdapter>();
                    adapter = made.get();
                    return made;
                  }),
                  [](const QString&) {});
  EXPECT_EQ(video.textureId(), 2027);
  collect(video.start());
  ASSERT_EQ(video.phase(), VideoPhase::running);
  collect(video.show(Layout::g2x2, tiles({"SIM0001"})));
  EXPECT_EQ(video.status().value("SIM0001").state, "starting");
  // Live is reached only when the adapter reports that play began; until then the accepted camera
  // is at starting.
  adapter->send(SdkLivePlayOk{1});
  EXPECT_EQ(video.status().value("SIM0001").state, "live");
  EXPECT_EQ(adapter->passwords[1], "pw-SIM0001");
  collect(video.dispose());
  EXPECT_EQ(adapter->calls.last(), "dispose");
}

}  // namespace

// A main of its own, because await() turns the event loop and needs an application object for
// that.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the real engine's clock makes event-loop timers
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
