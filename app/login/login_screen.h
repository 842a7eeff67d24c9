#pragma once
// What the main station shows while nobody is signed in: the QR sign-in first, e-mail and
// password on demand, then an authenticator code when the account asks for one.
#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/login/qr_pane.h"

class Session;
class _Field;
class _PrimaryButton;
class _ModeSwitch;
class _ErrorLine;
class _Link;
class _WallBackdrop;
class QLabel;
class QLineEdit;
class QVBoxLayout;
namespace ui {
class BarButton;
class DragArea;
class WindowButtons;
}  // namespace ui

class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  explicit LoginScreen(Session* session, QWidget* parent = nullptr, QrPane::Timing qrTiming = {});
  ~LoginScreen() override;

  void _submit();

  bool phoneMode() const { return phone_; }
  bool mfaMode() const { return mfaToken_.has_value(); }
  bool busy() const { return busy_; }
  std::optional<QString> errorSentence() const { return error_; }
  QString subtitle() const;
  QLineEdit* emailEdit() const;
  QLineEdit* passwordEdit() const;
  QLineEdit* codeEdit() const;
  QrPane* qrPane() const { return qr_; }
  void choosePhone(bool phone);
  void useDifferentAccount();

 signals:
  void busyChanged();

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> _submitAsync();
  void setBusy(bool busy);
  void setError(std::optional<QString> sentence);
  void refresh();
  void place();

  Session* session_;
  QrPane::Timing qrTiming_;
  bool phone_ = true;
  bool busy_ = false;
  bool showPassword_ = false;
  std::optional<QString> error_;
  std::optional<QString> mfaToken_;
  bool emailShownOnce_ = false;

  _WallBackdrop* backdrop_;
  ui::DragArea* strip_;
  ui::WindowButtons* windowButtons_;
  QWidget* column_;
  QLabel* subtitle_;
  QWidget* modeHolder_;
  QWidget* markHolder_;  // the eye mark and the space under it; left out when the window is short
  _ModeSwitch* mode_;
  QWidget* qrHolder_;
  QVBoxLayout* qrLayout_;
  QrPane* qr_ = nullptr;
  _Field* email_;
  _Field* password_;
  ui::BarButton* eye_;
  _Field* code_;
  _ErrorLine* errorLine_;
  _PrimaryButton* primary_;
  _Link* otherAccount_;
};
