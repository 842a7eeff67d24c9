/*
 * Builds the login form and moves it between three faces: a QR pane, email with password, and a
 * six-digit code. Handlers change a state field and call refresh(), which sets up the widgets from
 * phone_, busy_, showPassword_ and mfaMode(), and ends in place(), which fits the column into the
 * window. Button and Return key both lead to one coroutine that checks the input, locks the form
 * and waits for the session. The screen can be destroyed during that wait, so the coroutine tests
 * a guarded pointer before it touches members again.
 */
#include "app/login/login_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "app/api/api_exception.h"
#include "app/api/session.h"
#include "app/login/login_parts.h"
#include "app/login/wall_backdrop.h"
#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/brand.h"
#include "app/ui/drag_area.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/window_buttons.h"

namespace {

constexpr int kColumn = 340;

// One centred line of text in a style.
class CentredText : public QWidget {
 public:
  CentredText(QString text, ui::TextStyle style, QWidget* parent)
      : QWidget(parent), text_(std::move(text)), style_(std::move(style)) {
    setFixedHeight(int(std::ceil(style_.lineSpacing())) + 4);
    setAccessibleName(text_);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    // Text and style are fixed at construction, so one constant state will do.
    cache_.paint(this, p, event->region(), 0,
                 [this](QPainter& q) { ui::drawText(q, QRectF(rect()), style_, text_, Qt::AlignCenter); });
  }

 private:
  QString text_;
  ui::TextStyle style_;
  _PaintCache cache_;
};

// Centred text that wraps into lines of even length instead of leaving one word alone.
class BalancedText : public QLabel {
 public:
  BalancedText(ui::TextStyle style, QWidget* parent) : QLabel(parent), style_(std::move(style)) {
    setFont(style_.font);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    setWordWrap(true);
    setStyleSheet(QStringLiteral("color:%1;").arg(style_.colour.name()));
  }
  void setBalancedText(const QString& text) {
    full_ = text;
    setText(balance(text));
  }

 protected:
  // Drawn as the label draws plain text, from a picture.
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    // The hash of the text is the state, so a new subtitle of the same size still gets a new
    // picture.
    cache_.paint(this, p, event->region(), qHash(text()), [this](QPainter& q) {
      // The cache's painter starts with its own default font and pen, not the label's.
      q.setFont(style_.font);
      q.setPen(style_.colour);
      // Word wrap stays on for text that balance() could not split into two fitting lines.
      q.drawText(QRectF(contentsRect()), int(alignment()) | Qt::TextWordWrap, text());
    });
  }

 private:
  // Tries each space as the break and keeps the one whose two sides differ least in width. Sides
  // of 180 and 216 (difference 36) beat 230 and 166 (difference 64).
  QString balance(const QString& text) const {
    const QFontMetricsF fm(style_.font);
    // Same as kColumn, the width of the column this label stands in; change them together.
    const double room = 340;
    if (fm.horizontalAdvance(text) <= room) return text;
    // Two lines: break at the space nearest the middle.
    int best = -1;
    double bestDiff = 1e9;
    for (int i = 0; i < text.size(); ++i) {
      if (text[i] != ' ') continue;
      const double a = fm.horizontalAdvance(text.left(i)), b = fm.horizontalAdvance(text.mid(i + 1));
      // A break counts only if both lines fit, however even they are.
      if (a > room || b > room) continue;
      if (qAbs(a - b) < bestDiff) {
        bestDiff = qAbs(a - b);
        best = i;
      }
    }
    // The newline replaces the space. With no usable break the text goes back whole and the label
    // wraps it.
    return best < 0 ? text : text.left(best) + '\n' + text.mid(best + 1);
  }
  ui::TextStyle style_;
  QString full_;
  _PaintCache cache_;
};

}  // namespace

