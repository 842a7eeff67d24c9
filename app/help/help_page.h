#pragma once
// The Help page: the camera check on one side (which cameras do not play, and why one does not)
// and the conversations with the support team on the other. It keeps nothing when closed.
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/camera_check.h"
#include "app/api/cameras.h"
#include "app/api/support.h"
#include "app/video/card_words.h"

class QLineEdit;
class QPlainTextEdit;
namespace ui {
class Slot;
}

class HelpPage : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    std::function<CameraInfo(const QString& serial)> infoOf;
    QList<Camera> cameras;
    CameraCheck* check = nullptr;
    SupportRepository* support = nullptr;
    std::function<std::optional<QString>(const QString& serial)> phaseOf;
    std::optional<QString> checkFirst;
    std::function<bool(const Camera&)> notPlaying;
  };
  explicit HelpPage(Inputs inputs, QWidget* parent = nullptr);
  ~HelpPage() override;

  // The wall screen builds the page again with this camera to check (a new one starts a check).
  void setCheckFirst(const std::optional<QString>& serial);

  // State, for the wall screen's tests and this page's own.
  const std::optional<QString>& serial() const { return serial_; }
  const std::optional<CheckResult>& result() const { return result_; }
  bool checking() const { return checking_; }
  // Checks whose facts came back, the ones overtaken by a later check included.
  int checksAnswered() const { return checksAnswered_; }
  const std::optional<QList<SupportTicket>>& tickets() const { return tickets_; }
  const std::optional<SupportTicket>& openTicket() const { return open_; }
  bool writing() const { return writing_; }
  bool sending() const { return sending_; }
  const std::optional<QString>& sendError() const { return sendError_; }
  const std::optional<QString>& ticketsError() const { return ticketsError_; }
  const std::optional<QString>& deviceId() const { return deviceId_; }
  const std::optional<QString>& reason() const { return reason_; }
  QLineEdit* subjectEditor() const { return subject_; }
  QPlainTextEdit* bodyEditor() const { return body_; }
  QPlainTextEdit* replyEditor() const { return reply_; }
  QWidget* checkSide() const;
  QWidget* supportSide() const;
  bool sidesInRow() const;

  // The subtitle of the camera list.
  static QString listSubtitle(int troubled, int total);
  // The words and dot colour of a camera's state.
  struct StateLook {
    QString words;
    QColor dot;
  };
  static StateLook stateLook(const std::optional<QString>& phase, bool online);
  // "5 Mar 09:07"
  static QString _day(const QDateTime& time);

  // The page's operations (the buttons run these).
  void pick(const QString& serial);
  void _run();
  void allCameras();
  void _write(const std::optional<Camera>& about = std::nullopt,
              const std::optional<CheckResult>& found = std::nullopt);
  void _openTicket(const SupportTicket& ticket);
  void backToList();
  void _loadTickets();
  void _sendReply();
  void _send();
  void setDeviceId(const std::optional<QString>& id);

 private:
  QCoro::Task<> runCheck(Camera camera, int run);
  QCoro::Task<> loadTickets();
  QCoro::Task<> openTicket(QString id);
  QCoro::Task<> sendReply(QString id, QString text);
  QCoro::Task<> sendNew(NewTicket ticket);
  std::optional<Camera> _cam() const;
  QList<Camera> _troubled() const;
  void rebuildCheck();
  void rebuildSupport();
  QWidget* _camerasList();
  QWidget* _found(const Camera& camera, const CheckResult& result);
  QWidget* _list();
  QWidget* _thread(const SupportTicket& ticket);
  QWidget* _form();

  Inputs in_;
  std::optional<QString> serial_;
  std::optional<CheckResult> result_;
  bool checking_ = false;
  int runs_ = 0;
  int checksAnswered_ = 0;
  std::optional<QList<SupportTicket>> tickets_;
  std::optional<QString> ticketsError_;
  std::optional<SupportTicket> open_;
  bool writing_ = false;
  std::optional<QString> reason_;
  std::optional<QString> deviceId_;
  QLineEdit* subject_;
  QPlainTextEdit* body_;
  QPlainTextEdit* reply_;
  bool sending_ = false;
  std::optional<QString> sendError_;
  ui::Slot* checkSlot_;
  ui::Slot* supportSlot_;
  QWidget* sides_;
};
