// The cloud recordings client (run under TZ=Asia/Tokyo, nine hours ahead of UTC).
#include "app/api/format_error.h"
#include "app/api/recordings.h"

#include "api_fixture.h"

#include <QProcess>
#include <QTimeZone>

namespace {

// Serves only as the front part of the addresses that Recording::parse() builds, so the parse
// tests compare strings and need no server.
const QString kOrigin = QStringLiteral("http://127.0.0.1:9");

// QJsonDocument takes only an array or object at the top level, so the text is wrapped in brackets
// and the first element taken back out. That lets the tests pass bare values such as null or a
// string. Text that is not valid JSON comes back as an undefined value and raises nothing, so a
// typing mistake in a literal shows up only in the checks.
QJsonValue json(const char *text) { return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0); }

// Read in the process's own zone, so the expected instants depend on TZ: under Asia/Tokyo
// local(2026, 3, 5, 10) is 01:00 UTC.
QDateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// Keeps the order of the list, so comparing with it checks the sorting as well as the filtering.
QStringList ids(const QList<Recording> &list) {
  QStringList out;
  for (const Recording &clip : list) out.append(clip.id);
  return out;
}

TEST(RecordingValue, YmdAndWhereAClipLives) {
  EXPECT_EQ(ymd(QDate(2026, 1, 5)), "2026-01-05");
  // Month and day are filled to two digits, but a year below 1000 stays at three.
  EXPECT_EQ(ymd(QDate(987, 12, 31)), "987-12-31");
  // The time's own fields, whatever its zone.
  EXPECT_EQ(ymd(QDateTime(QDate(2026, 3, 4), QTime(23, 30), QTimeZone::utc())), "2026-03-04");
  // 00:30 on the 5th in Tokyo is still 15:30 UTC on the 4th, so a detour through UTC would give
  // the wrong date here.
  EXPECT_EQ(ymd(local(2026, 3, 5, 0, 30)), "2026-03-05");

  // The three clips differ in what they carry: a web address, a path on this computer, or card
  // details with a coroutine in place of an address. The card clip's empty url must count neither
  // as cloud nor as local file.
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
    // Counts entries of type "recording" whose video key is missing or empty. In the long reply
    // below these are "nokey" and "blank"; "m2" has no key either but is a motion event, and the
    // entries with a bad time or no id do have a key.
    int unplayable;
  };
  // The list may come bare or under "events". In the long reply "early" is 17:00 UTC on the 4th,
  // because of its +09:00, and moves ahead of "late". The type is compared with its case, which
  // drops "Recording". In the last reply the numeric id 5 becomes the text "5", and a numeric key
  // is accepted.
  const Case cases[] = {
      {R"([{"type":"recording","id":"a","video_key":"k","occurred_at":"2026-03-05T01:00:00Z"}])", {"a"}, 0},
      {R"({"events":[{"type":"recording","id":"a","video_key":"k","occurred_at":"2026-03-05T01:00:00Z"}]})", {"a"}, 0},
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
       {"early", "late"},
       2},
      {R"({"events":[{"type":"recording","id":5,"video_key":12,"occurred_at":"2026-03-05T01:00:00"}]})", {"5"}, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ids(Recording::parse(json(c.reply), kOrigin)), c.ids) << c.reply;
    EXPECT_EQ(Recording::unplayable(json(c.reply)), c.unplayable) << c.reply;
  }
  // A reply of the wrong shape makes parse() throw, whereas a bad entry inside a good list is only
  // left out.
  for (const char *bad : {R"({"clips":[]})", R"("events")", "null", R"({"events":{}})"}) {
    try {
      Recording::parse(json(bad), kOrigin);
      ADD_FAILURE() << bad;
    } catch (const FormatError &e) {
      EXPECT_STREQ(e.what(), "not an event list");
    }
    // The count does not throw on the same replies; it answers zero.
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
  // Stops the test here on a wrong size, since the checks below index the list directly.
  ASSERT_EQ(list.size(), 3);
  // UTC converts to local time; a time without a zone is local already.
  EXPECT_EQ(list[0].occurredAt, local(2026, 3, 5, 10));
  // QDateTime compares instants, so the check above would also pass for a time still held in UTC;
  // this one proves the conversion.
  EXPECT_EQ(list[0].occurredAt.timeSpec(), Qt::LocalTime);
  EXPECT_EQ(list[1].occurredAt, local(2026, 3, 5, 12));
  // The key is percent-encoded as a single query value: the slash becomes %2F and the space %20.
  EXPECT_EQ(list[0].url, kOrigin + "/v2/media?key=clips%2Fa%20b.mp4");
  EXPECT_EQ(list[0].pictureUrl, kOrigin + "/v2/media?key=p%2Fa.jpg");
  EXPECT_EQ(list[0].vuid, "TWK1");
  // picture_url is used as it stands, and only when there is no poster key; the first clip has
  // both and takes the poster.
  EXPECT_EQ(list[1].pictureUrl, "https://pic/b.jpg");
  // An empty poster key counts as none, and the result is no value rather than an address with an
  // empty key.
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
  // The limit of 120 seconds is inclusive on both sides, so 121 finds nothing. At equal distance
  // the clip that stands first in the list wins, not the one earlier in time: with 30 seconds each
  // way, swapping the two clips swaps the answer.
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
  // An entry may carry a time after its date, which is ignored. Entries without dashes, without a
  // day, with letters, with a day that does not exist (30 February) or that are not text are
  // dropped one by one.
  EXPECT_EQ(Recording::parseDates(json(
                R"({"dates":["2026-01-05","2026-01-07T00:00:00Z","20260106","2026-01","x-y-z","2026-02-30",17]})")),
            (QList<QDate>{QDate(2026, 1, 7), QDate(2026, 1, 5)}));
  // A bare array is read as well, and month and day need not be filled to two digits.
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

// The standard account and cameras, with clips around the local day of 5 March 2026 in Tokyo
// (15:00 UTC on the 4th to 15:00 UTC on the 5th).
QJsonObject eventsSeed() {
  QJsonObject seed = standardSeed();
  // The clips sit on the edges of the local day: "early" starts exactly at its midnight, "late"
  // half a second before its end and "next" exactly at the end. "both" is filed under two dates,
  // so it arrives in two answers. One clip without video lies on each of the two UTC dates, and
  // "a/b" is the only clip in February.
  seed["events"] = json(R"([
    {"type":"recording","id":"neighbour","video_key":"k/n","occurred_at":"2026-03-04T10:00:00Z","vuid":"TWK0001"},
    {"type":"recording","id":"early","video_key":"k/e","occurred_at":"2026-03-04T15:00:00Z","vuid":"TWK0001"},
    {"type":"recording","id":"both","video_key":"k/b","occurred_at":"2026-03-05T01:00:00Z","vuid":"TWK0001",
     "dates":["2026-03-04","2026-03-05"]},
    {"type":"recording","id":"late","video_key":"k/l","occurred_at":"2026-03-05T14:59:59.500Z","vuid":"TWK0001"},
    {"type":"recording","id":"next","video_key":"k/x","occurred_at":"2026-03-05T15:00:00Z","vuid":"TWK0001"},
    {"type":"recording","id":"novideo1","occurred_at":"2026-03-04T02:00:00Z","vuid":"TWK0001"},
    {"type":"recording","id":"novideo2","video_key":"","occurred_at":"2026-03-05T02:00:00Z","vuid":"TWK0001"},
    {"type":"motion","id":"motion","occurred_at":"2026-03-05T03:00:00Z","vuid":"TWK0001"},
    {"type":"recording","id":"other","video_key":"k/o","occurred_at":"2026-03-05T04:00:00Z","vuid":"DERU0002"},
    {"type":"recording","id":"a/b","video_key":"k/ab","occurred_at":"2026-02-01T04:00:00Z","vuid":"TWK0001"}])");
  return seed;
}

