/*
 * Holds a conversation with the assistant and words its allowance line and report requests. A
 * question is appended as a turn, posted together with the earlier answered exchanges, and
 * followed by one more turn with the answer or an error. The busy flag spans the whole request,
 * which keeps questions and their outcomes adjacent in the list; historyOf() relies on that
 * adjacency. The chat may be destroyed while a request is awaited, so members are touched again
 * only after a QPointer check.
 */
#include "app/api/nerin.h"

#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/api/json_read.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include <stdexcept>

namespace {

NerinTurn _errorTurn(const QString &text) {
  NerinTurn turn;
  turn.text = text;
  turn.isError = true;
  return turn;
}

// Kept out of the coroutines: g++ 12 rejects initializer lists in coroutine bodies.
QJsonObject _askBody(const QString &question, const QList<NerinExchange> &history) {
  QJsonArray pairs;
  for (const NerinExchange &exchange : history) {
    pairs.append(
        QJsonObject{{QStringLiteral("question"), exchange.question}, {QStringLiteral("answer"), exchange.answer}});
  }
  return QJsonObject{{QStringLiteral("question"), question}, {QStringLiteral("history"), pairs}};
}

// Present and not null; a value of another kind than a number fails the read.
std::optional<qint64> _wholeNumber(const QJsonObject &reply, const char *key) {
  const QJsonValue value = reply.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  // Thrown through creditsLine() into loadCredits(), whose catch keeps the previous allowance
  // line.
  if (!value.isDouble()) throw std::invalid_argument(std::string(key) + " is not a number");
  return jsonInteger(value);
}

// Runs a credits load to its end with nobody waiting for it.
QCoro::Task<> _refreshCredits(QPointer<NerinChat> chat) {
  if (chat) co_await chat->loadCredits();
}

}  // namespace

QList<NerinEvidence> NerinEvidence::parse(const QJsonValue &value) {
  QList<NerinEvidence> list;
  for (const QJsonValue &element : value.toArray()) {
    if (!element.isObject()) continue;
    const QJsonObject row = element.toObject();
    // The values fill the struct by position, so their order must match its fields. An entry
    // without a readable time is still kept.
    list.append({jsonText(row.value(QLatin1String("camera"))), jsonText(row.value(QLatin1String("label"))),
                 jsonLocalTime(row.value(QLatin1String("at"))), jsonText(row.value(QLatin1String("picture")))});
  }
  return list;
}

NerinChat::NerinChat(ApiClient *client, QObject *parent) : QObject(parent), _client(client) {}

QCoro::Task<> NerinChat::ask(QString question, std::optional<QString> label) {
  const QString trimmed = question.trimmed();
  if (trimmed.isEmpty() || _busy) co_return;
  // Taken before the new turn is appended, so it holds earlier exchanges only; the new question
  // travels in its own field.
  const QList<NerinExchange> history = historyOf(_turns);
  NerinTurn asked;
  asked.question = trimmed;
  asked.isQuestion = true;
  // The label changes only what is shown. The full question stays in the turn, and that is what
  // later requests send back as history.
  asked.text = label.value_or(trimmed);
  _turns.append(asked);
  // Set before the signal and the first suspension, so a second ask() made from a changed()
  // listener or during the wait returns at once.
  _busy = true;
  emit changed();

  QPointer<NerinChat> self(this);
  NerinTurn outcome;
  try {
    const QJsonValue reply =
        co_await _client->post(QStringLiteral("/v2/alerts/ask"), _askBody(trimmed, history), true, kAskTimeout);
    const QJsonObject object = jsonObject(reply);
    // A reply that is not an object ends up as an empty answer, handled just like a blank one.
    const QString answer = reply.isObject() ? jsonText(object.value(QLatin1String("answer"))).trimmed() : QString();
    if (answer.isEmpty()) {
      outcome = _errorTurn(QStringLiteral("Nerin gave no answer. Try asking again."));
    } else {
      outcome.text = answer;
      outcome.evidence = NerinEvidence::parse(object.value(QLatin1String("evidence")));
    }
  } catch (const ApiException &error) {
    outcome = _errorTurn(error.message());
  } catch (...) {
    outcome = _errorTurn(QStringLiteral("Nerin could not answer just now. Try again."));
  }
  // Everything since the request was sent used only locals and static functions, so a chat
  // destroyed meanwhile has not been touched.
  if (!self) co_return;
  _turns.append(outcome);
  _busy = false;
  emit changed();
  // Runs after a failed question too. It gets the guarded pointer because a changed() listener may
  // have deleted the chat.
  _refreshCredits(self);
}

