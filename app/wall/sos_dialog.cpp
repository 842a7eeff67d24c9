/*
 * Lays a dark shade with a card over the window, from which the operator sends an emergency, with
 * or without a camera. User actions change a few state fields (phase, kind, picked place, words
 * mode) and then call _update, which derives what the widgets show from them. The hold button runs
 * an animation whose end starts _send; _pick gets a place from the map and saves it to the camera.
 * Both are coroutines that can outlast the dialog, so they copy what they need before waiting and
 * check a guarded pointer afterwards.
 */
#include "app/wall/sos_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "app/api/api_client.h"
#include "app/api/api_exception.h"
#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/editors.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_link.h"
#include "app/ui/text_styles.h"

namespace {

const QColor kRed = QColor::fromRgba(0xFFEF4444);
const QColor kDarkRed = QColor::fromRgba(0xFF3B1113);
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);
constexpr int kCardWidth = 480;
const QString kPickFailed =
    QStringLiteral("The location could not be saved to the camera. It is sent with this emergency in words.");

QString quoted(const QString& name) { return QStringLiteral("“") + name + QStringLiteral("”"); }

QString sosIcon(SosKind kind) {
  switch (kind) {
    case SosKind::breakIn:
      return QStringLiteral("meeting_room");
    case SosKind::fire:
      return QStringLiteral("whatshot");
    case SosKind::medical:
      return QStringLiteral("local_hospital");
    case SosKind::suspicious:
      return QStringLiteral("person_search");
  }
  return {};
}

// Sets both text roles, so the colour applies whichever of the two the widget paints with.
void setColour(QWidget* w, const QColor& colour) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, colour);
  pal.setColor(QPalette::Text, colour);
  w->setPalette(pal);
}

// One kind of emergency: icon and label, tinted red when chosen.
class _KindChip : public QWidget {
 public:
  _KindChip(SosKind kind, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), kind_(kind), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(34);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void setChosen(bool chosen) {
    // _update calls this for each chip on every change, even on each typed letter of the address;
    // an unchanged chip is not repainted.
    if (chosen == chosen_) return;
    chosen_ = chosen;
    update();
  }
  bool chosen() const { return chosen_; }
  QSize sizeHint() const override {
    // The 44 holds the icon (16), the gap (6) and 11 of room on either side.
    return QSize(int(std::ceil(ui::textSize(ui::T::label(), sosLabel(kind_)).width())) + 44, 34);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 8, 8);
    p.fillPath(path, chosen_ ? ui::pal::withOpacity(kRed, 0.18) : ui::pal::control);
    p.setPen(QPen(chosen_ ? ui::pal::withOpacity(kRed, 0.7) : ui::pal::border, 1));
    p.drawPath(path);
    const QColor tone = chosen_ ? kLightRed : ui::pal::textSecondary;
    const QString label = sosLabel(kind_);
    const qreal textW = ui::textSize(ui::T::label(), label).width();
    const qreal total = 16 + 6 + textW;
    // Centres icon and label as one group. In a chip 120 wide with a label of 58 the group is 80,
    // so the icon starts at 20 and the label at 42. In a narrow chip the group starts at 6 and the
    // label gets the rest.
    const qreal left = std::max<qreal>(6, (width() - total) / 2);
    ui::drawIcon(p, QRectF(left, 0, 16, height()), sosIcon(kind_), tone, 16);
    ui::drawText(p, QRectF(left + 22, 0, width() - left - 24, height()), ui::T::label(tone), label,
                 Qt::AlignLeft | Qt::AlignVCenter);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    // Called through a copy, so the function stays alive even if the call leads to this chip being
    // destroyed.
    auto f = onTap_;
    if (f) f();
  }

 private:
  SosKind kind_;
  std::function<void()> onTap_;
  bool chosen_ = false;
};

// Keeps a typed address on the camera; a failure is silent.
QCoro::Task<> _keepAddress(ApiClient* api, QString id, QString address, std::function<QCoro::Task<>()> onSaved) {
  const QString path = QLatin1String("/v2/devices/") + pathSegment(id);
  const QJsonObject body{{"address", address}};
  try {
    co_await api->put(path, body);
    if (onSaved) co_await onSaved();
  } catch (...) {
  }
}

}  // namespace

