/*
 * Runs the fake cloud as a separate process, talks to it over HTTP like a client and checks what
 * comes back. A test hands over a seed, signs in for a bearer token where the route needs one, and
 * reads the JSON answers; scripts, tokens, sign-in approvals, presence and card erasure go through
 * the control calls. Tests on the shared fixture get a fresh process with the common seed, the
 * others start one or more with their own. State lives in that process, so the order of requests
 * within a test matters: some reads move things on, such as picking up a sign-in or finishing a
 * search.
 */
#include "fake_cloud_process.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Several values are here for their edge cases: an email with capitals, a device id with a slash,
// a numeric id without name or password, and one route whose envelope is switched off. Tests
// compare whole rows with this data, so a change here reaches several of them.
QJsonObject seed() {
  return QJsonDocument::fromJson(R"({
    "accounts": [{"email": "Op@Example.test", "password": "pw", "claims": {"site_id": "s1"}}],
    "sites": [{"id": "s1", "name": "One"}],
    "devices": [{"id": "a/b", "serial": "S1", "online": false, "connectionType": "4g",
                 "location": {"latitude": 1.5, "name": "Front"}, "firmware": "1.2", "password": "p"},
                {"id": 7, "serial": "S7"}],
    "envelope": {"GET /v2/sites": false}
  })")
      .object();
}

// The body is wrapped in brackets so that a bare value parses as well as an object. Text that is
// not JSON gives an undefined value, which then fails the comparison. The request must have got an
// answer, as the result is read unchecked.
QJsonValue json(const httplib::Result &result) {
  return QJsonDocument::fromJson("[" + QByteArray::fromStdString(result->body) + "]").array().at(0);
}

// Polls until `done` holds, at most 10 s.
bool eventually(const std::function<bool()> &done) {
  // The steady clock keeps the limit at 10 s even when the system time is changed. The condition
  // is tried before the first sleep, so one that already holds costs no wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class FakeCloudTest : public ::testing::Test {
 protected:
  FakeCloudTest() : http("127.0.0.1", cloud.port()) {}

  QString signIn() {
    const auto result =
        http.Post("/v2/auth/login", R"({"email":"op@example.test","password":"pw"})", "application/json");
    return json(result)["data"]["access_token"].toString();
  }
  httplib::Result get(const std::string &path, const QString &token = QString()) {
    httplib::Headers headers;
    if (!token.isEmpty()) headers.emplace("Authorization", "Bearer " + token.toStdString());
    return http.Get(path, headers);
  }

  // Must stay above http: members are built in the order they are declared, and the client needs
  // the port of the running process. They go in reverse order, so the client is gone before the
  // process.
  FakeCloudProcess cloud{seed()};
  httplib::Client http;
};

TEST_F(FakeCloudTest, TokensCarryClaimsAndTheServerKeepsTheirState) {
  const QString token = signIn();
  // The token has the three dot-separated parts of a JWT, and the middle one holds the claims.
  // They are base64url without "=" padding, which is why the decoder is given that alphabet.
  const QStringList parts = token.split('.');
  ASSERT_EQ(parts.size(), 3);
  EXPECT_FALSE(parts[1].contains('='));
  const QJsonObject claims =
      QJsonDocument::fromJson(QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding)).object();
  EXPECT_EQ(claims["email"], "Op@Example.test");
  EXPECT_EQ(claims["site_id"], "s1");

  EXPECT_EQ(get("/v2/devices", token)->status, 200);
  // The claims are real but the outer parts are made up, so a server that merely read the claims
  // would let this in.
  EXPECT_EQ(get("/v2/devices", "forged." + parts[1] + ".sig")->status, 401);
  EXPECT_EQ(get("/v2/devices")->status, 401);
  // The token's text does not change here: it is refused afterwards because the server marked it
  // expired, and a new sign-in works at once.
  cloud.tokens({{"email", "op@example.test"}, {"expireAccess", true}});
  EXPECT_EQ(get("/v2/devices", token)->status, 401);
  EXPECT_EQ(json(get("/v2/devices", signIn()))["success"], true);

  cloud.reset();
  // Checked before the next request, which would itself be logged.
  EXPECT_TRUE(cloud.requests().isEmpty());
  EXPECT_EQ(get("/v2/devices", token)->status, 401);
}

TEST_F(FakeCloudTest, RowsEnvelopesAndPathParameters) {
  const QString token = signIn();
  const QJsonValue devices = json(get("/v2/devices", token))["data"]["devices"];
  // Compares the whole row, so an extra field fails too: the seed's "password" must not show up.
  // "serial" and "online" arrive under other names, and "location" is flattened into latitude and
  // location_name.
  EXPECT_EQ(devices[0].toObject(), QJsonDocument::fromJson(R"({"id":"a/b","serial_number":"S1","is_online":false,
              "connection_status":"offline","connection_type":"4g","latitude":1.5,
              "location_name":"Front","firmware":"1.2"})")
                                       .object());
  // The seed's "envelope" entry sets this route to false, so the answer has no "success" or "data"
  // around it.
  EXPECT_EQ(json(get("/v2/sites", token)).toObject(),
            QJsonDocument::fromJson(R"({"sites":[{"id":"s1","name":"One"}],"limited":false})").object());
  // The encoded slash keeps "a/b" one path segment, so it can match the {id} of the route.
  EXPECT_EQ(json(get("/v2/devices/a%2Fb/credentials", token))["data"]["password"], "p");
  // This device has no password in the seed; the answer is null and not an error.
  EXPECT_EQ(json(get("/v2/devices/7/credentials", token))["data"]["password"], QJsonValue());
  // With a plain slash the id becomes two segments and no route matches, hence the general "Not
  // found.".
  const auto missing = get("/v2/devices/a/b/credentials", token);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json(missing)["error"], "Not found.");
  EXPECT_EQ(json(get("/v2/subscriptions/current", token))["error"], "No active subscription.");
}

