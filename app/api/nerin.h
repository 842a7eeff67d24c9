#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class ApiClient;

// A detection an answer rests on.
struct NerinEvidence {
  QString camera;
  QString label;
  std::optional<QDateTime> at;  // local time
  QString picture;              // URL; empty when none

  // One entry per object element of an array, in order; anything else gives none.
  static QList<NerinEvidence> parse(const QJsonValue &value);
};

// One entry of a conversation: the user's question, an answer, or an error in place of one.
struct NerinTurn {
  QString question;  // as sent; empty in answers
  bool isQuestion = false;
  QString text;  // what the conversation shows
  QList<NerinEvidence> evidence;
  bool isError = false;
};

// A question and the answer it got, as sent back with later questions.
struct NerinExchange {
  QString question;
  QString answer;
};

// One conversation with the account's assistant: the turns, whether a question is in flight and
// the plan's allowance line. Emits changed() after every change. UI thread only.
class NerinChat : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kAskTimeout{40000};

  explicit NerinChat(ApiClient *client, QObject *parent = nullptr);

  const QList<NerinTurn> &turns() const { return _turns; }
  bool busy() const { return _busy; }
  const std::optional<QString> &credits() const { return _credits; }

  // Completes once the answer or the error turn is in the list; never fails. Does nothing for a
  // blank question or while another is in flight. The conversation shows `label` when given.
  QCoro::Task<> ask(QString question, std::optional<QString> label = std::nullopt);
  // Does nothing while a question is in flight.
  void clear();
  // Never fails; a failure keeps the line as it was.
  QCoro::Task<> loadCredits();

  // The answered exchanges of a conversation, oldest first; failed questions are left out.
  static QList<NerinExchange> historyOf(const QList<NerinTurn> &turns);

 signals:
  void changed();

 private:
  ApiClient *_client;
  QList<NerinTurn> _turns;
  bool _busy = false;
  std::optional<QString> _credits;
};

// The allowance line of a credits reply, or none. Throws std::invalid_argument when "remaining"
// or "limit" is there but not a number.
std::optional<QString> creditsLine(const QJsonValue &reply);

// The instruction with which the Reports page asks for a written report.
QString reportQuestion(const QString &when, const std::optional<QString> &camera, const QString &kind);
