/*
 * Drives a Session against the fixture's fake cloud: signing in by password, authenticator code or
 * phone QR code, restoring, signing out, expiry, permissions and the plan. runTask carries an
 * asynchronous call to its end, and failure returns the status and message of one that fails.
 * Session and client share their tokens, so a test can change them through client and read the
 * effect through session. The plan loads after sign-in returns, so tests that depend on it first
 * wait for a total of notifications.
 */
#include "app/api/session.h"

#include "api_fixture.h"

#include <algorithm>

#include <QCoreApplication>
#include <QJsonArray>
#include <QProcess>
#include <QTimer>

namespace {

class SessionTest : public ApiTest {
 protected:
  SessionTest() : session(client.get()) {
    QObject::connect(&session, &Session::changed, [this] { ++changes; });
  }

  // Sign-in does not wait for the plan: wait until `total` notifications have come.
  void waitForChanges(int total) {
    QEventLoop loop;
    // The constructor's counter was connected first and Qt runs slots in connection order, so
    // `changes` already includes the current signal when this compares. With the loop as context,
    // the connection ends with it.
    QObject::connect(&session, &Session::changed, &loop, [&] {
      if (changes >= total) loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // If the total was reached before the call, no further signal may come to end the loop, and it
    // would run until the timer.
    if (changes < total) loop.exec();
    EXPECT_EQ(changes, total);
  }

  // Puts the claims in the middle of a three-part token as unpadded base64url: `{}` gives
  // "h.e30.s".
  static QString accessWithClaims(const QByteArray &claims) {
    return "h." + QString::fromLatin1(claims.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           ".s";
  }

  Session session;
  // Counts from construction and is never reset, so waitForChanges takes a total for the whole
  // test, not an increase.
  int changes = 0;
};

TEST_F(SessionTest, PasswordSignInLoadsThePlan) {
  EXPECT_EQ(session.phase(), SessionPhase::restoring);
  EXPECT_EQ(toString(session.phase()), "SessionPhase.restoring");
  // The spaces around the address must be gone from the request body below; nullopt means no
  // second step is needed.
  EXPECT_EQ(runTask(session.signIn("  " + kEmail + " ", kPassword)), std::nullopt);
  EXPECT_EQ(session.phase(), SessionPhase::signedIn);
  EXPECT_EQ(session.email(), kEmail);
  EXPECT_EQ(session.boundSite(), "s1");
  EXPECT_EQ(cloud.requests("POST", "/v2/auth/login").at(0)["body"].toString(),
            QString(R"({"email":"%1","password":"%2"})").arg(kEmail, kPassword));
  EXPECT_EQ(sessionOnDisk().size(), 2);
  waitForChanges(2);
  EXPECT_EQ(session.plan(), QString("Pro plan · cloud clips kept 30 days"));
  ASSERT_EQ(session.planRows().size(), 3);
  EXPECT_EQ(session.planRows()[0].value, "1 camera");
}

TEST_F(SessionTest, WrongPasswordChangesNothing) {
  runTask(session.restore());
  const int before = changes;
  const auto [status, message] = failure(session.signIn(kEmail, "nope"));
  EXPECT_EQ(status, 401);
  EXPECT_EQ(message, "Invalid email or password.");
  EXPECT_EQ(session.phase(), SessionPhase::signedOut);
  EXPECT_EQ(changes, before);
}

TEST_F(SessionTest, AuthenticatorCode) {
  runTask(session.restore());
  // A returned token means a code is still due, so the phase stays signedOut until verifyCode
  // succeeds.
  const std::optional<QString> mfaToken = runTask(session.signIn("mfa@example.test", "pw"));
  ASSERT_TRUE(mfaToken && !mfaToken->isEmpty());
  EXPECT_EQ(session.phase(), SessionPhase::signedOut);
  EXPECT_EQ(failure(session.verifyCode(*mfaToken, "000000")), std::make_pair(401, QString("Invalid code.")));
  EXPECT_EQ(session.phase(), SessionPhase::signedOut);
  runTask(session.verifyCode(*mfaToken, " 246810 "));
  EXPECT_EQ(session.phase(), SessionPhase::signedIn);
  EXPECT_EQ(session.email(), "mfa@example.test");
  // Index 1, since the rejected code was request 0. The same token serves both attempts, and the
  // code goes out trimmed.
  EXPECT_EQ(cloud.requests("POST", "/v2/auth/mfa/verify-login").at(1)["body"].toString(),
            QString(R"({"code":"246810","mfa_token":"%1"})").arg(*mfaToken));
  // Restore, the accepted code and the plan make three.
  waitForChanges(3);
  EXPECT_EQ(session.plan(), QString("Free plan"));  // no subscription: 404
}

TEST_F(SessionTest, QrSignInApprovedOnThePhone) {
  runTask(session.restore());
  const VavivizCode code = runTask(session.newVavivizCode());
  ASSERT_FALSE(code.id.isEmpty());
  EXPECT_EQ(code.payload, QString(R"({"sessionId":"%1","type":"tarnwick_vaviviz_login"})").arg(code.id));
  const qint64 left = QDateTime::currentDateTime().secsTo(code.expires);
  EXPECT_GT(left, 290);
  EXPECT_LE(left, 300);
  EXPECT_EQ(code.expires.timeSpec(), Qt::LocalTime);

  EXPECT_FALSE(runTask(session.checkVavivizCode(code.id)));
  cloud.approveQr(kEmail);
  // Polling is what completes the sign-in: the check that finds the approval also moves the
  // session to signedIn.
  EXPECT_TRUE(runTask(session.checkVavivizCode(code.id)));
  EXPECT_EQ(session.phase(), SessionPhase::signedIn);
  EXPECT_EQ(session.email(), kEmail);
  // The slash must be sent as %2F so that the id stays one path segment.
  EXPECT_EQ(failure(session.checkVavivizCode("unknown/id")).first, 404);
  // The signed-in session asks for the plan in the background, so this need not be the last.
  const QJsonArray requests = cloud.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const QJsonValue &request) {
    return request["path"] == "/v2/auth/vaviviz/status/unknown%2Fid";
  }));
}

TEST_F(SessionTest, OddSignInReplies) {
  runTask(session.restore());
  // Scripted replies are used up in order. The text "true" is not the boolean, so no code is asked
  // for and the missing tokens give an error with status 0. The second reply shows that camel-case
  // token names are accepted.
  cloud.script("POST", "/v2/auth/login",
               {QJsonObject{{"body", QJsonObject{{"mfa_required", "true"}, {"mfa_token", "t"}}}},
                QJsonObject{{"body", QJsonObject{{"accessToken", "a.b.c"}, {"refreshToken", "r"}}}}});
  EXPECT_EQ(failure(session.signIn(kEmail, kPassword)),
            std::make_pair(0, QString("Sign-in succeeded but no session was returned.")));
  EXPECT_EQ(session.phase(), SessionPhase::signedOut);
  EXPECT_EQ(runTask(session.signIn(kEmail, kPassword)), std::nullopt);
  EXPECT_EQ(client->accessToken(), "a.b.c");
  runTask(session.signOut());

  // The boolean with an empty token is an error, while the text "true" counts as not approved and
  // returns false.
  cloud.script("GET", "/v2/auth/vaviviz/status/x",
               {QJsonObject{{"body", QJsonObject{{"authenticated", true}, {"token", ""}}}},
                QJsonObject{{"body", QJsonObject{{"authenticated", "true"}, {"token", "t"}}}}});
  EXPECT_EQ(failure(session.checkVavivizCode("x")).second, "Sign-in succeeded but no session was returned.");
  EXPECT_FALSE(runTask(session.checkVavivizCode("x")));
  EXPECT_EQ(session.phase(), SessionPhase::signedOut);

  // A numeric id becomes "42" and, lacking a payload, is wrapped in a JSON object. A text payload
  // is written as JSON, quotes included. No id at all is an error.
  cloud.script("GET", "/v2/auth/vaviviz/session",
               {QJsonObject{{"body", QJsonObject{{"sessionId", 42}}}},
                QJsonObject{{"body", QJsonObject{{"sessionId", "s"}, {"qrPayload", "text"}}}},
                QJsonObject{{"body", QJsonObject()}}});
  const QDateTime now(QDate(2026, 1, 5), QTime(9, 7));
  session.setClock([now] { return now; });
  const VavivizCode code = runTask(session.newVavivizCode());
  EXPECT_EQ(code.id, "42");
  EXPECT_EQ(code.payload, R"({"sessionId":"42"})");
  EXPECT_EQ(code.expires, now.addSecs(300));
  EXPECT_EQ(runTask(session.newVavivizCode()).payload, R"("text")");
  EXPECT_EQ(failure(session.newVavivizCode()), std::make_pair(0, QString("No sign-in code was returned.")));
}

TEST_F(SessionTest, SignOutAndExpiry) {
  runTask(session.signIn(kEmail, kPassword));
  // The plan request must be over before requests are counted, or it could be mistaken for one
  // made by signOut.
  waitForChanges(2);
  const int requestsBefore = cloud.requests().size();
  runTask(session.signOut());
  EXPECT_EQ(session.phase(), SessionPhase::signedOut);
  EXPECT_EQ(session.plan(), std::nullopt);
  EXPECT_EQ(session.message(), std::nullopt);
  EXPECT_TRUE(sessionOnDisk().isEmpty());
  EXPECT_EQ(cloud.requests().size(), requestsBefore);

  runTask(session.signIn(kEmail, kPassword));
  // Two so far, one for the sign-out, two for the new sign-in and its plan.
  waitForChanges(5);
  cloud.tokens({{"email", kEmail}, {"expireAccess", true}, {"refreshMode", "empty"}});
  // An ordinary request that ends in 401 also ends the session; the message tells this apart from
  // a chosen sign-out, which leaves none.
  EXPECT_EQ(failure(client->get("/v2/sites")).first, 401);
  EXPECT_EQ(session.phase(), SessionPhase::signedOut);
  EXPECT_EQ(session.message(), QString("Your session has ended. Sign in again."));
  EXPECT_TRUE(sessionOnDisk().isEmpty());
  runTask(session.signIn(kEmail, kPassword));
  EXPECT_EQ(session.message(), std::nullopt);
}

TEST_F(SessionTest, RestoreInAFreshProcess) {
  runTask(session.signIn(kEmail, kPassword));
  // The child is this same program pointed at the same fake cloud, so the session it restores
  // cannot come from this process's memory.
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TWK_VAVIVIZ_API_ORIGIN", cloud.origin());
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {"--restore-child"});
  ASSERT_TRUE(child.waitForFinished(20000));
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_EQ(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), "SessionPhase.signedIn " + kEmail + " 2");

  client->clear();
  child.start(QCoreApplication::applicationFilePath(), {"--restore-child"});
  ASSERT_TRUE(child.waitForFinished(20000));
  EXPECT_TRUE(QString::fromUtf8(child.readAllStandardOutput()).startsWith("SessionPhase.signedOut"));
}

