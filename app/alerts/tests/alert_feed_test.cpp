/*
 * Checks the alert feed in two settings: FeedRules hands it pages from a queue in memory, and
 * FeedOverCloud lets it fetch from the fake cloud. Both count chimes through the feed's callback
 * and give it a clock moved by hand, so expiry is tested by advancing that clock and calling
 * _expire() instead of waiting. A test polls, then looks at the list, banners, unseen count,
 * lights, health and the number of changed signals. The first successful poll only primes the
 * feed, so tests that want banners poll once before adding fresh alerts.
 */
#include "app/alerts/alert_feed.h"
#include "app/api/tests/api_fixture.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>

#include <deque>
#include <stdexcept>

namespace {

// A clock the test moves by hand.
struct TestClock {
  QDateTime now = QDateTime::currentDateTime();
  // The returned function points back at this object, so the clock must stay in place and outlive
  // the feed that reads it.
  AlertFeed::Clock clock() {
    return [this] { return now; };
  }
  void advance(int seconds) { now = now.addSecs(seconds); }
};

// ---- The feed's rules, with pages handed over in memory. ----

class FeedRules : public ::testing::Test {
 protected:
  FeedRules() : feed([this] { return next(); }, [this] { ++chimes; }) { feed.setClock(clock.clock()); }

  QCoro::Task<QList<VavivizAlert>> next() {
    // A slow cloud: the answer comes on a later turn of the event loop.
    if (slow) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    // A poll without a queued page counts as a failed fetch, not as an empty answer.
    if (pages.empty()) throw std::runtime_error("no page");
    const QList<VavivizAlert> page = pages.front();
    pages.pop_front();
    co_return page;
  }

  // The age is taken from the test's clock; a negative one stamps the alert in the future.
  VavivizAlert alert(const QString &id, int ageSeconds, const QString &camera = QString()) const {
    return VavivizAlert(id, "person", camera, clock.now.addSecs(-ageSeconds));
  }

  // Returns only when the poll has finished, so a test can check the feed on the next line.
  void poll(QList<VavivizAlert> page) {
    pages.push_back(std::move(page));
    runTask(feed.poll());
  }

  static QStringList ids(const QList<VavivizAlert> &alerts) {
    QStringList out;
    for (const auto &alert : alerts) out << alert.id();
    return out;
  }