QString sosLabel(SosKind kind) {
  switch (kind) {
    case SosKind::breakIn:
      return QStringLiteral("Break-in");
    case SosKind::fire:
      return QStringLiteral("Fire");
    case SosKind::medical:
      return QStringLiteral("Medical");
    case SosKind::suspicious:
      return QStringLiteral("Suspicious person");
  }
  return {};
}

// The service's word for a kind, which can differ from the label: a break-in is shown as
// "Break-in" but sent as "intrusion". The dialog also builds the chips' object names from it.
QString sosEventType(SosKind kind) {
  switch (kind) {
    case SosKind::breakIn:
      return QStringLiteral("intrusion");
    case SosKind::fire:
      return QStringLiteral("fire");
    case SosKind::medical:
      return QStringLiteral("medical");
    case SosKind::suspicious:
      return QStringLiteral("suspicious");
  }
  return {};
}

QJsonObject sosBody(const std::optional<Camera>& camera, std::optional<SosKind> kind, const QString& note,
                    const QString& place) {
  // The description is put together from kind, camera, location and note. For a fire at a camera
  // without a map position whose address is Mill Lane, with the note "two people", it ends in ".
  // Location: Mill Lane. two people".
  QString description = kind ? sosLabel(*kind) : QStringLiteral("Manual SOS");
  description += camera ? QStringLiteral(" from the Tarnwick station, camera \"") + camera->name() + '"'
                        : QStringLiteral(" from the Tarnwick station");
  QString location = place.trimmed();
  // The given place wins. The camera's own address is a fallback only when the camera has no map
  // position; with one, no location words are added. Text of spaces alone counts as empty, here
  // and for the note.
  if (location.isEmpty() && camera && !camera->hasLocation()) location = camera->place();
  if (!location.isEmpty()) description += QStringLiteral(". Location: ") + location;
  const QString words = note.trimmed();
  if (!words.isEmpty()) description += QStringLiteral(". ") + words;
  // Without a chosen kind the event goes out as "panic". The priority is the same for all kinds.
  QJsonObject body{{"event_type", kind ? sosEventType(*kind) : QStringLiteral("panic")}, {"priority", "CRITICAL"}};
  if (camera) body["serial"] = camera->serial();
  body["description"] = description;
  return body;
}

// ---- _HoldButton ------------------------------------------------------------------------------

_HoldButton::_HoldButton(std::chrono::milliseconds hold, std::function<void()> onHeld, QWidget* parent)
    : QWidget(parent), hold_(new QVariantAnimation(this)), onHeld_(std::move(onHeld)) {
  setObjectName(QStringLiteral("sosSend"));
  setFixedSize(220, 44);
  setCursor(Qt::PointingHandCursor);
  // The value is the held share of the time. With a hold of 2000 ms, half a second gives 0.25,
  // which paintEvent draws as 55 of the 220 width.
  hold_->setStartValue(0.0);
  hold_->setEndValue(1.0);
  hold_->setDuration(int(hold.count()));
  connect(hold_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    update();
  });
  // Reaching the end sends, whether or not the pointer is still down.
  connect(hold_, &QVariantAnimation::finished, this, [this] {
    // Stays at 1 after the hold, so the bar remains full while the request runs; _send calls reset
    // when it fails.
    progress_ = 1;
    update();
    auto f = onHeld_;
    if (f) f();
  });
}

QString _HoldButton::text() const {
  // Checked first, because progress_ is still 1 during sending and would otherwise ask the
  // operator to keep holding.
  if (sending_) return QStringLiteral("Sending…");
  if (progress_ > 0) return QStringLiteral("Keep holding…");
  return QStringLiteral("Hold for 2 seconds to send");
}

void _HoldButton::setSending(bool sending) {
  sending_ = sending;
  update();
}

void _HoldButton::reset() {
  hold_->stop();
  progress_ = 0;
  update();
}

void _HoldButton::mousePressEvent(QMouseEvent* e) {
  // No new hold can start while a request is out.
  if (e->button() != Qt::LeftButton || sending_) return;
  // Starting an animation that is already running does nothing, so it is stopped first to make
  // each press count from zero.
  hold_->stop();
  progress_ = 0;
  hold_->start();
}

