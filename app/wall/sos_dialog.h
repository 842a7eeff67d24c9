#pragma once
// The SOS call: a modal dialog that sends a real emergency to the cloud's response service once
// the send button has been held for 2 seconds. The operator may say what is happening and, for a
// selected camera without a place on the map, where it is (a pin on the map, or words); a picked
// place or a typed address can be kept on the camera.
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "app/api/cameras.h"
#include "app/wall/place_pick.h"

class ApiClient;
class QLineEdit;
class QPlainTextEdit;
class QVariantAnimation;
namespace ui {
class BarButton;
class TextBlock;
class TextLine;
}  // namespace ui

enum class SosKind { breakIn, fire, medical, suspicious };
inline constexpr SosKind kSosKinds[] = {SosKind::breakIn, SosKind::fire, SosKind::medical, SosKind::suspicious};
QString sosLabel(SosKind kind);      // "Break-in"
QString sosEventType(SosKind kind);  // "intrusion"

// The dispatch body: "event_type", "priority", "serial" (with a camera), "description".
QJsonObject sosBody(const std::optional<Camera>& camera, std::optional<SosKind> kind, const QString& note,
                    const QString& place);

// The send button: a dark red bar that fills while it is held.
class _HoldButton : public QWidget {
 public:
  _HoldButton(std::chrono::milliseconds hold, std::function<void()> onHeld, QWidget* parent = nullptr);
  double progress() const { return progress_; }
  void setSending(bool sending);
  void reset();
  QString text() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QVariantAnimation* hold_;
  std::function<void()> onHeld_;
  double progress_ = 0;
  bool sending_ = false;
};

class _SosDialog : public QWidget {
  Q_OBJECT
 public:
  enum class _Phase { ready, sending, sent, failed };
  struct Inputs {
    ApiClient* api = nullptr;
    std::optional<Camera> camera;
    bool canUpdate = false;
    std::function<QCoro::Task<>()> onSaved;
    std::chrono::milliseconds hold{2000};
  };
  // Shown at once over `window`, on a dark barrier.
  _SosDialog(QWidget* window, Inputs inputs);
  ~_SosDialog() override;
  void dismiss();

  // State (tests).
  _Phase phase() const { return phase_; }
  const std::optional<QString>& error() const { return error_; }
  std::optional<SosKind> kind() const { return kind_; }
  bool keepAddress() const { return keepAddress_; }
  const std::optional<PickedPlace>& picked() const { return picked_; }
  const std::optional<QString>& pickNote() const { return pickNote_; }
  bool inWords() const { return inWords_; }
  bool _asksWhere() const;
  QString titleText() const;
  QString locationText() const;
  bool locationAmber() const;
  QString kindText() const;
  QString failureText() const;
  QRect card() const;

  // Parts (tests).
  _HoldButton* sendButton() const { return send_; }
  ui::BarButton* pickButton() const { return pickButton_; }
  QWidget* inWordsLink() const { return inWordsLink_; }
  QLineEdit* addressField() const { return address_; }
  QWidget* keepRow() const { return keepRow_; }
  QPlainTextEdit* noteField() const { return note_; }
  QWidget* kindChip(SosKind kind) const;
  ui::BarButton* cancelButton() const { return cancel_; }

  void chooseKind(SosKind kind);
  void sayInWords();
  void flipKeep();
  QCoro::Task<> _send();
  QCoro::Task<> _pick();

 signals:
  void closed();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build();
  void _update();
  void _place();

  Inputs in_;
  _Phase phase_ = _Phase::ready;
  std::optional<QString> error_;
  std::optional<SosKind> kind_;
  bool keepAddress_ = true;
  std::optional<PickedPlace> picked_;
  std::optional<QString> pickNote_;
  bool inWords_ = false;
  bool done_ = false;

  QWidget* card_ = nullptr;
  ui::TextLine* title_ = nullptr;
  ui::TextBlock* sentWords_ = nullptr;
  QWidget* before_ = nullptr;  // everything shown until sent
  ui::TextBlock* location_ = nullptr;
  ui::TextBlock* pickNoteWords_ = nullptr;
  QWidget* pickRow_ = nullptr;
  ui::BarButton* pickButton_ = nullptr;
  QWidget* inWordsLink_ = nullptr;
  QWidget* wordsBox_ = nullptr;
  QLineEdit* address_ = nullptr;
  QWidget* keepRow_ = nullptr;
  QList<QWidget*> chips_;
  ui::TextBlock* kindWords_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  ui::TextBlock* failure_ = nullptr;
  ui::BarButton* cancel_ = nullptr;
  _HoldButton* send_ = nullptr;
};

// Opens the dialog over `context`'s window.
_SosDialog* showSosDialog(QWidget* context, _SosDialog::Inputs inputs);
