#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class ApiClient;
class Camera;

// The mark of one step of a check.
enum class Found { good, unsure, bad };

struct CheckStep {
  QString title;
  Found found = Found::unsure;
  QString text;
};

// What the cloud and this station know of one camera; null fields could not be learnt.
struct CheckFacts {
  std::optional<QString> phase;  // the wall tile's state; none when off the wall
  std::optional<bool> online;
  std::optional<QDateTime> lastHeard;  // local time
  std::optional<bool> cloudOk;         // the cloud can route a connection to the camera
  bool cloudAsked = false;             // the connect-target question got an answer object
  std::optional<QString> wakeStatus;   // a cellular camera's answer to the wake-up call
};

struct CheckResult {
  QList<CheckStep> steps;
  QString finding;
  QStringList advice;
  // "bad_password", "sim_lapsed", "power", "wedged" or "other"; none when nothing is wrong.
  std::optional<QString> reason;
  bool fine = false;

  // Plain text for a support ticket: the camera, the finding, then one line per step.
  QString asText(const Camera &camera) const;
};

// Gathers what the cloud knows of a camera that does not play.
class CameraCheck {
 public:
  explicit CameraCheck(ApiClient *client) : _client(client) {}

  // Asks the three questions at once (the wake-up only for a cellular camera) and waits for all.
  // Never fails: a question that fails leaves its facts open.
  QCoro::Task<CheckFacts> gather(Camera camera, std::optional<QString> tileState);

 private:
  ApiClient *_client;
};

// The report on a camera from its facts, as of `now`.
CheckResult judge(const Camera &camera, const CheckFacts &facts, const QDateTime &now = QDateTime::currentDateTime());
