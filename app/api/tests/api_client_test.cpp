/*
 * Exercises ApiClient against a fake cloud: how replies become values or errors, what requests
 * carry, and what happens on redirects, silence and a client destroyed in mid-call. A test queues
 * replies with cloud.script, runs the call through runTask or failure, then reads the cloud's
 * request log to see what really arrived. The log also holds the sign-in, so tests that index it
 * have to allow for that entry. Timing tests shrink the client's time-outs, and their delays are
 * chosen to fit the scale.
 */
#include "api_fixture.h"

#include <QJsonArray>
#include <QTest>

namespace {

// Scripts a JSON body; rawReply is for text sent as it stands under a chosen content type.
QJsonObject reply(int status, const QJsonValue &body) { return {{"status", status}, {"body", body}}; }

QJsonObject rawReply(int status, const QString &raw, const QString &contentType) {
  return {{"status", status}, {"raw", raw}, {"contentType", contentType}};
}

// A missing header reads as an empty text here, so absence has to be checked with hasHeader.
QString header(const QJsonValue &entry, const char *name) { return entry["headers"][QLatin1String(name)].toString(); }

bool hasHeader(const QJsonValue &entry, const char *name) {
  return entry["headers"].toObject().contains(QLatin1String(name));
}

using ApiClientTest = ApiTest;

// A usable `error` text comes before `message`. Only a missing or null `error` lets `message`
// through: an empty or numeric one leads to the general sentence with the status instead. Texts
// are trimmed, and a blank one also gives the general sentence.
TEST_F(ApiClientTest, ErrorSentences) {
  // One blank, 197 letters and one blank make 199 characters, just short enough to be shown; the
  // 200 below are refused.
  const QString chars199 = QString(" ") + QString(197, 'x') + " ";
  const QString chars200 = QString(200, 'y');
  // Plain text bodies are shown too, even HTML, while a JSON array gives the general sentence. A
  // 302 that names no target is reported as a failure like the 4xx and 5xx replies.
  const struct {
    QJsonObject reply;
    int status;
    QString message;
  } cases[] = {
      {reply(422, QJsonObject{{"message", "  Check the name.  "}}), 422, "Check the name."},
      {reply(400, QJsonObject{{"error", "Bad input."}, {"message", "ignored"}}), 400, "Bad input."},
      {reply(400, QJsonObject{{"error", ""}, {"message", "A sentence."}}), 400, "Request failed (400)."},
      {reply(400, QJsonObject{{"error", QJsonValue()}, {"message", "From message."}}), 400, "From message."},
      {reply(409, QJsonObject{{"error", 5}, {"message", "hidden"}}), 409, "Request failed (409)."},
      {reply(403, QJsonObject{{"message", "   "}}), 403, "Request failed (403)."},
      {reply(404, "  Not here.  "), 404, "Not here."},
      {reply(500, QJsonArray{"x"}), 500, "Request failed (500)."},
      {rawReply(503, chars199, "text/plain"), 503, QString(197, 'x')},
      {rawReply(503, chars200, "text/plain"), 503, "Request failed (503)."},
      {rawReply(502, "<html>Bad gateway</html>", "text/html"), 502, "<html>Bad gateway</html>"},
      {rawReply(500, "", "application/json"), 500, "Request failed (500)."},
      {rawReply(302, "", "application/json"), 302, "Request failed (302)."},
  };
  for (const auto &c : cases) {
    // Queues one reply per round, so each call meets exactly the case being checked.
    cloud.script("GET", "/v2/sites", {c.reply});
    const auto [status, message] = failure(client->get("/v2/sites"));
    EXPECT_EQ(status, c.status) << QJsonDocument(c.reply).toJson().constData();
    EXPECT_EQ(message, c.message) << QJsonDocument(c.reply).toJson().constData();
  }
}

TEST_F(ApiClientTest, SuccessfulBodies) {
  // An object is unwrapped to its `data` only when it also has `success`, whatever that says;
  // `data` alone stays as it is. Bodies are tried as JSON under any content type, which is why the
  // quotes around café disappear even for text/plain, and text that does not parse comes back as
  // plain text. An empty 204 gives null. Read as Latin-1, the two UTF-8 bytes of é become two
  // characters.
  const struct {
    QJsonObject reply;
    QJsonValue expected;
  } cases[] = {
      {reply(200, QJsonObject{{"success", true}, {"data", QJsonObject{{"a", 1}}}}), QJsonObject{{"a", 1}}},
      {reply(200, QJsonObject{{"success", false}, {"data", QJsonArray{1, 2}}}), QJsonArray{1, 2}},
      {reply(200, QJsonObject{{"data", QJsonObject{{"a", 1}}}}), QJsonObject{{"data", QJsonObject{{"a", 1}}}}},
      {reply(201, 7), 7},
      {reply(200, "text"), "text"},
      {QJsonObject{{"status", 204}}, QJsonValue()},
      {rawReply(200, "plain words", "text/plain"), "plain words"},
      {rawReply(200, "{broken", "application/json"), "{broken"},
      {rawReply(200, "\"café\"", "application/json"), "café"},
      {rawReply(200, "\"café\"", "text/plain; charset=utf-8"), "café"},
      // Without a charset anything but bare JSON is Latin-1.
      {rawReply(200, "\"café\"", "text/plain"), QString::fromLatin1("caf\xc3\xa9")},
      {rawReply(200, "\"café\"", ""), QString::fromLatin1("caf\xc3\xa9")},
  };
  for (const auto &c : cases) {
    cloud.script("GET", "/v2/sites", {c.reply});
    EXPECT_EQ(runTask(client->get("/v2/sites")), c.expected) << QJsonDocument(c.reply).toJson().constData();
  }
}

TEST_F(ApiClientTest, RequestsCarryTheRightHeadersAndBody) {
  signIn();
  // Taken after signIn, when the client holds the token that the later requests must carry.
  const QString bearer = "Bearer " + client->accessToken();
  cloud.script("POST", "/v2/auth/login", {reply(200, QJsonObject())});
  // The final false leaves the token out although the client is signed in.
  runTask(client->post("/v2/auth/login", {{"email", "x"}, {"name", "Café"}}, false));
  cloud.script("PUT", "/v2/devices/d1", {reply(200, QJsonObject())});
  runTask(client->put("/v2/devices/d1", {{"name", "Gate"}}));
  runTask(client->get("/v2/sites"));
  cloud.script("DELETE", "/v2/devices/d1", {QJsonObject{{"status", 204}}});
  // A 204 has no body, so the call answers null instead of failing.
  EXPECT_TRUE(runTask(client->del("/v2/devices/d1")).isNull());

  const QJsonArray log = cloud.requests();
  // The sign-in is entry 0, followed by the four calls in the order they were made.
  ASSERT_EQ(log.size(), 5);
  const QJsonValue login = log[1], put = log[2], get = log[3], del = log[4];
  // The body is compact JSON with é as plain UTF-8, not as an escape.
  EXPECT_EQ(login["body"].toString(), R"({"email":"x","name":"Café"})");
  EXPECT_EQ(header(login, "content-type"), "application/json");
  EXPECT_EQ(header(login, "accept"), "application/json");
  EXPECT_FALSE(hasHeader(login, "authorization"));
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["body"].toString(), R"({"name":"Gate"})");
  EXPECT_EQ(header(put, "authorization"), bearer);
  EXPECT_EQ(header(get, "authorization"), bearer);
  EXPECT_EQ(header(get, "accept"), "application/json");
  // A GET sends no body, so it must not announce a content type.
  EXPECT_FALSE(hasHeader(get, "content-type"));
  EXPECT_EQ(get["body"].toString(), "");
  EXPECT_EQ(del["method"], "DELETE");
  EXPECT_EQ(header(del, "authorization"), bearer);
}

