#pragma once

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <functional>
#include <optional>

class ApiClient;

struct ActivityCount {
  QString key;  // a label, a camera serial or a date, by list
  qint64 count = 0;
};

// Alert statistics over the last few days, ready to draw. Built only by parse.
class Activity {
 public:
  // Fails with FormatError "not an activity count" unless the reply is an object with a numeric
  // "shown"; every other oddity reads as missing data. The cloud's hours are UTC; `byHour` is
  // moved to this PC's local hours by its present offset from UTC.
  static Activity parse(const QJsonValue &reply, int days);

  int days() const { return _days; }
  qint64 shown() const { return _shown; }
  qint64 suppressed() const { return _suppressed; }
  const QList<ActivityCount> &byLabel() const { return _byLabel; }    // largest count first
  const QList<ActivityCount> &byCamera() const { return _byCamera; }  // largest count first
  const std::array<qint64, 24> &byHour() const { return _byHour; }    // by local hour
  const QList<ActivityCount> &byDay() const { return _byDay; }        // in the reply's order

  qint64 countOf(const QSet<QString> &labels) const;
  // People, vehicles, packages, faces, animals and weapons.
  qint64 detections() const;
  // The first hour with the fewest alerts; nothing when no hour has any.
  std::optional<int> quietHour() const;
  // The CSV export; `nameOf` turns a camera serial into its name.
  QString toCsv(const std::function<QString(const QString &)> &nameOf) const;

 private:
  Activity() = default;

  int _days = 0;
  qint64 _shown = 0;
  qint64 _suppressed = 0;
  QList<ActivityCount> _byLabel;
  QList<ActivityCount> _byCamera;
  std::array<qint64, 24> _byHour{};
  QList<ActivityCount> _byDay;
};

// "camera_offline" -> "Camera offline"; "Other" when nothing is left.
QString kindWords(const QString &label);

// The weekly e-mail summary's settings as the Reports page saves them.
struct ReportSettings {
  bool weeklyEmail = false;
  QString recipient;
  QString scheduleDay;  // "monday", "friday" or "sunday"
};

// Alert insights and the weekly summary settings through the one ApiClient. Client failures pass
// through as ApiException.
class ActivityRepository {
 public:
  explicit ActivityRepository(ApiClient *client) : _client(client) {}

  // One camera's statistics when a serial is given, else the account's.
  QCoro::Task<Activity> load(int days, std::optional<QString> serial = std::nullopt);
  // {"email_available", "settings": {"weekly_email", "recipient", "schedule_day"}}, unchanged.
  QCoro::Task<QJsonValue> reportSettings();
  QCoro::Task<QJsonValue> saveReportSettings(ReportSettings settings);
  // The reply's "to" names the address the summary went to.
  QCoro::Task<QJsonValue> sendReportNow();

 private:
  ApiClient *_client;
};