TEST_F(FakeCloudTest, ScriptsAnswerFirstAndTheLogShowsWhatWasSent) {
  // Two replies are queued under the route's pattern, with the method in lower case. They are used
  // in order, whatever id the request names, and the first of them sends its text unparsed under a
  // status of its own.
  cloud.script("get", "/v2/devices/{id}/credentials",
               {QJsonObject{{"status", 418},
                            {"raw", "teapot"},
                            {"contentType", "text/plain"},
                            {"headers", QJsonObject{{"X-Extra", "1"}}}},
                QJsonObject{{"body", QJsonObject{{"a", 1}}}, {"envelope", true}}});
  // Sent without a token: a scripted answer comes before the sign-in check. The encoded space and
  // "&" are there for the log checks below.
  const auto first = get("/v2/devices/x%20y/credentials?q=a%26b");
  EXPECT_EQ(first->status, 418);
  EXPECT_EQ(first->body, "teapot");
  EXPECT_EQ(first->get_header_value("X-Extra"), "1");
  // The same pattern matches another id, and "envelope" wraps the body, so the value sits under
  // "data".
  EXPECT_EQ(json(get("/v2/devices/z/credentials"))["data"]["a"], 1);
  EXPECT_EQ(get("/v2/devices/z/credentials")->status, 401);  // the script is used up

  const QJsonArray log = cloud.requests();
  // Three requests and no more: the control call that set the script is not logged, while the one
  // that ended in 401 is.
  ASSERT_EQ(log.size(), 3);
  // The log keeps the path as it was sent, still encoded, so a test can check a client's own
  // encoding.
  EXPECT_EQ(log[0]["path"].toString(), "/v2/devices/x%20y/credentials");
  EXPECT_EQ(log[0]["query"].toString(), "q=a%26b");
  // A request without "?" is logged with a null query, not an empty one.
  EXPECT_EQ(log[1]["query"], QJsonValue());
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_TRUE(log[0]["headers"].toObject().contains("host"));
  // httplib adds the socket's addresses to its headers; the server leaves them out, so the log
  // holds what the client sent.
  EXPECT_FALSE(log[0]["headers"].toObject().contains("remote_addr"));
}

TEST_F(FakeCloudTest, QrSessionsAreApprovedOnceAndNeverAnswer401) {
  const auto first = json(http.Get("/v2/auth/vaviviz/session"))["data"]["sessionId"].toString();
  const auto second = json(http.Get("/v2/auth/vaviviz/session"))["data"]["sessionId"].toString();
  // Asks with a token that was never issued: the status route must answer by the code alone, as a
  // 401 here would mean the token had been checked.
  const auto status = [&](const QString &id) {
    return json(get(("/v2/auth/vaviviz/status/" + id).toStdString(), "bogus"))["data"];
  };
  EXPECT_EQ(status(first)["status"], "pending");
  cloud.approveQr("OP@example.test");  // the newest pending one
  // Two codes are pending and the approval named neither, so the second got it and the first is
  // still waiting.
  EXPECT_EQ(status(first)["authenticated"], false);
  const QJsonValue approved = status(second);
  EXPECT_EQ(approved["authenticated"], true);
  EXPECT_FALSE(approved["token"].toString().isEmpty());
  // The read above handed out the token and used the code up, so asking again gives "used" and no
  // second sign-in.
  EXPECT_EQ(status(second)["status"], "used");
  EXPECT_EQ(get("/v2/auth/vaviviz/status/unknown", "bogus")->status, 404);

  int code = 0;
  // An unknown account is a 404, an unknown refresh mode a 400; both go through the control
  // routes, which report the status in code.
  cloud.control("POST", "/__control/qr/approve", {{"email", "nobody@example.test"}}, &code);
  EXPECT_EQ(code, 404);
  cloud.control("POST", "/__control/tokens", {{"email", "op@example.test"}, {"refreshMode", "sideways"}}, &code);
  EXPECT_EQ(code, 400);
}

// The phone can only approve a code the cloud issued, that is still alive and that no phone
// approved before; once the station signed in with the newest code there is nothing to approve.
TEST(FakeCloudQr, ApprovalRefusesCodesThePhoneCannotHaveScanned) {
  // Two clouds with the same account: the first gives codes their normal life, the second 0
  // seconds, so its codes have expired as soon as they are issued and the test need not wait.
  const QJsonArray accounts{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}};
  FakeCloudProcess cloud(QJsonObject{{"accounts", accounts}});
  FakeCloudProcess shortLived(QJsonObject{{"accounts", accounts}, {"qrSeconds", 0}});
  // The helpers take the cloud as an argument and make a client for each call, since the test
  // talks to two processes.
  const auto issue = [](const FakeCloudProcess &at) {
    httplib::Client http("127.0.0.1", at.port());
    return json(http.Get("/v2/auth/vaviviz/session"))["data"]["sessionId"].toString();
  };
  // This is more than a look: reading the status of an approved code signs the station in and uses
  // the code up.
  const auto pickUp = [](const FakeCloudProcess &at, const QString &id) {
    httplib::Client http("127.0.0.1", at.port());
    return json(http.Get(("/v2/auth/vaviviz/status/" + id).toStdString()))["data"]["authenticated"].toBool();
  };
  const auto approve = [](const FakeCloudProcess &at, const QString &id) {
    QJsonObject body{{"email", "op@example.test"}};
    // Without a sessionId the cloud chooses the code itself, which is a case of its own below; an
    // empty one must therefore not be sent.
    if (!id.isEmpty()) body["sessionId"] = id;
    int status = 0;
    const QJsonValue reply = at.control("POST", "/__control/qr/approve", body, &status);
    return std::make_pair(status, reply["error"].toString());
  };

  // Nothing was issued yet, so an unnamed approval finds no code at all. Once codes exist but none
  // is waiting, the same call gives 409 or 410 instead.
  EXPECT_EQ(approve(cloud, QString()), std::make_pair(404, QString("No such sign-in code.")));
  const QString used = issue(cloud);
  EXPECT_EQ(approve(cloud, QString()).first, 200);
  // Approved but not picked up yet has its own message; after pickUp the same code answers
  // "already used", as the table checks.
  EXPECT_EQ(approve(cloud, used), std::make_pair(409, QString("This sign-in code is already approved.")));
  ASSERT_TRUE(pickUp(cloud, used));
  // Issued before the newest and left unapproved, so that the table can show an unnamed approval
  // does not fall back to it.
  const QString stale = issue(cloud);
  const QString newest = issue(cloud);
  ASSERT_EQ(approve(cloud, QString()).first, 200);  // the newest, the one on the station's screen
  ASSERT_TRUE(pickUp(cloud, newest));
  const QString expired = issue(shortLived);

  const struct {
    const FakeCloudProcess &at;
    QString id;
    int status;
    const char *error;
  } cases[] = {
      {cloud, "qr-never-issued", 404, "No such sign-in code."},
      {cloud, used, 409, "This sign-in code was already used."},
      // The station signed in with its newest code: an unnamed approval finds nothing waiting,
      // even with an older code of the same screen still pending.
      {cloud, QString(), 409, "This sign-in code was already used."},
      {shortLived, expired, 410, "This sign-in code has expired."},
      {shortLived, QString(), 410, "This sign-in code has expired."},
  };
  // The rows do not depend on their order, because a refusal changes nothing. The id is printed on
  // a mismatch, and an empty one marks an unnamed approval.
  for (const auto &c : cases)
    EXPECT_EQ(approve(c.at, c.id), std::make_pair(c.status, QString(c.error))) << c.id.toStdString();
  EXPECT_FALSE(pickUp(shortLived, expired));
  // A refused approval leaves the code as it was: the older code can still be approved by name.
  EXPECT_EQ(approve(cloud, stale).first, 200);
  EXPECT_TRUE(pickUp(cloud, stale));
}

