#pragma once
// The Reports page: reports written by Nerin for a chosen span, camera and audience, saved as text
// or opened as a printable page; and the weekly summary with its file and e-mail settings.
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/activity.h"
#include "app/api/cameras.h"
#include "app/api/nerin.h"

class QLineEdit;
namespace ui {
class Slot;
}

// The printable page of a report.
QString reportHtml(const QList<NerinEvidence>& evidence, const QDateTime& time, const QString& text,
                   const QString& title);
// The weekly summary file's text (CR LF line ends).
QString _weekText(const Activity& activity, const std::function<QString(const QString&)>& nameOf,
                  const QDate& today = QDate::currentDate());

class ReportsPage : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    NerinChat* chat = nullptr;
    QList<Camera> cameras;
    ActivityRepository* repository = nullptr;
    std::function<void(const QString&)> showNamed;
    bool canEmail = false;
  };
  struct Audience {
    QString key, label, words;
  };
  static const QList<Audience>& audiences();

  explicit ReportsPage(Inputs inputs, QWidget* parent = nullptr);
  ~ReportsPage() override;

  // State, for tests.
  bool weekTab() const { return weekTab_; }
  const QString& when() const { return when_; }
  const std::optional<QString>& note() const { return note_; }
  const std::optional<Activity>& week() const { return week_; }
  const std::optional<QString>& weekError() const { return weekError_; }
  std::optional<bool> sendWeekly() const { return sendWeekly_; }
  const std::optional<QString>& emailNote() const { return emailNote_; }
  const QString& scheduleDay() const { return scheduleDay_; }
  bool emailBusy() const { return emailBusy_; }
  // The address box of the e-mail settings (null while they are not shown).
  QLineEdit* recipientEditor() const { return recipient_; }
  const QString& recipient() const { return recipientText_; }
  QLineEdit* followUpEditor() const { return followUp_; }
  QString _whenWords() const;
  QString _titleOf(int turnIndex) const;

  void pickView(bool weekly);
  void setWhen(const QString& when);
  void setSerial(const std::optional<QString>& serial);
  void setAudience(const QString& key);
  void setScheduleDay(const QString& day);
  void toggleWeekly();
  void _write();
  void _ask();
  QCoro::Task<> _loadWeek();
  QCoro::Task<> _saveEmail();
  QCoro::Task<> _sendNow();
  QCoro::Task<> saveWeekFile();
  QCoro::Task<> _saveText(int turnIndex);
  QCoro::Task<> _print(int turnIndex);
  // The file written, or none (the note then says why).
  std::optional<QString> _file(const QString& prefix, const QString& extension, const QString& text);
  // The "When" entries as of `today`: (detail, label, value).
  static QList<std::array<QString, 3>> whenEntries(const QDate& today);

 private:
  void _onChat();
  void rebuild();
  QWidget* _weekView();
  QWidget* _written();
  QWidget* emailSettings();
  Inputs in_;
  bool weekTab_ = false;
  bool builtWeekTab_ = false;  // the view the page shows now
  QString when_ = QStringLiteral("last night");
  std::optional<QString> serial_;
  QString audience_ = QStringLiteral("incident");
  QLineEdit* followUp_;
  std::optional<QString> note_;
  std::optional<Activity> week_;
  std::optional<QString> weekError_;
  std::optional<bool> sendWeekly_;
  std::optional<QString> emailNote_;
  QString scheduleDay_ = QStringLiteral("monday");
  QLineEdit* recipient_ = nullptr;
  QString recipientText_;
  bool emailBusy_ = false;
  ui::Slot* slot_;
  QWidget* list_ = nullptr;
};
