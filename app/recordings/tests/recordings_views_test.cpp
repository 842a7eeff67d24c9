// The recordings views' own rules, without a cloud: time texts, the clip at a moment, the strips'
// moments, bar heights and colours, the card grid's geometry and words, the player's small
// helpers, and the painters at known pixels.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "app/recordings/card_day.h"
#include "app/recordings/clip_player.h"
#include "app/recordings/day_strip.h"
#include "app/recordings/day_timeline.h"
#include "app/recordings/hour_strip.h"
#include "app/recordings/recordings_panel.h"
#include "app/recordings/recordings_page.h"
#include "app/recordings/tests/recordings_fixture.h"
#include "app/ui/paint.h"

namespace {

using rec_test::clipAt;

// A plain winter Tuesday with 24 hours. The expected weekday labels, day fractions and pixel
// positions below are worked out from it, so changing it changes them too.
const QDate kDay(2026, 12, 15);
// Gives local time, so the results follow the time zone the executable runs in.
QDateTime on(int h, int m, int s = 0, QDate day = kDay) { return QDateTime(day, QTime(h, m, s)); }

// Compares red, green and blue one by one and ignores alpha. The tolerance leaves room for
// blending and antialiasing at the sampled pixels.
bool near(QRgb a, QRgb b, int tolerance = 12) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Three clips in ascending time order with gaps between them: the first covers 09:00:00 to
// 09:00:45, the others start at 09:07:30 and 09:30:00. Tests depend on this order, the ids and the
// exact starts.
QList<Recording> gateClips() {
  return {clipAt("g1", "GATE1", on(9, 0)), clipAt("g2", "GATE1", on(9, 7, 30)), clipAt("g3", "GATE1", on(9, 30))};
}

TEST(RecordingTexts, ClockAndDayLabel) {
  EXPECT_EQ(clock(on(9, 5, 30)), "09:05:30");
  EXPECT_EQ(clock(on(9, 5, 30)).left(5), "09:05");
  const QDateTime now = on(12, 0);
  struct Case {
    QDate day;
    QString label;
  } cases[] = {
      {kDay, "Today"},
      {kDay.addDays(-1), "Yesterday"},
      {QDate(2026, 12, 13), "Sun 13 Dec"},
      {QDate(2026, 12, 2), "Wed 2 Dec"},
      {kDay.addDays(1), "Wed 16 Dec"},  // a day after today has the weekday form
      {QDate(2025, 1, 2), "Thu 2 Jan 2025"},
  };
  for (const Case& c : cases) EXPECT_EQ(dayLabel(c.day, now), c.label) << c.day.toString();
  // This moment is only 12 hours and 1 second before now, yet it is "Yesterday": the calendar date
  // decides, not the elapsed time.
  EXPECT_EQ(dayLabel(on(23, 59, 59, kDay.addDays(-1)), now), "Yesterday");
}

TEST(RecordingTexts, DayLabelCountsCalendarDaysOverASpringForwardChange) {
  // Europe/Berlin (the executable's zone) moves to summer time on 29 March 2026: that day has 23 hours.
  ASSERT_EQ(QDateTime(QDate(2026, 3, 29), QTime(0, 0)).secsTo(QDateTime(QDate(2026, 3, 30), QTime(0, 0))), 23 * 3600);
  // Only 23.5 hours lie between this midnight and now. Dividing elapsed seconds by 86400 would
  // give 0 days and wrongly say "Today".
  EXPECT_EQ(dayLabel(QDate(2026, 3, 29), QDateTime(QDate(2026, 3, 30), QTime(0, 30))), "Yesterday");
  EXPECT_EQ(dayLabel(QDate(2026, 3, 30), QDateTime(QDate(2026, 3, 30), QTime(0, 30))), "Today");
  // The same trap one day further back: 47.5 hours have passed, which whole 24-hour days would
  // count as 1, giving "Yesterday" instead of the weekday form.
  EXPECT_EQ(dayLabel(QDate(2026, 3, 28), QDateTime(QDate(2026, 3, 30), QTime(0, 30))), "Sat 28 Mar");
}

TEST(DayTimelinePick, TheClipAtAMomentElseTheNextElseTheLast) {
  // The list is in time order, and a clip's span includes its start but not its end: 09:00:44
  // still belongs to g1, 09:00:45 no longer does.
  const QList<Recording> clips = gateClips();
  struct Case {
    QDateTime time;
    QString id;
  } cases[] = {
      {on(8, 0), "g1"},      // before the first: the next
      {on(9, 0, 44), "g1"},  // within its 45 seconds
      {on(9, 0, 45), "g2"},  // exactly 45 seconds after: the next clip
      {on(9, 7, 50), "g2"},  // the goal's moment
      {on(9, 20), "g3"},     // in a gap: the next
      {on(12, 0), "g3"},     // after the last: the last
  };
  for (const Case& c : cases) {
    const auto picked = DayTimeline::pick(clips, c.time);
    ASSERT_TRUE(picked) << clock(c.time).toStdString();
    EXPECT_EQ(picked->id, c.id) << clock(c.time).toStdString();
  }
  // An empty list has no last clip to fall back on, so the result is empty and callers must check
  // it before use.
  EXPECT_FALSE(DayTimeline::pick({}, on(9, 0)));
}

TEST(DayTimelineOffsets, TheDistanceFromMidnightAlsoOnDaysTheClockChanges) {
  // Europe/Berlin: 29 March 2026 has 23 hours, 25 October 2026 has 25.
  for (const QDate day : {kDay, QDate(2026, 3, 29), QDate(2026, 10, 25)}) {
    // The reference is real elapsed time from local midnight, not the clock reading. 03:30 is 2.5
    // hours after midnight on 29 March and 4.5 hours after it on 25 October. The list also holds a
    // clip from the evening before, whose offset is negative (-3600000 ms), one past the day's
    // end, one with milliseconds and one given in UTC.
    const QDateTime midnight(day, QTime(0, 0));
    QList<Recording> clips;
    for (const QDateTime& t :
         {QDateTime(day.addDays(-1), QTime(23, 0)), QDateTime(day, QTime(1, 30)), QDateTime(day, QTime(3, 30)),
          QDateTime(day, QTime(12, 0, 0, 500)), QDateTime(day, QTime(12, 0), Qt::UTC),
          QDateTime(day, QTime(23, 59, 59)), QDateTime(day.addDays(1), QTime(0, 10))})
      clips.append(rec_test::clipAt(clock(t), "GATE1", t));
    _ClipOffsets offsets;
    const std::vector<qint64> got = offsets.of(day, clips);
    ASSERT_EQ(got.size(), size_t(clips.size()));
    for (qsizetype i = 0; i < clips.size(); ++i)
      EXPECT_EQ(got[size_t(i)], midnight.msecsTo(clips[i].occurredAt)) << day.toString() << " " << clips[i].id;
    // Another list of the same length is worked out again, not answered from the first.
    QList<Recording> later = clips;
    // Writing through the non-const index detaches this list from the one it was copied from, so
    // clips keeps its old time and only the second list differs.
    later[1].occurredAt = later[1].occurredAt.addSecs(60);
    EXPECT_EQ(offsets.of(day, later)[1], got[1] + 60000) << day.toString();
  }
}

TEST(DayTimelinePick, MomentsOfTheTimelineAndOfTheDayStrip) {
  DayTimeline timeline({{}, kDay, {}, {}, std::nullopt, {}, QString()});
  _DayStrip strip({gateClips(), gateClips()[1], on(9, 7, 30), {}});
  struct Case {
    double fraction;
    QTime timeline;
    QTime strip;
  } cases[] = {
      {0, QTime(0, 0), QTime(0, 0)},
      {-0.2, QTime(0, 0), QTime(0, 0)},
      {0.5, QTime(12, 0), QTime(11, 59, 59)},  // the strip multiplies by 86399
      {1.0, QTime(23, 59, 59), QTime(23, 59, 59)},
      {1.5, QTime(23, 59, 59), QTime(23, 59, 59)},
  };
  // Fractions outside 0 to 1 are held at the ends. At 0.5 the timeline gives 43200 s, or 12:00:00,
  // while the strip gives 0.5 × 86399 = 43199.5, cut to 11:59:59. At 1.0 both stay on the last
  // second, so the moment never slips into the next day.
  for (const Case& c : cases) {
    EXPECT_EQ(timeline._moment(c.fraction), QDateTime(kDay, c.timeline)) << c.fraction;
    EXPECT_EQ(strip.moment(c.fraction), QDateTime(kDay, c.strip)) << c.fraction;
  }
}

TEST(DayTimelineRows, MostClipsFirstAndTiesKeepTheOrderOfTheirFirstClips) {
  const QList<Recording> clips{clipAt("a1", "A", on(1, 0)), clipAt("b1", "B", on(2, 0)), clipAt("c1", "C", on(3, 0)),
                               clipAt("c2", "C", on(4, 0)), clipAt("b2", "B", on(5, 0)), clipAt("d1", "D", on(6, 0))};
  // B and C have two clips each. B leads because b1 (02:00) comes before c1 (03:00), even though C
  // reaches its second clip first. A and D tie at one clip and are ordered the same way.
  const auto rows = DayTimeline::rows(clips);
  QStringList order;
  for (const auto& row : rows) order << row.serial + QString::number(row.clips.size());
  EXPECT_EQ(order, QStringList({"B2", "C2", "A1", "D1"}));
  EXPECT_EQ(rows[0].clips[1].id, "b2");
}

TEST(HourStripLooks, HeightsColoursAndTooltips) {
  struct Case {
    int count, max;
    qreal height;
  } heights[] = {{0, 5, 3}, {5, 5, 44}, {1, 4, 17}, {0, 0, 3}};
  // An empty hour gets the flat 3, also when max is 0, where a plain ratio would divide by zero.
  // The other values fit 8 + 36 × count / max: 1 of 4 gives 8 + 9 = 17, and 5 of 5 gives 44.
  for (const Case& c : heights) EXPECT_DOUBLE_EQ(HourStrip::barHeight(c.count, c.max), c.height) << c.count;
  EXPECT_EQ(HourStrip::barColour(3, 0, std::nullopt).rgba(), 0xFF10151Cu);
  // Having no clips outranks being picked: the empty bar keeps its dark colour even when its own
  // hour is chosen.
  EXPECT_EQ(HourStrip::barColour(3, 0, 3).rgba(), 0xFF10151Cu);
  EXPECT_EQ(HourStrip::barColour(3, 2, 3).rgba(), 0xFF22D3EEu);
  // rgb() drops the alpha, so opacity is checked separately: 0.6 while no hour is chosen, 0.25
  // once a different hour is.
  EXPECT_EQ(HourStrip::barColour(3, 2, std::nullopt).rgb(), 0xFF06B6D4u);
  EXPECT_NEAR(HourStrip::barColour(3, 2, std::nullopt).alphaF(), 0.6, 0.01);
  EXPECT_NEAR(HourStrip::barColour(4, 2, 3).alphaF(), 0.25, 0.01);
  EXPECT_EQ(HourStrip::tooltipOf(7, 1), "07:00 · 1 clip");
  EXPECT_EQ(HourStrip::tooltipOf(13, 0), "13:00 · 0 clips");
}

TEST(HourStripLooks, EmptyBarsAreFlatAndIgnoreClicks) {
  std::array<int, 24> counts{};
  std::optional<int> picked;
  HourStrip strip(counts, std::nullopt, [&](int h) { picked = h; });
  strip.resize(480, strip.sizeHint().height());
  for (int h = 0; h < 24; ++h) EXPECT_DOUBLE_EQ(strip.barRect(h).height(), 3);
  // At 480 wide each hour takes 20 pixels, so x = 30 falls in hour 1. With no clips there the
  // callback must not run, and picked stays empty.
  QTest::mouseClick(&strip, Qt::LeftButton, {}, QPoint(30, 40));
  EXPECT_FALSE(picked);
  counts[1] = 2;
  // The same click on a strip whose hour 1 has clips does reach the callback, which shows that the
  // count, not the position, blocked the first one.
  HourStrip full(counts, std::nullopt, [&](int h) { picked = h; });
  full.resize(480, full.sizeHint().height());
  QTest::mouseClick(&full, Qt::LeftButton, {}, QPoint(30, 40));
  EXPECT_EQ(picked, 1);
}

TEST(CardDayGeometry, MomentsRowHeightsAndWords) {
  struct At {
    QPointF point;
    QTime time;
  } cases[] = {
      {{42, 0}, QTime(0, 0)},        {{0, 5}, QTime(0, 0)},  // left of the minute area: minute 0
      {{700, 25}, QTime(1, 59, 59)},                         // right of it: 59:59
      {{342, 181}, QTime(9, 30)},    {{47, 0}, QTime(0, 0, 30)},
      {{102, 5000}, QTime(23, 6)},  // below the grid: the last row
  };
  // Rows are 20 high, and the minute area starts at x = 42 and is 600 wide, so 10 pixels make a
  // minute. Point (342, 181) is row 181 / 20 = 9 and minute (342 - 42) / 10 = 30, thus 09:30. At x
  // = 47, 5 pixels make 30 seconds. Points outside are held to the nearest row and minute edge.
  for (const At& c : cases)
    EXPECT_EQ(CardDay::at(kDay, 20, 600, c.point), QDateTime(kDay, c.time)) << c.point.x() << "," << c.point.y();
  // The height is shared among 24 rows and then limited to 14 to 26: 200 / 24 is about 8.3 and
  // becomes 14, 480 / 24 = 20 is kept, and 2000 / 24 is about 83 and becomes 26.
  EXPECT_DOUBLE_EQ(CardDay::rowHeightFor(200), 14);
  EXPECT_DOUBLE_EQ(CardDay::rowHeightFor(480), 20);
  EXPECT_DOUBLE_EQ(CardDay::rowHeightFor(2000), 26);
  // 36000 s is written "10 h" without a decimal, while 3 × 3000 = 9000 s below keeps its half hour
  // as "2.5 h". Movement counts segments, not hours.
  EXPECT_EQ(CardDay::recordedWords({{"/a", on(1, 0), 36000, false}}), "10 h recorded · 0 with movement");
  EXPECT_EQ(CardDay::recordedWords(
                {{"/a", on(1, 0), 3000, true}, {"/b", on(3, 0), 3000, true}, {"/c", on(5, 0), 3000, true}}),
            "2.5 h recorded · 3 with movement");
}

TEST(CardDayGeometry, SegmentsBecomePiecesPerHourRow) {
  _CardPainter painter{kDay, {}, 20, 600, std::nullopt, std::nullopt};
  struct Case {
    SdSegment segment;
    QList<QRectF> pieces;
  } cases[] = {
      {{"/a", on(9, 58), 300, false},
       {QRectF(QPointF(622, 182), QPointF(642, 198)), QRectF(QPointF(42, 202), QPointF(72, 218))}},
      {{"/b", on(23, 59, 0, kDay.addDays(-1)), 120, false}, {QRectF(QPointF(42, 2), QPointF(52, 18))}},
      {{"/c", on(23, 59), 300, false}, {QRectF(QPointF(632, 462), QPointF(642, 478))}},
      {{"/d", on(9, 0), 2, false}, {QRectF(QPointF(42, 182), QPointF(43, 198))}},  // at least 1 wide
  };
  for (const Case& c : cases) {
    // A segment is cut at every full hour and at the day's own limits. 09:58 plus 300 s gives 2
    // minutes in row 9 (622 to 642) and 3 in row 10 (42 to 72). The one from the evening before
    // keeps only its minute after midnight. Two seconds would be 0.33 pixels wide and is widened
    // to 1.
    const QList<QRectF> got = painter.pieces(c.segment);
    ASSERT_EQ(got.size(), c.pieces.size()) << c.segment.file.toStdString();
    for (int i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].left(), c.pieces[i].left(), 0.01) << c.segment.file.toStdString();
      EXPECT_NEAR(got[i].right(), c.pieces[i].right(), 0.01) << c.segment.file.toStdString();
      EXPECT_NEAR(got[i].top(), c.pieces[i].top(), 0.01) << c.segment.file.toStdString();
    }
  }
  EXPECT_TRUE(painter.mark(on(10, 0, 33)));
  EXPECT_FALSE(painter.mark(on(10, 0, 33, kDay.addDays(-1))));
}

