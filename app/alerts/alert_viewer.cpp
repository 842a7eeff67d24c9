/*
 * Builds a dimmed overlay with one card that holds a header, a picture and a row of actions.
 * Showing a new alert goes through _look(), which draws the card in its searching state, starts an
 * asynchronous clip lookup and draws again when the answer arrives. rebuild() replaces the header
 * and the actions but keeps the picture widget, and layoutCard() then places all parts by hand.
 * The viewer never changes alert or closes by itself: buttons and keys call the functions in in_,
 * and the owner answers through setAlert(). Stepping depends on the list being newest first.
 */
#include "app/alerts/alert_viewer.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>

#include "app/alerts/alerts_ui.h"
#include "app/platform/guard.h"
#include "app/ui/bar_button.h"
#include "app/ui/icon_view.h"
#include "app/ui/icons.h"
#include "app/ui/lazy_list.h"
#include "app/ui/net_picture.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"

namespace {

// The card's greatest width, padding included, so the picture gets at most 1180 - 32 = 1148 px.
constexpr int kMostWidth = 1180;
constexpr int kPad = 16;
// The characters of the camera's name the header keeps when space is short.
constexpr int kNameKept = 10;
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);

// The rounded surface under all the parts. Its border follows the look of the alert, so rebuild()
// recolours it and does not create it anew.
class Card : public QWidget {
 public:
  Card(QColor border, QWidget* parent) : QWidget(parent), border_(border) {}
  void setBorder(QColor border) {
    border_ = border;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a pixel in on every side puts the 1 px outline on pixel centres, which keeps its
    // straight edges sharp.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(path, ui::pal::surface);
    p.setPen(QPen(ui::pal::withOpacity(border_, 0.45), 1));
    p.drawPath(path);
  }
  // Clicks on the card stay on the card.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }

 private:
  QColor border_;
};

}  // namespace

// The card and the picture are made once and live as long as the viewer. The size is taken from
// the parent before _look(), because the first rebuild() already lays the card out by width() and
// height().
AlertViewer::AlertViewer(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("alertViewer"));
  setFocusPolicy(Qt::StrongFocus);
  card_ = new Card(alertLook(in_.alert.rawLabel()).colour, this);
  pictureBox_ = new QWidget(card_);
  ui::NetPicture::Options options;
  options.fit = ui::NetPicture::Fit::contain;
  options.background = Qt::black;
  options.radius = 8;
  options.ringWhileLoading = true;
  picture_ = new ui::NetPicture(options, pictureBox_);
  if (parent) setGeometry(parent->rect());
  _look();
}

AlertViewer::~AlertViewer() = default;

// Does the least work that the change needs. A new id starts a lookup; the same id in a changed
// list rebuilds, for instance when a newer alert turns "1 of 50" into "2 of 51"; otherwise just
// the age is reworded. A lookup still running for the same alert is left to finish.
void AlertViewer::setAlert(const VavivizAlert& alert, const QList<VavivizAlert>& alerts) {
  // Both comparisons must come before in_ is overwritten below.
  const bool another = alert.id() != in_.alert.id();
  const bool sameList = std::equal(alerts.begin(), alerts.end(), in_.alerts.begin(), in_.alerts.end(),
                                   [](const VavivizAlert& a, const VavivizAlert& b) { return a.id() == b.id(); });
  in_.alert = alert;
  in_.alerts = alerts;
  if (another)
    _look();
  else if (!sameList || !when_)
    rebuild();
  else
    when_->setText(whenText());
}

// Gives -1 when the alert has dropped out of the list; it then stays on show, without a position
// or neighbours.
int AlertViewer::_index() const {
  for (int i = 0; i < in_.alerts.size(); ++i)
    if (in_.alerts[i].id() == in_.alert.id()) return i;
  return -1;
}

std::optional<VavivizAlert> AlertViewer::_earlier() const {
  const int i = _index();
  // Newest first means that the earlier alert is the next entry. The last entry has none, and the
  // test for i >= 0 keeps an unlisted alert from stepping to entry 0.
  if (i >= 0 && i < in_.alerts.size() - 1) return in_.alerts[i + 1];
  return std::nullopt;
}

std::optional<VavivizAlert> AlertViewer::_later() const {
  const int i = _index();
  // The later alert is the entry before; i >= 1 rules out both the newest alert and an unlisted
  // one.
  if (i >= 1) return in_.alerts[i - 1];
  return std::nullopt;
}

