#include "app/api/support.h"

#include "app/api/api_client.h"
#include "app/api/format_error.h"
#include "app/api/json_read.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

const char *const kNotATicket = "not a ticket";

QJsonObject _newTicketBody(const NewTicket &ticket) {
  QJsonObject body{{QStringLiteral("subject"), ticket.subject}, {QStringLiteral("body"), ticket.body}};
  if (ticket.deviceId) body.insert(QStringLiteral("device_id"), *ticket.deviceId);
  if (ticket.reason) body.insert(QStringLiteral("reason"), *ticket.reason);
  return body;
}

// Kept out of the coroutines: g++ 12 rejects initializer lists in coroutine bodies.
QJsonObject _replyBody(const QString &text) { return QJsonObject{{QStringLiteral("body"), text}}; }

}  // namespace

std::optional<SupportMessage> SupportMessage::fromJson(const QJsonValue &value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject row = value.toObject();
  SupportMessage message;
  message.mine_ = row.value(QLatin1String("author_role")) != QLatin1String("agent");
  if (message.mine_) {
    message.author_ = QStringLiteral("You");
  } else {
    message.author_ = jsonText(row.value(QLatin1String("author_name"))).trimmed();
    if (message.author_.isEmpty()) message.author_ = QStringLiteral("Support");
  }
  message.body_ = jsonText(row.value(QLatin1String("body")));
  message.createdAt_ = jsonLocalTime(row.value(QLatin1String("created_at")));
  return message;
}

std::optional<SupportTicket> SupportTicket::fromJson(const QJsonValue &value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject row = value.toObject();
  SupportTicket ticket;
  ticket.id_ = jsonText(row.value(QLatin1String("id")));
  if (ticket.id_.isEmpty()) return std::nullopt;
  ticket.subject_ = jsonText(row.value(QLatin1String("subject")));
  const QJsonValue status = row.value(QLatin1String("status"));
  // Only an absent status means open; an empty one is shown as it is.
  ticket.status_ = status.isUndefined() || status.isNull() ? QStringLiteral("open") : jsonText(status);
  QString device = jsonText(row.value(QLatin1String("device_name"))).trimmed();
  if (device.isEmpty()) device = jsonText(row.value(QLatin1String("device_serial"))).trimmed();
  if (!device.isEmpty()) ticket.device_ = device;
  for (const QJsonValue &element : row.value(QLatin1String("messages")).toArray()) {
    if (auto message = SupportMessage::fromJson(element)) ticket.messages_.append(*message);
  }
  // A count of the wrong kind reads as 0: one odd ticket must not empty the list.
  ticket.messageCount_ = jsonInteger(row.value(QLatin1String("message_count"))).value_or(0);
  ticket.updatedAt_ = jsonLocalTime(row.value(QLatin1String("updated_at")));
  return ticket;
}

QString SupportTicket::statusWords() const {
  if (status_ == QLatin1String("open")) return QStringLiteral("Open");
  if (status_ == QLatin1String("agent")) return QStringLiteral("In progress");
  if (status_ == QLatin1String("waiting_customer")) return QStringLiteral("Waiting for your reply");
  if (status_ == QLatin1String("resolved")) return QStringLiteral("Resolved");
  if (status_ == QLatin1String("closed")) return QStringLiteral("Closed");
  return status_;
}

bool SupportTicket::closed() const { return status_ == QLatin1String("closed"); }

bool SupportTicket::yourTurn() const { return status_ == QLatin1String("waiting_customer"); }

QCoro::Task<QList<SupportTicket>> SupportRepository::tickets() {
  const QJsonValue reply = co_await client_->get(QStringLiteral("/v2/support/tickets"));
  if (!reply.isArray()) throw FormatError("not a ticket list");
  QList<SupportTicket> list;
  for (const QJsonValue &element : reply.toArray()) {
    if (auto ticket = SupportTicket::fromJson(element)) list.append(*ticket);
  }
  co_return list;
}

QCoro::Task<SupportTicket> SupportRepository::ticket(QString id) {
  const QJsonValue reply = co_await client_->get(QStringLiteral("/v2/support/tickets/") + pathSegment(id));
  auto ticket = SupportTicket::fromJson(reply);
  if (!ticket) throw FormatError(kNotATicket);
  co_return *ticket;
}

QCoro::Task<SupportTicket> SupportRepository::open(NewTicket ticket) {
  const QJsonValue reply = co_await client_->post(QStringLiteral("/v2/support/tickets"), _newTicketBody(ticket));
  auto opened = SupportTicket::fromJson(reply);
  if (!opened) throw FormatError(kNotATicket);
  co_return *opened;
}

QCoro::Task<QJsonValue> SupportRepository::reply(QString id, QString body) {
  co_return co_await client_->post(
      QStringLiteral("/v2/support/tickets/") + pathSegment(id) + QStringLiteral("/messages"), _replyBody(body));
}