// With a support team in the seed, a new ticket and each later reply of the user are answered
// after the set time: the team's message, and the ticket waits for the user.
TEST(FakeCloudSupport, TheTeamAnswersWhatTheUserWroteLast) {
  // The seed gives the team a first "answer" but no "laterAnswer", so the second answer has to be
  // the built-in text. 300 ms is long enough to see the ticket unanswered and short enough to wait
  // for.
  FakeCloudProcess cloud(QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
      {"devices", QJsonArray{QJsonObject{{"id", "d1"}, {"serial", "S1"}, {"name", "Gate"}}}},
      {"supportTeam", QJsonObject{{"name", "Maya"}, {"answerAfterMs", 300}, {"answer", "Unplug it, please."}}}});
  httplib::Client http("127.0.0.1", cloud.port());
  const std::string token =
      "Bearer " + json(http.Post("/v2/auth/login", R"({"email":"op@example.test","password":"pw"})",
                                 "application/json"))["data"]["access_token"]
                      .toString()
                      .toStdString();
  const httplib::Headers auth{{"Authorization", token}};
  const QJsonValue opened =
      json(http.Post("/v2/support/tickets", auth, R"({"subject":"Gate drops","body":"It drops.","device_id":"d1"})",
                     "application/json"))["data"];
  const std::string path = "/v2/support/tickets/" + opened["id"].toString().toStdString();
  const auto ticket = [&] { return json(http.Get(path, auth))["data"]; };
  // Writes the messages as one line, such as "customer agent:Maya", so one comparison checks
  // order, roles and names. The user's messages carry no author_name and show the bare role.
  const auto roles = [](const QJsonValue &t) {
    QStringList out;
    for (const QJsonValue &m : t["messages"].toArray())
      out << m["author_role"].toString() + (m["author_name"].isString() ? ":" + m["author_name"].toString() : "");
    return out.join(' ');
  };
  EXPECT_EQ(opened["status"], "open");
  // This read must arrive within the 300 ms, so a shorter delay in the seed would put the check at
  // risk.
  EXPECT_EQ(ticket()["status"], "open");  // not before its time

  // The reads themselves bring the answer about: the cloud adds it on the first request after it
  // is due.
  ASSERT_TRUE(eventually([&] { return ticket()["status"] == "waiting_customer"; }));
  QJsonValue answered = ticket();
  EXPECT_EQ(roles(answered), "customer agent:Maya");
  EXPECT_EQ(answered["messages"][1]["body"], "Unplug it, please.");
  EXPECT_EQ(answered["message_count"], 2);
  // The ticket takes the time of the answer it got, not the time at which it was read.
  EXPECT_EQ(answered["updated_at"], answered["messages"][1]["created_at"]);
  const QJsonArray list = json(http.Get("/v2/support/tickets", auth))["data"].toArray();
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(list[0]["status"], "waiting_customer");
  // The list leaves the messages out, so the count is what shows that the answer arrived.
  EXPECT_EQ(list[0]["message_count"], 2);

  // The user's reply hands it back to the team, which answers again in its own words.
  const QJsonValue replied =
      json(http.Post(path + "/messages", auth, R"({"body":"Did that."})", "application/json"))["data"];
  // The reply moves the ticket from "waiting_customer" to "agent", which also makes the wait below
  // meaningful: the old status would end it at once.
  EXPECT_EQ(replied["status"], "agent");
  ASSERT_TRUE(eventually([&] { return ticket()["status"] == "waiting_customer"; }));
  answered = ticket();
  EXPECT_EQ(roles(answered), "customer agent:Maya customer agent:Maya");
  // Index 3 is the second answer, after customer, agent and customer. It must differ from the
  // seeded first one.
  EXPECT_NE(answered["messages"][3]["body"], "Unplug it, please.");
}