TEST(ClipPlayerHelpers, TimesSpeedsAndPlaceInTheList) {
  struct Mmss {
    double seconds;
    QString text;
  } times[] = {{0, "00:00"}, {7, "00:07"}, {59.9, "00:59"}, {3725, "62:05"}};
  // Seconds are cut, not rounded, so 59.9 stays 00:59. Minutes run past 59 instead of turning into
  // hours: 3725 = 62 × 60 + 5.
  for (const Mmss& c : times) EXPECT_EQ(ClipPlayer::_mmss(c.seconds), c.text) << c.seconds;
  struct Speed {
    double from, to;
    QString text;
  } speeds[] = {
      {1, 2, "Speed 1×"}, {2, 4, "Speed 2×"}, {4, 0.5, "Speed 4×"}, {0.5, 1, "Speed 0.5×"}, {3, 1, "Speed 3×"}};
  // The speeds go round 1, 2, 4, 0.5 and back to 1. A speed outside that ring, such as 3, also
  // goes to 1.
  for (const Speed& c : speeds) {
    EXPECT_EQ(ClipPlayer::nextSpeed(c.from), c.to) << c.from;
    EXPECT_EQ(ClipPlayer::speedText(c.from), c.text);
  }
  const QList<Recording> list = gateClips();
  struct Place {
    Recording shown;
    int index;
    QString next, prev;
  } places[] = {{list[0], 0, "g2", ""},
                {list[1], 1, "g3", "g1"},
                {list[2], 2, "", "g2"},
                {clipAt("x", "GATE1", on(9, 1)), -1, "", ""}};
  for (const Place& c : places) {
    // A clip that is not in the list has index -1 and neither neighbour, so the player does not
    // treat it as standing just before the first one.
    ClipPlayer player({{}, {}, c.shown, list, "Gate", {}, {}});
    EXPECT_EQ(player._index(), c.index) << c.shown.id.toStdString();
    // A missing neighbour becomes a null QString, which compares equal to the empty text in the
    // table.
    EXPECT_EQ(player._next() ? player._next()->id : QString(), c.next) << c.shown.id.toStdString();
    EXPECT_EQ(player._prev() ? player._prev()->id : QString(), c.prev) << c.shown.id.toStdString();
  }
}

