// The clip player with real libmpv under X: cloud clips from the fake cloud's media route, a card
// stretch through its relay, the picture's colours, the keys and the list.
#include <gtest/gtest.h>

#include <QOpenGLWidget>

#include "app/recordings/clip_player.h"
#include "app/recordings/day_strip.h"
#include "app/recordings/tests/recordings_fixture.h"
#include "app/ui/video_player.h"

namespace {

using namespace page_test;
using rec_test::at;

constexpr int kDeadline = 30000;

class ClipPlayerTest : public CloudTest {
 protected:
  ClipPlayerTest() : CloudTest(rec_test::seed()) {}
  static void SetUpTestSuite() { ui::initVideoKit(); }

  QString media(const QString& key) const { return cloud.origin() + "/v2/media?key=" + key; }
  QList<Recording> gate() const {
    return {rec_test::clipAt("g1", "GATE1", at(9, 0), media("clips/gate-1.mp4")),
            rec_test::clipAt("g2", "GATE1", at(9, 7, 30), media("clips/gate-2.mp4")),
            rec_test::clipAt("g3", "GATE1", at(9, 30), media("clips/gate-3.mp4"))};
  }

  // A player whose owner follows its picks, as the wall screen does.
  std::unique_ptr<ClipPlayer> show(const Recording& clip, const QList<Recording>& list) {
    inputs.recording = clip;
    inputs.list = list;
    inputs.cameraName = "Gate";
    inputs.onPick = [this](const Recording& r) {
      picks << r.id;
      inputs.recording = r;
      player->setInputs(inputs);
    };
    inputs.onClose = [this] { ++closes; };
    auto p = std::make_unique<ClipPlayer>(inputs);
    player = p.get();
    p->resize(1280, 860);
    p->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(p.get()));
    return p;
  }
  bool playing() {
    return QTest::qWaitFor([&] { return player->duration() > 0 && player->position() > 0; }, kDeadline);
  }

  ClipPlayer::Inputs inputs;
  ClipPlayer* player = nullptr;
  QStringList picks;
  int closes = 0;
};

QOpenGLWidget* viewOf(ClipPlayer* p) { return p->picture()->findChild<QOpenGLWidget*>(); }

bool near(QRgb c, int r, int g, int b) {
  return std::abs(qRed(c) - r) < 60 && std::abs(qGreen(c) - g) < 60 && std::abs(qBlue(c) - b) < 60;
}

TEST_F(ClipPlayerTest, PlaysACloudClipWithItsHeaderAndMovesThroughTheList) {
  const QList<Recording> list = gate();
  auto owner = show(list[1], list);
  const QString header = player->headerText();
  for (const char* part : {"Gate", "Today · 09:07:30", "RECORDED", "2 of 3"})
    EXPECT_TRUE(header.contains(part)) << header.toStdString();
  ASSERT_TRUE(playing());
  EXPECT_NEAR(player->duration(), 2.0, 0.2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->timeText() != "00:00 / 00:02"; }, kDeadline))
      << player->timeText().toStdString();
  ASSERT_NE(player->dayStrip(), nullptr);
  EXPECT_TRUE(player->dayStrip()->headerLine().startsWith("Clip 2 of 3. The next starts by itself"));
  EXPECT_FALSE(cloud.requests("GET", "/v2/media").isEmpty());

  // The picture: blue in the first second, yellow after a seek to 1.5 s.
  player->player()->playOrPause();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !player->playing(); }, kDeadline));
  player->player()->seek(0.5);
  QOpenGLWidget* view = viewOf(player);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] {
    const QImage i = view->grabFramebuffer();
    return near(i.pixel(i.width() / 2, i.height() / 2), 0, 0, 255);
  }, kDeadline));
  player->player()->seek(1.5);
  EXPECT_TRUE(QTest::qWaitFor([&] {
    const QImage i = view->grabFramebuffer();
    return near(i.pixel(i.width() / 2, i.height() / 2), 255, 255, 0);
  }, kDeadline));
  shoot(owner.get(), "clip-player.png");

  // Page Down opens the next; the end of that clip opens nothing more (it is the last).
  QTest::keyClick(player, Qt::Key_PageDown);
  EXPECT_EQ(picks, QStringList({"g3"}));
  EXPECT_EQ(player->recording().id, "g3");
  EXPECT_TRUE(player->headerText().contains("3 of 3"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return player->position() > 0; }, kDeadline));
  QTest::keyClick(player, Qt::Key_PageDown);  // no next clip: not handled
  EXPECT_EQ(picks, QStringList({"g3"}));
  QTest::keyClick(player, Qt::Key_PageUp);
  EXPECT_EQ(picks, QStringList({"g3", "g2"}));
}

TEST_F(ClipPlayerTest, TheEndOfAClipOpensTheNextByItself) {
  const QList<Recording> list = gate();
  auto owner = show(list[0], list);
  EXPECT_TRUE(QTest::qWaitFor([&] { return picks.contains("g2"); }, kDeadline)) << picks.join(",").toStdString();
  EXPECT_EQ(player->recording().id, "g2");
}

TEST_F(ClipPlayerTest, ABrokenFileSaysItCannotBePlayed) {
  const Recording broken = rec_test::clipAt("b", "GATE1", at(9, 0), rec_test::media().broken);
  auto owner = show(broken, {broken});
  EXPECT_TRUE(QTest::qWaitFor([&] { return player->error().has_value(); }, kDeadline));
  EXPECT_EQ(player->overlayText(), "This clip could not be played.");
}

}  // namespace