void _HoldButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // Let go before the end: nothing is sent and the bar empties.
  if (hold_->state() == QAbstractAnimation::Running) reset();
}

// Hiding the button in mid-hold, for instance when Escape closes the dialog, cancels the hold. The
// end of the animation sends without checking that the button is still shown.
void _HoldButton::hideEvent(QHideEvent*) {
  if (hold_->state() == QAbstractAnimation::Running) reset();
}

void _HoldButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  p.fillPath(path, kDarkRed);
  p.save();
  // The fill is a plain rectangle; the clip keeps it inside the rounded corners. It is lifted
  // again before the border, which would otherwise lose its outer half.
  p.setClipPath(path);
  p.fillRect(QRectF(0, 0, width() * progress_, height()), kRed);
  p.restore();
  p.setPen(QPen(ui::pal::withOpacity(kRed, 0.6), 1));
  p.drawPath(path);
  ui::drawText(p, QRectF(rect()), ui::T::label(ui::pal::text).withWeight(600), text(), Qt::AlignCenter, false);
}

// ---- _SosDialog -------------------------------------------------------------------------------

_SosDialog* showSosDialog(QWidget* context, _SosDialog::Inputs inputs) {
  return new _SosDialog(context->window(), std::move(inputs));
}

_SosDialog::_SosDialog(QWidget* window, Inputs inputs) : QWidget(window), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("sosDialog"));
  setGeometry(window->rect());
  setFocusPolicy(Qt::StrongFocus);
  // Lets eventFilter follow the window's size, since a child widget outside a layout does not
  // resize with its parent.
  window->installEventFilter(this);
  // _update writes to nearly all the widgets, so they must exist first.
  _build();
  _update();
  show();
  raise();
  // Takes the keyboard from the window behind, so that Escape arrives here.
  setFocus();
}

_SosDialog::~_SosDialog() {
  if (parentWidget()) parentWidget()->removeEventFilter(this);
}

void _SosDialog::dismiss() {
  // A second Escape or click can arrive before the deferred deletion; closed() is still emitted
  // once.
  if (done_) return;
  done_ = true;
  hide();
  emit closed();
  // Deferred because the call can come from the dialog's own Cancel button or event handlers,
  // which are still running. A request already sent is not called back by closing.
  deleteLater();
}