// error_ starts with the session's message, so a reason it already holds is on show when the form
// opens.
LoginScreen::LoginScreen(Session* session, QWidget* parent, QrPane::Timing qrTiming)
    : QWidget(parent), session_(session), qrTiming_(qrTiming), error_(session->message()) {
  setObjectName(QStringLiteral("loginScreen"));
  // Created first, since later siblings stack above earlier ones and the form has to lie over the
  // backdrop.
  backdrop_ = new _WallBackdrop(this);
  strip_ = new ui::DragArea(this);
  auto* stripRow = new QHBoxLayout(strip_);
  stripRow->setContentsMargins(0, 0, 0, 0);
  stripRow->addStretch(1);
  windowButtons_ = new ui::WindowButtons(strip_);
  stripRow->addWidget(windowButtons_);

  column_ = new QWidget(this);
  column_->setFixedWidth(kColumn);
  auto* col = new QVBoxLayout(column_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  markHolder_ = new QWidget(column_);
  auto* markBox = new QVBoxLayout(markHolder_);
  // The gap under the mark belongs to the holder, so it goes too when place() hides the mark.
  markBox->setContentsMargins(0, 0, 0, 18);
  markBox->addWidget(new ui::EyeMark(64, ui::kMarkGrey, markHolder_), 0, Qt::AlignHCenter);
  col->addWidget(markHolder_);
  col->addWidget(new CentredText(QStringLiteral("Tarnwick™ Vaviviz"), ui::T::display(), column_));
  col->addSpacing(6);
  subtitle_ = new BalancedText(ui::T::body(ui::pal::textSecondary).withSize(13.5), column_);
  col->addWidget(subtitle_);
  col->addSpacing(24);

  // The switch and the space under it go away together in MFA mode.
  modeHolder_ = new QWidget(column_);
  auto* modeBox = new QVBoxLayout(modeHolder_);
  modeBox->setContentsMargins(0, 0, 0, 20);
  mode_ = new _ModeSwitch([this](bool phone) { choosePhone(phone); }, modeHolder_);
  modeBox->addWidget(mode_);
  col->addWidget(modeHolder_);

  qrHolder_ = new QWidget(column_);
  qrLayout_ = new QVBoxLayout(qrHolder_);
  qrLayout_->setContentsMargins(0, 0, 0, 0);
  col->addWidget(qrHolder_);

  email_ = new _Field(QStringLiteral("Email"), ui::icon::atSign, column_);
  email_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  email_->edit()->setObjectName(QStringLiteral("email"));
  col->addWidget(email_);
  col->addSpacing(10);
  password_ = new _Field(QStringLiteral("Password"), ui::icon::lock, column_);
  password_->edit()->setEchoMode(QLineEdit::Password);
  password_->edit()->setObjectName(QStringLiteral("password"));
  // Turns null once the screen is destroyed; the eye's callback tests it before use.
  QPointer<LoginScreen> self(this);
  eye_ = new ui::BarButton({ui::icon::eye,
                            QStringLiteral("Show password"),
                            {},
                            false,
                            {},
                            [self] {
                              if (!self) return;
                              self->showPassword_ = !self->showPassword_;
                              self->refresh();
                            }},
                           password_);
  password_->setTrailing(eye_);
  col->addWidget(password_);

  code_ = new _Field(QStringLiteral("6-digit code"), ui::icon::pin, column_);
  code_->edit()->setObjectName(QStringLiteral("code"));
  code_->edit()->setMaxLength(6);
  // The pattern allows zero to six digits because the validator also judges half-typed text; the
  // full length is checked on submit.
  code_->edit()->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), code_->edit()));
  code_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  // Typed digits are spaced out; the hint keeps the field's own font, so it reads as words.
  {
    QLineEdit* edit = code_->edit();
    const QFont hint = edit->font();
    const QFont digits = ui::T::mono(ui::pal::text, 18, 500).withLetterSpacing(8).font;
    // The fonts are captured by value, as the slot runs long after this block ends.
    connect(edit, &QLineEdit::textChanged, edit,
            [edit, hint, digits](const QString& text) { edit->setFont(text.isEmpty() ? hint : digits); });
  }
  col->addWidget(code_);

  col->addSpacing(12);
  errorLine_ = new _ErrorLine(column_);
  col->addWidget(errorLine_);
  col->addSpacing(12);
  primary_ = new _PrimaryButton([this] { _submit(); }, column_);
  col->addWidget(primary_);
  otherAccount_ = new _Link(
      QStringLiteral("Use a different account"), [this] { useDifferentAccount(); }, column_);
  col->addSpacing(8);
  col->addWidget(otherAccount_, 0, Qt::AlignHCenter);
  col->addSpacing(30);
  col->addWidget(new _Slogan(column_));

  // Return in the email field moves on to the password; in the other two fields it submits.
  connect(email_->edit(), &QLineEdit::returnPressed, this, [this] { password_->edit()->setFocus(); });
  connect(password_->edit(), &QLineEdit::returnPressed, this, [this] { _submit(); });
  connect(code_->edit(), &QLineEdit::returnPressed, this, [this] { _submit(); });

  errorLine_->setSentence(error_.value_or(QString()));
  // The column keeps its place as its content grows or shrinks (the error line animates).
  column_->installEventFilter(this);
  refresh();
}

