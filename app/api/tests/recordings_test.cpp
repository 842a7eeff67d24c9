// The cloud recordings client (run under TZ=Asia/Tokyo, nine hours ahead of UTC).
#include "app/api/format_error.h"
#include "app/api/recordings.h"

#include "api_fixture.h"

#include <QTimeZone>

namespace {

const QString kOrigin = QStringLiteral("http://127.0.0.1:9");

QJsonValue json(const char *text) {
  return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

QDateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

QStringList ids(const QList<Recording> &list) {
  QStringList out;
  for (const Recording &clip : list)
    out.append(clip.id);
  return out;
}

TEST(RecordingValue, YmdAndWhereAClipLives) {
  EXPECT_EQ(ymd(QDate(2026, 1, 5)), "2026-01-05");
  EXPECT_EQ(ymd(QDate(987, 12, 31)), "987-12-31");
  // The time's own fields, whatever its zone.
  EXPECT_EQ(ymd(QDateTime(QDate(2026, 3, 4), QTime(23, 30), QTimeZone::utc())), "2026-03-04");
  EXPECT_EQ(ymd(local(2026, 3, 5, 0, 30)), "2026-03-05");

  Recording cloud{.id = "e1", .url = "https://x/v2/media?key=a"};
  Recording pc{.id = "/v/a.mp4", .url = "/v/a.mp4"};
  Recording card{.card = RecordingCard{QDateTime::currentDateTime(), nullptr},
                 .source = []() -> QCoro::Task<CardPlaylist> { co_return CardPlaylist{}; }};
  EXPECT_TRUE(cloud.inCloud());
  EXPECT_FALSE(cloud.onThisPc());
  EXPECT_TRUE(pc.onThisPc());
  EXPECT_FALSE(pc.inCloud());
  EXPECT_TRUE(card.onCard());
  EXPECT_FALSE(card.inCloud());
  EXPECT_FALSE(card.onThisPc());
}

TEST(RecordingParse, ReplyShapesAndFilters) {
  struct Case {
    const char *reply;
    QStringList ids;
    int unplayable;
  };
  const Case cases[] = {
      {R"([{"type":"recording","id":"a","video_key":"k","occurred_at":"2026-03-05T01:00:00Z"}])", {"a"}, 0},
      {R"({"events":[{"type":"recording","id":"a","video_key":"k","occurred_at":"2026-03-05T01:00:00Z"}]})",
       {"a"}, 0},
      // Sorted by time; other types, missing keys, ids or times are left out.
      {R"({"events":[{"type":"recording","id":"late","video_key":"k","occurred_at":"2026-03-05T03:00:00Z"},
                     {"type":"recording","id":"early","video_key":"k","occurred_at":"2026-03-05T02:00:00+09:00"},
                     {"type":"motion","id":"m","video_key":"k","occurred_at":"2026-03-05T01:00:00Z"},
                     {"type":"recording","id":"nokey","occurred_at":"2026-03-05T01:00:00Z"},
                     {"type":"recording","id":"blank","video_key":"","occurred_at":"2026-03-05T01:00:00Z"},
                     {"type":"Recording","id":"case","video_key":"k","occurred_at":"2026-03-05T01:00:00Z"},
                     {"type":"recording","video_key":"k","occurred_at":"2026-03-05T01:00:00Z"},
                     {"type":"recording","id":"t","video_key":"k","occurred_at":"yesterday"},
                     {"type":"motion","id":"m2","occurred_at":"2026-03-05T01:00:00Z"},
                     "junk", 7]})",
       {"early", "late"}, 2},
      {R"({"events":[{"type":"recording","id":5,"video_key":12,"occurred_at":"2026-03-05T01:00:00"}]})", {"5"}, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ids(Recording::parse(json(c.reply), kOrigin)), c.ids) << c.reply;
    EXPECT_EQ(Recording::unplayable(json(c.reply)), c.unplayable) << c.reply;
  }
  for (const char *bad : {R"({"clips":[]})", R"("events")", "null", R"({"events":{}})"}) {
    try {
      Recording::parse(json(bad), kOrigin);
      ADD_FAILURE() << bad;
    } catch (const FormatError &e) {
      EXPECT_STREQ(e.what(), "not an event list");
    }
    EXPECT_EQ(Recording::unplayable(json(bad)), 0);
  }
}

