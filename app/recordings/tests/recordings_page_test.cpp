// The Recordings page against a fake cloud holding today's clips of two cameras (real MP4 files)
// and one memory card: the day timeline's rows and clicks, the card day and its search.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "app/recordings/card_day.h"
#include "app/recordings/card_nerin.h"
#include "app/recordings/day_timeline.h"
#include "app/recordings/recordings_page.h"
#include "app/recordings/recordings_panel.h"
#include "app/recordings/tests/recordings_fixture.h"

namespace {

using namespace page_test;
using rec_test::at;

constexpr int kDeadline = 20000;

class RecordingsPageTest : public CloudTest {
 protected:
  RecordingsPageTest() : CloudTest(rec_test::seed()) {}

  struct Played {
    Recording clip;
    QList<Recording> playlist;
  };

  std::unique_ptr<RecordingsPage> makePage() {
    RecordingsPage::Inputs in;
    in.memory = &memory;
    in.recordings = recordings;
    in.cameras = rec_test::cameras();
    in.onPlay = [this](const Recording& clip, const QList<Recording>& playlist) { played.push_back({clip, playlist}); };
    in.card = card;
    in.hasCard = [this](const Camera&) { return hasCard; };
    if (withPc) {
      in.listLocal = [this](Camera c) { return listLocal(std::move(c)); };
      in.openFolder = [this](const Camera& c) { opened << c.serial(); };
    }
    auto page = std::make_unique<RecordingsPage>(in);
    page->resize(1600, 900);
    page->show();
    return page;
  }
  QCoro::Task<QList<Recording>> listLocal(Camera camera) {
    QList<Recording> out;
    for (const Recording& r : local)
      if (r.vuid == camera.serial()) out << r;
    co_return out;
  }
  bool waitClips(RecordingsPage& page) {
    return QTest::qWaitFor([&] { return page.clips().has_value() && !page.quietReload(); }, kDeadline);
  }

  RecordingsMemory memory;
  std::shared_ptr<RecordingsRepository> recordings = std::make_shared<RecordingsRepository>(&client);
  std::shared_ptr<SdCardRepository> card = std::make_shared<SdCardRepository>(&client);
  std::optional<bool> hasCard;
  bool withPc = false;
  QList<Recording> local;
  QStringList opened;
  std::vector<Played> played;
};

TEST_F(RecordingsPageTest, TimelineShowsEachCameraAndAClickPlaysFromThatMoment) {
  auto page = makePage();
  ASSERT_TRUE(waitClips(*page));
  EXPECT_EQ(page->day(), rec_test::today());
  DayTimeline* timeline = page->dayTimeline();
  ASSERT_NE(timeline, nullptr);
  const QStringList shown = texts(page.get());
  EXPECT_NE(page->findChild<QWidget*>("viewChoice"), nullptr);
  for (const char* text : {"Gate", "3 clips", "Yard", "1 clip", "4 clips", "Today"})
    EXPECT_TRUE(shown.contains(text)) << text;
  // Gate has more clips: its row comes first.
  const auto rows = DayTimeline::rows(*page->clips());
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].serial, "GATE1");

  QWidget* strip = timeline->strip("GATE1");
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
  const double fraction = double(QTime(0, 0).secsTo(QTime(9, 7, 50))) / 86400;
  const int x = int(std::floor(fraction * strip->width()));
  QTest::mouseMove(strip, QPoint(x, 20));
  EXPECT_EQ(timeline->hoveredSerial(), "GATE1");
  EXPECT_TRUE(timeline->headerLine().startsWith("Play Gate from 09:0")) << timeline->headerLine().toStdString();
  EXPECT_TRUE(texts(page.get()).contains("Click to play from here"));
  QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(x, 20));
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].clip.id, "g2");
  EXPECT_EQ(played[0].clip.occurredAt, at(9, 7, 30));
  EXPECT_TRUE(played[0].clip.url.contains("/v2/media"));
  ASSERT_EQ(played[0].playlist.size(), 3);
  EXPECT_EQ(played[0].playlist[2].id, "g3");

  // The clip opens: the row plays, the timeline keeps its place.
  page->setSelected(played[0].clip);
  EXPECT_EQ(page->dayTimeline(), timeline);
  EXPECT_TRUE(timeline->rowPlaying(rows[0]));
  EXPECT_FALSE(timeline->rowPlaying(rows[1]));
  shoot(page.get(), "recordings-timeline.png");

  // The label plays the camera's day from its first clip.
  click(page->findChild<QWidget*>("label:YARD1"));
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[1].clip.id, "y1");
  EXPECT_EQ(memory.clips->size(), 4);
}
}  // namespace
