/*
 * Tests how the client recovers when the server refuses its access token. The fixture signs in,
 * notes both tokens and lets the access token expire, so the next authorised call is refused, the
 * client trades its refresh token for new ones and the call is sent again. The tests follow that
 * path through the fake cloud's request log, the client's memory and the session on disk. A second
 * fixture adds a client that may not renew by itself and waits for another process to write new
 * tokens into the shared session file.
 */
#include "api_fixture.h"

#include <QJsonArray>
#include <QTest>

namespace {

class RenewalTest : public ApiTest {
 protected:
  // The order matters: the old tokens can be noted only after signing in, and the access token is
  // expired last. The refresh token is read from the store, where signing in has put it.
  void SetUp() override {
    signIn();
    oldAccess = client->accessToken();
    oldRefresh = secureStore().read("twk_vaviviz_refresh").value_or(QString());
    client->onExpired = [this] { ++expired; };
    cloud.tokens({{"email", kEmail}, {"expireAccess", true}});
  }

  // Sets how the fake cloud answers the next renewals for this account, and how long it holds the
  // answer back.
  void setRefreshMode(const QString &mode, int delayMs = 0) {
    cloud.tokens({{"email", kEmail}, {"refreshMode", mode}, {"delayMs", delayMs}});
  }

  QStringList methodsAndPaths() const {
    QStringList lines;
    for (const QJsonValue &entry : cloud.requests())
      lines << entry["method"].toString() + " " + entry["path"].toString();
    return lines;
  }

  // Looks at memory and disk together, so a client that dropped the tokens in just one of the two
  // places is caught. The entries are compared in order, access token first.
  bool tokensKept() const {
    const TextEntries disk = sessionOnDisk();
    return client->accessToken() == oldAccess &&
           disk == TextEntries{{"twk_vaviviz_access", oldAccess}, {"twk_vaviviz_refresh", oldRefresh}};
  }