// Creates all widgets once, including those for states not reached yet; _update only shows, hides
// and fills them. The callbacks hold a guarded pointer and do nothing once the dialog is gone.
void _SosDialog::_build() {
  card_ = new QWidget(this);
  card_->setObjectName(QStringLiteral("sosCard"));
  card_->setFixedWidth(kCardWidth);
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(24, 22, 24, 20);
  column->setSpacing(12);
  QPointer<_SosDialog> self(this);

  auto* head = new QWidget(card_);
  auto* headRow = new QHBoxLayout(head);
  headRow->setContentsMargins(0, 0, 0, 0);
  headRow->setSpacing(10);
  auto* sign = new QWidget(head);
  sign->setFixedSize(28, 28);
  // The sign is a bare widget drawn by eventFilter, which recognises it by its object name. It
  // needs both the filter and the name to show anything.
  sign->installEventFilter(this);
  sign->setObjectName(QStringLiteral("sosSign"));
  headRow->addWidget(sign);
  title_ = new ui::TextLine(QString(), ui::T::title(ui::pal::text), head);
  headRow->addWidget(title_, 1);
  column->addWidget(head);

  sentWords_ = new ui::TextBlock(
      QStringLiteral("The emergency was sent to the response service. Stay where you can be reached."),
      ui::T::body(ui::pal::textSecondary), card_);
  column->addWidget(sentWords_);

  // Holds all that is asked before sending, so a successful send replaces the whole form with
  // sentWords_ by switching two widgets.
  before_ = new QWidget(card_);
  auto* body = new QVBoxLayout(before_);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(10);
  body->addWidget(new ui::TextBlock(QStringLiteral("This sends a real emergency to the response service. Use it "
                                                   "when someone needs help now."),
                                    ui::T::body(ui::pal::textSecondary), before_));
  location_ = new ui::TextBlock(QString(), ui::T::body(ui::pal::text), before_);
  location_->setObjectName(QStringLiteral("sosLocation"));
  body->addWidget(location_);
  pickNoteWords_ = new ui::TextBlock(kPickFailed, ui::T::caption(kAmber), before_);
  body->addWidget(pickNoteWords_);

  // For a camera without a map position, this row and wordsBox_ are alternatives: first the map
  // button with the link beside it, then, once the link is used, the address field.
  pickRow_ = new QWidget(before_);
  auto* pickLine = new QHBoxLayout(pickRow_);
  pickLine->setContentsMargins(0, 0, 0, 0);
  pickButton_ =
      new ui::BarButton({QStringLiteral("place"),
                         QStringLiteral("Open the map and put the pin where this camera is. It is saved to the camera"),
                         QStringLiteral("Pick location on map"), false, ui::pal::accentLight,
                         [self] {
                           if (self) spawn(self->_pick());
                         },
                         true},
                        pickRow_);
  pickButton_->setObjectName(QStringLiteral("sosPick"));
  pickLine->addWidget(pickButton_);
  pickLine->addStretch(1);
  auto* words = new ui::TextLink(
      QStringLiteral("No time: say it in words instead"), ui::T::caption(ui::pal::accentLight),
      [self] {
        if (self) self->sayInWords();
      },
      pickRow_, 6);
  words->setObjectName(QStringLiteral("sosInWords"));
  inWordsLink_ = words;
  pickLine->addWidget(words);
  body->addWidget(pickRow_);

  wordsBox_ = new QWidget(before_);
  auto* wordsColumn = new QVBoxLayout(wordsBox_);
  wordsColumn->setContentsMargins(0, 0, 0, 0);
  wordsColumn->setSpacing(6);
  // A camera that already has an address in words is asked only for a better one, as its own is
  // sent if the field stays empty.
  const bool hasPlace = in_.camera && !in_.camera->place().isEmpty();
  address_ = ui::lineEditor(
      hasPlace ? QStringLiteral("A better address (optional)") : QStringLiteral("Address, or how to find it"), 200,
      wordsBox_);
  address_->setObjectName(QStringLiteral("sosAddress"));
  // Typing matters to the layout: the row for keeping the address appears with the first character
  // that is not a space.
  connect(address_, &QLineEdit::textChanged, this, [self] {
    if (self) self->_update();
  });
  wordsColumn->addWidget(address_);
  auto* keep = new ui::BarButton({QStringLiteral("check_box"),
                                  QString(),
                                  QStringLiteral("Keep this as the camera’s address for next time"),
                                  false,
                                  {},
                                  [self] {
                                    if (self) self->flipKeep();
                                  }},
                                 wordsBox_);
  keep->setObjectName(QStringLiteral("sosKeep"));
  keepRow_ = keep;
  wordsColumn->addWidget(keep, 0, Qt::AlignLeft);
  wordsColumn->addWidget(
      new ui::TextBlock(QStringLiteral("It can be sent without one, but then responders are told only which camera."),
                        ui::T::caption(ui::pal::textDim), wordsBox_));
  body->addWidget(wordsBox_);

  body->addWidget(new ui::TextLine(QStringLiteral("WHAT IS HAPPENING"), ui::T::eyebrow(ui::pal::textDim), before_));
  auto* chips = new QWidget(before_);
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setContentsMargins(0, 0, 0, 0);
  chipRow->setSpacing(6);
  // chips_ is indexed by the kind's number in kindChip and _update, so the chips must be added in
  // the order of the enum's values.
  for (SosKind kind : kSosKinds) {
    auto* chip = new _KindChip(
        kind,
        [self, kind] {
          if (self) self->chooseKind(kind);
        },
        chips);
    chip->setObjectName(QStringLiteral("sosKind_") + sosEventType(kind));
    chips_.append(chip);
    chipRow->addWidget(chip);
  }
  body->addWidget(chips);
  kindWords_ = new ui::TextBlock(QString(), ui::T::caption(ui::pal::textSecondary), before_);
  body->addWidget(kindWords_);
  note_ = ui::textEditor(QStringLiteral("A note for the responders (optional): how many, where, armed?"), 200, 1, 2,
                         before_);
  note_->setObjectName(QStringLiteral("sosNote"));
  // Room for its two lines from the start, so the card does not jump while typing.
  note_->setFixedHeight(int(std::ceil(ui::T::body().lineSpacing() * 2)) + 22);
  body->addWidget(note_);
  column->addWidget(before_);

  // Sits outside before_, as a child of the card, so it has its own visibility, tied to the failed
  // phase.
  failure_ = new ui::TextBlock(QString(), ui::T::body(kLightRed), card_);
  failure_->setObjectName(QStringLiteral("sosFailure"));
  column->addWidget(failure_);

  auto* bottom = new QWidget(card_);
  auto* bottomRow = new QHBoxLayout(bottom);
  bottomRow->setContentsMargins(0, 6, 0, 0);
  cancel_ = new ui::BarButton({QString(),
                               QString(),
                               QStringLiteral("Cancel"),
                               false,
                               {},
                               [self] {
                                 if (self) self->dismiss();
                               }},
                              bottom);
  cancel_->setObjectName(QStringLiteral("sosCancel"));
  bottomRow->addWidget(cancel_);
  bottomRow->addStretch(1);
  send_ = new _HoldButton(
      in_.hold,
      [self] {
        if (self) spawn(self->_send());
      },
      bottom);
  bottomRow->addWidget(send_);
  column->addWidget(bottom);
}

