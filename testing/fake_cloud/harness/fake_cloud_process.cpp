/*
 * Runs the fake_cloud program as a child process and drives it over HTTP. The constructor writes
 * the seed to a temporary file, starts the child on a port the system picks and reads that port
 * from its first output line. The control routes then go through control(), which the named
 * helpers wrap with their path and body. The destructor stops the child.
 */
#include "fake_cloud_process.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <httplib.h>

#include <stdexcept>

namespace {

// The brackets let a bare value parse as well: "true" becomes [true] and element 0 is taken. An
// empty body gives an undefined value, and broken JSON gives null.
QJsonValue _parse(const std::string &body) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson("[" + QByteArray::fromStdString(body) + "]", &error);
  return error.error == QJsonParseError::NoError ? document.array().at(0) : QJsonValue();
}

}  // namespace

FakeCloudProcess::FakeCloudProcess(const QJsonObject &seed)
    : _seed(std::make_unique<QTemporaryFile>()), _process(std::make_unique<QProcess>()) {
  if (!_seed->open()) throw std::runtime_error("cannot write the fake cloud's seed");
  _seed->write(QJsonDocument(seed).toJson(QJsonDocument::Compact));
  // The child opens the file by name, so the bytes must have left this process's buffer before it
  // starts. The file stays as long as the _seed member does.
  _seed->flush();
  _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  _process->start(QStringLiteral(FAKE_CLOUD_BINARY),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed"), _seed->fileName()});
  if (!_process->waitForStarted(10000)) throw std::runtime_error("fake_cloud did not start");
  // One read may bring only part of a line, so this repeats until a whole one is there; the 10 s
  // limit applies to each wait.
  while (!_process->canReadLine()) {
    if (!_process->waitForReadyRead(10000)) throw std::runtime_error("fake_cloud did not say where it listens");
  }
  const QString line = QString::fromUtf8(_process->readLine()).trimmed();
  const auto match = QRegularExpression(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)$")).match(line);
  if (!match.hasMatch()) throw std::runtime_error("unexpected first line of fake_cloud: " + line.toStdString());
  _port = match.captured(1).toInt();
}

// Asks the child to end, and kills it if it is still running after 5 s.
FakeCloudProcess::~FakeCloudProcess() {
  _process->terminate();
  if (!_process->waitForFinished(5000)) {
    _process->kill();
    _process->waitForFinished(5000);
  }
}

QString FakeCloudProcess::origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }

QJsonValue FakeCloudProcess::control(const QString &method, const QString &path, const QJsonObject &body,
                                     int *status) const {
  httplib::Client client("127.0.0.1", _port);
  client.set_read_timeout(10, 0);
  const std::string target = path.toStdString();
  const httplib::Result result =
      method == QLatin1String("GET")
          ? client.Get(target)
          : client.Post(target, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
  if (!result) throw std::runtime_error("fake_cloud control call failed: " + target);
  // A caller that passes status gets any answer back to judge for itself; without it, anything but
  // 200 throws. A call that got no answer has already thrown.
  if (status)
    *status = result->status;
  else if (result->status != 200)
    throw std::runtime_error("fake_cloud control call " + target + " answered " + std::to_string(result->status) +
                             ": " + result->body);
  return _parse(result->body);
}

QJsonArray FakeCloudProcess::requests() const {
  return control(QStringLiteral("GET"), QStringLiteral("/__control/requests")).toArray();
}

// Fetches the whole log on each call and filters it here, keeping its order.
QJsonArray FakeCloudProcess::requests(const QString &method, const QString &path) const {
  QJsonArray matching;
  for (const QJsonValue &entry : requests()) {
    if (entry[QLatin1String("method")] == method && entry[QLatin1String("path")] == path) matching.append(entry);
  }
  return matching;
}

void FakeCloudProcess::reset() { control(QStringLiteral("POST"), QStringLiteral("/__control/reset")); }

void FakeCloudProcess::approveQr(const QString &email, const QString &sessionId) {
  // The session id is sent only when given, so the server can tell it was left out.
  QJsonObject body{{QStringLiteral("email"), email}};
  if (!sessionId.isEmpty()) body.insert(QStringLiteral("sessionId"), sessionId);
  control(QStringLiteral("POST"), QStringLiteral("/__control/qr/approve"), body);
}

void FakeCloudProcess::script(const QString &method, const QString &path, const QJsonArray &replies) {
  control(QStringLiteral("POST"), QStringLiteral("/__control/script"),
          {{QStringLiteral("method"), method}, {QStringLiteral("path"), path}, {QStringLiteral("replies"), replies}});
}

void FakeCloudProcess::tokens(const QJsonObject &settings) {
  control(QStringLiteral("POST"), QStringLiteral("/__control/tokens"), settings);
}