TEST(RecordingParse, FieldsTimesAndPictures) {
  const QList<Recording> list = Recording::parse(json(R"([
    {"type":"recording","id":"a","video_key":"clips/a b.mp4","poster_key":"p/a.jpg",
     "picture_url":"https://pic/a.jpg","occurred_at":"2026-03-05T01:00:00Z","vuid":"TWK1"},
    {"type":"recording","id":"b","video_key":"k","picture_url":"https://pic/b.jpg",
     "occurred_at":"2026-03-05T12:00:00"},
    {"type":"recording","id":"c","video_key":"k","poster_key":"","occurred_at":"2026-03-05T13:00:00"}])"),
                                                     kOrigin);
  ASSERT_EQ(list.size(), 3);
  // UTC converts to local time; a time without a zone is local already.
  EXPECT_EQ(list[0].occurredAt, local(2026, 3, 5, 10));
  EXPECT_EQ(list[0].occurredAt.timeSpec(), Qt::LocalTime);
  EXPECT_EQ(list[1].occurredAt, local(2026, 3, 5, 12));
  EXPECT_EQ(list[0].url, kOrigin + "/v2/media?key=clips%2Fa%20b.mp4");
  EXPECT_EQ(list[0].pictureUrl, kOrigin + "/v2/media?key=p%2Fa.jpg");
  EXPECT_EQ(list[0].vuid, "TWK1");
  EXPECT_EQ(list[1].pictureUrl, "https://pic/b.jpg");
  EXPECT_EQ(list[2].pictureUrl, std::nullopt);
  EXPECT_EQ(list[2].vuid, "");
  EXPECT_FALSE(list[0].source);
  EXPECT_FALSE(list[0].card);
}

TEST(RecordingNear, WithinTwoMinutesAndTheEarlierOnATie) {
  const QDateTime at = local(2026, 3, 5, 12);
  auto clip = [&](const char *id, int offsetSeconds) {
    return Recording{.id = id, .occurredAt = at.addSecs(offsetSeconds)};
  };
  struct Case {
    QList<Recording> list;
    std::optional<QString> answer;
  };
  const Case cases[] = {
      {{clip("far", 120)}, "far"},
      {{clip("far", -120)}, "far"},
      {{clip("farther", 121), clip("before", -121)}, std::nullopt},
      {{clip("before", -30), clip("after", 30)}, "before"},
      {{clip("after", 30), clip("before", -30)}, "after"},
      {{clip("a", 90), clip("b", -10), clip("c", 50)}, "b"},
      {{}, std::nullopt},
  };
  for (const Case &c : cases) {
    const auto best = Recording::near(c.list, at);
    EXPECT_EQ(best ? std::optional<QString>(best->id) : std::nullopt, c.answer);
  }
  // Just over the limit by a millisecond.
  EXPECT_FALSE(Recording::near({Recording{.id = "x", .occurredAt = at.addMSecs(120001)}}, at));
}

TEST(RecordingParseDates, NewestFirstAndMalformedSkipped) {
  EXPECT_EQ(Recording::parseDates(json(
                R"({"dates":["2026-01-05","2026-01-07T00:00:00Z","20260106","2026-01","x-y-z","2026-02-30",17]})")),
            (QList<QDate>{QDate(2026, 1, 7), QDate(2026, 1, 5)}));
  EXPECT_EQ(Recording::parseDates(json(R"(["2026-1-5","2025-12-31"])")),
            (QList<QDate>{QDate(2026, 1, 5), QDate(2025, 12, 31)}));
  for (const char *bad : {R"({"days":[]})", R"("2026-01-05")"}) {
    try {
      Recording::parseDates(json(bad));
      ADD_FAILURE() << bad;
    } catch (const FormatError &e) {
      EXPECT_STREQ(e.what(), "not a date list");
    }
  }
}

}  // namespace
