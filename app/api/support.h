#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

class ApiClient;

// One message of a support conversation.
class SupportMessage {
 public:
  // Nothing when the value is not an object.
  static std::optional<SupportMessage> fromJson(const QJsonValue &value);

  bool mine() const { return _mine; }
  const QString &author() const { return _author; }
  const QString &body() const { return _body; }
  const std::optional<QDateTime> &createdAt() const { return _createdAt; }  // local time

 private:
  SupportMessage() = default;

  bool _mine = true;
  QString _author;
  QString _body;
  std::optional<QDateTime> _createdAt;
};

// One support ticket; the list leaves `messages` empty, a single ticket carries them.
class SupportTicket {
 public:
  // Nothing when the value is not an object or has no id.
  static std::optional<SupportTicket> fromJson(const QJsonValue &value);

  const QString &id() const { return _id; }
  const QString &subject() const { return _subject; }
  const QString &status() const { return _status; }
  const std::optional<QString> &device() const { return _device; }
  const QList<SupportMessage> &messages() const { return _messages; }
  qint64 messageCount() const { return _messageCount; }
  const std::optional<QDateTime> &updatedAt() const { return _updatedAt; }  // local time

  QString statusWords() const;
  bool closed() const;
  // The support team waits for the user.
  bool yourTurn() const;

 private:
  SupportTicket() = default;

  QString _id;
  QString _subject;
  QString _status;
  std::optional<QString> _device;
  QList<SupportMessage> _messages;
  qint64 _messageCount = 0;
  std::optional<QDateTime> _updatedAt;
};

// What a new ticket says; the device id and the reason code go along only when given.
struct NewTicket {
  QString subject;
  QString body;
  std::optional<QString> deviceId;
  std::optional<QString> reason;
};

// The account's support conversations through the one ApiClient. Client failures pass through as
// ApiException; replies of the wrong shape fail with FormatError.
class SupportRepository {
 public:
  explicit SupportRepository(ApiClient *client) : _client(client) {}

  QCoro::Task<QList<SupportTicket>> tickets();
  QCoro::Task<SupportTicket> ticket(QString id);
  QCoro::Task<SupportTicket> open(NewTicket ticket);
  // Answers the raw reply.
  QCoro::Task<QJsonValue> reply(QString id, QString body);

 private:
  ApiClient *_client;
};