bool LoginScreen::eventFilter(QObject* watched, QEvent* event) {
  // Placing waits for the next turn of the event loop, after the column has handled the request
  // itself. With `this` as context, the call is dropped if the screen goes first.
  if (watched == column_ && event->type() == QEvent::LayoutRequest) QTimer::singleShot(0, this, [this] { place(); });
  return false;
}

LoginScreen::~LoginScreen() = default;

QString LoginScreen::subtitle() const {
  // The code step is tested first, as it overrides whatever phone_ holds; refresh() ranks them the
  // same way.
  if (mfaMode()) return QStringLiteral("Enter the code from your authenticator app.");
  if (phone_) return QStringLiteral("Scan with your phone to bring your cameras onto the wall.");
  return QStringLiteral("Sign in to bring your cameras onto the wall.");
}

QLineEdit* LoginScreen::emailEdit() const { return email_->edit(); }
QLineEdit* LoginScreen::passwordEdit() const { return password_->edit(); }
QLineEdit* LoginScreen::codeEdit() const { return code_->edit(); }

void LoginScreen::choosePhone(bool phone) {
  // The form must not change face under a running request.
  if (busy_) return;
  phone_ = phone;
  setError(std::nullopt);
  refresh();
}

void LoginScreen::useDifferentAccount() {
  if (busy_) return;
  // The token and the typed code belong to the sign-in being given up; email and password stay
  // filled in.
  mfaToken_.reset();
  code_->edit()->clear();
  setError(std::nullopt);
  refresh();
}

void LoginScreen::setBusy(bool busy) {
  busy_ = busy;
  // Refreshed before the signal, so listeners find the form already in its new state.
  refresh();
  emit busyChanged();
}

void LoginScreen::setError(std::optional<QString> sentence) {
  error_ = std::move(sentence);
  // No error becomes an empty sentence, which shrinks the line to kEmptyHeight.
  errorLine_->setSentence(error_.value_or(QString()));
}

