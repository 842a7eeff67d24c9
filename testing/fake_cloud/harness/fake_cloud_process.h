#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryFile;

// A fake_cloud process on a free loopback port, started for one test and stopped when this
// object goes. The control calls block; failures throw std::runtime_error.
class FakeCloudProcess {
 public:
  explicit FakeCloudProcess(const QJsonObject &seed = QJsonObject());
  ~FakeCloudProcess();
  FakeCloudProcess(const FakeCloudProcess &) = delete;
  FakeCloudProcess &operator=(const FakeCloudProcess &) = delete;

  int port() const { return _port; }
  // "http://127.0.0.1:PORT"
  QString origin() const;

  // The request log, oldest first: {"method","path","query","headers","body"}.
  QJsonArray requests() const;
  // Only the requests with this method and path.
  QJsonArray requests(const QString &method, const QString &path) const;
  void reset();
  void approveQr(const QString &email, const QString &sessionId = QString());
  // The next replies of a route: {"status","body","raw","contentType","headers","envelope",
  // "delayMs","drop"}.
  void script(const QString &method, const QString &path, const QJsonArray &replies);
  // {"email", "expireAccess", "revokeRefresh", "refreshMode", "delayMs"}
  void tokens(const QJsonObject &settings);

  // Any control route; answers the reply's JSON and its status.
  QJsonValue control(const QString &method, const QString &path, const QJsonObject &body = QJsonObject(),
                     int *status = nullptr) const;

 private:
  std::unique_ptr<QTemporaryFile> _seed;
  std::unique_ptr<QProcess> _process;
  int _port = 0;
};