template <class P>
QImage paint(const P& painter, QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory. Filling it with black gives translucent colours a
  // known base and untouched pixels a known value.
  image.fill(Qt::black);
  QPainter p(&image);
  painter.paint(p, QSizeF(size));
  return image;
}

TEST(Painters, TimelineStripAtKnownPixels) {
  // 864 wide: 100 seconds a pixel.
  _TimelinePainter painter{kDay, gateClips(), on(9, 30, 50), 216.5 / 864};
  // 09:00 is 32400 s, so pixel 324; 09:30:50 is 34250 s, so 342.5, inside pixel 342. The half
  // pixel in the hover fraction likewise centres its line in pixel 216.
  const QImage image = paint(painter, QSize(864, 46));
  EXPECT_TRUE(near(image.pixel(324, 23), 0xFF06B6D4));  // 09:00:00, 2 wide
  EXPECT_TRUE(near(image.pixel(325, 23), 0xFF06B6D4));
  EXPECT_TRUE(near(image.pixel(100, 20), 0xFF0E131A));  // the band
  EXPECT_TRUE(near(image.pixel(100, 4), 0xFF000000));   // above it
  EXPECT_TRUE(near(image.pixel(342, 6), 0xFFFFFFFF));   // playing at 09:30:50
  EXPECT_TRUE(near(image.pixel(216, 6), 0xFF22D3EE));   // hover
  _TimelinePainter same = painter;
  EXPECT_FALSE(same.shouldRepaint(painter));
  // Moving the pointer changes nothing but the hover, so that difference alone must cause a
  // repaint.
  same.hover = 0.3;
  EXPECT_TRUE(same.shouldRepaint(painter));
}

