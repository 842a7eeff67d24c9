/*
 * Asks the cloud about one camera and turns the replies into a finding, advice and a list of
 * steps. CameraCheck::gather fills CheckFacts from two requests, or three for a 4G camera, and
 * leaves a fact empty when its request fails. judge then works from the camera, those facts and
 * the given time alone, without any input or output. The step helpers word one line each, while
 * judge picks the finding through a chain of tests in which the first match wins, so their order
 * matters.
 */
#include "app/api/camera_check.h"

#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/json_read.h"

#include <QJsonObject>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Longer than the client's default of 20 seconds, because a sleeping camera can be slow to
// respond.
constexpr std::chrono::milliseconds kWakeTimeout = 25s;

// Phases reported as still trying. One that is neither listed here nor tested by name in
// _stationStep reads as "Not connected."
const QStringList kStillConnecting{QStringLiteral("queued"), QStringLiteral("connecting"),
                                   QStringLiteral("authenticating"), QStringLiteral("starting"),
                                   QStringLiteral("reconnecting")};

// The reply, or nothing when the request failed in any way.
QCoro::Task<std::optional<QJsonValue>> _answerOf(QCoro::Task<QJsonValue> request) {
  // Swallowing every exception lets a failed request cost only its own fact; gather goes on to
  // await the others.
  try {
    co_return co_await std::move(request);
  } catch (...) {
    co_return std::nullopt;
  }
}

// An empty optional means no usable reply to the wake request, and an empty text means the camera
// gave no answer. Neither counts as asleep or awake.
bool _asleep(const std::optional<QString> &wake) {
  return wake && (*wake == QLatin1String("sleep") || *wake == QLatin1String("ULPC"));
}

bool _awake(const std::optional<QString> &wake) { return wake && *wake == QLatin1String("activation"); }

QString _ago(const QDateTime &time, const QDateTime &now) {
  // Divisions round down: 119 seconds is 1 minute and reads "just now", 120 seconds reads "2
  // minutes ago", and 48 hours is the first to read as days, "2 days ago". A time ahead of `now`
  // gives a negative count and also reads "just now".
  const qint64 minutes = time.secsTo(now) / 60;
  if (minutes < 2) return QStringLiteral("just now");
  if (minutes < 60) return QStringLiteral("%1 minutes ago").arg(minutes);
  const qint64 hours = minutes / 60;
  if (hours > 47) return QStringLiteral("%1 days ago").arg(hours / 24);
  return QStringLiteral("%1 hours ago").arg(hours);
}