TEST_F(SessionTest, PermissionsFromTheClaims) {
  // A star covers every action of its area, or everything when alone. An empty list, a value that
  // is not a list and a missing claim each leave everything allowed.
  const struct {
    QByteArray claims;
    const char *area;
    const char *action;
    bool allowed;
  } cases[] = {
      {R"({"permissions":["videos:*"]})", "videos", "delete", true},
      {R"({"permissions":["videos:*"]})", "devices", "update", false},
      {R"({"permissions":["devices:control"]})", "devices", "control", true},
      {R"({"permissions":["devices:control"]})", "devices", "update", false},
      {R"({"permissions":["*"]})", "analytics", "read", true},
      {R"({"permissions":[]})", "devices", "update", true},
      {R"({"permissions":"videos:read"})", "devices", "update", true},
      {R"({})", "videos", "delete", true},
  };
  for (const auto &c : cases) {
    client->setTokens(accessWithClaims(c.claims));
    EXPECT_EQ(session.can(c.area, c.action), c.allowed) << c.claims.constData() << c.area;
  }
  client->setTokens(accessWithClaims(R"({"email":7,"site_id":"s9"})"));
  EXPECT_EQ(session.email(), "7");
  EXPECT_EQ(session.boundSite(), "s9");
}

TEST_F(SessionTest, PlanThatCannotLoad) {
  runTask(session.signIn(kEmail, kPassword));
  // The first plan must be in, so that the background load cannot take the scripted reply and
  // there is a plan to clear. A 500 clears it, unlike the 404 that reads as "Free plan".
  waitForChanges(2);
  cloud.script("GET", "/v2/subscriptions/current", {QJsonObject{{"status", 500}}});
  runTask(session.loadPlan());
  EXPECT_EQ(session.plan(), std::nullopt);
  EXPECT_TRUE(session.planRows().isEmpty());
}

}  // namespace