TEST(Painters, CardGridAtKnownPixels) {
  const QList<SdSegment> segments{{"/a", on(8, 0), 1800, false}, {"/b", on(9, 58), 300, true}};
  _CardPainter painter{kDay, segments, 20, 600, std::nullopt, on(10, 0, 33)};
  // With 10 pixels a minute from x = 42, the 30 minutes from 08:00 end at x = 342, so 400 shows
  // the bare bar. 10:00:33 lies at 42 + 5.5 = 47.5 in row 10, whose piece spans y 202 to 218.
  const QImage image = paint(painter, QSize(700, 480));
  EXPECT_TRUE(near(image.pixel(100, 170), 0xFF2A3A4D));  // recorded, row 08
  EXPECT_TRUE(near(image.pixel(400, 170), 0xFF0E131A));  // the bar after it
  EXPECT_TRUE(near(image.pixel(630, 190), 0xFFF59E0B));  // movement, end of row 09
  EXPECT_TRUE(near(image.pixel(60, 210), 0xFFF59E0B));   // and start of row 10
  EXPECT_TRUE(near(image.pixel(47, 205), 0xFFFFFFFF));   // the selected moment
  // With the mark gone, the same pixel shows the movement colour of the segment beneath it.
  painter.selected = on(10, 0, 33, kDay.addDays(-1));
  const QImage other = paint(painter, QSize(700, 480));
  EXPECT_TRUE(near(other.pixel(47, 205), 0xFFF59E0B));  // another day draws no mark
}