// True while a camera has no map position and none was picked here. An address in words does not
// count as a position. picked_ is tested separately because in_.camera stays as it was when the
// dialog opened.
bool _SosDialog::_asksWhere() const { return in_.camera && !in_.camera->hasLocation() && !picked_; }

QString _SosDialog::titleText() const {
  return phase_ == _Phase::sent ? QStringLiteral("Help has been called") : QStringLiteral("Call for help");
}

QString _SosDialog::locationText() const {
  if (!in_.camera) return QStringLiteral("No camera is selected: it is sent without a camera’s location.");
  const Camera& camera = *in_.camera;
  // Comes before the camera's own cases, since the camera held here still reports no position
  // after a pick.
  if (picked_) return QStringLiteral("Location set: ") + picked_->address;
  if (camera.hasLocation()) {
    QString text = QStringLiteral("Location: where ") + quoted(camera.name()) + QStringLiteral(" is on the map");
    if (!camera.place().isEmpty()) text += QStringLiteral(" (") + camera.place() + ')';
    return text + '.';
  }
  if (!camera.place().isEmpty())
    return quoted(camera.name()) + QStringLiteral(" has no place on the map. Its address is sent in words: ") +
           camera.place() + '.';
  if (inWords_)
    return quoted(camera.name()) +
           QStringLiteral(" has no location saved. Say where it is, so responders know where to go:");
  // Named from the start: with several cameras on the wall the operator must see which one is sent.
  return QStringLiteral("Set the location of ") + quoted(camera.name()) +
         QStringLiteral(" first, so responders know where to go.");
}

// Amber means that no map position is known: either there is no camera, or it has none and nothing
// was picked. An address in words still shows amber.
bool _SosDialog::locationAmber() const { return !in_.camera || (!in_.camera->hasLocation() && !picked_); }

QString _SosDialog::kindText() const {
  if (!kind_) return QStringLiteral("Not chosen: it is sent as a general emergency.");
  return QStringLiteral("Sent as: ") + sosLabel(*kind_).toLower() + '.';
}

QString _SosDialog::failureText() const {
  // A new attempt changes the phase to sending, so the old message disappears without error_ being
  // cleared.
  if (phase_ != _Phase::failed) return {};
  return QStringLiteral("Not sent. ") + error_.value_or(QString()) +
         QStringLiteral(" Hold the button to try again, and call by phone if it keeps failing.");
}

QWidget* _SosDialog::kindChip(SosKind kind) const { return chips_.value(int(kind)); }

QRect _SosDialog::card() const { return card_->geometry(); }