// What the rendezvous servers report: a camera is online while any server holds it and was seen
// then the moment it is asked about; once none holds it, it was last seen at the latest
// registration any server reported, however often it is asked.
TEST_F(FakeCloudTest, PresenceReportsMoveTheOnlineFlagAndLastSeen) {
  const QString token = signIn();
  // Reads the row anew at each call, since the last-seen time of an online camera depends on when
  // it is asked.
  const auto row = [&] { return json(get("/v2/devices", token))["data"]["devices"][0].toObject(); };
  const auto seenAt = [&] { return QDateTime::fromString(row()["last_seen_at"].toString(), Qt::ISODateWithMs); };
  EXPECT_EQ(row()["is_online"], false);
  // One report from one server about S1, with the time it registered there in ms since the epoch;
  // returns the status of the control call.
  const auto report = [&](const char *server, bool online, const QDateTime &seen) {
    int code = 0;
    cloud.control("POST", "/__control/presence",
                  {{"serial", "S1"}, {"online", online}, {"server", server}, {"seen", seen.toMSecsSinceEpoch()}},
                  &code);
    return code;
  };
  // Registered a while ago at both servers, and held since.
  const QDateTime early = QDateTime::currentDateTimeUtc().addSecs(-600);
  // 90.123 s after the first time. The odd milliseconds make sure the exact value is kept, not one
  // rounded to seconds.
  const QDateTime later = early.addMSecs(90123);
  EXPECT_EQ(report("127.0.0.2", true, early), 200);
  EXPECT_EQ(report("127.0.0.3", true, early), 200);
  EXPECT_EQ(row()["is_online"], true);
  EXPECT_EQ(row()["connection_status"], "online");
  // One millisecond earlier than now, as leeway. Both registrations are ten minutes old, so a
  // last-seen time this recent can only come from the moment of asking.
  const QDateTime asked = QDateTime::currentDateTimeUtc().addMSecs(-1);
  EXPECT_GE(seenAt(), asked);
  // Gone from one server, the other still holds it: still seen now.
  EXPECT_EQ(report("127.0.0.2", false, later), 200);
  // The report that the camera is gone counts for its own server alone.
  EXPECT_EQ(row()["is_online"], true);
  EXPECT_GE(seenAt(), asked);
  // Gone from both: the latest registration either reported, and it stays.
  EXPECT_EQ(report("127.0.0.3", false, early), 200);
  EXPECT_EQ(row()["is_online"], false);
  // The last report carried the older time, so the newest time must win and not the newest report.
  // Asking again gives the same value, as the camera is no longer held.
  EXPECT_EQ(seenAt(), later);
  EXPECT_EQ(json(get("/v2/devices/a%2Fb", token))["data"].toObject()["last_seen_at"].toString(),
            row()["last_seen_at"].toString());

  int code = 0;
  // An unknown serial is a 404, and a report that does not say whether the camera is online a 400.
  cloud.control("POST", "/__control/presence", {{"serial", "S9"}, {"online", true}}, &code);
  EXPECT_EQ(code, 404);
  cloud.control("POST", "/__control/presence", {{"serial", "S1"}}, &code);
  EXPECT_EQ(code, 400);
}

// The assistant's allowance is the plan's, and a question about a span answers from that span's
// alerts only.
TEST(FakeCloudAssistant, CreditsFollowThePlanAndAnswersTheAskedSpan) {
  // Hours are local and sent as UTC, because "today" and "last night" are meant in local time. The
  // alerts lie on both sides of the spans asked about: today at 8 and 3, yesterday at 23 and 15.
  const QDate today = QDate::currentDate();
  const auto at = [](QDate day, int hour) { return QDateTime(day, QTime(hour, 0)).toUTC().toString(Qt::ISODate); };
  QJsonArray alerts;
  for (const auto &[id, day, hour] :
       std::vector<std::tuple<QString, QDate, int>>{{"morning", today, 8},
                                                    {"night-late", today, 3},
                                                    {"night-early", today.addDays(-1), 23},
                                                    {"afternoon", today.addDays(-1), 15}})
    alerts.append(QJsonObject{{"id", id}, {"created_at", at(day, hour)}, {"label", id}, {"vuid", "S1"}});
  // The allowance is a feature of the plan and its value is text, "200", while the cloud answers
  // with a number.
  const QJsonObject plan = QJsonDocument::fromJson(R"({"plan": {"name": "Pro", "features": [
      {"feature_key": "ai_credits_monthly", "feature_value": "200"}]}, "status": "active"})")
                               .object();
  FakeCloudProcess cloud(QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}, {"subscription", plan}},
                              QJsonObject{{"email", "free@example.test"}, {"password", "pw"}}}},
      {"alerts", alerts}});
  httplib::Client http("127.0.0.1", cloud.port());
  const auto tokenOf = [&](const char *email) {
    const std::string body = std::string(R"({"email":")") + email + R"(","password":"pw"})";
    return "Bearer " +
           json(http.Post("/v2/auth/login", body, "application/json"))["data"]["access_token"].toString().toStdString();
  };
  const httplib::Headers op{{"Authorization", tokenOf("op@example.test")}};
  const QJsonValue credits = json(http.Get("/v2/alerts/ai/credits", op))["data"];
  EXPECT_EQ(credits["limit"], 200);
  EXPECT_EQ(credits["remaining"], 200);
  // This account has no subscription and gets the default of 50.
  EXPECT_EQ(json(http.Get("/v2/alerts/ai/credits", {{"Authorization", tokenOf("free@example.test")}}))["data"]["limit"],
            50);

  // Gives the labels of the evidence in the order it came, newest first. Each call spends a
  // credit, which the last check of this test counts.
  const auto ask = [&](const QString &question) {
    const QByteArray body = QJsonDocument(QJsonObject{{"question", question}, {"history", QJsonArray()}}).toJson();
    QStringList labels;
    for (const QJsonValue &e :
         json(http.Post("/v2/alerts/ask", op, body.toStdString(), "application/json"))["data"]["evidence"].toArray())
      labels << e["label"].toString();
    return labels.join(' ');
  };
  // From 21:00 to 06:00 the alerts of 23:00 and 03:00 fit, while those at 15:00 and 08:00 fall
  // outside.
  EXPECT_EQ(ask("Write a clear, shareable staff briefing about the security activity last night (roughly 9pm "
                "yesterday through 6am today)."),
            "night-late night-early");
  EXPECT_EQ(ask("Write a clear, shareable staff briefing about the security activity today."), "morning night-late");
  // A date in the question stands for that whole day, so the 23:00 alert belongs here as well as
  // to last night.
  EXPECT_EQ(ask("Write a clear, shareable staff briefing about the security activity on " +
                today.addDays(-1).toString(Qt::ISODate) + "."),
            "night-early afternoon");
  // No span is named, so all four alerts qualify, but the evidence stops at three and the oldest
  // is left out.
  EXPECT_EQ(ask("Was anyone here?"), "morning night-late night-early");
  // Four questions were asked above, so 200 becomes 196; another ask call in this test would
  // change the number.
  EXPECT_EQ(json(http.Get("/v2/alerts/ai/credits", op))["data"]["remaining"], 196);
}