TEST(Painters, DayStripAtKnownPixels) {
  const QList<Recording> list = gateClips();
  _DayStripPainter painter{QDateTime(kDay, QTime(0, 0)), list, "g2", on(12, 0, 50), std::nullopt};
  // At 100 seconds a pixel, g2 (09:07:30) lies at 328.5, g1 at 324 and playback at 432.5.
  const QImage image = paint(painter, QSize(864, 26));
  EXPECT_TRUE(near(image.pixel(329, 7), 0xFFFFFFFF));   // the current clip is white
  EXPECT_FALSE(near(image.pixel(324, 7), 0xFFFFFFFF));  // another in cyan
  EXPECT_GT(qBlue(image.pixel(324, 7)), 150);
  EXPECT_TRUE(near(image.pixel(432, 15), 0xFFFFFFFF));  // playback at 12:00:50
  painter.moment = on(1, 0, 0, kDay.addDays(1));        // past midnight: stays at the right end
  const QImage late = paint(painter, QSize(864, 26));
  // 25 hours after midnight would be pixel 900, beyond the 864 width. The clip cyan has almost no
  // red, so a high red value here means the white playback line.
  EXPECT_GT(qRed(late.pixel(863, 15)), 150);
  const QList<qreal> lefts = _DayStripPainter::rulerLefts(864);
  ASSERT_EQ(lefts.size(), 9);
  EXPECT_DOUBLE_EQ(lefts.first(), 0);
  // The last label is placed so that its text ends exactly at the right edge; starting it at 24:00
  // would push it out of the strip.
  EXPECT_NEAR(lefts.last() + ui::textSize(ui::T::mono(Qt::gray, 9), "24").width(), 864, 0.01);
}

TEST(RecordingsPageTexts, HourCaptionAndCounts) {
  // The end of the last hour wraps to 00:00 rather than reading 24:00.
  EXPECT_EQ(RecordingsPage::hourCaption(23), "Showing only 23:00 to 00:00.");
  EXPECT_EQ(RecordingsPage::hourCaption(7), "Showing only 07:00 to 08:00.");
  EXPECT_EQ(RecordingsPage::hourCaption(std::nullopt),
            "When the clips were recorded. Click an hour to see only that hour.");
  const auto counts = RecordingsPage::hourCounts(gateClips());
  // Minutes do not matter: 09:00, 09:07:30 and 09:30 all count towards hour 9.
  EXPECT_EQ(counts[9], 3);
  EXPECT_EQ(toString(RecSource::card), "RecSource.card");
}

}  // namespace
