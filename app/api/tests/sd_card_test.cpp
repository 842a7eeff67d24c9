// The memory-card client against fake_cloud's card relay (run under TZ=Asia/Tokyo).
#include "app/api/format_error.h"
#include "app/api/sd_card.h"
#include "app/api/wait_clock.h"

#include "api_fixture.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>

namespace {

// The brackets let bare values be parsed too, since QJsonDocument takes only an array or object at
// the top level.
QJsonValue json(const char *text) { return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0); }

// Built in the process's zone; the expected values below count on Tokyo time.
QDateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// Returns the message of a FormatError, or an empty text when the call went through, so a missing
// exception fails the comparison at the caller. Other exceptions are not caught.
template <typename F>
QString formatFailure(F &&call) {
  try {
    call();
  } catch (const FormatError &e) {
    return QString::fromUtf8(e.what());
  }
  return QString();
}

TEST(SdCardReaders, Days) {
  // A day needs exactly eight digits and must exist, which drops the entries with seven or nine
  // digits, with letters and with month 13. The plain number 20260106 is read like text, and the
  // result runs from newest to oldest.
  EXPECT_EQ(SdSegment::parseDays(
                json(R"({"days":["20260105","2026010","202601055","20260107",20260106,"2026ab01","20261301"]})")),
            (QList<QDate>{QDate(2026, 1, 7), QDate(2026, 1, 6), QDate(2026, 1, 5)}));
  // Unlike the event dates of the cloud recordings, a bare array is refused here.
  for (const char *bad : {R"(["20260105"])", R"({"dates":[]})", R"({"days":"20260105"})"})
    EXPECT_EQ(formatFailure([&] { SdSegment::parseDays(json(bad)); }), "not a day list") << bad;
}

TEST(SdCardReaders, Segments) {
  // Entries with zero or missing seconds, an empty file name or an unreadable start are left out,
  // and the rest is sorted by start: 00:30 UTC is 09:30 in Tokyo and so comes before 10:00.
  const QList<SdSegment> segments = SdSegment::parseDay(json(R"({"segments":[
    {"start":"2026-03-05T10:00:00","file":"/sd/b","seconds":59.9,"motion":"true"},
    {"start":"2026-03-05T00:30:00Z","file":"/sd/a","seconds":60,"motion":true},
    {"start":"2026-03-05T11:00:00","file":"/sd/zero","seconds":0},
    {"start":"2026-03-05T11:00:00","file":"","seconds":10},
    {"start":"soon","file":"/sd/c","seconds":10},
    {"start":"2026-03-05T12:00:00","file":"/sd/none"},
    "junk"]})"));
  ASSERT_EQ(segments.size(), 2);
  EXPECT_EQ(segments[0].file, "/sd/a");
  EXPECT_EQ(segments[0].start, local(2026, 3, 5, 9, 30));  // UTC converted
  EXPECT_TRUE(segments[0].motion);
  // 59.9 is cut, not rounded, and end() counts from the cut value.
  EXPECT_EQ(segments[1].seconds, 59);
  EXPECT_FALSE(segments[1].motion);  // the text "true" is not the value
  EXPECT_EQ(segments[1].end(), local(2026, 3, 5, 10, 0, 59));
  // Seconds given as text make the whole day fail, whereas missing seconds cost only that one
  // entry.
  for (const char *bad : {R"([])", R"({"segments":{}})",
                          R"({"segments":[{"start":"2026-03-05T10:00:00","file":"/sd/a","seconds":"60"}]})"})
    EXPECT_EQ(formatFailure([&] { SdSegment::parseDay(json(bad)); }), "not a card day") << bad;
}