// Runs a RecordingsRepository against the fake cloud, signed in before each test body. The base
// class is built first, so the client exists when the repository is given its pointer.
class RecordingsClientTest : public ApiTest {
 protected:
  RecordingsClientTest() : ApiTest(eventsSeed()), repository(client.get()) { signIn(); }

  // The queries of the events requests; requests sent together arrive in any order.
  QStringList askedDates() const {
    QStringList dates;
    for (const QJsonValue &request : cloud.requests("GET", "/v2/events")) dates.append(request["query"].toString());
    dates.sort();
    return dates;
  }

  RecordingsRepository repository;
};

TEST_F(RecordingsClientTest, LocalDayAsksBothUtcDatesAndKeepsTheLocalDayOnce) {
  const QList<Recording> clips = runTask(repository.localDay(QDate(2026, 3, 5), QString("TWK0001")));
  // The two answers are joined, cut to the local day and sorted: "neighbour" and "next" fall
  // outside it, and "both" appears once although both dates return it.
  EXPECT_EQ(ids(clips), (QStringList{"early", "both", "late"}));
  EXPECT_EQ(askedDates(),
            (QStringList{"vuid=TWK0001&date=2026-03-04&limit=2000", "vuid=TWK0001&date=2026-03-05&limit=2000"}));
  // Both whole UTC dates count, the neighbouring local day's part too.
  EXPECT_EQ(repository.withoutVideo(), 2);
  EXPECT_EQ(clips[0].occurredAt, local(2026, 3, 5, 0, 0, 0));
  EXPECT_EQ(clips[0].url, cloud.origin() + "/v2/media?key=k%2Fe");

  // All cameras: no "vuid" in the query.
  cloud.reset();
  signIn();
  // "other" belongs to a second camera and lands between "both" and "late", since the sorting runs
  // across cameras.
  EXPECT_EQ(ids(runTask(repository.localDay(QDate(2026, 3, 5), std::nullopt))),
            (QStringList{"early", "both", "other", "late"}));
  // Only the two new queries are in the log; those of the first call went with the reset.
  EXPECT_EQ(askedDates(), (QStringList{"date=2026-03-04&limit=2000", "date=2026-03-05&limit=2000"}));
}

