#pragma once
// The Activity page: how many alerts the cameras raised over the last day, 7 or 30 days, against
// the equal range before, by kind, hour, day and camera; saved as a spreadsheet file on demand.
// Also the small wordings the other pages share.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "app/api/activity.h"
#include "app/api/cameras.h"

namespace ui {
class Slot;
}

// "07:00"
QString hourWords(int hour);
// "Mon 14" for "2026-12-14"; a text that is no date comes back as it is.
QString dayWords(const QString& text);
// "20% more than the 7 days before"; none without a count before.
std::optional<QString> changeWords(qint64 count, std::optional<qint64> before, int days);
QString activitySentence(const Activity& activity, std::optional<qint64> before,
                         const std::function<QString(const QString&)>& nameOf);
// The first hour with the most alerts; none when no hour has one.
std::optional<int> busiestHour(const std::array<qint64, 24>& byHour);
// The value of "Average per day": one decimal below 10, whole from 10.
QString averageWords(qint64 shown, int days);
// Which of `count` day columns carry a label: all up to 10, else every ceil(count / 8)th.
bool dayAxisLabelled(int index, int count);

class ActivityPage : public QWidget {
  Q_OBJECT
 public:
  using Load = std::function<QCoro::Task<Activity>(int days, std::optional<QString> serial)>;
  ActivityPage(Load load, QList<Camera> cameras, std::function<void(const QString&)> showNamed,
               QWidget* parent = nullptr);

  int days() const { return days_; }
  const std::optional<QString>& serial() const { return serial_; }
  const std::optional<Activity>& activity() const { return activity_; }
  std::optional<qint64> before() const { return before_; }
  const std::optional<QString>& error() const { return error_; }
  bool loading() const { return loading_; }
  const std::optional<QString>& note() const { return note_; }
  // Whether the four sections stand in two columns.
  bool twoColumns() const;

  void setDays(int days);
  void setSerial(const std::optional<QString>& serial);
  QCoro::Task<> _load();
  QCoro::Task<> _saveCsv();
  QString _name(const QString& key) const;
  // "Activity Front door last 7 days 2026-12-13 19.45.csv"
  QString csvName(const QDateTime& now) const;

 private:
  void rebuild();
  QWidget* _content(const Activity& a);
  Load load_;
  QList<Camera> cameras_;
  std::function<void(const QString&)> showNamed_;
  int days_ = 7;
  std::optional<QString> serial_;
  std::optional<Activity> activity_;
  std::optional<qint64> before_;
  std::optional<QString> error_;
  bool loading_ = false;
  std::optional<QString> note_;
  int loads_ = 0;
  ui::Slot* slot_;
};