QString AlertViewer::whenText() const {
  // A single moment serves both the day and the age, so the two cannot disagree around midnight.
  const QDateTime now = in_.now ? in_.now() : QDateTime::currentDateTime();
  const QDateTime& time = in_.alert.time();
  return alertDay(time, now) + QStringLiteral(" · ") + _clock(time) + QStringLiteral(" · ") + timeAgo(time, now);
}

QString AlertViewer::placeText() const {
  const int i = _index();
  return i < 0 ? QString() : QStringLiteral("%1 of %2").arg(i + 1).arg(in_.alerts.size());
}

// Clears the old clip and rebuilds first, so the card shows the new alert at once and says that it
// is searching while the lookup runs.
void AlertViewer::_look() {
  clip_.reset();
  looking_ = true;
  // Numbers the lookups so that a late answer can be told from the current one. After stepping
  // from A to B and back to A, the first answer for A carries the right id but an old number, and
  // is dropped.
  const int lookup = ++lookups_;
  rebuild();
  QPointer<AlertViewer> self(this);
  const VavivizAlert alert = in_.alert;
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine copies
  // its parameters into its frame, while captures would die with the lambda object when _look()
  // returns.
  auto run = [](QPointer<AlertViewer> self, int lookup, VavivizAlert alert) -> QCoro::Task<> {
    std::optional<Recording> found;
    try {
      if (self && self->in_.clipFor) found = co_await self->in_.clipFor(alert);
    } catch (...) {
      // A failed lookup reads as no clip.
    }
    // The viewer may be gone or may show another alert after the wait; the guard has to be tested
    // before any member is read.
    if (!self || self->lookups_ != lookup || self->in_.alert.id() != alert.id()) co_return;
    self->clip_ = std::move(found);
    // Cleared together with setting clip_, before the rebuild, since rebuild() chooses the clip
    // text or button from these two.
    self->looking_ = false;
    self->rebuild();
  };
  spawn(run(self, lookup, alert));
}