void _SosDialog::chooseKind(SosKind kind) {
  // The request's body is already built by then, so a change would show a kind that was not sent.
  if (phase_ == _Phase::sending) return;
  // Tapping the chosen chip again clears it: Fire twice leaves no kind, and the emergency goes out
  // as a general one.
  kind_ = kind_ == kind ? std::nullopt : std::optional<SosKind>(kind);
  _update();
}

void _SosDialog::sayInWords() {
  // Swaps the map row for the address field and, in the same _update, brings up the send button.
  // An address is not required to send.
  inWords_ = true;
  _update();
  // Without an address of its own the field asks for one at once.
  if (in_.camera && in_.camera->place().isEmpty()) address_->setFocus();
}

void _SosDialog::flipKeep() {
  keepAddress_ = !keepAddress_;
  _update();
}

// Has to run after each change of a state field, as the widgets do not watch the fields
// themselves. It can be repeated freely, since it derives everything anew from the current state.
void _SosDialog::_update() {
  const bool sent = phase_ == _Phase::sent;
  const bool sending = phase_ == _Phase::sending;
  title_->setText(titleText());
  sentWords_->setVisible(sent);
  before_->setVisible(!sent);
  location_->setText(locationText());
  setColour(location_, locationAmber() ? kAmber : ui::pal::text);
  pickNoteWords_->setVisible(pickNote_.has_value());
  const bool asks = _asksWhere();
  pickRow_->setVisible(asks && !inWords_);
  // True when the button's state is the wrong one: it has an action while sending, or has none
  // while not sending. Only then is the action removed or put back.
  if (pickButton_->enabledAction() == sending) {
    QPointer<_SosDialog> self(this);
    pickButton_->setOnPressed(sending ? std::function<void()>() : std::function<void()>([self] {
      if (self) spawn(self->_pick());
    }));
  }
  wordsBox_->setVisible(asks && inWords_);
  const bool keepShown = in_.canUpdate && !address_->text().trimmed().isEmpty();
  keepRow_->setVisible(keepShown);
  static_cast<ui::BarButton*>(keepRow_)->setIcon(keepAddress_ ? QStringLiteral("check_box")
                                                              : QStringLiteral("check_box_outline_blank"));
  for (int i = 0; i < chips_.size(); ++i) static_cast<_KindChip*>(chips_[i])->setChosen(kind_ && int(*kind_) == i);
  kindWords_->setText(kindText());
  failure_->setText(failureText());
  failure_->setVisible(phase_ == _Phase::failed);
  cancel_->setLabel(sent ? QStringLiteral("Close") : QStringLiteral("Cancel"));
  // With a camera that has no position, the send button stays away until a place is picked or the
  // operator chooses words. With no camera, or one on the map, it is there at once.
  send_->setVisible(!sent && !(asks && !inWords_));
  send_->setSending(sending);
  // Last, because the rows shown or hidden above change the card's height.
  _place();
}

void _SosDialog::_place() {
  card_->adjustSize();
  // In a window of 800 by 600, a card 480 by 500 goes to 160, 50. At a height of 580 the centred
  // top would be 10, so it is held at 24 and the title stays in view.
  card_->move((width() - card_->width()) / 2, std::max(24, (height() - card_->height()) / 2));
  // The shade, shadow and card background are painted by the dialog itself and have to follow the
  // card.
  update();
}