// A question in the assistant's own words ("How many people today?") is answered from the span
// and the kind of alert it names, not from every alert of the account.
TEST(FakeCloudAssistant, AnswersTheSpanAndKindAQuestionNames) {
  // Five alerts of one camera that no device in the seed names. "person" and "human" are both
  // used, as the cloud has to count them as the same kind.
  const QDate today = QDate::currentDate();
  const auto at = [](QDate day, int hour) { return QDateTime(day, QTime(hour, 0)).toUTC().toString(Qt::ISODate); };
  QJsonArray alerts;
  for (const auto &[label, day, hour] :
       std::vector<std::tuple<QString, QDate, int>>{{"person", today, 9},
                                                    {"vehicle", today, 8},
                                                    {"person", today, 2},
                                                    {"human", today.addDays(-1), 15},
                                                    {"vehicle", today.addDays(-3), 12}})
    alerts.append(
        QJsonObject{{"id", label + at(day, hour)}, {"created_at", at(day, hour)}, {"label", label}, {"vuid", "S1"}});
  FakeCloudProcess cloud(QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}}, {"alerts", alerts}});
  httplib::Client http("127.0.0.1", cloud.port());
  const std::string login = R"({"email":"op@example.test","password":"pw"})";
  const httplib::Headers op{
      {"Authorization", "Bearer " + json(http.Post("/v2/auth/login", login, "application/json"))["data"]["access_token"]
                                        .toString()
                                        .toStdString()}};
  // pictures is the size of the evidence, which is at most three even when the answer counts more.
  struct Case {
    QString question, answer;
    int pictures;
  };
  // People today are the alerts at 9 and 2; the latter is also the one of last night. Yesterday's
  // "human" counts as a person. The vehicle of three days ago belongs to "this week" on whatever
  // weekday the test runs. The camera goes by its serial, as no device gives it a name. "Next
  // year" is no span the cloud knows, so the last answer counts the vehicles of the whole account.
  for (const Case &c : std::vector<Case>{
           {"How many people today?", "There were 2 alerts of a person today. They are shown below.", 2},
           {"Was anyone here last night?", "There was 1 alert last night. It is shown below.", 1},
           {"Any vehicles this week?", "There were 2 alerts of a vehicle this week. They are shown below.", 2},
           {"Any people yesterday?", "There was 1 alert of a person yesterday. It is shown below.", 1},
           {"Which camera is busiest?", "S1 is the busiest camera, with all 5 alerts. The newest are shown below.", 3},
           {"How many cars on Sunday next year?", "The account has 2 alerts of a vehicle. They are shown below.", 2}}) {
    const QByteArray body = QJsonDocument(QJsonObject{{"question", c.question}, {"history", QJsonArray()}}).toJson();
    const QJsonValue reply = json(http.Post("/v2/alerts/ask", op, body.toStdString(), "application/json"))["data"];
    // Compared word for word, so singular and plural forms are checked along with the numbers.
    EXPECT_EQ(reply["answer"].toString(), c.answer) << c.question.toStdString();
    EXPECT_EQ(reply["evidence"].toArray().size(), c.pictures) << c.question.toStdString();
  }
}

// The assistant's other questions are answered for what they ask (busiest camera, peak hour,
// noise, a written report's timeline), over the span they name; one it cannot answer is told what
// it can.
TEST(FakeCloudAssistant, AnswersWhatAQuestionAsks) {
  // Seven alerts from two cameras: four from S1 and three from S2. Four of them fall between 9 and
  // 10 on different days, and two are plain motion, both at night. The counts in the expected
  // answers follow from this table, so an added alert changes many of them.
  const QDate today = QDate::currentDate();
  const auto at = [](QDate day, int hour, int minute) {
    return QDateTime(day, QTime(hour, minute)).toUTC().toString(Qt::ISODate);
  };
  QJsonArray alerts;  // newest first, as the cloud lists them
  for (const auto &[label, serial, day, hour, minute] :
       std::vector<std::tuple<QString, QString, QDate, int, int>>{{"vehicle", "S1", today, 9, 30},
                                                                  {"person", "S1", today, 9, 5},
                                                                  {"motion", "S2", today, 2, 0},
                                                                  {"motion", "S2", today.addDays(-1), 23, 0},
                                                                  {"person", "S1", today.addDays(-1), 15, 0},
                                                                  {"vehicle", "S2", today.addDays(-3), 9, 10},
                                                                  {"person", "S1", today.addDays(-4), 9, 40}})
    alerts.append(QJsonObject{
        {"id", serial + at(day, hour, minute)},
        {"created_at", at(day, hour, minute)},
        {"label", label},
        {"vuid", serial},
        {"payload", alerts.isEmpty() ? QJsonObject{{"cover_key", "a.jpg"}, {"video_key", "a.mp4"}} : QJsonObject{}}});
  // The devices give the serials their names, which the answers use. "suppressed" is the number
  // the cloud held back, and an answer mentions it when the question covers the whole account.
  FakeCloudProcess cloud(
      QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
                  {"devices", QJsonArray{QJsonObject{{"id", "c1"}, {"serial", "S1"}, {"name", "Front door"}},
                                         QJsonObject{{"id", "c2"}, {"serial", "S2"}, {"name", "Reception"}}}},
                  {"alerts", alerts},
                  {"suppressed", 7}});
  httplib::Client http("127.0.0.1", cloud.port());
  const std::string login = R"({"email":"op@example.test","password":"pw"})";
  const httplib::Headers op{
      {"Authorization", "Bearer " + json(http.Post("/v2/auth/login", login, "application/json"))["data"]["access_token"]
                                        .toString()
                                        .toStdString()}};
  struct Case {
    QString question, answer, shown;  // shown: the evidence's cameras and labels, newest first
  };
  // Today has three alerts, two of them from Front door. Yesterday each camera has one, at 23:00
  // and 15:00, so they tie and the newer is named first and shown. The peak hour holds 9:30, 9:05,
  // 9:10 and 9:40, but evidence stops at three, so 9:40 is left out. Noise over a span leaves out
  // the seven held back. "Apart from people" must not turn a noise question into one about people.
  // A report lists its timeline oldest first, while the evidence stays newest first. The weather
  // question gets help and no evidence.
  for (const Case &c : std::vector<Case>{
           {"Which camera is busiest?",
            "Front door is the busiest camera, with 4 of the 7 alerts. The newest are shown below.",
            "Front door vehicle, Front door person, Front door person"},
           {"Which camera is busiest today?",
            "Front door is the busiest camera, with 2 of the 3 alerts today. They are shown below.",
            "Front door vehicle, Front door person"},
           {"Which camera was busiest last night?",
            "Reception is the busiest camera, with both alerts last night. They are shown below.",
            "Reception motion, Reception motion"},
           {"Which camera was busiest yesterday?",
            "Reception and Front door are the busiest cameras yesterday, with 1 alert each. It is shown below.",
            "Reception motion"},
           {"When does activity peak?",
            "Activity peaks between 09:00 and 10:00, with 4 of the 7 alerts. The newest are shown below.",
            "Front door vehicle, Front door person, Reception vehicle"},
           {"How much of this is noise?",
            "2 of the 7 alerts are plain motion, with nothing recognised in them. The cloud also held back 7 as noise "
            "before they became alerts. They are shown below.",
            "Reception motion, Reception motion"},
           {"How much noise today?",
            "1 of the 3 alerts today is plain motion, with nothing recognised in it. It is shown below.",
            "Reception motion"},
           {"Was it noisy this week, apart from people?",
            "2 of the 7 alerts this week are plain motion, with nothing recognised in them. They are shown below.",
            "Reception motion, Reception motion"},
           {"Which camera is busiest for people?",
            "Front door is the busiest camera, with all 3 alerts of a person. They are shown below.",
            "Front door person, Front door person, Front door person"},
           {"Write a clear, shareable incident report about the security activity today.",
            "There were 3 alerts in that time.\n\n## Timeline\n- 02:00, Reception, motion\n- 09:05, Front door, "
            "person\n- 09:30, Front door, vehicle (snapshot and clip)\n\n## Notable / needs attention\n- Person at "
            "Front door at 09:05\n- Vehicle at Front door at 09:30\n",
            "Front door vehicle, Front door person, Reception motion"},
           {"Write a clear, shareable staff briefing about the security activity last night (roughly 9pm yesterday "
            "through 6am today).",
            "There were 2 alerts in that time.\n\n## Timeline\n- 23:00, Reception, motion\n- 02:00, Reception, "
            "motion\n\n## Notable / needs attention\n- Nothing but plain motion.\n",
            "Reception motion, Reception motion"},
           {"What is the weather like?",
            "I can answer from your alerts: how many there were (today, yesterday, last night or this week; of people "
            "or vehicles), which camera is busiest, when activity peaks and how much of it is noise.",
            ""}}) {
    const QByteArray body = QJsonDocument(QJsonObject{{"question", c.question}, {"history", QJsonArray()}}).toJson();
    const QJsonValue reply = json(http.Post("/v2/alerts/ask", op, body.toStdString(), "application/json"))["data"];
    EXPECT_EQ(reply["answer"].toString(), c.answer) << c.question.toStdString();
    // Joins camera and label for each piece of evidence, so one comparison covers choice, order
    // and number; no evidence gives an empty text.
    QStringList shown;
    for (const QJsonValue &e : reply["evidence"].toArray())
      shown << e["camera"].toString() + " " + e["label"].toString();
    EXPECT_EQ(shown.join(", "), c.shown) << c.question.toStdString();
  }
}