// Can run many times for one alert, so it replaces what it built before. The header and the
// actions are made anew, while the picture is just given its source again and a new placeholder.
void AlertViewer::rebuild() {
  const VavivizAlert& alert = in_.alert;
  const AlertLook look = alertLook(alert.rawLabel());
  static_cast<Card*>(card_)->setBorder(look.colour);
  // The button callbacks hold this guard instead of a bare pointer, so one that runs after the
  // viewer is gone does nothing.
  QPointer<AlertViewer> self(this);

  ui::discard(header_);
  header_ = new QWidget(card_);
  auto* head = new QHBoxLayout(header_);
  head->setContentsMargins(0, 0, 0, 0);
  head->setSpacing(10);
  head->addWidget(new ui::IconView(look.icon, look.colour, 18, header_));
  auto* label = new ui::TextLine(alert.label(), ui::T::title(), header_);
  // A fixed width keeps the label whole and leaves the shrinking to the camera name.
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  head->addWidget(label);
  const QString name = in_.nameOf ? in_.nameOf(alert.cameraKey()).value_or(QStringLiteral("Unknown camera"))
                                  : QStringLiteral("Unknown camera");
  auto* camera = new ui::TextLine(name, ui::T::body(ui::pal::textSecondary), header_);
  // Shrinks first when space is short, but never takes the free space: that sits after the tag.
  // A name cut to a letter says nothing: its first characters stay while the time and the tag
  // give way.
  camera->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // "Back yard north" is cut after ten characters to "Back yard " and trimmed, so room is kept for
  // "Back yard…". A name of ten characters or fewer keeps its full width.
  const QString kept = name.size() > kNameKept ? name.left(kNameKept).trimmed() + QChar(0x2026) : name;
  // Rounded up, with one spare pixel, so that a fractional text width still fits.
  camera->setMinimumWidth(int(std::ceil(ui::textSize(camera->style(), kept).width())) + 1);
  head->addWidget(camera);
  // This line lives inside the header, so when_ must be set again at each rebuild; setAlert()
  // later writes to it directly.
  when_ = new ui::TextLine(whenText(), ui::T::mono(ui::pal::textSecondary, 12), header_);
  when_->setObjectName(QStringLiteral("when"));
  when_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  head->addWidget(when_);
  auto* tag = new ui::TextLine(QStringLiteral("WHAT WAS DETECTED"), ui::T::eyebrow(kAmber), header_);
  tag->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  head->addWidget(tag);
  head->addStretch(1);
  if (_index() >= 0) {
    auto* place = new ui::TextLine(placeText(), ui::T::mono(ui::pal::textDim, 12), header_);
    place->setObjectName(QStringLiteral("place"));
    place->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    head->addWidget(place);
  }
  head->addWidget(new ui::BarButton({ui::icon::close,
                                     QStringLiteral("Close (Esc)"),
                                     {},
                                     false,
                                     {},
                                     [self] {
                                       if (self && self->in_.close) self->in_.close();
                                     }},
                                    header_));

  // An address that is present but empty counts as no picture, which also selects the wording of
  // the note below.
  const bool hasPicture = alert.pictureUrl() && !alert.pictureUrl()->isEmpty();
  picture_->setSource(hasPicture ? *alert.pictureUrl() : QString());
  // The placeholder changes with the alert's look, so the picture is told again.
  const QString glyph = look.icon;
  const QColor colour = look.colour;
  // Deleted at once, so that the search by name in layoutCard() cannot find the old placeholder.
  // Its connection to the picture goes with it.
  delete picture_->findChild<QWidget*>(QStringLiteral("placeholder"));
  auto* placeholder = new QWidget(picture_);
  placeholder->setObjectName(QStringLiteral("placeholder"));
  auto* ph = new QVBoxLayout(placeholder);
  ph->addStretch(1);
  ph->addWidget(new ui::IconView(glyph, colour, 56, placeholder), 0, Qt::AlignHCenter);
  auto* phText = new ui::TextLine(hasPicture ? QStringLiteral("The picture could not be loaded.")
                                             : QStringLiteral("No picture came with this alert."),
                                  ui::T::body(ui::pal::textSecondary), placeholder, Qt::AlignHCenter);
  phText->setObjectName(QStringLiteral("pictureNote"));
  ph->addWidget(phText);
  ph->addStretch(1);
  // Lets clicks pass through to the picture beneath.
  placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto showPlaceholder = [placeholder, this] {
    placeholder->setGeometry(picture_->rect());
    placeholder->setVisible(picture_->state() == ui::NetPicture::State::empty ||
                            picture_->state() == ui::NetPicture::State::failed);
  };
  // The placeholder is the context object of this connection, so Qt drops the connection when the
  // placeholder is deleted and the lambda never runs with a dead pointer.
  connect(picture_, &ui::NetPicture::settled, placeholder, showPlaceholder);
  // Called directly as well, because the picture may already be in its final state and send no
  // further signal.
  showPlaceholder();

  ui::discard(actions_);
  actions_ = new QWidget(card_);
  auto* row = new QHBoxLayout(actions_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // The neighbours are copied into the buttons here. They stay current because setAlert() rebuilds
  // whenever the ids in the list change; without a neighbour the button gets an empty function.
  const auto earlier = _earlier();
  const auto later = _later();
  auto* back = new ui::BarButton({QStringLiteral("chevron_left"),
                                  QStringLiteral("The alert before this one (←)"),
                                  QStringLiteral("Earlier alert"),
                                  false,
                                  {},
                                  earlier ? std::function<void()>([self, e = *earlier] {
                                    if (self && self->in_.showAlert) self->in_.showAlert(e);
                                  })
                                          : std::function<void()>()},
                                 actions_);
  row->addWidget(back);
  auto* next = new ui::BarButton({QStringLiteral("chevron_right"),
                                  QStringLiteral("The alert after this one (→)"),
                                  QStringLiteral("Later alert"),
                                  false,
                                  {},
                                  later ? std::function<void()>([self, l = *later] {
                                    if (self && self->in_.showAlert) self->in_.showAlert(l);
                                  })
                                        : std::function<void()>()},
                                 actions_);
  row->addWidget(next);
  row->addStretch(1);
  // Tested before clip_, which is also empty during a search; the other order would claim that no
  // clip exists before the answer is in.
  if (looking_) {
    row->addWidget(new ui::TextLine(QStringLiteral("Looking for its clip…"), ui::T::body(ui::pal::textDim), actions_));
  } else if (!clip_) {
    row->addWidget(new ui::TextLine(QStringLiteral("No clip was stored for this moment"), ui::T::body(ui::pal::textDim),
                                    actions_));
  } else {
    row->addWidget(new ui::BarButton({QStringLiteral("play_arrow"),
                                      QStringLiteral("Play the recording of this moment (Space)"),
                                      QStringLiteral("Play the clip"),
                                      false,
                                      {},
                                      [self] {
                                        // Looks at clip_ again at the time of the click, since
                                        // _look() may have cleared it since the button was built.
                                        if (self && self->clip_ && self->in_.playClip) self->in_.playClip(*self->clip_);
                                      },
                                      true},
                                     actions_));
  }
  if (!alert.cameraKey().isEmpty()) {
    // A copy for the callback, because alert refers to in_.alert, which setAlert() overwrites.
    const VavivizAlert shown = alert;
    row->addWidget(new ui::BarButton({QStringLiteral("videocam"),
                                      QStringLiteral("Close this and bring the camera onto the wall, as it is now"),
                                      QStringLiteral("See the camera live"),
                                      false,
                                      {},
                                      [self, shown] {
                                        if (self && self->in_.seeLive) self->in_.seeLive(shown);
                                      }},
                                     actions_));
  }
  // Qt does not show children that are added to a parent already visible, so after a later rebuild
  // they would stay hidden without this.
  header_->show();
  actions_->show();
  layoutCard();
  update();
}

QRect AlertViewer::cardRect() const { return card_->geometry(); }

// Sizes the 16:9 picture by width first, then by height if it is too tall. In a 1280 x 800 viewer
// with both bars 32 high, the room is 1148 x 632; 1148 wide would need 645, so the picture becomes
// 1123 x 632 and the card 1155 x 752, with its top at 24.
void AlertViewer::layoutCard() {
  // A resize can arrive before the first rebuild() has made these parts.
  if (!header_ || !actions_) return;
  const int headerH = qMax(header_->sizeHint().height(), 32);
  const int actionsH = qMax(actions_->sizeHint().height(), 32);
  const int roomW = qMin(kMostWidth, width() - 48) - 2 * kPad;
  const int roomH = height() - 48 - 2 * kPad - headerH - actionsH - 2 * 12;
  int pw = qMax(160, roomW);
  int ph = pw * 9 / 16;
  // 90 is the height that belongs to the least width of 160. With no more room than that, the
  // height stays as the width gave it.
  if (ph > roomH && roomH > 90) {
    ph = roomH;
    pw = ph * 16 / 9;
  }
  // A picture narrowed by a low window does not squeeze the bars: the card keeps up to 720 px
  // inside its padding. A 412 px picture then sits centred in a card 752 wide.
  const int cardW = qMax(pw, qMin(roomW, 720)) + 2 * kPad;
  const int cardH = headerH + 12 + ph + 12 + actionsH + 2 * kPad;
  card_->setGeometry((width() - cardW) / 2, qMax(24, (height() - cardH) / 2), cardW, cardH);
  header_->setGeometry(kPad, kPad, cardW - 2 * kPad, headerH);
  pictureBox_->setGeometry((cardW - pw) / 2, kPad + headerH + 12, pw, ph);
  picture_->setGeometry(0, 0, pw, ph);
  // No layout ties the placeholder to the picture, so it has to follow each new size here.
  if (auto* placeholder = picture_->findChild<QWidget*>(QStringLiteral("placeholder")))
    placeholder->setGeometry(picture_->rect());
  actions_->setGeometry(kPad, kPad + headerH + 12 + ph + 12, cardW - 2 * kPad, actionsH);
}

void AlertViewer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Covers the page at 85% black, so it still shows faintly around the card.
  p.fillRect(rect(), QColor(0, 0, 0, qRound(255 * 0.85)));
}