QCoro::Task<> _SosDialog::_send() {
  if (phase_ == _Phase::sending || phase_ == _Phase::sent) co_return;
  // Set before the first wait, so another call during the request returns at the check above.
  phase_ = _Phase::sending;
  _update();
  QPointer<_SosDialog> self(this);
  // From here on the values are copied out of the dialog, because it may be closed and deleted
  // while the request runs.
  ApiClient* api = in_.api;
  const std::optional<Camera> camera = in_.camera;
  // If saving a picked place to the camera failed, pickNote_ is set and the place's address
  // travels in the words of this emergency. Otherwise the typed text is used, which may be empty.
  const QString place = pickNote_ ? (picked_ ? picked_->address : QString()) : address_->text();
  const QString address = address_->text().trimmed();
  // Decided before the wait, while the dialog's fields can still be read. It needs a camera that
  // still lacks a position, the ticked box, the right to update and a non-empty address.
  const bool keep = camera && _asksWhere() && keepAddress_ && in_.canUpdate && !address.isEmpty();
  const std::function<QCoro::Task<>()> onSaved = in_.onSaved;
  const QJsonObject body = sosBody(camera, kind_, note_->toPlainText(), place);
  try {
    co_await api->post(QLatin1String("/v2/sos/dispatch"), body);
  } catch (const ApiException& e) {
    if (!self) co_return;
    self->error_ = e.message();
    self->phase_ = _Phase::failed;
    // Empties the bar that stayed full during sending. The _update that follows then lets the
    // button accept a new hold.
    self->send_->reset();
    self->_update();
    co_return;
  } catch (...) {
    if (!self) co_return;
    self->error_ = QString::fromLatin1("It could not be sent.");
    self->phase_ = _Phase::failed;
    self->send_->reset();
    self->_update();
    co_return;
  }
  // Reached only after the emergency was accepted. It stands before the check of self, so the
  // address is kept even if the dialog was closed meanwhile.
  if (keep) {
    // Kept on the camera for next time; not waited for, and a failure is silent (the address
    // went out in the description already).
    const QString id = camera->id();
    spawn(_keepAddress(api, id, address, onSaved));
  }
  if (!self) co_return;
  self->phase_ = _Phase::sent;
  self->_update();
}

QCoro::Task<> _SosDialog::_pick() {
  if (!in_.camera || phase_ == _Phase::sending) co_return;
  QPointer<_SosDialog> self(this);
  ApiClient* api = in_.api;
  const Camera camera = *in_.camera;
  const std::function<QCoro::Task<>()> onSaved = in_.onSaved;
  const QString title = QLatin1String("Set the location of ") + camera.name();
  const std::optional<PickedPlace> place = co_await askForPlace(this, camera.latitude(), camera.longitude(), title);
  // No place means the map was left without a choice; the dialog stays as it was.
  if (!place || !self) co_return;
  // Taken over before it is saved, so the send button appears at once and the operator need not
  // wait for the camera's update. A note from an earlier failed save is cleared with it.
  self->picked_ = place;
  self->pickNote_.reset();
  self->_update();
  const QString path = QLatin1String("/v2/devices/") + pathSegment(camera.id());
  const QJsonObject body{
      {"latitude", place->latitude}, {"longitude", place->longitude}, {"location_name", place->address}};
  try {
    co_await api->put(path, body);
    if (onSaved) co_await onSaved();
  } catch (...) {
    if (!self) co_return;
    // picked_ is kept, so the dialog still shows the place and _send puts its address into the
    // description.
    self->pickNote_ = kPickFailed;
    self->_update();
  }
}

bool _SosDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    // The window already has its new size when the filter sees the event, so its rect can be used
    // directly.
    setGeometry(parentWidget()->rect());
    _place();
  }
  if (watched->objectName() == QLatin1String("sosSign") && event->type() == QEvent::Paint) {
    auto* w = static_cast<QWidget*>(watched);
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::pal::withOpacity(kRed, 0.18));
    p.drawEllipse(QRectF(w->rect()));
    ui::drawIcon(p, QRectF(w->rect()), QStringLiteral("sos"), kLightRed, 18);
    // The sign's own paint handling is skipped; other events pass on.
    return true;
  }
  return false;
}

void _SosDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The order matters: shade over the window, then the card's shadow, its surface and its border.
  // The card's children are painted on top afterwards.
  p.fillRect(rect(), QColor::fromRgba(0xCC000000));
  const QRectF r = QRectF(card_->geometry());
  ui::drawShadow(p, r, 14, QColor::fromRgba(0x66000000), 8, 24);
  QPainterPath path;
  path.addRoundedRect(r, 14, 14);
  p.fillPath(path, ui::pal::surface);
  p.setPen(QPen(ui::pal::withOpacity(kRed, 0.35), 1));
  p.drawPath(path);
}

// Presses on empty parts of the card also end up here, passed on by the child widgets, so the
// position is tested before closing.
void _SosDialog::mousePressEvent(QMouseEvent* e) {
  // A click outside the card closes the dialog.
  if (!card_->geometry().contains(e->position().toPoint())) dismiss();
}

void _SosDialog::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return dismiss();
  QWidget::keyPressEvent(e);
}
