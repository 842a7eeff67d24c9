/*
 * Reads the cloud's support replies into value objects and sends the support requests through
 * ApiClient. A repository call awaits the client, then hands the JSON to SupportTicket::fromJson,
 * which passes the elements of its message list on to SupportMessage::fromJson. An empty optional
 * from either reader means the value is unusable: the ticket list skips such a row, while opening
 * or fetching one ticket turns it into a FormatError. The repository keeps a plain pointer to the
 * client and does not free it.
 */
#include "app/api/support.h"

#include "app/api/api_client.h"
#include "app/api/format_error.h"
#include "app/api/json_read.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

const char *const kNotATicket = "not a ticket";

// An unset optional leaves its key out instead of sending null; one that holds an empty text is
// still sent.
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
  // Anything but exactly "agent" counts as the user's own message, a missing role included.
  message._mine = row.value(QLatin1String("author_role")) != QLatin1String("agent");
  if (message._mine) {
    message._author = QStringLiteral("You");
  } else {
    // Trimming comes before the check, so a name of blanks also becomes "Support".
    message._author = jsonText(row.value(QLatin1String("author_name"))).trimmed();
    if (message._author.isEmpty()) message._author = QStringLiteral("Support");
  }
  message._body = jsonText(row.value(QLatin1String("body")));
  message._createdAt = jsonLocalTime(row.value(QLatin1String("created_at")));
  return message;
}

std::optional<SupportTicket> SupportTicket::fromJson(const QJsonValue &value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject row = value.toObject();
  SupportTicket ticket;
  ticket._id = jsonText(row.value(QLatin1String("id")));
  // The id is the one field a ticket cannot do without; the others fall back to a default or stay
  // unset.
  if (ticket._id.isEmpty()) return std::nullopt;
  ticket._subject = jsonText(row.value(QLatin1String("subject")));
  const QJsonValue status = row.value(QLatin1String("status"));
  // Only an absent status means open; an empty one is shown as it is.
  ticket._status = status.isUndefined() || status.isNull() ? QStringLiteral("open") : jsonText(status);
  // The name wins over the serial; when both are blank, the device stays unset.
  QString device = jsonText(row.value(QLatin1String("device_name"))).trimmed();
  if (device.isEmpty()) device = jsonText(row.value(QLatin1String("device_serial"))).trimmed();
  if (!device.isEmpty()) ticket._device = device;
  // toArray() gives an empty array for a missing or wrong value, so a ticket without messages is
  // still read.
  for (const QJsonValue &element : row.value(QLatin1String("messages")).toArray()) {
    if (auto message = SupportMessage::fromJson(element)) ticket._messages.append(*message);
  }
  // A count of the wrong kind reads as 0: one odd ticket must not empty the list.
  ticket._messageCount = jsonInteger(row.value(QLatin1String("message_count"))).value_or(0);
  ticket._updatedAt = jsonLocalTime(row.value(QLatin1String("updated_at")));
  return ticket;
}

// A status not known here is returned as sent: "on_hold" stays "on_hold".
QString SupportTicket::statusWords() const {
  if (_status == QLatin1String("open")) return QStringLiteral("Open");
  if (_status == QLatin1String("agent")) return QStringLiteral("In progress");
  if (_status == QLatin1String("waiting_customer")) return QStringLiteral("Waiting for your reply");
  if (_status == QLatin1String("resolved")) return QStringLiteral("Resolved");
  if (_status == QLatin1String("closed")) return QStringLiteral("Closed");
  return _status;
}

bool SupportTicket::closed() const { return _status == QLatin1String("closed"); }

bool SupportTicket::yourTurn() const { return _status == QLatin1String("waiting_customer"); }

QCoro::Task<QList<SupportTicket>> SupportRepository::tickets() {
  const QJsonValue reply = co_await _client->get(QStringLiteral("/v2/support/tickets"));
  // Without this check toArray() would turn a reply of the wrong shape into an empty list, as if
  // the account had no tickets.
  if (!reply.isArray()) throw FormatError("not a ticket list");
  QList<SupportTicket> list;
  for (const QJsonValue &element : reply.toArray()) {
    if (auto ticket = SupportTicket::fromJson(element)) list.append(*ticket);
  }
  co_return list;
}

// The id is taken by value, so the coroutine keeps its own copy while it waits. pathSegment keeps
// an id with a slash in one piece of the path.
QCoro::Task<SupportTicket> SupportRepository::ticket(QString id) {
  const QJsonValue reply = co_await _client->get(QStringLiteral("/v2/support/tickets/") + pathSegment(id));
  auto ticket = SupportTicket::fromJson(reply);
  if (!ticket) throw FormatError(kNotATicket);
  co_return *ticket;
}

QCoro::Task<SupportTicket> SupportRepository::open(NewTicket ticket) {
  const QJsonValue reply = co_await _client->post(QStringLiteral("/v2/support/tickets"), _newTicketBody(ticket));
  auto opened = SupportTicket::fromJson(reply);
  if (!opened) throw FormatError(kNotATicket);
  co_return *opened;
}

// Unlike the other calls, this one does not check the reply's shape; the caller gets whatever JSON
// came back.
QCoro::Task<QJsonValue> SupportRepository::reply(QString id, QString body) {
  co_return co_await _client->post(
      QStringLiteral("/v2/support/tickets/") + pathSegment(id) + QStringLiteral("/messages"), _replyBody(body));
}
