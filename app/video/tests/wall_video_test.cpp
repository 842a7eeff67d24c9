// The wall's video bridge: exact engine command lists against a scripted engine, and one road to
// "live" through the real engine over the scripted adapter.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "app/video/wall_video.h"
#include "collect.h"
#include "scripted_adapter.h"
#include "scripted_engine.h"

namespace {

TileSource source(const QString& serial, std::optional<Quality> quality = std::nullopt, bool busy = false) {
  return TileSource{serial, quality, busy, [serial] { return Secret("pw-" + serial); }};
}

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

class WallVideoTest : public ::testing::Test {
 protected:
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

  void show(Layout layout, WallVideo::Tiles wall, QList<TileSource> background = {}) {
    auto done = collect(video->show(layout, std::move(wall), std::move(background)));
    EXPECT_TRUE(done.done());
  }
  void state(const QString& camera, int slot, const QString& phase, int attempt = 0) {
    engine->events.publish(CameraStateEvent(camera, slot, phase, attempt, std::nullopt, std::nullopt));
  }

  std::unique_ptr<WallVideo> video;
  ScriptedEngine* engine = nullptr;
  std::function<void(int)> texture;
  QStringList logs;
};

TEST_F(WallVideoTest, SixteenToFourKeepsBackgroundCamerasOffTheWall) {
  show(Layout::g4x4, tiles(names("C", 0, 16)));
  EXPECT_EQ(engine->take().first(), "setLayout(4x4, page 0)");
  show(Layout::g2x2, tiles(names("C", 0, 4)), {source("C5", std::nullopt, true), source("C9")});
  EXPECT_EQ(engine->take(), (QStringList{
                                "unassign(slot 4)", "unassign(slot 6)", "unassign(slot 7)", "unassign(slot 8)",
                                "unassign(slot 10)", "unassign(slot 11)", "unassign(slot 12)", "unassign(slot 13)",
                                "unassign(slot 14)", "unassign(slot 15)", "move(C5, slot 63, offscreen)",
                                "move(C9, slot 62, offscreen)", "setLayout(2x2, page 0)", "setQuality(C0, high)",
                                "setQuality(C1, high)", "setQuality(C2, high)", "setQuality(C3, high)",
                                "setQuality(C9, high)",  // C5 is being recorded: it keeps its quality
                            }));
  EXPECT_TRUE(video->notHeld().isEmpty());
  EXPECT_EQ(video->layout(), Layout::g2x2);
}

TEST_F(WallVideoTest, TwoCamerasTradePlacesThroughAFreeOffWallSlot) {
  show(Layout::g2x2, tiles({"A", "B"}));
  engine->take();
  show(Layout::g2x2, tiles({"B", "A"}));
  EXPECT_EQ(engine->take(), (QStringList{"move(B, slot 63, offscreen)", "move(A, slot 1)", "move(B, slot 0)"}));
}

TEST_F(WallVideoTest, TwoCamerasTradePlacesWithoutAFreeOffWallSlot) {
  build(4);
  show(Layout::g2x2, tiles({"A", "B"}));
  engine->take();
  show(Layout::g2x2, tiles({"B", "A"}));
  EXPECT_EQ(engine->take(), (QStringList{"unassign(slot 1)", "move(A, slot 1)", "assign(slot 0, camera B, high)"}));
  EXPECT_EQ(logs, QStringList{"no room to keep a camera connected off the wall"});
}

TEST_F(WallVideoTest, ARecordedCameraFindsNoRoomBesideSixtyFourCells) {
  show(Layout::g8x8, tiles({"C0"}), {source("R", std::nullopt, true)});
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(8x8, page 0)", "assign(slot 0, camera C0, low)"}));
  EXPECT_EQ(video->notHeld(), QSet<QString>{"R"});
  EXPECT_EQ(logs, QStringList{"no room to keep a camera connected off the wall"});
}

TEST_F(WallVideoTest, QualitiesFromFourToSixteen) {
  WallVideo::Tiles wall{source("A", std::nullopt, true), source("B", Quality::high), source("C")};
  show(Layout::g2x2, wall);
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(2x2, page 0)", "assign(slot 0, camera A, high)",
                                         "assign(slot 1, camera B, high)", "assign(slot 2, camera C, high)"}));
  show(Layout::g4x4, wall);
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(4x4, page 0)", "setQuality(C, general)"}));
}

TEST_F(WallVideoTest, OnlyTheNewestQueuedUpdateRuns) {
  engine->hold = true;
  auto first = collect(video->show(Layout::g2x2, tiles({"A"})));
  auto second = collect(video->show(Layout::g2x2, tiles({"B"})));
  auto third = collect(video->show(Layout::g2x2, tiles({"C"})));
  EXPECT_EQ(engine->lines, QStringList{"setLayout(2x2, page 0)"});
  engine->release();
  EXPECT_TRUE(first.done() && second.done() && third.done());
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(2x2, page 0)", "assign(slot 0, camera A, high)",
                                         "unassign(slot 0)", "assign(slot 0, camera C, high)"}));
}

TEST_F(WallVideoTest, RefusedCommands) {
  engine->refuse["setLayout"] = ErrorCode::sdkRejected;
  show(Layout::g2x2, tiles({"A"}));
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
  EXPECT_EQ(engine->take(), (QStringList{"unassign(slot 1)", "move(A, slot 3)", "unassign(slot 0)",
                                         "assign(slot 3, camera A, high)"}));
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
  TileStatus want("reconnecting", 1, 1000, QStringLiteral("playBreakDown"));
  want.width = 640;
  want.height = 360;
  EXPECT_EQ(a, want);
  EXPECT_TRUE(a.failed() == false);
}

TEST_F(WallVideoTest, AudioAndRecordAnswers) {
  show(Layout::g1x1, tiles({"A"}));
  state("A", 0, "live");
  auto listened = collect(video->audio("A", true, false));
  EXPECT_EQ(listened.value(), std::nullopt);
  EXPECT_EQ(video->listening(), QSet<QString>{"A"});
  state("A", 0, "reconnecting", 1);
  EXPECT_TRUE(video->listening().isEmpty());

  const std::pair<ErrorCode, const char*> answers[] = {
      {ErrorCode::unsupported, "This camera cannot do that."},
      {ErrorCode::notLive, "The camera is not live."},
      {ErrorCode::unknownCamera, "The camera is not live."},
      {ErrorCode::sdkTimeout, "The camera did not answer."},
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

  // A queued update does not run once the bridge is disposed.
  engine->hold = true;
  collect(video->show(Layout::g2x2, tiles({"A"})));
  auto queued = collect(video->show(Layout::g2x2, tiles({"B"})));
  auto disposed = collect(video->dispose());
  engine->release();
  EXPECT_TRUE(queued.done() && disposed.done());
  EXPECT_EQ(engine->take(), (QStringList{"setLayout(2x2, page 0)", "releaseAll", "disposeAdapter",
                                         "assign(slot 0, camera A, high)"}));
  EXPECT_EQ(video->phase(), VideoPhase::stopped);
}

TEST(WallVideoEngine, ReachesLiveThroughTheEngine) {
  ScriptedAdapter* adapter = nullptr;
  WallVideo video(64, false, 1.0, engineWith([&](int, std::function<void(int)> onTexture, bool, double) {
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
  adapter->send(SdkLivePlayOk{1});
  EXPECT_EQ(video.status().value("SIM0001").state, "live");
  EXPECT_EQ(adapter->passwords[1], "pw-SIM0001");
  collect(video.dispose());
  EXPECT_EQ(adapter->calls.last(), "dispose");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the real engine's clock makes event-loop timers
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