  TestClock clock;
  std::deque<QList<VavivizAlert>> pages;
  bool slow = false;
  int chimes = 0;
  // Declared last, so it is built after and destroyed before the clock, pages and counter that its
  // callbacks use.
  AlertFeed feed;
};

TEST_F(FeedRules, FirstPollOnlyPrimes) {
  QList<VavivizAlert> page;
  // Ages of 5 to 14 seconds would count as fresh on a later poll, so the empty banners below come
  // from priming alone.
  for (int i = 0; i < 10; ++i) page << alert(QString("a%1").arg(i), 5 + i, "TWK1");
  poll(page);
  EXPECT_EQ(feed.alerts().size(), 10);
  EXPECT_TRUE(feed.banners().isEmpty());
  EXPECT_EQ(feed.unseen(), 0);
  EXPECT_EQ(chimes, 0);
  EXPECT_EQ(feed.health(), FeedHealth::ok);
  EXPECT_FALSE(feed.litOn("TWK1"));
}

TEST_F(FeedRules, FiveFreshAlertsOneChimeFourBanners) {
  // Primes the feed and makes "old" known, so its return in the next page is not news.
  poll({alert("old", 30)});
  poll({alert("f1", 1, "A"), alert("f2", 2, "B"), alert("f3", 3, "A"), alert("f4", 4), alert("f5", 5),
        alert("old", 30)});
  // Banners stop at four and leave out f5, while the unseen count takes all five and the page
  // chimes once.
  EXPECT_EQ(ids(feed.banners()), QStringList({"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(feed.unseen(), 5);
  EXPECT_EQ(chimes, 1);
  // A later fresh alert of the same camera in one page replaces the earlier one.
  EXPECT_EQ(feed.litOn("A")->id(), "f3");
  EXPECT_EQ(feed.litOn("B")->id(), "f2");
  // f4 and f5 came without a camera, and an empty key lights nothing.
  EXPECT_FALSE(feed.litOn(""));

  // A future stamp is fresh too; muted feeds still count and show banners.
  feed.setMuted(true);
  poll({alert("future", -120)});
  // The newcomer goes to the front and pushes f4 out of the four places.
  EXPECT_EQ(ids(feed.banners()), QStringList({"future", "f1", "f2", "f3"}));
  EXPECT_EQ(feed.unseen(), 6);
  EXPECT_EQ(chimes, 1);

  QSignalSpy changed(&feed, &AlertFeed::changed);
  feed.markSeen();
  // The second call finds nothing unseen and sends no signal, hence one change in all.
  feed.markSeen();
  EXPECT_EQ(feed.unseen(), 0);
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(FeedRules, ListKeepsTwoHundredNewestFirst) {
  QList<VavivizAlert> old;
  // The sum behind the checks: 190 old and 40 new alerts make 230, as the ten repeats are listed
  // once. The page's 50 come first, then 150 old ones from o10 to o159, and the 30 oldest fall
  // off.
  for (int i = 0; i < 190; ++i) old << alert(QString("o%1").arg(i), 3000 + i);
  poll(old);
  QList<VavivizAlert> page;
  for (int i = 0; i < 40; ++i) page << alert(QString("n%1").arg(i), 2000 + i);
  for (int i = 0; i < 10; ++i) page << old[i];  // ten old ones come again
  poll(page);
  ASSERT_EQ(feed.alerts().size(), 200);
  EXPECT_EQ(ids(feed.alerts().mid(0, 50)), ids(page));
  EXPECT_EQ(feed.alerts()[50].id(), "o10");
  EXPECT_EQ(feed.alerts()[199].id(), "o159");
  EXPECT_TRUE(feed.banners().isEmpty());  // older than ten minutes
}

TEST_F(FeedRules, BannersAndLightsExpire) {
  // An empty page primes the feed too, so f1 in the next one is fresh.
  poll({});
  poll({alert("f1", 0, "A")});
  QSignalSpy changed(&feed, &AlertFeed::changed);

  feed.dismiss("nope");
  EXPECT_EQ(changed.count(), 0);

  // A banner lasts 30 seconds: it stands at 29 and is gone at exactly 30, and a call that removes
  // nothing sends no signal.
  clock.advance(29);
  feed._expire();
  EXPECT_EQ(feed.banners().size(), 1);
  EXPECT_EQ(changed.count(), 0);
  clock.advance(1);
  feed._expire();
  EXPECT_TRUE(feed.banners().isEmpty());
  EXPECT_EQ(changed.count(), 1);

  clock.advance(30);  // 60 s: the light ends, even before the tick
  EXPECT_FALSE(feed.litOn("A"));
  feed._expire();
  EXPECT_EQ(changed.count(), 2);
  feed._expire();
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(FeedRules, DismissRemovesTheBannerOnly) {
  poll({});
  poll({alert("f1", 0, "A"), alert("f2", 0)});
  QSignalSpy changed(&feed, &AlertFeed::changed);
  feed.dismiss("f1");
  EXPECT_EQ(ids(feed.banners()), QStringList({"f2"}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(feed.litOn("A")->id(), "f1");
  EXPECT_EQ(feed.unseen(), 2);
}

TEST_F(FeedRules, DisposedFeedIgnoresALateAnswer) {
  QSignalSpy changed(&feed, &AlertFeed::changed);
  pages.push_back({alert("a", 0)});
  // A QCoro task starts as soon as it is called, so the poll is under way when dispose() comes.
  // The short sleep keeps its answer from being there already.
  slow = true;
  // The fetch finishes only after dispose.
  QCoro::Task<> late = feed.poll();
  feed.dispose();
  runTask(std::move(late));
  EXPECT_TRUE(feed.alerts().isEmpty());
  EXPECT_EQ(feed.health(), FeedHealth::starting);
  EXPECT_EQ(changed.count(), 0);
}

// ---- The feed over the real fake cloud. ----

QJsonObject feedSeed() {
  // Adds ten alerts aged 5 to 50 seconds, newest first, to the standard seed.
  QJsonObject seed = standardSeed();
  QJsonArray alerts;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (int i = 0; i < 10; ++i) {
    alerts.append(QJsonObject{{"id", QString("seed%1").arg(i)},
                              {"created_at", now.addSecs(-5 * (i + 1)).toString(Qt::ISODate)},
                              {"label", "person"},
                              {"vuid", "TWK0001"},
                              {"payload", QJsonObject{{"cover_key", QString("covers/seed%1.jpg").arg(i)}}}});
  }
  seed["alerts"] = alerts;
  return seed;
}

class FeedOverCloud : public ApiTest {
 protected:
  // The base class is built first, so the client exists when the fetch is made from it.
  FeedOverCloud() : ApiTest(feedSeed()), feed(alertsFetch(client.get()), [this] { ++chimes; }) {
    feed.setClock(clock.clock());
    signIn();
  }

  // An alert the cloud stamps `ageSeconds` before its own now.
  void addAlert(const QString &id, int ageSeconds, const QString &camera = "TWK0001") {
    // The age is measured on the cloud's clock, which the test's clock does not move. A failed
    // ASSERT here leaves this helper only, not the test that called it.
    int status = 0;
    cloud.control("POST", "/__control/alerts",
                  {{"id", id}, {"ageSeconds", ageSeconds}, {"label", "vehicle"}, {"vuid", camera}}, &status);
    ASSERT_EQ(status, 200);
  }

  TestClock clock;
  int chimes = 0;
  AlertFeed feed;
};

TEST_F(FeedOverCloud, FreshAlertGivesOneBannerOneChimeAndALightForAMinute) {
  runTask(feed.poll());
  ASSERT_EQ(feed.alerts().size(), 10);
  EXPECT_TRUE(feed.banners().isEmpty());
  EXPECT_EQ(chimes, 0);
  EXPECT_EQ(feed.health(), FeedHealth::ok);
  EXPECT_EQ(feed.alerts()[0].pictureUrl(), cloud.origin() + "/v2/media?key=covers%2Fseed0.jpg");

  const QJsonArray asked = cloud.requests("GET", "/v2/alerts");
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0].toObject()["query"].toString(), "limit=50&offset=0");

  // At 300 seconds it is within the ten minutes that count as fresh. It is stamped earlier than
  // the seeded alerts yet is expected first, so that place does not come from sorting by time.
  addAlert("new1", 300);
  runTask(feed.poll());
  ASSERT_EQ(feed.banners().size(), 1);
  EXPECT_EQ(feed.banners()[0].id(), "new1");
  EXPECT_EQ(feed.banners()[0].label(), "Vehicle");
  EXPECT_EQ(feed.unseen(), 1);
  EXPECT_EQ(chimes, 1);
  EXPECT_EQ(feed.alerts().size(), 11);
  EXPECT_EQ(feed.alerts()[0].id(), "new1");
  ASSERT_TRUE(feed.litOn("TWK0001"));
  EXPECT_EQ(feed.litOn("TWK0001")->id(), "new1");

  // A poll with nothing new changes nothing but the list.
  runTask(feed.poll());
  EXPECT_EQ(chimes, 1);
  EXPECT_EQ(feed.unseen(), 1);

  // The banner went at 30 seconds, but the light holds until 60: still on at 59, off one second
  // later.
  clock.advance(59);
  feed._expire();
  EXPECT_TRUE(feed.litOn("TWK0001"));
  EXPECT_TRUE(feed.banners().isEmpty());
  clock.advance(1);
  EXPECT_FALSE(feed.litOn("TWK0001"));
}

TEST_F(FeedOverCloud, OldAlertsGiveNoBanner) {
  runTask(feed.poll());
  // Ages of 660 and 601 seconds, the second just past the limit of 600.
  addAlert("old1", 11 * 60);
  addAlert("old2", 601);
  runTask(feed.poll());
  EXPECT_EQ(feed.alerts().size(), 12);
  EXPECT_TRUE(feed.banners().isEmpty());
  EXPECT_EQ(feed.unseen(), 0);
  EXPECT_EQ(chimes, 0);
  EXPECT_FALSE(feed.litOn("TWK0001"));
}

TEST_F(FeedOverCloud, ThreeFailuresMakeItStaleAndA401NeitherCountsNorResets) {
  runTask(feed.poll());
  ASSERT_EQ(feed.health(), FeedHealth::ok);
  QSignalSpy changed(&feed, &AlertFeed::changed);

  // A server error and a reply of 200 that is not JSON both count as failures; two are not yet
  // enough.
  cloud.script("GET", "/v2/alerts",
               {QJsonObject{{"status", 500}},
                QJsonObject{{"status", 200}, {"body", "not json list"}, {"contentType", "text/plain"}}});
  runTask(feed.poll());
  runTask(feed.poll());
  EXPECT_EQ(feed.health(), FeedHealth::ok);

  // The sign-in ends: the access token is refused and so is the renewal.
  cloud.tokens({{"email", kEmail}, {"expireAccess", true}, {"revokeRefresh", true}});
  // If this poll counted, it would be the third failure and the health would turn stale here.
  runTask(feed.poll());
  EXPECT_EQ(feed.health(), FeedHealth::ok);
  EXPECT_EQ(changed.count(), 0);

  // The third counted failure. Had the refused sign-in reset the count, this would be the first
  // and the health would stay ok.
  cloud.script("GET", "/v2/alerts", {QJsonObject{{"status", 502}}});
  runTask(feed.poll());
  EXPECT_EQ(feed.health(), FeedHealth::stale);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(feed.alerts().size(), 10);  // the list keeps its last content
}

TEST_F(FeedOverCloud, TwoFailuresThenASuccessStayOk) {
  // The second reply has an object where the list should be, which is a failure as well. Without
  // any success so far the health stays at starting.
  cloud.script("GET", "/v2/alerts",
               {QJsonObject{{"status", 503}}, QJsonObject{{"body", QJsonObject{{"alerts", QJsonObject()}}}}});
  runTask(feed.poll());
  runTask(feed.poll());
  EXPECT_EQ(feed.health(), FeedHealth::starting);
  runTask(feed.poll());
  EXPECT_EQ(feed.health(), FeedHealth::ok);
  // The success in between set the count back to zero, so two failures before it and two after
  // never add up to three.
  cloud.script("GET", "/v2/alerts", {QJsonObject{{"status", 500}}, QJsonObject{{"status", 500}}});
  runTask(feed.poll());
  runTask(feed.poll());
  EXPECT_EQ(feed.health(), FeedHealth::ok);
}

}  // namespace
