#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class ApiClient;

enum class SessionPhase { restoring, signedOut, signedIn };

// "SessionPhase.signedIn"
QString toString(SessionPhase phase);

// What the station's QR code carries for a phone to approve.
struct VavivizCode {
  QDateTime expires;  // local time
  QString id;
  QString payload;
};

struct PlanRow {
  QString label;
  QString value;
};

// The observable sign-in state over the ApiClient: password, authenticator code and QR sign-in,
// restore, sign-out, the plan shown in the account menu and the account's claims. Emits
// changed() after every phase change and every plan load. Failures are ApiException.
class Session : public QObject {
  Q_OBJECT

 public:
  explicit Session(ApiClient *client, QObject *parent = nullptr);

  ApiClient *client() const { return _client; }
  SessionPhase phase() const { return _phase; }
  // The sentence the login screen shows when it opens (set on expiry).
  const std::optional<QString> &message() const { return _message; }
  const std::optional<QString> &plan() const { return _plan; }
  const QList<PlanRow> &planRows() const { return _planRows; }

  QCoro::Task<> restore();
  // Nothing when signed in, else the MFA token that verifyCode needs.
  QCoro::Task<std::optional<QString>> signIn(QString email, QString password);
  QCoro::Task<> verifyCode(QString mfaToken, QString code);
  QCoro::Task<VavivizCode> newVavivizCode();
  // True once the phone has approved and the station is signed in.
  QCoro::Task<bool> checkVavivizCode(QString id);
  QCoro::Task<> signOut();
  QCoro::Task<> loadPlan();

  QString email() const;
  QString boundSite() const;
  bool can(const QString &area, const QString &action) const;

  // The clock for code expiry; tests fix it.
  void setClock(std::function<QDateTime()> now) { _now = std::move(now); }

 signals:
  void changed();

 private:
  QCoro::Task<> _acceptTokensOf(QJsonObject reply);
  QCoro::Task<> _accept(QString access, QString refresh);
  void _startPlanLoad();

  ApiClient *_client;
  SessionPhase _phase = SessionPhase::restoring;
  std::optional<QString> _message;
  std::optional<QString> _plan;
  QList<PlanRow> _planRows;
  std::function<QDateTime()> _now;
};

// The plan line and rows of a subscription reply.
QString planLine(const QJsonValue &reply);
QList<PlanRow> planRows(const QJsonValue &reply);