TEST_F(ApiClientTest, QueriesAreFormEncoded) {
  signIn();
  // Form encoding writes a space as + and therefore a real plus as %2B; & and = inside a value
  // become %26 and %3D, so they cannot split it.
  runTask(client->get("/v2/sites", {{"q", "a b&c=d"}, {"é", "+/"}}));
  runTask(client->get("/v2/sites", {}));
  runTask(client->get("/v2/sites?limit=5", {}));
  // Parameters passed to the call replace a query already in the path: limit=5 is gone and only
  // offset=0 arrives. An empty set, as in the call above, leaves that query alone.
  runTask(client->get("/v2/sites?limit=5", {{"offset", "0"}}));
  const QJsonArray log = cloud.requests("GET", "/v2/sites");
  ASSERT_EQ(log.size(), 4);
  EXPECT_EQ(log[0]["query"], "q=a+b%26c%3Dd&%C3%A9=%2B%2F");
  // Null rather than empty: with no parameters the request has no query at all.
  EXPECT_TRUE(log[1]["query"].isNull());
  EXPECT_EQ(log[2]["query"], "limit=5");
  EXPECT_EQ(log[3]["query"], "offset=0");
}

// Dots are left alone among other characters, but a segment made of dots alone has them encoded
// twice. URL rules treat %2E like a plain dot, so after a single encoding ".." could still be
// resolved as a step up and the request would reach another path.
TEST_F(ApiClientTest, IdsAreOnePathSegment) {
  EXPECT_EQ(pathSegment("d/2"), "d%2F2");
  EXPECT_EQ(pathSegment("a b?c#d"), "a%20b%3Fc%23d");
  EXPECT_EQ(pathSegment("é"), "%C3%A9");
  EXPECT_EQ(pathSegment("cam.1-x_y~z"), "cam.1-x_y~z");
  EXPECT_EQ(pathSegment(".."), "%252E%252E");
  EXPECT_EQ(pathSegment("."), "%252E");
  EXPECT_EQ(pathSegment("..."), "%252E%252E%252E");

  signIn();
  const QJsonValue credentials = runTask(client->get("/v2/devices/" + pathSegment("d/2") + "/credentials"));
  EXPECT_EQ(credentials["password"], "");
  // The odd id arrives as a name that matches no device, hence 404. As a step up it would have
  // asked for /v2/credentials.
  EXPECT_EQ(failure(client->get("/v2/devices/" + pathSegment("..") + "/credentials")).first, 404);
  const QJsonArray log = cloud.requests();
  // The log shows the paths as they arrived, with the slash of the id still encoded.
  EXPECT_EQ(log[log.size() - 2]["path"], "/v2/devices/d%2F2/credentials");
  EXPECT_EQ(log[log.size() - 1]["path"], "/v2/devices/%252E%252E/credentials");
}