TEST_F(RecordingsClientTest, AFailedDateFailsTheDayAndKeepsTheCount) {
  // Leaves the count at 2, which the failing call below must not change.
  runTask(repository.localDay(QDate(2026, 3, 5), QString("TWK0001")));
  // One of the two requests gets an empty list and the other a 500. Which date fails depends on
  // the order of arrival, but the outcome is the same either way.
  cloud.script("GET", "/v2/events",
               {QJsonObject{{"status", 200}, {"body", QJsonArray{}}},
                QJsonObject{{"status", 500}, {"body", QJsonObject{{"error", "Down."}}}}});
  EXPECT_EQ(failure(repository.localDay(QDate(2026, 3, 6), QString("TWK0001"))), std::make_pair(500, QString("Down.")));
  EXPECT_EQ(repository.withoutVideo(), 2);
}

// Run again as a child under TZ=UTC: one local day is one UTC date.
TEST_F(RecordingsClientTest, InUtcALocalDayIsOneRequest) {
  // The child finds TZ set to UTC and skips this block, which also keeps it from starting a child
  // of its own.
  if (qgetenv("TZ") != "UTC") {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TZ", "UTC");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=RecordingsClientTest.InUtcALocalDayIsOneRequest"});
    ASSERT_TRUE(child.waitForFinished(60000));
    // A googletest program exits with a nonzero code when a check fails, so the child's result is
    // carried over here and its output is shown.
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    return;
  }
  // In UTC the 5th runs from 00:00Z to 24:00Z: "next" at 15:00Z now belongs to it, and "early" at
  // 15:00Z on the 4th does not.
  EXPECT_EQ(ids(runTask(repository.localDay(QDate(2026, 3, 5), QString("TWK0001")))),
            (QStringList{"both", "late", "next"}));
  EXPECT_EQ(askedDates(), QStringList{"vuid=TWK0001&date=2026-03-05&limit=2000"});
  // Only "novideo2" lies on the one date asked for.
  EXPECT_EQ(repository.withoutVideo(), 1);
}

