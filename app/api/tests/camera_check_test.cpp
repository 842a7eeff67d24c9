/*
 * Tests the camera check in its two halves: gather(), which collects facts about a camera through
 * the client, and judge(), which turns facts into a finding, a reason, advice and a list of steps.
 * The CameraJudge tests fill CheckFacts by hand and pass a fixed time, so sentences about elapsed
 * time can be compared word for word. The CheckOverCloud tests seed or script the fake cloud,
 * gather the facts from it and hand them on to judge(), this time on the real clock.
 */
#include "app/api/camera_check.h"
#include "app/api/cameras.h"

#include "api_fixture.h"

namespace {

// The two cameras below are built during static initialisation, where a throw ends the whole test
// program, so a bad row cannot go unnoticed.
Camera camera(const QByteArray &row) {
  const auto made = Camera::fromJson(QJsonDocument::fromJson(row).object());
  if (!made) throw std::runtime_error("bad camera row");
  return *made;
}

const Camera kWifi = camera(R"({"id": "d1", "serial_number": "TWK0001", "name": "Gate"})");
// Cellular on both counts, the DERU serial and the 4G connection type, so judge() gives it a
// fourth step about being awake or asleep.
const Camera kCellular =
    camera(R"({"id": "d9", "serial_number": "DERU0009", "name": "Barn", "connection_type": "4G"})");

// Local time. The judge tests count each lastHeard back from it, so the machine's time zone does
// not matter.
const QDateTime kNow(QDate(2026, 1, 5), QTime(12, 0));

// One word for each step, in the order judge() lists them: this station, last heard from, our
// cloud and, for a cellular camera, awake or asleep.
QStringList marks(const CheckResult &result) {
  QStringList out;
  for (const CheckStep &step : result.steps)
    out << (step.found == Found::good ? "good" : step.found == Found::bad ? "bad" : "unsure");
  return out;
}

// The marker returned for a missing step makes a failed comparison say so, where an empty string
// would look like a step without text.
QString stepText(const CheckResult &result, const QString &title) {
  for (const CheckStep &step : result.steps) {
    if (step.title == title) return step.text;
  }
  return "<no step>";
}

TEST(CameraJudge, PlayingIsFineWhateverTheCloudSays) {
  CheckFacts facts;
  facts.phase = "live";
  facts.online = false;
  facts.cloudOk = false;
  const CheckResult result = judge(kCellular, facts, kNow);
  EXPECT_EQ(result.finding, "Nothing is wrong: it is playing on this station.");
  EXPECT_TRUE(result.fine);
  EXPECT_EQ(result.reason, std::nullopt);
  EXPECT_TRUE(result.advice.isEmpty());
  // Playing settles the finding but not the steps: the cloud's two false facts are still marked
  // bad, and the last step is unsure because no wake status was given.
  EXPECT_EQ(marks(result), QStringList({"good", "bad", "bad", "unsure"}));
}

// Several rows fit more than one rule, and the finding shows which one wins: a refused password
// beats a camera the cloud can reach, and a sleeping cellular camera beats one that is merely off
// the wall.
TEST(CameraJudge, RulesInOrder) {
  struct Case {
    const char *name;
    // Refers to kWifi or kCellular, which outlive the table.
    const Camera &camera;
    CheckFacts facts;
    QString finding;
    std::optional<QString> reason;
    bool fine;
  };
  // cloudAsked follows cloudOk here, so an unknown cloudOk also means the cloud was not asked. The
  // case of asked but unanswered is in CloudStepAgreesWithWhatTheCloudReports.
  auto facts = [](std::optional<QString> phase, std::optional<bool> online, std::optional<bool> cloudOk,
                  std::optional<QString> wake, std::optional<QDateTime> lastHeard = std::nullopt) {
    CheckFacts f;
    f.phase = phase;
    f.online = online;
    f.cloudOk = cloudOk;
    f.cloudAsked = cloudOk.has_value();
    f.wakeStatus = wake;
    f.lastHeard = lastHeard;
    return f;
  };
  const std::optional<QString> none;
  const std::optional<bool> unknown;
  // An empty wake status differs from none: empty means the camera gave no answer, none means
  // there is nothing to report. For the ages, 7200 seconds read as 2 hours, while 59 * 60 seconds
  // stay in minutes.
  const Case cases[] = {
      {"refused password", kWifi, facts("authFailed", true, true, none),
       "The camera refused its password. It needs to be reset.", "bad_password", false},
      {"cloud cannot reach wifi", kWifi, facts(none, false, false, none),
       "Our cloud cannot reach this camera. It has never been heard from.", "power", false},
      {"asleep beats off-wall", kCellular, facts(none, true, true, "ULPC"),
       "Nothing is wrong: the camera is asleep to save its battery, and it answers.", none, true},
      {"no answer at all", kCellular, facts("offline", false, unknown, "", kNow.addSecs(-7200)),
       "The camera does not answer at all. It was last heard from 2 hours ago.", "power", false},
      {"reachable off the wall", kWifi, facts(none, true, unknown, none),
       "The camera is reachable. It is not on the wall, so it has not been tried from here.", none, true},
      {"awake but stuck", kCellular, facts("error", unknown, unknown, "activation"),
       "The camera is switched on and reachable, but its video does not start.", "wedged", false},
      {"nothing known", kWifi, facts("offline", unknown, unknown, none),
       "The check could not reach our cloud, so it cannot say.", "other", false},
      {"offline wifi", kWifi, facts("connecting", false, true, none, kNow.addSecs(-59 * 60)),
       "This camera cannot be reached. It was last heard from 59 minutes ago.", "power", false},
  };
  for (const Case &c : cases) {
    const CheckResult result = judge(c.camera, c.facts, kNow);
    EXPECT_EQ(result.finding, c.finding) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_EQ(result.fine, c.fine) << c.name;
  }
}

// The text follows cloudOk, but the mark also looks at online: a service that is on drops from
// good to unsure when the camera is reported offline. With cloudOk unknown, cloudAsked chooses
// between "Could not say just now." and "Could not be asked."
TEST(CameraJudge, CloudStepAgreesWithWhatTheCloudReports) {
  struct Case {
    std::optional<bool> online;
    std::optional<bool> cloudOk;
    bool cloudAsked;
    const char *mark;
    const char *text;
  };
  const std::optional<bool> unknown;
  const Case cases[] = {
      {true, true, true, "good", "The camera’s service is on."},
      {unknown, true, true, "good", "The camera’s service is on."},
      {false, true, true, "unsure", "The camera’s service is on."},
      {false, false, true, "bad", "Cannot reach this camera."},
      {true, false, true, "bad", "Cannot reach this camera."},
      {false, unknown, true, "unsure", "Could not say just now."},
      {false, unknown, false, "unsure", "Could not be asked."},
  };
  for (const Case &c : cases) {
    CheckFacts facts;
    facts.phase = "offline";
    facts.online = c.online;
    facts.lastHeard = kNow.addSecs(-11 * 3600);
    facts.cloudOk = c.cloudOk;
    facts.cloudAsked = c.cloudAsked;
    const CheckResult result = judge(kWifi, facts, kNow);
    // Names the row in a failure. A known bool prints as 0 or 1, so the second row reads "online
    // null, cloudOk 1".
    const QString what =
        QStringLiteral("online %1, cloudOk %2")
            .arg(c.online ? QString::number(*c.online) : "null", c.cloudOk ? QString::number(*c.cloudOk) : "null");
    EXPECT_EQ(stepText(result, "Our cloud"), c.text) << what.toStdString();
    // Index 2 is the cloud step. value() gives an empty string when there are fewer steps, so a
    // short list fails the comparison instead of reading out of range.
    EXPECT_EQ(marks(result).value(2), c.mark) << what.toStdString();
  }
}

TEST(CameraJudge, StepTexts) {
  CheckFacts facts;
  facts.online = true;
  facts.lastHeard = kNow.addSecs(-90);
  facts.cloudAsked = true;
  facts.wakeStatus = "busy";
  CheckResult result = judge(kCellular, facts, kNow);
  EXPECT_EQ(stepText(result, "This station"),
            "The camera is not on the wall now, so this station is not connected to it.");
  // An online camera gets the half-hour sentence with the age in brackets; the offline cameras
  // below get the age alone.
  EXPECT_EQ(stepText(result, "Last heard from"), "In the last half hour (just now).");
  EXPECT_EQ(stepText(result, "Our cloud"), "Could not say just now.");
  // The status "busy" is quoted as it came and marked bad, unlike "ULPC" and "sleep", which are
  // taken as a camera that is asleep and answers.
  EXPECT_EQ(stepText(result, "Awake or asleep (4G)"), "It answered \"busy\".");
  EXPECT_EQ(marks(result), QStringList({"unsure", "good", "unsure", "bad"}));

  struct Ago {
    int seconds;
    const char *text;
  };
  // The ages sit near the borders between units: 90 seconds still count as just now, 59 minutes
  // stay in minutes, 47 hours stay in hours and 48 hours become 2 days.
  for (const Ago &ago : {Ago{90, "Just now."}, Ago{59 * 60, "59 minutes ago."}, Ago{47 * 3600, "47 hours ago."},
                         Ago{48 * 3600, "2 days ago."}, Ago{3600, "1 hours ago."}}) {
    CheckFacts offline;
    offline.online = false;
    offline.lastHeard = kNow.addSecs(-ago.seconds);
    EXPECT_EQ(stepText(judge(kWifi, offline, kNow), "Last heard from"), ago.text);
  }
  CheckFacts never;
  never.online = false;
  EXPECT_EQ(stepText(judge(kWifi, never, kNow), "Last heard from"), "Never: it has not reported to our cloud yet.");
  // cloudAsked was never set on these facts, which reads as not asked.
  EXPECT_EQ(stepText(judge(kWifi, never, kNow), "Our cloud"), "Could not be asked.");

  // Pairs of wall phase and expected sentence. Two phases share the "still trying" sentence, while
  // offline and error tell a camera that was not reached from one that was reached but gave no
  // video.
  const char *phases[][2] = {{"queued", "Still trying to connect."},
                             {"reconnecting", "Still trying to connect."},
                             {"offline", "Could not reach the camera."},
                             {"error", "Reached the camera, but video would not start."},
                             {"authFailed", "The camera refused its password. The station does not keep trying it."},
                             {"paused", "Not connected."}};
  for (const auto &phase : phases) {
    CheckFacts onWall;
    onWall.phase = phase[0];
    EXPECT_EQ(stepText(judge(kWifi, onWall, kNow), "This station"), phase[1]) << phase[0];
  }
}

TEST(CameraJudge, AsText) {
  CheckFacts facts;
  facts.phase = "live";
  EXPECT_EQ(judge(kWifi, facts, kNow).asText(kWifi),
            "Camera: Gate (TWK0001)\n"
            "Finding: Nothing is wrong: it is playing on this station.\n"
            "- This station: Playing.\n"
            "- Last heard from: Could not be asked.\n"
            "- Our cloud: Could not be asked.");
  const QString cellular = judge(kCellular, facts, kNow).asText(kCellular);
  // Two heading lines and four steps make six lines, hence five line breaks. The Wi-Fi text above
  // has one step fewer, as the awake step is for cellular cameras.
  EXPECT_EQ(cellular.count('\n'), 5);
  EXPECT_TRUE(cellular.startsWith("Camera: Barn (DERU0009), 4G\n"));
  EXPECT_TRUE(cellular.endsWith("\n- Awake or asleep (4G): Could not be asked."));
}

// ---- Gathering over the real fake cloud. ----

QJsonObject checkSeed() {
  QJsonObject seed = standardSeed();
  // Three days and ten minutes before the real clock, because the cloud tests call judge() without
  // a fixed time. The age then stays at 3 whole days for almost another day, however long the test
  // runs.
  const QString threeDaysAgo = QDateTime::currentDateTimeUtc().addDays(-3).addSecs(-600).toString(Qt::ISODate);
  seed["devices"] = QJsonArray{
      QJsonObject{{"id", "d1"}, {"serial", "TWK0001"}, {"name", "Gate"}, {"online", false}, {"connectionType", "wifi"}},
      QJsonObject{{"id", "d8"}, {"serial", "DERU0008"}, {"name", "Field"}, {"online", true}, {"connectionType", "4G"}},
      QJsonObject{{"id", "d9"},
                  {"serial", "DERU0009"},
                  {"name", "Barn"},
                  {"online", false},
                  {"connectionType", "4G"},
                  {"lastSeen", threeDaysAgo}}};
  // Connect targets are keyed by device id, but wake replies by serial number. DERU0009 has no
  // wake reply, which SimLapsed relies on.
  seed["connectTargets"] = QJsonObject{{"d9", QJsonObject{{"vuid_resolved", false}, {"inactivated", true}}}};
  seed["wakeReplies"] = QJsonObject{{"DERU0008", QJsonObject{{"status", "sleep"}}}};
  return seed;
}

class CheckOverCloud : public ApiTest {
 protected:
  // The base class is built first, so the client exists when check takes its pointer. Signing in
  // here gives each test a client that already holds tokens.
  CheckOverCloud() : ApiTest(checkSeed()), check(client.get()) { signIn(); }