void AlertViewer::resizeEvent(QResizeEvent*) { layoutCard(); }

// Key events go to the widget with the focus, so without this the shortcuts would not work until a
// click.
void AlertViewer::showEvent(QShowEvent*) { setFocus(Qt::OtherFocusReason); }

void AlertViewer::mousePressEvent(QMouseEvent* e) {
  // A press outside the card closes the viewer.
  if (!card_->geometry().contains(e->position().toPoint()) && in_.close) in_.close();
}

void AlertViewer::keyPressEvent(QKeyEvent* e) {
  // Holding a key down counts once, so a held arrow does not race through the list.
  if (e->isAutoRepeat()) return e->ignore();
  switch (e->key()) {
    case Qt::Key_Escape:
      if (in_.close) in_.close();
      return e->accept();
    case Qt::Key_Left:
      // With no earlier alert the key is ignored, which lets Qt offer it to the parent widget; the
      // Right key does the same at the newest alert.
      if (const auto earlier = _earlier(); earlier && in_.showAlert) {
        in_.showAlert(*earlier);
        return e->accept();
      }
      return e->ignore();
    case Qt::Key_Right:
      if (const auto later = _later(); later && in_.showAlert) {
        in_.showAlert(*later);
        return e->accept();
      }
      return e->ignore();
    // Has an effect once a clip has been found; during a search clip_ is empty and the key is
    // passed on.
    case Qt::Key_Space:
    case Qt::Key_Return:
      // The keypad's Enter is Key_Enter (or carries the keypad flag) and is not handled.
      if (clip_ && !(e->modifiers() & Qt::KeypadModifier) && in_.playClip) {
        in_.playClip(*clip_);
        return e->accept();
      }
      return e->ignore();
    default:
      return e->ignore();
  }
}