// The daily counts cover every day of the asked span, quiet days as 0, oldest first.
TEST(FakeCloudInsights, EveryDayOfTheSpanHasACount) {
  // The daily counts go by UTC days, so the times here are UTC, unlike the local ones of the
  // assistant's tests.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const QDate today = now.date();
  const auto noon = [](QDate day) { return QDateTime(day, QTime(12, 0), Qt::UTC).toString(Qt::ISODate); };
  QJsonArray alerts;
  // One alert now, two three days ago and one seven days ago. The last lies just outside a span of
  // seven days, which counts today and the six days before it.
  for (const QString &at :
       {now.toString(Qt::ISODate), noon(today.addDays(-3)), noon(today.addDays(-3)), noon(today.addDays(-7))})
    alerts.append(QJsonObject{{"id", at}, {"created_at", at}, {"label", "person"}, {"vuid", "S1"}});
  FakeCloudProcess cloud(QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}}, {"alerts", alerts}});
  httplib::Client http("127.0.0.1", cloud.port());
  const std::string token = json(http.Post("/v2/auth/login", R"({"email":"op@example.test","password":"pw"})",
                                           "application/json"))["data"]["access_token"]
                                .toString()
                                .toStdString();
  for (const int days : {1, 7}) {
    const QJsonValue data = json(
        http.Get("/v2/alerts/insights?days=" + std::to_string(days), {{"Authorization", "Bearer " + token}}))["data"];
    QStringList rows;
    for (const QJsonValue &row : data["by_day"].toArray())
      rows << row["date"].toString() + "=" + QString::number(row["count"].toInt());
    QStringList expected;
    // Built from the oldest day to today: for 7 days the counts are 0 0 0 2 0 0 1, for one day
    // just 1. Days without alerts must be present as 0.
    for (int back = days - 1; back >= 0; --back)
      expected << today.addDays(-back).toString(Qt::ISODate) + "=" + (back == 0 ? "1" : back == 3 ? "2" : "0");
    EXPECT_EQ(rows.join(' ').toStdString(), expected.join(' ').toStdString()) << days;
    // The total over the span: 1 for today alone, and 1 + 2 = 3 for the week, without the alert of
    // seven days ago.
    EXPECT_EQ(data["shown"].toInt(), days == 1 ? 1 : 3) << days;
  }
}