TEST(SdCardReaders, SegmentAt) {
  // The second piece begins exactly where the first ends, and a gap runs from 10:02 to 10:05.
  const QList<SdSegment> segments{SdSegment{"/a", local(2026, 3, 5, 10), 60, true},
                                  SdSegment{"/b", local(2026, 3, 5, 10, 1), 60, false},
                                  SdSegment{"/c", local(2026, 3, 5, 10, 5), 60, false}};
  struct Case {
    QDateTime time;
    const char *file;
    qint64 offsetMs;
  };
  // The answer is the first segment whose end lies after the time asked for. The offset is the
  // distance from its start, or 0 when it has not begun yet: 10:03 lies in the gap and gives "/c"
  // at 0. An end is not part of its segment, so 10:01 belongs to "/b" and 10:06 to none.
  const Case cases[] = {
      {local(2026, 3, 5, 9), "/a", 0},              // before the first
      {local(2026, 3, 5, 10, 0, 10), "/a", 10000},  // inside
      {local(2026, 3, 5, 10, 0, 10).addMSecs(500), "/a", 10500},
      {local(2026, 3, 5, 10, 1), "/b", 0},  // at an end: the next one
      {local(2026, 3, 5, 10, 3), "/c", 0},  // in a gap
      {local(2026, 3, 5, 10, 5, 59), "/c", 59000},
      {local(2026, 3, 5, 10, 6), nullptr, 0},  // at the last end
  };
  for (const Case &c : cases) {
    const auto at = segmentAt(segments, c.time);
    if (!c.file) {
      EXPECT_FALSE(at) << c.time.toString().toStdString();
      continue;
    }
    // Must stop the test when there is no answer, because the next lines read through it.
    ASSERT_TRUE(at) << c.time.toString().toStdString();
    EXPECT_EQ(at->segment.file, c.file);
    EXPECT_EQ(at->offset.count(), c.offsetMs);
  }
  EXPECT_FALSE(segmentAt({}, local(2026, 3, 5)));
}

TEST(SdCardReaders, SearchState) {
  // Without a "state" the search counts as still running, and missing numbers are 0.
  const CardSearchState first = CardSearchState::parse(
      json(R"({"matches":[{"start":"2026-03-05T10:00:00Z","note":"a person at the gate"}]})"), "s/1", "http://o");
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.state, "running");
  EXPECT_EQ(first.total, 0);
  EXPECT_EQ(first.checked, 0);
  ASSERT_EQ(first.matches.size(), 1);
  // The camera's wall-clock time, read as local time.
  EXPECT_EQ(first.matches[0].start, local(2026, 3, 5, 10));
  EXPECT_EQ(first.matches[0].note, "a person at the gate");
  // The id is encoded as one path segment, so its slash becomes %2F. The number at the end is the
  // position of the match.
  EXPECT_EQ(first.matches[0].thumbnail, "http://o/v2/alerts/card-search/s%2F1/thumb/0");

  const CardSearchState done =
      CardSearchState::parse(json(R"({"state":"finished","total":40.7,"checked":"12","skipped":3,"error":"",
               "matches":[{"start":"bad"},"junk",{"start":"2026-03-05T11:00:00"},{"note":"no start"}]})"),
                             "s1", "http://o");
  EXPECT_FALSE(done.running());
  EXPECT_EQ(done.total, 40);
  // A number sent as text is not converted and reads as 0, while 40.7 is cut to 40.
  EXPECT_EQ(done.checked, 0);
  EXPECT_EQ(done.skipped, 3);
  // An empty error text means no error.
  EXPECT_EQ(done.error, std::nullopt);
  ASSERT_EQ(done.matches.size(), 1);
  // The thumbnail number is the position in the reply, not among the matches kept: two unreadable
  // entries stand before this one, so it is 2. Numbering after the filtering would show another
  // match's picture.
  EXPECT_EQ(done.matches[0].thumbnail, "http://o/v2/alerts/card-search/s1/thumb/2");
  EXPECT_EQ(done.matches[0].note, "");

  EXPECT_EQ(CardSearchState::parse(json(R"({"state":null,"error":"Camera offline"})"), "s", "").error,
            "Camera offline");
  EXPECT_EQ(formatFailure([] { CardSearchState::parse(json("[]"), "s", ""); }), "not a search");
}

// A card on camera d1 (serial TWK0001) with three pieces per file, sent at once, slowly, or never.
// Waits shortened, single requests with their real time-outs.
class QuickClock : public WaitClock {
 public:
  // With the 0.05 used below, a wait of 2 s takes 100 ms and the limit of 90 s takes 4.5 s.
  explicit QuickClock(double scale) : WaitClock(scale) {}
  std::chrono::milliseconds real(std::chrono::milliseconds duration) const override { return duration; }
};

// A base class of its own, listed before ApiTest, so that the folder is there when the seed writes
// its files into it.
struct CardFiles {
  QTemporaryDir dir;
};

// Joins the fake cloud with files on disk that play the part of a camera's card, and a client
// whose waits are shortened.
class SdCardClientTest : protected CardFiles, public ApiTest {
 protected:
  SdCardClientTest() : ApiTest(seed()), clock(0.05), cards(client.get(), &clock) {}