QString _capitalised(QString text) {
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

CheckStep _stationStep(const std::optional<QString> &phase) {
  const QString title = QStringLiteral("This station");
  if (!phase)
    return {title, Found::unsure,
            QStringLiteral("The camera is not on the wall now, so this station is not connected to it.")};
  if (*phase == QLatin1String("live")) return {title, Found::good, QStringLiteral("Playing.")};
  if (*phase == QLatin1String("authFailed"))
    return {title, Found::bad, QStringLiteral("The camera refused its password. The station does not keep trying it.")};
  if (*phase == QLatin1String("offline")) return {title, Found::bad, QStringLiteral("Could not reach the camera.")};
  if (*phase == QLatin1String("error"))
    return {title, Found::bad, QStringLiteral("Reached the camera, but video would not start.")};
  if (kStillConnecting.contains(*phase)) return {title, Found::unsure, QStringLiteral("Still trying to connect.")};
  return {title, Found::bad, QStringLiteral("Not connected.")};
}

CheckStep _heardStep(const CheckFacts &facts, const QDateTime &now) {
  const QString title = QStringLiteral("Last heard from");
  // `online` has three states: empty when the device request brought no object, otherwise what the
  // cloud reported. Only a reported offline camera may be called bad here.
  if (!facts.online) return {title, Found::unsure, QStringLiteral("Could not be asked.")};
  if (*facts.online) {
    QString text = QStringLiteral("In the last half hour");
    if (facts.lastHeard) text += QStringLiteral(" (") + _ago(*facts.lastHeard, now) + QStringLiteral(")");
    return {title, Found::good, text + QStringLiteral(".")};
  }
  if (!facts.lastHeard) return {title, Found::bad, QStringLiteral("Never: it has not reported to our cloud yet.")};
  return {title, Found::bad, _capitalised(_ago(*facts.lastHeard, now)) + QStringLiteral(".")};
}

CheckStep _cloudStep(const CheckFacts &facts) {
  const QString title = QStringLiteral("Our cloud");
  // cloudAsked separates a reply that settled nothing from a request that brought no usable reply.
  if (!facts.cloudOk)
    return {title, Found::unsure,
            facts.cloudAsked ? QStringLiteral("Could not say just now.") : QStringLiteral("Could not be asked.")};
  if (*facts.cloudOk) {
    // The service being on says nothing of the camera itself: no tick beside one the cloud reports offline.
    const bool reportedOffline = facts.online == false;
    // An empty `online` does not compare equal to false, so a failed device request leaves this
    // step good.
    return {title, reportedOffline ? Found::unsure : Found::good, QStringLiteral("The camera’s service is on.")};
  }
  return {title, Found::bad, QStringLiteral("Cannot reach this camera.")};
}

CheckStep _wakeStep(const std::optional<QString> &wake) {
  const QString title = QStringLiteral("Awake or asleep (4G)");
  if (!wake) return {title, Found::unsure, QStringLiteral("Could not be asked.")};
  if (_awake(wake)) return {title, Found::good, QStringLiteral("Awake.")};
  // Sleep is normal for a battery camera, so it counts as good as long as the camera answers.
  if (_asleep(wake))
    return {title, Found::good,
            QStringLiteral("Asleep, and it answers: it wakes when it sees movement or when someone views it.")};
  if (wake->isEmpty())
    return {title, Found::bad,
            QStringLiteral("No answer from the camera: it is switched off, out of battery, or has no signal.")};
  // A status not known here is quoted as it came, so that it is not lost from the findings.
  return {title, Found::bad, QStringLiteral("It answered \"") + *wake + QStringLiteral("\".")};
}

// The second line depends on the connection: SIM and signal for a 4G camera, Wi-Fi and router for
// others.
QStringList _atTheCamera(bool cellular) {
  return {
      QStringLiteral("Check that the camera is plugged in and switched on (is its light on?)."),
      cellular
          ? QStringLiteral(
                "Check that its SIM has data: top up or renew the plan if it has run out, and check there is mobile signal where it is mounted.")
          : QStringLiteral(
                "Check its Wi-Fi: is the router on, is the camera still in range, and has the Wi-Fi name or password changed?"),
      QStringLiteral("Switch the camera off and on again, wait two minutes, and run this check again."),
      QStringLiteral("If it is still not reachable after these, tell support: the findings go with your message.")};
}

const QStringList kResetList{
    QStringLiteral("Reset the camera: hold its reset button for about 10 seconds, until it restarts."),
    QStringLiteral("Open the camera in the Tarnwick™ mobile app, so it is set up again with a password we hold."),
    QStringLiteral("This station then connects to it by itself within a minute."),
    QStringLiteral("If it is still refused after a reset, tell support: the findings go with your message.")};

const QStringList kSleepList{
    QStringLiteral("Select it on the wall to wake it; a 4G camera can take up to half a minute to start."),
    QStringLiteral("It wakes by itself when it sees movement.")};

// Used when the camera is reachable but has no tile, so there is no playback attempt to judge.
const QStringList kOffWallList{QStringLiteral("Select it in the camera list to bring it onto the wall."),
                               QStringLiteral("If it then does not play, run this check again.")};

const QStringList kStuckList{
    QStringLiteral("Wait a minute: a camera on a weak connection can take several tries."),
    QStringLiteral("Too many people watching at once can also block it: close it on other phones or stations."),
    QStringLiteral(
        "Switch the camera off and on again. A camera that reports in but will not send video is usually stuck and a restart clears it.")};

}  // namespace

// The camera is taken by value because the coroutine suspends and the caller's object may be gone
// when it resumes.
QCoro::Task<CheckFacts> CameraCheck::gather(Camera camera, std::optional<QString> tileState) {
  CheckFacts facts;
  facts.phase = std::move(tileState);
  const QString devicePath = QStringLiteral("/v2/devices/") + pathSegment(camera.id());
  // All three run at once; each is awaited in turn.
  auto device = _answerOf(client_->get(devicePath));
  auto target = _answerOf(client_->get(devicePath + QStringLiteral("/connect-target")));
  // Stays empty for a camera that is not 4G. The wake path takes the serial, whereas the device
  // paths take the id.
  std::optional<QCoro::Task<std::optional<QJsonValue>>> wake;
  if (camera.cellular()) {
    wake.emplace(
        _answerOf(client_->post(QStringLiteral("/v2/streams/") + pathSegment(camera.serial()) + QStringLiteral("/wake"),
                                QJsonObject(), true, kWakeTimeout)));
  }

  if (const auto record = co_await std::move(device); record && record->isObject()) {
    const QJsonObject row = record->toObject();
    // Either field is enough. The first must be a real JSON true: with "is_online": 1 the camera
    // counts as online only if connection_status says so.
    facts.online = row.value(QLatin1String("is_online")) == QJsonValue(true) ||
                   row.value(QLatin1String("connection_status")) == QLatin1String("online");
    facts.lastHeard =
        jsonLocalTime(jsonEither(row, QStringLiteral("last_seen_at"), QStringLiteral("last_heartbeat_at")));
  }
  if (const auto answer = co_await std::move(target); answer && answer->isObject()) {
    const QJsonObject row = answer->toObject();
    // Set as soon as an object arrives, before its fields are read, so that a reply with neither
    // flag true leaves cloudOk empty but is still known to have come.
    facts.cloudAsked = true;
    // Tested first, so an inactivated camera is a failure even when its vuid_resolved is true.
    if (row.value(QLatin1String("inactivated")) == QJsonValue(true))
      facts.cloudOk = false;
    else if (row.value(QLatin1String("vuid_resolved")) == QJsonValue(true))
      facts.cloudOk = true;
  }
  if (wake) {
    if (const auto answer = co_await std::move(*wake); answer && answer->isObject())
      facts.wakeStatus = jsonText(answer->toObject().value(QLatin1String("status")));
  }
  co_return facts;
}