// A card search over seeded moments finds those of the asked camera, day and hours that show
// what the question names; the first read is still running; each match has its own picture.
TEST(FakeCloudCardSearch, FindsTheMomentsAQuestionNames) {
  // Holds the picture that one of the moments names as its "thumb". It has to outlive the
  // requests, since the folder is deleted with this object.
  QTemporaryDir dir;
  const QString parcel = dir.filePath("parcel.jpg");
  QFile file(parcel);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("parcel picture");
  file.close();
  // Four moments of S1 and one of S2, which has the same word and almost the same time as two of
  // them and must stay out of their results. The path of the picture is put in for %1.
  const QJsonArray moments = QJsonDocument::fromJson(QStringLiteral(R"([
      {"camera": "S1", "start": "2026-03-05T01:18:40", "note": "waits", "words": ["person", "someone"]},
      {"camera": "S1", "start": "2026-03-05T01:27:05", "note": "parcel", "words": ["person", "parcel", "delivery"],
       "thumb": "%1"},
      {"camera": "S1", "start": "2026-03-05T10:05:00", "note": "van", "words": ["van", "vehicle", "delivery"]},
      {"camera": "S1", "start": "2026-03-04T19:25:00", "note": "dog", "words": ["dog", "pet"]},
      {"camera": "S2", "start": "2026-03-05T01:20:00", "note": "other camera", "words": ["person"]}])")
                                                         .arg(parcel)
                                                         .toUtf8())
                                 .array();
  FakeCloudProcess cloud(
      QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
                  {"cardSearch", QJsonObject{{"total", 40}, {"moments", moments}}}});
  httplib::Client http("127.0.0.1", cloud.port());
  const std::string login = R"({"email":"op@example.test","password":"pw"})";
  const httplib::Headers op{
      {"Authorization", "Bearer " + json(http.Post("/v2/auth/login", login, "application/json"))["data"]["access_token"]
                                        .toString()
                                        .toStdString()}};
  // Empty from and to mean the whole day; notes lists the expected matches in order.
  struct Case {
    QString camera, date, from, to, query, notes;
  };
  // Words match in any case, so "DELIVERY" finds parcel and van. From 00:00 to 06:00 the van of
  // 10:05 drops out. From 06:00 to 12:00 the van is the one moment left, and it shows no person.
  // The dog is found on its own date. "A white car" names no word of any moment and finds nothing,
  // which is still a finished search.
  for (const Case &c : std::vector<Case>{{"S1", "20260305", "", "", "A person at the door", "waits parcel"},
                                         {"S1", "20260305", "", "", "Any DELIVERY?", "parcel van"},
                                         {"S1", "20260305", "00:00", "06:00", "a delivery", "parcel"},
                                         {"S1", "20260305", "06:00", "12:00", "a person", ""},
                                         {"S1", "20260304", "", "", "the dog", "dog"},
                                         {"S2", "20260305", "", "", "person", "other camera"},
                                         {"S1", "20260305", "", "", "a white car", ""}}) {
    const std::string body =
        QJsonDocument(
            QJsonObject{{"camera", c.camera}, {"date", c.date}, {"from", c.from}, {"to", c.to}, {"query", c.query}})
            .toJson()
            .toStdString();
    const std::string id =
        json(http.Post("/v2/alerts/card-search", op, body, "application/json"))["data"]["id"].toString().toStdString();
    // The first read reports a running search without matches and the second one the result, so
    // these two reads must stay in this order with none between them.
    const QJsonValue running = json(http.Get("/v2/alerts/card-search/" + id, op))["data"];
    EXPECT_EQ(running["state"], "running") << c.query.toStdString();
    EXPECT_EQ(running["matches"].toArray().size(), 0) << c.query.toStdString();
    const QJsonValue finished = json(http.Get("/v2/alerts/card-search/" + id, op))["data"];
    EXPECT_EQ(finished["state"], "finished") << c.query.toStdString();
    // The seed's "total", the same for each search and also when nothing matches.
    EXPECT_EQ(finished["checked"], 40) << c.query.toStdString();
    QStringList notes;
    for (const QJsonValue &match : finished["matches"].toArray()) notes << match["note"].toString();
    EXPECT_EQ(notes.join(' '), c.notes) << c.query.toStdString();
    if (c.notes == "waits parcel") {
      // Pictures are numbered by match from 0: "waits" is 0 and "parcel" is 1, the one with a
      // file. There is no third match, so 2 is a 404.
      const auto picture = http.Get("/v2/alerts/card-search/" + id + "/thumb/1", op);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->body, "parcel picture");
      EXPECT_EQ(http.Get("/v2/alerts/card-search/" + id + "/thumb/2", op)->status, 404);
    }
  }
}