  QString oldAccess;
  QString oldRefresh;
  int expired = 0;
};

TEST_F(RenewalTest, ExpiredAccessIsRenewedOnceAndTheCallRetried) {
  const QJsonValue sites = runTask(client->get("/v2/sites"));
  EXPECT_EQ(sites["sites"].toArray().size(), 4);
  // The exact log proves a single renewal and a single repeat; a loop of retries would add lines.
  EXPECT_EQ(methodsAndPaths(),
            QStringList({"POST /v2/auth/login", "GET /v2/sites", "POST /v2/auth/refresh", "GET /v2/sites"}));
  const QJsonArray log = cloud.requests();
  const QJsonObject refreshHeaders = log[2]["headers"].toObject();
  EXPECT_EQ(log[2]["body"].toString(), QString(R"({"refresh_token":"%1"})").arg(oldRefresh));
  EXPECT_EQ(refreshHeaders["content-type"], "application/json");
  EXPECT_FALSE(refreshHeaders.contains("accept"));
  // The renewal identifies itself by the refresh token in its body and does not send the expired
  // access token along.
  EXPECT_FALSE(refreshHeaders.contains("authorization"));
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer " + oldAccess);
  EXPECT_EQ(log[3]["headers"]["authorization"], "Bearer " + client->accessToken());
  EXPECT_NE(client->accessToken(), oldAccess);

  // The rotated tokens are what the store keeps.
  const TextEntries disk = sessionOnDisk();
  ASSERT_EQ(disk.size(), 2);
  EXPECT_EQ(disk[0].second, client->accessToken());
  EXPECT_NE(disk[1].second, oldRefresh);
  EXPECT_EQ(expired, 0);
}

TEST_F(RenewalTest, ConcurrentCallsShareOneRenewal) {
  // A slow renewal: all three refusals arrive while it is in flight.
  setRefreshMode("delay", 1000);
  // A QCoro task starts running when it is created, so all three calls are under way before the
  // first runTask() waits.
  auto first = client->get("/v2/sites");
  auto second = client->get("/v2/devices");
  auto third = client->get("/v2/subscriptions/current");
  EXPECT_TRUE(runTask(std::move(first))["sites"].isArray());
  EXPECT_TRUE(runTask(std::move(second))["devices"].isArray());
  EXPECT_EQ(runTask(std::move(third))["status"], "active");
  EXPECT_EQ(cloud.requests("POST", "/v2/auth/refresh").size(), 1);
  // One sign-in, three refused calls, one renewal and three repeated calls: eight requests.
  EXPECT_EQ(cloud.requests().size(), 1 + 3 + 1 + 3);
}

TEST_F(RenewalTest, RenewalWithoutRefreshTokenKeepsTheOldOne) {
  setRefreshMode("keep");
  runTask(client->get("/v2/sites"));
  EXPECT_NE(client->accessToken(), oldAccess);
  const TextEntries disk = sessionOnDisk();
  ASSERT_EQ(disk.size(), 2);
  // The answer brought only an access token, so the stored refresh token must survive; overwriting
  // it with nothing would make the next renewal impossible.
  EXPECT_EQ(disk[1], (QPair<QString, QString>("twk_vaviviz_refresh", oldRefresh)));
}

// A refusal ends the session; a renewal the server never answered keeps it.
TEST_F(RenewalTest, OutcomesOfAFailedRenewal) {
  // Status 0 stands for a failure without a usable answer from the server, and those cases keep
  // the session. In the last case the fake would rotate the tokens, but the refresh token has been
  // revoked, so the renewal is refused.
  const struct {
    const char *mode;
    bool revoke;
    int status;
    const char *message;
    bool kept;
  } cases[] = {
      {"delay", false, 0, "The server did not answer. Check the connection.", true},
      {"drop", false, 0, "Could not reach the server. Check the connection.", true},
      {"error", false, 0, "Could not reach the server. Check the connection.", true},
      {"empty", false, 401, "Your session has ended. Sign in again.", false},
      {"rotate", true, 401, "Your session has ended. Sign in again.", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // The case before may have ended the session, so each one starts from fresh tokens and a zero
    // count.
    signIn();
    oldAccess = client->accessToken();
    oldRefresh = secureStore().read("twk_vaviviz_refresh").value_or(QString());
    expired = 0;
    cloud.tokens({{"email", kEmail},
                  {"expireAccess", true},
                  {"revokeRefresh", c.revoke},
                  {"refreshMode", c.mode},
                  {"delayMs", 3000}});
    // Only the unanswered renewal is cut short (it waits 300 ms); the others wait as the station
    // does, so that a busy machine's slow answer is not taken for no answer.
    client->setTimeScale(QLatin1String(c.mode) == QLatin1String("delay") ? 0.02 : 1.0);
    EXPECT_EQ(failure(client->get("/v2/sites")), std::make_pair(c.status, QString(c.message)));
    // Back to full waits before the next case signs in.
    client->setTimeScale(1.0);
    if (c.kept) {
      EXPECT_TRUE(tokensKept());
      EXPECT_EQ(expired, 0);
    } else {
      EXPECT_TRUE(client->accessToken().isNull());
      EXPECT_TRUE(sessionOnDisk().isEmpty());
      // The owner is told exactly once that the session is over.
      EXPECT_EQ(expired, 1);
    }
  }
}

TEST_F(RenewalTest, NoRefreshTokenMeansNoRenewal) {
  client->clear();
  // Only the expired access token is given back, so there is nothing to renew with, and the
  // refusal ends the session at once.
  client->setTokens(oldAccess);
  EXPECT_EQ(failure(client->get("/v2/sites")).first, 401);
  EXPECT_TRUE(cloud.requests("POST", "/v2/auth/refresh").isEmpty());
  EXPECT_EQ(expired, 1);
}

TEST_F(RenewalTest, UnauthorisedWithoutAuthIsAPlainError) {
  // The last argument sends the call without the session. A 401 then speaks about the password
  // given and not about the token, so the server's own message is passed on and the session stays.
  const auto [status, message] =
      failure(client->post("/v2/auth/login", {{"email", kEmail}, {"password", "wrong"}}, false));
  EXPECT_EQ(status, 401);
  EXPECT_EQ(message, "Invalid email or password.");
  EXPECT_TRUE(cloud.requests("POST", "/v2/auth/refresh").isEmpty());
  EXPECT_EQ(client->accessToken(), oldAccess);
  EXPECT_EQ(expired, 0);
}

// An extra screen's client: the station process renews and keeps the tokens; the screen only
// reads them. Here the test plays that other process by writing session.bin itself.
class ScreenClientTest : public RenewalTest {
 protected:
  // The screen shares the store with the station's client but counts its expiry separately. The
  // callback captures the fixture, so the returned client must not outlive the test.
  std::unique_ptr<ApiClient> screenClient(std::chrono::milliseconds wait) {
    auto screen = std::make_unique<ApiClient>(secureStore(), cloud.origin());
    screen->followStation(wait);
    screen->restore();
    screen->onExpired = [this] { ++screenExpired; };
    return screen;
  }
  static QByteArray sessionBytes() {
    QFile file(storeFolder() + "/session.bin");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // The station's renewal as another process does it: new tokens, sealed into the file.
  TextEntries stationRenews() {
    // Signs in without the session, so the station client keeps its old token in memory while the
    // file already holds the new ones. The file is closed on return, which puts the bytes on disk
    // before the screen's calls run on.
    const QJsonObject tokens =
        runTask(client->post("/v2/auth/login", {{"email", kEmail}, {"password", kPassword}}, false)).toObject();
    const TextEntries entries{{"twk_vaviviz_access", tokens["access_token"].toString()},
                              {"twk_vaviviz_refresh", tokens["refresh_token"].toString()}};
    QFile file(storeFolder() + "/session.bin");
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(protectForUser(encodeTextMap(entries)));
    return entries;
  }
  // Counts the requests that carried this token; each comparison adds 0 or 1.
  qsizetype requestsWithBearer(const QString &token) const {
    qsizetype n = 0;
    for (const QJsonValue &entry : cloud.requests()) n += entry["headers"]["authorization"] == "Bearer " + token;
    return n;
  }

  int screenExpired = 0;
};

TEST_F(ScreenClientTest, RefusedCallsWaitForTheStationsTokenAndRetryOnce) {
  auto screen = screenClient(std::chrono::seconds(20));
  auto sites = screen->get("/v2/sites");
  auto devices = screen->get("/v2/devices");
  auto plan = screen->get("/v2/subscriptions/current");
  // All three were refused (the station has not renewed yet) before the file changes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestsWithBearer(oldAccess) == 3; }, 10000));
  const TextEntries renewed = stationRenews();
  const QString newAccess = renewed[0].second;

  EXPECT_TRUE(runTask(std::move(sites))["sites"].isArray());
  EXPECT_TRUE(runTask(std::move(devices))["devices"].isArray());
  EXPECT_EQ(runTask(std::move(plan))["status"], "active");
  EXPECT_EQ(screen->accessToken(), newAccess);
  EXPECT_EQ(requestsWithBearer(newAccess), 3);
  // The screen must not renew by itself: where refresh tokens are rotated, that would leave the
  // station holding a used one.
  EXPECT_TRUE(cloud.requests("POST", "/v2/auth/refresh").isEmpty());
  EXPECT_EQ(sessionOnDisk(), renewed);
  EXPECT_EQ(screenExpired, 0);

  // Its later calls carry that token without waiting.
  runTask(screen->get("/v2/sites"));
  // Three repeated calls and this one make four, so the new token was used at the first try.
  EXPECT_EQ(requestsWithBearer(newAccess), 4);
}

TEST_F(ScreenClientTest, AloneItEndsItsOwnSessionAndLeavesTheFileAsItWas) {
  const QByteArray before = sessionBytes();
  ASSERT_FALSE(before.isEmpty());
  auto screen = screenClient(std::chrono::milliseconds(300));
  // Its own sign-in and sign-out stay in memory.
  screen->setTokens("a.b.c", "rt-other");
  screen->clear();
  EXPECT_EQ(sessionBytes(), before);
  // Takes the station's tokens back from the file. The access token among them has expired, so the
  // next call is refused and waits the 300 ms in vain.
  screen->restore();

  EXPECT_EQ(failure(screen->get("/v2/sites")), std::make_pair(401, QString("Your session has ended. Sign in again.")));
  EXPECT_EQ(screenExpired, 1);
  EXPECT_TRUE(screen->accessToken().isEmpty());
  EXPECT_TRUE(cloud.requests("POST", "/v2/auth/refresh").isEmpty());
  // Ending its session empties only the screen's memory; removing the file would sign the station
  // out as well.
  EXPECT_EQ(sessionBytes(), before);
  // The station's tokens are untouched in this process's store too.
  EXPECT_EQ(secureStore().read("twk_vaviviz_access"), oldAccess);
}

}  // namespace