  QJsonObject seed() {
    QJsonObject seed = standardSeed();
    QStringList pieces;
    for (int i = 0; i < 3; ++i) {
      pieces.append(dir.filePath(QString("p%1.ts").arg(i)));
      QFile file(pieces.last());
      file.open(QIODevice::WriteOnly);
      file.write(QByteArray(188, static_cast<char>('a' + i)));
    }
    QFile thumb(dir.filePath("thumb.jpg"));
    thumb.open(QIODevice::WriteOnly);
    thumb.write("\xFF\xD8\xFF\xE0 not much of a picture \xFF\xD9");
    // The pause in milliseconds is what sets the three files apart: none, 400 ms, or 100,000,000
    // ms, which is more than a day and so never ends within a test.
    auto file = [&](int paceMs) {
      return QJsonObject{{"pieces", QJsonArray::fromStringList(pieces)}, {"pieceSeconds", 2}, {"paceMs", paceMs}};
    };
    seed["cards"] =
        QJsonObject{{"d1", QJsonObject{{"days", QJsonArray{"20260305", "20260304"}},
                                       {"segments", QJsonObject{{"20260305", json(R"([{"start":"2026-03-05T09:58:00",
                              "file":"/sd/0305/095800.ts","seconds":6,"motion":true}])")}}},
                                       {"files", QJsonObject{{"/sd/now.ts", file(0)},
                                                             {"/sd/slow.ts", file(400)},
                                                             {"/sd/never.ts", file(100000000)}}}}}};
    seed["cardSearch"] = json(R"({"states":[{"state":"running","total":8,"checked":2},
                                             {"state":"finished","total":8,"checked":8,
                                              "matches":[{"start":"2026-03-05T10:00:00Z","note":"a van"}]}]})")
                             .toObject();
    // Builds the object anew to add the picture's path, which is known only at run time, to the
    // states parsed above.
    seed["cardSearch"] =
        QJsonObject{{"states", seed["cardSearch"].toObject()["states"]}, {"thumb", dir.filePath("thumb.jpg")}};
    return seed;
  }

  // Declared before the repository, which keeps a pointer to it: members are built in this order
  // and destroyed in the reverse one.
  QuickClock clock;
  SdCardRepository cards;
};

TEST_F(SdCardClientTest, DaysAndSegmentsOfACard) {
  // Before signing in there is no token, and the result is empty rather than a header without one.
  EXPECT_TRUE(cards.authHeaders().isEmpty());
  signIn();
  EXPECT_EQ(cards.authHeaders().value("Authorization"), "Bearer " + client->accessToken());
  EXPECT_EQ(runTask(cards.days("d1")), (QList<QDate>{QDate(2026, 3, 5), QDate(2026, 3, 4)}));
  const QList<SdSegment> day = runTask(cards.day("d1", QDate(2026, 3, 5)));
  ASSERT_EQ(day.size(), 1);
  EXPECT_EQ(day[0].start, local(2026, 3, 5, 9, 58));
  EXPECT_EQ(cloud.requests("GET", "/v2/streams/d1/sd/day")[0].toObject()["query"].toString(), "date=20260305");
  // The id is one path segment.
  EXPECT_EQ(failure(cards.days("d/2")).first, 404);
  EXPECT_EQ(cloud.requests("GET", "/v2/streams/d%2F2/sd/days").size(), 1);
  // The year is not filled to four digits, so this gives seven digits, a form that parseDays()
  // would drop.
  EXPECT_EQ(SdCardRepository::_compact(QDate(987, 1, 5)), "9870105");
}

TEST_F(SdCardClientTest, PlayAnswersOnceThePlaylistListsAPiece) {
  signIn();
  // Ready at once: no playlist read.
  const CardPlaylist now = runTask(cards.play("d1", "/sd/now.ts", std::chrono::milliseconds(3500), 0));
  EXPECT_TRUE(now.url.startsWith(cloud.origin() + "/v2/sd-relay/"));
  EXPECT_TRUE(now.url.endsWith("/index.m3u8"));
  // The playlist brings the authorisation along, since whoever plays it has to fetch the address
  // with the same headers.
  EXPECT_EQ(now.headers, cards.authHeaders());
  const QJsonArray posts = cloud.requests("POST", "/v2/streams/d1/sd/play");
  // The offset is given in milliseconds and sent in seconds: 3500 becomes 3.5.
  EXPECT_EQ(QJsonDocument::fromJson(posts[0].toObject()["body"].toString().toUtf8()).object(),
            json(R"({"file":"/sd/now.ts","offset":3.5,"seconds":0})").toObject());
  const QString nowPath = QUrl(now.url).path();
  EXPECT_TRUE(cloud.requests("GET", nowPath).isEmpty());

  // Not ready: read every (scaled) 2 s until a ".ts" line shows, with the headers.
  const CardPlaylist slow = runTask(cards.play("d1", "/sd/slow.ts", std::chrono::milliseconds(0), 6));
  const QJsonArray polls = cloud.requests("GET", QUrl(slow.url).path());
  // How many reads it takes depends on timing, so only the first one is certain.
  ASSERT_GE(polls.size(), 1);
  EXPECT_EQ(polls[0].toObject()["headers"].toObject()["authorization"].toString(), "Bearer " + client->accessToken());
  EXPECT_EQ(QJsonDocument::fromJson(
                cloud.requests("POST", "/v2/streams/d1/sd/play")[1].toObject()["body"].toString().toUtf8())
                .object()["offset"]
                .toDouble(),
            0.0);
}