// A camera that erased its card tells the cloud: the card stays in place but holds nothing, and
// the assistant's searches find none of its moments. Another camera's card keeps everything.
TEST(FakeCloudCards, AnErasedCardStaysInPlaceEmpty) {
  // One recorded day with one segment and the file it plays. Both cameras get a copy, so erasing
  // one can be compared with the other.
  const QJsonObject card = QJsonDocument::fromJson(R"({
      "days": ["2026-03-05"],
      "segments": {"2026-03-05": [{"file": "/sd/a.ts", "start": "2026-03-05T01:00:00", "seconds": 60}]},
      "files": {"/sd/a.ts": {"pieces": ["none.ts"], "pieceSeconds": 2}}})")
                               .object();
  // One moment for each camera at the same time and with the same word, told apart by the camera
  // alone.
  const QJsonArray moments = QJsonDocument::fromJson(R"([
      {"camera": "S1", "start": "2026-03-05T01:00:30", "note": "front", "words": ["person"]},
      {"camera": "S7", "start": "2026-03-05T01:00:30", "note": "back", "words": ["person"]}])")
                                 .array();
  // Cards are filed under the device id as text, so the numeric id 7 has its card under "7". cam-2
  // has none, for the refusals at the end.
  FakeCloudProcess cloud(QJsonObject{
      {"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
      {"devices", QJsonArray{QJsonObject{{"id", "cam-1"}, {"serial", "S1"}}, QJsonObject{{"id", 7}, {"serial", "S7"}},
                             QJsonObject{{"id", "cam-2"}, {"serial", "S2"}}}},
      {"cards", QJsonObject{{"cam-1", card}, {"7", card}}},
      {"cardSearch", QJsonObject{{"total", 10}, {"moments", moments}}}});
  httplib::Client http("127.0.0.1", cloud.port());
  const std::string login = R"({"email":"op@example.test","password":"pw"})";
  const httplib::Headers op{
      {"Authorization", "Bearer " + json(http.Post("/v2/auth/login", login, "application/json"))["data"]["access_token"]
                                        .toString()
                                        .toStdString()}};
  const auto days = [&](const std::string &id) {
    return json(http.Get("/v2/streams/" + id + "/sd/days", op))["data"]["days"].toArray().size();
  };
  const auto segments = [&](const std::string &id) {
    return json(http.Get("/v2/streams/" + id + "/sd/day?date=2026-03-05", op))["data"]["segments"].toArray().size();
  };
  const auto plays = [&](const std::string &id) {
    return http.Post("/v2/streams/" + id + "/sd/play", op, R"({"file":"/sd/a.ts"})", "application/json")->status;
  };
  // Runs a whole search and counts the matches. A search is still running on its first read, so it
  // is read until finished, at most ten times.
  const auto found = [&](const QString &camera) {
    const std::string body = QJsonDocument(QJsonObject{{"camera", camera}, {"date", "20260305"}, {"query", "a person"}})
                                 .toJson()
                                 .toStdString();
    const std::string id =
        json(http.Post("/v2/alerts/card-search", op, body, "application/json"))["data"]["id"].toString().toStdString();
    QJsonValue search;
    for (int asked = 0; asked < 10 && search["state"] != "finished"; ++asked)
      search = json(http.Get("/v2/alerts/card-search/" + id, op))["data"];
    return search["matches"].toArray().size();
  };
  // The card must have something on it first, or the zeros after the erasure would prove nothing.
  ASSERT_EQ(days("cam-1"), 1);
  ASSERT_EQ(segments("cam-1"), 1);
  ASSERT_EQ(found("S1"), 1);
  const auto erase = [&](const QJsonObject &body) {
    int code = 0;
    cloud.control("POST", "/__control/cards/erase", body, &code);
    return code;
  };
  // The card is named by the camera's serial here, while the stream routes below use the device
  // id.
  EXPECT_EQ(erase({{"serial", "S1"}}), 200);
  EXPECT_EQ(days("cam-1"), 0);
  EXPECT_EQ(segments("cam-1"), 0);
  // With the card empty its file is gone too, so it can no longer be played.
  EXPECT_EQ(plays("cam-1"), 404);
  EXPECT_EQ(found("S1"), 0);
  // The other card, under a number id.
  EXPECT_EQ(days("7"), 1);
  EXPECT_EQ(segments("7"), 1);
  EXPECT_EQ(plays("7"), 200);
  EXPECT_EQ(found("S7"), 1);
  EXPECT_EQ(erase({{"serial", "S7"}}), 200);
  EXPECT_EQ(days("7"), 0);
  // A camera without a card, an unknown one, and no serial.
  EXPECT_EQ(erase({{"serial", "S2"}}), 404);
  EXPECT_EQ(http.Get("/v2/streams/cam-2/sd/days", op)->status, 404);
  EXPECT_EQ(erase({{"serial", "S9"}}), 404);
  EXPECT_EQ(erase({}), 404);
}

// A media entry that names a file: sent whole, in ranges, stalled after a given byte, or 404.
TEST(FakeCloudMedia, FilesAreSentWholeInRangesAndCanStall) {
  QTemporaryDir dir;
  std::string bytes;
  // The values repeat every 256 bytes, but each block is shifted by one: byte 0 is 0 and byte 256
  // is 1. A range sent from the wrong block therefore does not match.
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  const QString path = dir.filePath("clip.mp4");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  // Closing writes out what is still buffered; the cloud reads the file from another process and
  // would otherwise find it short.
  file.close();
  // Three entries: the plain file, the same one stalling after 100000 bytes, and one whose file
  // does not exist. No account is seeded, as media is asked for without a token.
  FakeCloudProcess cloud(QJsonObject{
      {"media",
       QJsonObject{{"clip", QJsonObject{{"contentType", "video/mp4"}, {"file", path}}},
                   {"stall", QJsonObject{{"contentType", "video/mp4"}, {"file", path}, {"stallAfterBytes", 100000}}},
                   {"gone", QJsonObject{{"file", dir.filePath("none.mp4")}}}}}});
  httplib::Client http("127.0.0.1", cloud.port());

  const auto whole = http.Get("/v2/media?key=clip");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  // Compared inside EXPECT_TRUE, so a mismatch does not print 300000 bytes.
  EXPECT_TRUE(whole->body == bytes);

  // Both ends of a range are included: 1000 to 70999 is 70000 bytes.
  const auto part = http.Get("/v2/media?key=clip", {{"Range", "bytes=1000-70999"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == bytes.substr(1000, 70000));

  EXPECT_EQ(http.Get("/v2/media?key=gone")->status, 404);

  // The stalled body: the head and the first bytes arrive, then nothing until the client gives up.
  httplib::Client slow("127.0.0.1", cloud.port());
  // Ends the stalled read after one second without data; it is set on a client of its own, so the
  // other requests keep the normal limit.
  slow.set_read_timeout(1, 0);
  std::string received;
  // The receiver collects the bytes as they come, because the request ends in a timeout and its
  // result has no body to read. Returning true asks for more.
  const auto stalled = slow.Get("/v2/media?key=stall", [&](const char *data, size_t size) {
    received.append(data, size);
    return true;
  });
  EXPECT_FALSE(stalled);
  // Exactly the seeded number: the cloud sent everything before the stall and nothing after it.
  EXPECT_EQ(received.size(), 100000u);
  EXPECT_TRUE(received == bytes.substr(0, 100000));
  // The server still answers others meanwhile.
  EXPECT_EQ(http.Get("/v2/media?key=clip", {{"Range", "bytes=0-9"}})->body, bytes.substr(0, 10));
}

TEST(FakeCloudCommandLine, RefusesBadArguments) {
  // A port that is no number, a seed that cannot be read and an unknown option.
  for (const QStringList &arguments :
       {QStringList{"--port", "x"}, QStringList{"--seed", "/nonexistent/seed.json"}, QStringList{"--verbose"}}) {
    QProcess process;
    process.start(FAKE_CLOUD_BINARY, arguments);
    // A program that accepted the arguments would go on serving, so the wait runs out after 10 s
    // and the test fails here.
    ASSERT_TRUE(process.waitForFinished(10000));
    // Exit code 2 and a message that starts with the program's name are what a caller can rely on
    // for bad arguments.
    EXPECT_EQ(process.exitCode(), 2) << qPrintable(arguments.join(' '));
    EXPECT_TRUE(process.readAllStandardError().startsWith("fake_cloud: "));
  }
}

}  // namespace