  // Takes the camera from the cloud's list, so the test works on a row as the repository parsed
  // it. An unknown id throws and fails the test.
  Camera device(const QString &id) {
    for (const Camera &camera : runTask(CamerasRepository(client.get()).cameras())) {
      if (camera.id() == id) return camera;
    }
    throw std::runtime_error("no such camera");
  }

  CameraCheck check;
};

TEST_F(CheckOverCloud, AsleepCellularCameraOffTheWall) {
  const Camera field = device("d8");
  // The second argument is the wall's phase, and nullopt means the camera is not on the wall.
  // Because this camera is cellular, gather() also sends a wake request, which is counted below.
  const CheckFacts facts = runTask(check.gather(field, std::nullopt));
  EXPECT_EQ(facts.online, true);
  EXPECT_EQ(facts.cloudOk, true);
  EXPECT_EQ(facts.wakeStatus, QString("sleep"));
  const QJsonArray wakes = cloud.requests("POST", "/v2/streams/DERU0008/wake");
  ASSERT_EQ(wakes.size(), 1);
  EXPECT_EQ(wakes[0].toObject()["body"].toString(), "{}");

  const CheckResult result = judge(field, facts);
  EXPECT_EQ(result.steps.size(), 4);
  EXPECT_TRUE(result.fine);
  EXPECT_EQ(result.finding, "Nothing is wrong: the camera is asleep to save its battery, and it answers.");
  EXPECT_EQ(result.advice,
            QStringList({"Select it on the wall to wake it; a 4G camera can take up to half a minute to start.",
                         "It wakes by itself when it sees movement."}));
}

TEST_F(CheckOverCloud, CloudUnreachable) {
  const Camera gate = device("d1");
  cloud.script("GET", "/v2/devices/d1", {QJsonObject{{"status", 502}}});
  // Two kinds of failure: an error status above, and here a page of HTML where JSON is expected.
  // Both must end as unset facts and not as an exception out of gather().
  cloud.script("GET", "/v2/devices/d1/connect-target", {QJsonObject{{"raw", "<html>"}, {"contentType", "text/html"}}});
  const CheckFacts facts = runTask(check.gather(gate, QString("offline")));
  EXPECT_EQ(facts.online, std::nullopt);
  EXPECT_EQ(facts.cloudOk, std::nullopt);
  EXPECT_FALSE(facts.cloudAsked);
  EXPECT_TRUE(cloud.requests("POST", "/v2/streams/TWK0001/wake").isEmpty());  // Wi-Fi: no wake-up

  const CheckResult result = judge(gate, facts);
  // Three marks, as a Wi-Fi camera has no awake step. The bad one comes from the "offline" phase
  // passed in, the two unsure ones from the unset facts.
  EXPECT_EQ(marks(result), QStringList({"bad", "unsure", "unsure"}));
  EXPECT_EQ(result.finding, "The check could not reach our cloud, so it cannot say.");
  EXPECT_EQ(result.advice, QStringList({"Check this PC’s internet connection and run the check again."}));
  EXPECT_EQ(result.reason, QString("other"));
  EXPECT_FALSE(result.fine);
}

TEST_F(CheckOverCloud, SimLapsed) {
  const Camera barn = device("d9");
  const CheckFacts facts = runTask(check.gather(barn, std::nullopt));
  EXPECT_EQ(facts.online, false);
  EXPECT_TRUE(facts.cloudAsked);
  EXPECT_EQ(facts.cloudOk, false);
  // Set but empty: the camera was tried and did not answer. That leads to the "No answer from the
  // camera" step checked at the end.
  EXPECT_EQ(facts.wakeStatus, QString(""));

  const CheckResult result = judge(barn, facts);
  EXPECT_EQ(result.finding, "Our cloud cannot reach this camera. It was last heard from 3 days ago.");
  // The finding is worded as for the unreachable Wi-Fi camera in RulesInOrder; the reason tells
  // the two apart, being "power" there.
  EXPECT_EQ(result.reason, QString("sim_lapsed"));
  EXPECT_FALSE(result.fine);
  // Stops the test on a list of another length, since the next check reads advice[1].
  ASSERT_EQ(result.advice.size(), 4);
  EXPECT_EQ(result.advice[1],
            "Check that its SIM has data: top up or renew the plan if it has run out, and check "
            "there is mobile signal where it is mounted.");
  EXPECT_EQ(stepText(result, "Our cloud"), "Cannot reach this camera.");
  EXPECT_EQ(stepText(result, "Awake or asleep (4G)"),
            "No answer from the camera: it is switched off, out of battery, or has no signal.");
}

}  // namespace