CheckResult judge(const Camera &camera, const CheckFacts &facts, const QDateTime &now) {
  const bool cellular = camera.cellular();
  CheckResult result;
  result.steps = {_stationStep(facts.phase), _heardStep(facts, now), _cloudStep(facts)};
  if (cellular) result.steps.append(_wakeStep(facts.wakeStatus));

  QString heard;
  // Begins with a space because it is appended to a finished sentence, and stays empty when the
  // cloud reports the camera online.
  if (facts.online != std::optional<bool>(true)) {
    heard = facts.lastHeard
                ? QStringLiteral(" It was last heard from ") + _ago(*facts.lastHeard, now) + QStringLiteral(".")
                : QStringLiteral(" It has never been heard from.");
  }
  // A 4G camera that reports itself awake is reachable even if the cloud still lists it as
  // offline.
  const bool reachable = facts.online == std::optional<bool>(true) || _awake(facts.wakeStatus);

  // The steps are already in `result`, so every return below carries them along with the finding.
  auto decide = [&result](QString finding, QStringList advice, std::optional<QString> reason, bool fine) {
    result.finding = std::move(finding);
    result.advice = std::move(advice);
    result.reason = std::move(reason);
    result.fine = fine;
    return result;
  };
  // Comes first because video playing here outweighs whatever the cloud says.
  if (facts.phase == QLatin1String("live"))
    return decide(QStringLiteral("Nothing is wrong: it is playing on this station."), {}, std::nullopt, true);
  if (facts.phase == QLatin1String("authFailed"))
    return decide(QStringLiteral("The camera refused its password. It needs to be reset."), kResetList,
                  QStringLiteral("bad_password"), false);
  // An empty cloudOk does not match: a failed or undecided reply is no proof that the cloud cannot
  // reach the camera.
  if (facts.cloudOk == std::optional<bool>(false))
    return decide(QStringLiteral("Our cloud cannot reach this camera.") + heard, _atTheCamera(cellular),
                  cellular ? QStringLiteral("sim_lapsed") : QStringLiteral("power"), false);
  // Must precede the reachability tests: a sleeping camera that the cloud lists as offline is not
  // `reachable` and would otherwise end at "This camera cannot be reached."
  if (cellular && _asleep(facts.wakeStatus))
    return decide(QStringLiteral("Nothing is wrong: the camera is asleep to save its battery, and it answers."),
                  kSleepList, std::nullopt, true);
  // Only an empty answer counts. When the wake request itself failed, wakeStatus holds nothing and
  // the later tests decide.
  if (cellular && facts.wakeStatus && facts.wakeStatus->isEmpty())
    return decide(QStringLiteral("The camera does not answer at all.") + heard, _atTheCamera(cellular),
                  QStringLiteral("power"), false);
  // Must come before the next test, which would blame the video of a camera this station has not
  // tried to play.
  if (reachable && !facts.phase)
    return decide(QStringLiteral("The camera is reachable. It is not on the wall, so it has not been tried from here."),
                  kOffWallList, std::nullopt, true);
  if (reachable)
    return decide(QStringLiteral("The camera is switched on and reachable, but its video does not start."), kStuckList,
                  QStringLiteral("wedged"), false);
  // Needs both facts missing. With one known, say online false and cloudOk empty, the camera is
  // judged unreachable below.
  if (!facts.cloudOk && !facts.online)
    return decide(QStringLiteral("The check could not reach our cloud, so it cannot say."),
                  {QStringLiteral("Check this PC’s internet connection and run the check again.")},
                  QStringLiteral("other"), false);
  return decide(QStringLiteral("This camera cannot be reached.") + heard, _atTheCamera(cellular),
                QStringLiteral("power"), false);
}

// Gives one line per fact, for example "Camera: Porch (A1), 4G", then "Finding: ..." and a "-
// title: text" line for each step in judge's order. Advice and reason are left out.
QString CheckResult::asText(const Camera &camera) const {
  QString head =
      QStringLiteral("Camera: ") + camera.name() + QStringLiteral(" (") + camera.serial() + QStringLiteral(")");
  if (camera.cellular()) head += QStringLiteral(", 4G");
  QStringList lines{head, QStringLiteral("Finding: ") + finding};
  for (const CheckStep &step : steps)
    lines.append(QStringLiteral("- ") + step.title + QStringLiteral(": ") + step.text);
  return lines.join(QLatin1Char('\n'));
}
