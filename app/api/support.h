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

  bool mine() const { return mine_; }
  const QString &author() const { return author_; }
  const QString &body() const { return body_; }
  const std::optional<QDateTime> &createdAt() const { return createdAt_; }  // local time

 private:
  SupportMessage() = default;

  bool mine_ = true;
  QString author_;
  QString body_;
  std::optional<QDateTime> createdAt_;
};

// One support ticket; the list leaves `messages` empty, a single ticket carries them.
class SupportTicket {
 public:
  // Nothing when the value is not an object or has no id.
  static std::optional<SupportTicket> fromJson(const QJsonValue &value);

  const QString &id() const { return id_; }
  const QString &subject() const { return subject_; }
  const QString &status() const { return status_; }
  const std::optional<QString> &device() const { return device_; }
  const QList<SupportMessage> &messages() const { return messages_; }
  qint64 messageCount() const { return messageCount_; }
  const std::optional<QDateTime> &updatedAt() const { return updatedAt_; }  // local time

  QString statusWords() const;
  bool closed() const;
  // The support team waits for the user.
  bool yourTurn() const;

 private:
  SupportTicket() = default;

  QString id_;
  QString subject_;
  QString status_;
  std::optional<QString> device_;
  QList<SupportMessage> messages_;
  qint64 messageCount_ = 0;
  std::optional<QDateTime> updatedAt_;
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
  explicit SupportRepository(ApiClient *client) : client_(client) {}

  QCoro::Task<QList<SupportTicket>> tickets();
  QCoro::Task<SupportTicket> ticket(QString id);
  QCoro::Task<SupportTicket> open(NewTicket ticket);
  // Answers the raw reply.
  QCoro::Task<QJsonValue> reply(QString id, QString body);

 private:
  ApiClient *client_;
};