TEST_F(SdCardClientTest, PlayFailures) {
  signIn();
  // No playlist, or one on another origin: 502 before any poll.
  cloud.script("POST", "/v2/streams/{id}/sd/play",
               {QJsonObject{{"body", QJsonObject{}}},
                QJsonObject{{"body", QJsonObject{{"playlist", "http://127.0.0.2:1/x.m3u8"}, {"ready", true}}}},
                QJsonObject{{"body", QJsonObject{{"playlist", "//127.0.0.2:1/x.m3u8"}, {"ready", true}}}}});
  // The third reply starts with two slashes: it looks like a path but names another host, so it
  // has to be resolved before the origins are compared. The bearer header would otherwise go to
  // that host.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(failure(cards.play("d1", "/sd/now.ts")),
              std::make_pair(502, QString("The server returned nothing to play.")));
  // Counts reads of any path, as a poll could go to an address the test did not foresee. Signing
  // in uses POST and does not disturb the count.
  int getsBefore = 0;
  for (const QJsonValue &request : cloud.requests()) getsBefore += request["method"] == "GET";
  EXPECT_EQ(getsBefore, 0);
  // Never ready: 504 after 90 s of the (scaled) clock.
  EXPECT_EQ(failure(cards.play("d1", "/sd/never.ts")),
            std::make_pair(504, QString("The camera took too long to send that part.")));
  EXPECT_EQ(failure(cards.play("d1", "/sd/missing.ts")).first, 404);
}

TEST_F(SdCardClientTest, SearchStartsAndIsReadInTurn) {
  signIn();
  const QString id = runTask(cards.searchDay("TWK0001", QDate(2026, 3, 5), "a white van", "08:00", "12:00"));
  EXPECT_FALSE(id.isEmpty());
  // Compared as objects, so the order of the fields in the body does not matter.
  EXPECT_EQ(
      QJsonDocument::fromJson(
          cloud.requests("POST", "/v2/alerts/card-search")[0].toObject()["body"].toString().toUtf8())
          .object(),
      json(R"({"camera":"TWK0001","date":"20260305","from":"08:00","to":"12:00","query":"a white van"})").toObject());
  // Each read moves the fake on to its next state: first 2 of 8 checked, then finished.
  const CardSearchState first = runTask(cards.searchState(id));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.checked, 2);
  const CardSearchState second = runTask(cards.searchState(id));
  EXPECT_FALSE(second.running());
  ASSERT_EQ(second.matches.size(), 1);
  // The reply says 10:00Z, and the match stays at 10:00 local. A segment's start with the same
  // text would be converted and become 19:00 in Tokyo.
  EXPECT_EQ(second.matches[0].start, local(2026, 3, 5, 10));
  EXPECT_EQ(second.matches[0].thumbnail, cloud.origin() + "/v2/alerts/card-search/" + id + "/thumb/0");

  // The thumbnail needs the bearer header.
  QNetworkAccessManager http;
  // Uses a network manager of its own, so the authorisation is sent only when it is set here. The
  // inner event loop runs until the reply has finished, and the reply is deleted after its values
  // have been copied.
  auto fetch = [&](bool withHeader) {
    QNetworkRequest request{QUrl(second.matches[0].thumbnail)};
    if (withHeader) request.setRawHeader("Authorization", cards.authHeaders().value("Authorization").toUtf8());
    std::unique_ptr<QNetworkReply> reply(http.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return std::make_pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                          reply->rawHeader("Content-Type"));
  };
  EXPECT_EQ(fetch(true), std::make_pair(200, QByteArray("image/jpeg")));
  EXPECT_EQ(fetch(false).first, 401);

  // An empty id and a reply that is not an object both count as a search that did not start,
  // although the HTTP status was a success.
  cloud.script("POST", "/v2/alerts/card-search",
               {QJsonObject{{"body", QJsonObject{{"id", ""}}}}, QJsonObject{{"body", QJsonArray{}}}});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(failure(cards.searchDay("TWK0001", QDate(2026, 3, 5), "q", "", "")),
              std::make_pair(502, QString("The search did not start.")));
}

}  // namespace