void NerinChat::clear() {
  // Clearing now would leave the pending answer to arrive in a list without its question.
  if (_busy) return;
  _turns.clear();
  emit changed();
}

QCoro::Task<> NerinChat::loadCredits() {
  QPointer<NerinChat> self(this);
  std::optional<QString> line;
  try {
    line = creditsLine(co_await _client->get(QStringLiteral("/v2/alerts/ai/credits")));
  } catch (...) {
    co_return;
  }
  if (!self) co_return;
  // A reply that yields no line clears the old one, unlike a failed request, which returned above.
  _credits = line;
  emit changed();
}

QList<NerinExchange> NerinChat::historyOf(const QList<NerinTurn> &turns) {
  QList<NerinExchange> history;
  // Looks at neighbouring pairs: question 1, error, question 2, answer 2 gives just the second
  // exchange. The bound also covers lists of no or one turn.
  for (qsizetype i = 0; i + 1 < turns.size(); ++i) {
    const NerinTurn &first = turns[i];
    const NerinTurn &second = turns[i + 1];
    if (first.isQuestion && !second.isQuestion && !second.isError) history.append({first.question, second.text});
  }
  return history;
}

std::optional<QString> creditsLine(const QJsonValue &reply) {
  if (!reply.isObject()) return std::nullopt;
  const QJsonObject object = reply.toObject();
  // A missing flag counts as no access. Both flags are tested before the numbers are read, so an
  // unlimited plan needs neither "remaining" nor "limit".
  if (object.value(QLatin1String("has_access")) != QJsonValue(true))
    return QStringLiteral("Nerin is not part of this plan.");
  if (object.value(QLatin1String("unlimited")) == QJsonValue(true))
    return QStringLiteral("Unlimited questions on this plan.");
  const std::optional<qint64> remaining = _wholeNumber(object, "remaining");
  const std::optional<qint64> limit = _wholeNumber(object, "limit");
  if (!remaining || !limit) return std::nullopt;
  return QStringLiteral("%1 of %2 questions left this month.").arg(*remaining).arg(*limit);
}

// Only the exact text "last night" is spelled out in hours; other spans go in as given. With
// "today", camera "Gate" and kind "incident report", the first line reads: Write a clear,
// shareable incident report about the security activity today, focused on the "Gate" camera.
QString reportQuestion(const QString &when, const std::optional<QString> &camera, const QString &kind) {
  const QString span = when == QLatin1String("last night")
                           ? QStringLiteral("last night (roughly 9pm yesterday through 6am today)")
                           : when;
  const QString focus =
      camera ? QStringLiteral(", focused on the \"") + *camera + QStringLiteral("\" camera") : QString();
  return QStringList{
      QStringLiteral("Write a clear, shareable ") + kind + QStringLiteral(" about the security activity ") + span +
          focus + QStringLiteral("."),
      QStringLiteral("First use the query_detections tool to gather the ACTUAL events, then produce a document with:"),
      QStringLiteral("- A short title and a one-paragraph summary of what happened."),
      QStringLiteral("- A chronological Timeline: one line per event as \"time, camera, what was detected\"."),
      QStringLiteral("- Note which moments have a snapshot or recording available so a reviewer knows where to look."),
      QStringLiteral("- A closing \"Notable / needs attention\" section."),
      QStringLiteral(
          "Be strictly factual: state only what the detections show. If nothing of note happened, say so plainly instead of padding.")}
      .join(QLatin1Char('\n'));
}