TEST_F(ApiClientTest, BearerTokenNeverFollowsARedirectToAnotherOrigin) {
  // A second server on its own port is a different origin, even on the same machine.
  FakeCloudProcess other;
  signIn();
  cloud.script("GET", "/v2/sites",
               {QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", other.origin() + "/v2/sites"}}}}});
  // The refused redirect surfaces as its own status, 302.
  EXPECT_EQ(failure(client->get("/v2/sites")).first, 302);
  // An empty log proves that no request went out to the other server, with or without the token.
  EXPECT_TRUE(other.requests().isEmpty());

  // Within the same origin the redirect is followed, token and all.
  cloud.script("GET", "/v2/sites",
               {QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", cloud.origin() + "/v2/devices"}}}}});
  // The `devices` array can only come from the redirect's target, so the redirect was followed.
  EXPECT_TRUE(runTask(client->get("/v2/sites"))["devices"].isArray());
}

TEST_F(ApiClientTest, NoServerAndSlowServer) {
  client->setTimeScale(0.01);  // 20 s -> 200 ms
  // The answer is due after 5000 ms, far beyond the shortened limit of 200 ms, so the time-out
  // ends the call.
  cloud.script("GET", "/v2/sites", {QJsonObject{{"delayMs", 5000}, {"body", QJsonObject()}}});
  // Status 0 stands for a call that got no HTTP answer; the sentence tells a time-out from a
  // failed connection.
  EXPECT_EQ(failure(client->get("/v2/sites")),
            std::make_pair(0, QString("The server did not answer. Check the connection.")));

  // Qt sends a request again when its connection closed before any answer: drop every try.
  const QJsonObject drop{{"drop", true}};
  cloud.script("GET", "/v2/sites", {drop, drop, drop, drop});
  EXPECT_EQ(failure(client->get("/v2/sites")),
            std::make_pair(0, QString("Could not reach the server. Check the connection.")));

  // Nothing is expected to listen on port 1, so the connection is refused at once.
  ApiClient nowhere(prefsStore("unused.json"), "http://127.0.0.1:1");
  EXPECT_EQ(failure(nowhere.get("/v2/sites")),
            std::make_pair(0, QString("Could not reach the server. Check the connection.")));
  // An empty origin has to fail like an unreachable server, through the same exception.
  ApiClient unset(prefsStore("unused.json"), QString());
  EXPECT_EQ(failure(unset.get("/v2/sites")).first, 0);
}

// Runs `task` to its end, noting that it ended; what it answered or threw does not matter.
QCoro::Task<> noteEnd(QCoro::Task<QJsonValue> task, bool *ended) {
  // Only an ApiException counts as an end; any other exception leaves *ended false. The flag is
  // written after the wait, so the bool must outlive the task.
  try {
    co_await std::move(task);
  } catch (const ApiException &) {
  }
  *ended = true;
}

// The client can go while a call waits (the program ends, a screen closes). Its pending replies
// go with it: neither the reply nor the call's time-out may resume the call into the freed client.
TEST_F(ApiClientTest, AClientGoneWhileACallWaitsIsNeverResumedIntoIt) {
  client->setTimeScale(0.01);  // 20 s -> 200 ms
  // The answer is due after 300 ms, later than the 200 ms time-out, so two separate events could
  // try to resume the call.
  cloud.script("GET", "/v2/sites", {QJsonObject{{"delayMs", 300}, {"body", QJsonObject()}}});
  // Declared before the task, so it is destroyed after it and the pointer stays valid.
  bool ended = false;
  QCoro::Task<> call = noteEnd(client->get("/v2/sites"), &ended);
  // Waits until the server has logged the request; otherwise the client might be destroyed before
  // anything was sent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !cloud.requests("GET", "/v2/sites").isEmpty(); }, 10000));
  client.reset();

  // Another client's slower call: by its answer both the reply and the time-out were due.
  ApiClient later(secureStore(), cloud.origin());
  cloud.script("GET", "/v2/later", {QJsonObject{{"delayMs", 600}, {"body", QJsonObject{{"n", 1}}}}});
  EXPECT_EQ(runTask(later.get("/v2/later"))["n"], 1);
  // The abandoned call neither answers nor throws; it simply does not go on.
  EXPECT_FALSE(ended);
}

TEST_F(ApiClientTest, ClaimsOfTheAccessToken) {
  // Builds the middle part of a token: base64url without padding, as JWTs use it.
  const auto payload = [](const QByteArray &json) {
    return QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  };
  client->setTokens("h." + payload(R"({"email":"é@example.test","n":1})") + ".sig");
  EXPECT_EQ(client->claims()["email"], "é@example.test");
  EXPECT_TRUE(client->signedIn());
  // In turn: no dots, no valid base64, an array instead of an object, no JSON, and an empty middle
  // part. Each gives empty claims rather than an exception.
  for (const QString &token :
       {QString("nodot"), QString("h.%%%.s"), "h." + payload("[1]"), "h." + payload("not json"), QString("h..s")}) {
    client->setTokens(token);
    EXPECT_TRUE(client->claims().isEmpty()) << qPrintable(token);
  }
  // Clearing must drop both the signed-in state and the claims read from the token.
  client->clear();
  EXPECT_FALSE(client->signedIn());
  EXPECT_TRUE(client->claims().isEmpty());
}

// The server's sentence is available through message() alone, so text made from what() or
// toString() does not contain it.
TEST(ApiExceptionText, CarriesOnlyTheStatus) {
  const ApiException e(404, "Not found.");
  EXPECT_EQ(e.toString(), "ApiException(404)");
  EXPECT_STREQ(e.what(), "ApiException(404)");
  EXPECT_EQ(e.message(), "Not found.");
}

}  // namespace