TEST_F(RecordingsClientTest, DayDatesReelsAndRemoval) {
  // The date of the time's own fields: 23:30 UTC on the 4th is asked as the 4th.
  const QList<Recording> day =
      runTask(repository.day("TWK0001", QDateTime(QDate(2026, 3, 4), QTime(23, 30), QTimeZone::utc())));
  // day() returns what the server files under that date without cutting it to the local day, so
  // "both" is included although it happened on the 5th.
  EXPECT_EQ(ids(day), (QStringList{"neighbour", "early", "both"}));
  EXPECT_EQ(askedDates(), QStringList{"vuid=TWK0001&date=2026-03-04&limit=2000"});

  EXPECT_EQ(runTask(repository.days("TWK0001")),
            (QList<QDate>{QDate(2026, 3, 5), QDate(2026, 3, 4), QDate(2026, 2, 1)}));

  const DayReel reel = runTask(repository.dayReel("TWK0001", QDate(2026, 3, 5)));
  EXPECT_EQ(reel.clips, 3);  // both, late, next: the fake files by UTC date
  EXPECT_EQ(reel.reel.id, "reel-TWK0001-2026-03-05");
  EXPECT_EQ(reel.reel.vuid, "TWK0001");
  // A reel has no time of its own; it is placed at local midnight of its day.
  EXPECT_EQ(reel.reel.occurredAt, local(2026, 3, 5));
  EXPECT_EQ(reel.reel.url, cloud.origin() + "/v2/media?key=reels%2FTWK0001%2F2026-03-05.mp4");
  EXPECT_FALSE(reel.reel.pictureUrl);
  EXPECT_EQ(cloud.requests("POST", "/v2/recording/TWK0001/day-reel")[0].toObject()["body"].toString(),
            R"({"date":"2026-03-05"})");

  // This message comes from the server, while the scripted replies below test the client's own
  // wording.
  EXPECT_EQ(failure(repository.dayReel("TWK0001", QDate(2026, 1, 1))),
            std::make_pair(404, QString("There are no clips on 2026-01-01.")));
  // The replies are used in turn. Without a video key the call fails with 404, even though the
  // HTTP status was a success. With a key but no "clips" the count is 0, and 4.9 is cut to 4.
  cloud.script("POST", "/v2/recording/{serial}/day-reel",
               {QJsonObject{{"body", QJsonObject{}}}, QJsonObject{{"body", QJsonObject{{"video_key", "k"}}}},
                QJsonObject{{"body", QJsonObject{{"error", QJsonValue()}}}},
                QJsonObject{{"body", QJsonObject{{"video_key", "k"}, {"clips", 4.9}}}}});
  EXPECT_EQ(failure(repository.dayReel("TWK0001", QDate(2026, 1, 1))),
            std::make_pair(404, QString("There were no clips to join for that day.")));
  EXPECT_EQ(runTask(repository.dayReel("TWK0001", QDate(2026, 1, 1))).clips, 0);
  EXPECT_EQ(failure(repository.dayReel("TWK0001", QDate(2026, 1, 1))),
            std::make_pair(404, QString("There were no clips to join for that day.")));
  EXPECT_EQ(runTask(repository.dayReel("TWK0001", QDate(2026, 1, 1))).clips, 4);

  // Ids go into the path as one segment.
  runTask(repository.remove("a/b"));
  EXPECT_EQ(cloud.requests("DELETE", "/v2/events/a%2Fb").size(), 1);
  // With "a/b" gone, 1 February has no clips left and drops out of the days.
  EXPECT_EQ(runTask(repository.days("TWK0001")).last(), QDate(2026, 3, 4));
  EXPECT_EQ(failure(repository.remove("a/b")), std::make_pair(404, QString("Clip not found.")));
}

}  // namespace