// Can be called after any state change, as it sets the widgets from the state rather than toggling
// them. Exactly one of mfa, qr and emailMode is true.
void LoginScreen::refresh() {
  const bool mfa = mfaMode();
  const bool qr = phone_ && !mfa;
  const bool emailMode = !phone_ && !mfa;
  // The cast relies on the constructor having put a BalancedText here.
  static_cast<BalancedText*>(subtitle_)->setBalancedText(subtitle());
  modeHolder_->setVisible(!mfa);
  mode_->setPhone(phone_);
  mode_->setBusy(busy_);
  // The pane lives only while it is shown: a return to phone mode starts with a new code.
  if (qr && !qr_) {
    qr_ = new QrPane(session_, qrHolder_, qrTiming_);
    qrLayout_->addWidget(qr_);
  } else if (!qr && qr_) {
    // Deletion happens later in the event loop, so the pane is hidden now and the pointer cleared;
    // otherwise the next switch to phone mode would find the old pane.
    qr_->deleteLater();
    qr_->hide();
    qr_ = nullptr;
  }
  qrHolder_->setVisible(qr);
  email_->setVisible(emailMode);
  password_->setVisible(emailMode);
  code_->setVisible(mfa);
  // Read-only, not disabled, so the text keeps its look and the focus stays put during a request.
  for (_Field* f : {email_, password_, code_}) f->edit()->setReadOnly(busy_);
  password_->edit()->setEchoMode(showPassword_ ? QLineEdit::Normal : QLineEdit::Password);
  eye_->setIcon(showPassword_ ? ui::icon::eyeOff : ui::icon::eye);
  eye_->setTooltip(showPassword_ ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
  primary_->setVisible(!qr);
  primary_->setLabel(mfa ? QStringLiteral("Verify") : QStringLiteral("Sign in"));
  primary_->setBusy(busy_);
  otherAccount_->setVisible(mfa);
  otherAccount_->setEnabledTap(!busy_);
  // Only the first showing of the email face takes the focus, and one turn later, when the field
  // has been shown and laid out.
  if (emailMode && !emailShownOnce_) {
    emailShownOnce_ = true;
    QPointer<QLineEdit> edit(email_->edit());
    QTimer::singleShot(0, this, [edit] {
      if (edit) edit->setFocus();
    });
  }
  place();
}

void LoginScreen::resizeEvent(QResizeEvent*) { place(); }

// Sets geometry by hand, since the screen itself has no layout; it has to run after each change of
// window or column size.
void LoginScreen::place() {
  backdrop_->setGeometry(rect());
  strip_->setGeometry(0, 0, width(), 48);
  // The whole form stays in the window: in a short window the mark above the title goes. The
  // mark is shown or hidden only when that changes: each change asks the column for a new
  // layout, which places the form again, so flipping it on every pass never settles.
  column_->layout()->activate();
  // isHidden() tells whether the mark was hidden explicitly; isVisible() would also be false
  // before the window is shown.
  const bool marked = !markHolder_->isHidden();
  const int mark = markHolder_->sizeHint().height();
  // A hidden holder adds nothing to the layout's hint, so its height is added back. `full` is thus
  // the height with the mark either way, and the test does not depend on its own result.
  const int full = column_->layout()->sizeHint().height() + (marked ? 0 : mark);
  // With a full height of 600, a window of 700 gives 56 + 600 = 656 and the mark stays; a window
  // of 650 is too short and it goes.
  const bool fits = qMax(56, (height() - full) / 2) + full <= height();
  if (fits != marked) {
    markHolder_->setVisible(fits);
    // Activated again so that the height read next counts the change.
    column_->layout()->activate();
  }
  const int h = column_->layout()->sizeHint().height();
  // Centred as the form stands without an error, so a sentence only pushes down what is under
  // it; lifted only as far as keeps its bottom in the window.
  const int grown = errorLine_->minimumHeight() - _ErrorLine::kEmptyHeight;
  // Window 800, column 500, of which 24 is error growth: (800 - 476) / 2 = 162, the same top as
  // without the error. The floor of 56 keeps the form below the strip, which is 48 high, and wins
  // over the bottom edge.
  const int top = qMax(56, qMin((height() - (h - grown)) / 2, height() - h));
  column_->setGeometry((width() - kColumn) / 2, top, kColumn, h);
  // On top, so the strip and its window buttons get the mouse before the backdrop or column.
  strip_->raise();
}

void LoginScreen::_submit() { spawn(_submitAsync()); }

QCoro::Task<> LoginScreen::_submitAsync() {
  // Return can still arrive here while a request runs, so a second submission is dropped.
  if (busy_) co_return;
  const bool mfa = mfaMode();
  if (!mfa) {
    // Only a rough check; whether the address has an account is for the session to find out.
    if (!email_->edit()->text().contains('@')) {
      setError(QStringLiteral("Enter the email address of the account."));
      email_->edit()->setFocus();
      co_return;
    }
    if (password_->edit()->text().isEmpty()) {
      setError(QStringLiteral("Enter the password."));
      password_->edit()->setFocus();
      co_return;
    }
  } else if (code_->edit()->text().trimmed().size() < 6) {
    setError(QStringLiteral("Enter the 6-digit code from your authenticator app."));
    code_->edit()->setFocus();
    co_return;
  }
  // Taken before the first wait, while the screen surely exists.
  QPointer<LoginScreen> self(this);
  setError(std::nullopt);
  setBusy(true);
  try {
    if (!mfa) {
      // A returned token means a code is still needed; an empty result means the sign-in is
      // complete.
      const std::optional<QString> token = co_await session_->signIn(email_->edit()->text(), password_->edit()->text());
      if (!self) co_return;
      if (token) {
        // The token is stored before setBusy(), whose refresh() picks the face to show; the code
        // field can take the focus only after that.
        mfaToken_ = *token;
        setBusy(false);
        code_->edit()->setFocus();
      }
      // Signed in: the root replaces this screen; busy stays on until then.
    } else {
      // Nothing is touched after this wait, so success needs no pointer test, and busy stays on
      // here too.
      co_await session_->verifyCode(*mfaToken_, code_->edit()->text());
    }
  } catch (const ApiException& e) {
    if (!self) co_return;
    QString sentence;
    // `mfa` was read before the wait, so the sentence fits the step that was sent. After a refused
    // code mfaToken_ is kept, and another code can be tried.
    if (e.status() == 400 || e.status() == 401) {
      sentence = mfa ? QStringLiteral("That code was not accepted. Check the time on your phone and try the next code.")
                     : QStringLiteral("That email and password do not match an account.");
    } else if (e.status() == 429) {
      sentence = QStringLiteral("Too many attempts. Wait a minute and try again.");
    } else {
      sentence = e.message();
    }
    setBusy(false);
    setError(sentence);
  } catch (...) {
    // Other failures must also clear busy, or the fields would stay read-only and the button dead.
    if (!self) co_return;
    setBusy(false);
    setError(QStringLiteral("Could not sign in. Try again."));
  }
}
