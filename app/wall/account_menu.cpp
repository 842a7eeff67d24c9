/*
 * Puts a round account badge on the top bar and builds the card that drops from it. Model changes
 * come in through the connections made in the constructor: a session change redraws the badge and
 * asks the drop menu to refresh, while the settings, alert feed and recorder lead to
 * `_refreshStation`, which writes new values into the rows of the card already built. Clicks go
 * the other way: a row asks its model for a change and moves only when the model reports it. One
 * card is made ahead during construction, with `preparing_` set, so `_build` must work before the
 * menu was ever opened.
 */
#include "app/wall/account_menu.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStaticText>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/alerts/alert_feed.h"
#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/platform/chime.h"
#include "app/platform/guard.h"
#include "app/platform/vaviviz_settings.h"
#include "app/recordings/local_recorder.h"
#include "app/ui/bar_button.h"
#include "app/ui/hover_row.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/wall/drop_menu.h"

// One line of words laid out once and drawn as `ui::drawText` draws it (the same pixels): an
// open menu repaints with the live wall under it many times a second.
class _MenuWords {
 public:
  // Text, font, width and the elide flag decide whether the words are laid out again. Colour,
  // alignment and position are applied at each draw, so a row that only moves or changes colour
  // keeps its layout. One instance serves one line of words: two texts drawn in turn through the
  // same one would lay out every time.
  void draw(QPainter& p, const QRectF& rect, const ui::TextStyle& style, const QString& text, int alignment,
            bool elide = true) {
    // Only left, right and vertical centring are handled here. `Qt::AlignCenter`, for one,
    // contains the horizontal centre flag, so it goes to `ui::drawText` without being kept.
    if (alignment & ~(Qt::AlignLeft | Qt::AlignRight | Qt::AlignVCenter))
      return ui::drawText(p, rect, style, text, alignment, elide);
    if (text != source_ || style.font != font_ || rect.width() != width_ || elide != elide_) {
      source_ = text;
      font_ = style.font;
      width_ = rect.width();
      elide_ = elide;
      const QFontMetricsF metrics(font_);
      // The half pixel is slack for rounding: words 100.3 wide in a place 100 wide stay whole,
      // since 100.3 is under 100.5, and the clip below trims the rest instead of an ellipsis
      // replacing a letter.
      laid_.setText(elide ? metrics.elidedText(text, Qt::ElideRight, width_ + 0.5) : text);
      laid_.setTextFormat(Qt::PlainText);
      // Laid out with the font now, because `size()` below is read before the first draw and has
      // to answer for this font.
      laid_.prepare(QTransform(), font_);
      height_ = metrics.height();
    }
    const QSizeF size = laid_.size();
    // Right-aligned words that are too wide start left of the rectangle, so the clip cuts their
    // beginning and keeps their end.
    const qreal x = alignment & Qt::AlignRight ? rect.right() - size.width() : rect.left();
    const qreal y = alignment & Qt::AlignVCenter ? rect.top() + (rect.height() - height_) / 2 : rect.top();
    // The clip, font and pen set here must not reach the next words drawn with the same painter.
    p.save();
    // As drawText: words larger than their place are cut at its edges.
    if (size.width() > rect.width() || height_ > rect.height()) p.setClipRect(rect, Qt::IntersectClip);
    p.setFont(font_);
    p.setPen(style.colour);
    p.drawStaticText(QPointF(x, y), laid_);
    p.restore();
  }

 private:
  QStaticText laid_;
  QString source_;
  QFont font_;
  // No ordinary place is -1 wide, so the first draw does not match and lays the words out.
  qreal width_ = -1;
  bool elide_ = false;
  qreal height_ = 0;
};

namespace {

const QColor kCyan = QColor::fromRgba(0xFF06B6D4);
const QColor kTrackOff = QColor::fromRgba(0xFF1C2532);
const QColor kKnobOff = QColor::fromRgba(0xFF93A1B5);
// `nextKeepDays` walks these in order and repeats their count, 5, as a plain number: a step added
// or removed here has to be counted there too.
constexpr int kKeepSteps[] = {1, 3, 7, 14, 30};

// A one-pixel line in the middle of a nine-pixel strip, four pixels above it and four below, so
// the strip brings its own spacing.
class _Rule : public QWidget {
 public:
  explicit _Rule(QWidget* parent) : QWidget(parent) { setFixedHeight(9); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRectF(0, 4, width(), 1), ui::pal::rule);
  }
};

// A label at the left and a value at the right.
class _Pair : public QWidget {
 public:
  _Pair(QString label, QString value, ui::TextStyle valueStyle, QWidget* parent)
      : QWidget(parent), label_(std::move(label)), value_(std::move(value)), valueStyle_(std::move(valueStyle)) {
    // The height is fixed and clicks fall through to whatever lies under the pair, as it has
    // nothing to press.
    setFixedHeight(20);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The value is measured first and never shortened; the label gets what is left and is elided.
    // At 340 wide with a value of 60, the value is drawn from 279 to 340 and the label ends at
    // 270.
    const qreal w = ui::textSize(valueStyle_, value_).width();
    valueWords_.draw(p, QRectF(width() - w - 1, 0, w + 1, height()), valueStyle_, value_,
                     Qt::AlignRight | Qt::AlignVCenter, false);
    labelWords_.draw(p, QRectF(0, 0, width() - w - 10, height()), ui::T::caption(ui::pal::textSecondary), label_,
                     Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  QString label_, value_;
  ui::TextStyle valueStyle_;
  _MenuWords valueWords_, labelWords_;
};

// An icon, a title (and an optional caption under it), and an optional value at the right.
class _Entry : public QWidget {
 public:
  _Entry(QString icon, QString title, ui::TextStyle titleStyle, QString caption, QWidget* parent)
      : QWidget(parent),
        icon_(std::move(icon)),
        title_(std::move(title)),
        titleStyle_(std::move(titleStyle)),
        caption_(std::move(caption)) {
    setAccessibleDescription(caption_);
    // Mouse events pass through the entry, so the row that holds it gets the click and the hover.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The height is chosen once, from the caption given here: `setCaption` changes the words but
    // not the height, so an entry that will need a caption later must start with one.
    setFixedHeight(caption_.isEmpty() ? 22 : 36);
  }
  void setValue(QString value) {
    value_ = std::move(value);
    update();
  }
  const QString& value() const { return value_; }
  // The caption is also the row's description, where tests and screen readers find it.
  void setCaption(QString caption) {
    caption_ = std::move(caption);
    setAccessibleDescription(caption_);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    qreal x = 0;
    if (!icon_.isEmpty()) {
      ui::drawIcon(p, QRectF(0, 0, 18, 22), icon_, ui::pal::textSecondary, 17);
      // Without an icon the title starts at the left edge; with one, it starts ten pixels after
      // the 18-pixel icon column.
      x = 28;
    }
    qreal right = width();
    if (!value_.isEmpty()) {
      const auto style = ui::T::mono(ui::pal::accentLight, 12.5, 600);
      const qreal w = ui::textSize(style, value_).width();
      // Room for the value is taken from the title only. At 300 wide with a value of 45, the title
      // ends at 245 and the value begins at 254.
      right -= w + 10;
      // On the title's line, so the caption under it has the whole width.
      valueWords_.draw(p, QRectF(width() - w - 1, 0, w + 1, 20), style, value_, Qt::AlignRight | Qt::AlignVCenter,
                       false);
    }
    titleWords_.draw(p, QRectF(x, 0, right - x, 20), titleStyle_, title_, Qt::AlignLeft | Qt::AlignVCenter);
    if (!caption_.isEmpty())
      captionWords_.draw(p, QRectF(x, 19, width() - x, 16), ui::T::caption(ui::pal::textDim), caption_,
                         Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  QString icon_, title_;
  ui::TextStyle titleStyle_;
  QString caption_;
  QString value_;
  _MenuWords valueWords_, titleWords_, captionWords_;
};

}  // namespace

// ---- _Switch ----------------------------------------------------------------------------------

_Switch::_Switch(QString title, QString detail, bool value, std::function<void(bool)> onChanged, QWidget* parent)
    : QWidget(parent),
      title_(std::move(title)),
      detail_(std::move(detail)),
      value_(value),
      onChanged_(std::move(onChanged)),
      titleWords_(std::make_unique<_MenuWords>()),
      detailWords_(std::make_unique<_MenuWords>()),
      knob_(value ? 1 : 0),
      slide_(new QVariantAnimation(this)) {
  setCursor(Qt::PointingHandCursor);
  slide_->setDuration(120);
  // `knob_` is the painted state and `value_` the logical one. Each animation step moves `knob_`,
  // and the painting derives both the place and the colours from it.
  connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    knob_ = v.toReal();
    update();
  });
}

// Defined here, where `_MenuWords` is a complete type: the header only declares it, and
// `unique_ptr` needs the full type to delete it.
_Switch::~_Switch() = default;

// Does not call `onChanged_`, so a model can push its state into the row without starting another
// change. An equal value returns early, which lets `_refreshStation` call this for every row at
// any change.
void _Switch::setValue(bool value) {
  if (value == value_) return;
  value_ = value;
  slide_->stop();
  // Starts from where the knob is now: turned off while at 0.4 on its way up, it slides back from
  // 0.4 instead of jumping to 1 first.
  slide_->setStartValue(knob_);
  slide_->setEndValue(value ? 1.0 : 0.0);
  slide_->start();
}

QSize _Switch::sizeHint() const { return QSize(260, 44); }

void _Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The words end where the track begins: at 260 wide both meet at 218, leaving 206 pixels for the
  // title and the detail after the left inset of 12.
  const qreal right = width() - 30 - 12;
  titleWords_->draw(p, QRectF(12, 5, right - 12, 20), ui::T::body(ui::pal::text), title_,
                    Qt::AlignLeft | Qt::AlignVCenter);
  detailWords_->draw(p, QRectF(12, 23, right - 12, 16), ui::T::caption(ui::pal::textDim), detail_,
                     Qt::AlignLeft | Qt::AlignVCenter);
  const QRectF track(width() - 12 - 30, (height() - 17) / 2.0, 30, 17);
  QPainterPath path;
  path.addRoundedRect(track, 8.5, 8.5);
  p.fillPath(path, ui::pal::lerp(kTrackOff, kCyan, knob_));
  // The knob travels 13 pixels: the track's 30, less a margin of 2 at each end, less the knob's
  // own 13. Halfway, at 0.5, it stands 8.5 pixels into the track.
  const qreal x = track.left() + 2 + knob_ * (30 - 4 - 13);
  p.setPen(Qt::NoPen);
  p.setBrush(ui::pal::lerp(kKnobOff, Qt::white, knob_));
  p.drawEllipse(QRectF(x, track.top() + 2, 13, 13));
}

void _Switch::mouseReleaseEvent(QMouseEvent* e) {
  // Dragging off the row before letting go cancels the click.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // Called through a copy, so the function stays alive while it runs even if the call ends up
  // deleting this row.
  auto f = onChanged_;
  // `value_` stays as it is here. If the owner does not take the new value, the row goes on
  // showing the old one.
  if (f) f(!value_);
}

// The three functions may be called after the recorder is gone, or with none given: the days then
// read 7, setting them does nothing, and listening returns an empty connection.
_KeepDays keepDaysOf(LocalRecorder* recorder) {
  QPointer<LocalRecorder> r(recorder);
  return {[r] { return r ? r->keepDays() : 7; },
          [r](int days) {
            if (r) spawn(r->setKeepDays(days));
          },
          [r](QObject* context, std::function<void()> f) {
            return r ? QObject::connect(r.data(), &LocalRecorder::changed, context, std::move(f))
                     : QMetaObject::Connection();
          }};
}

// ---- _AccountMenu -----------------------------------------------------------------------------

// The round badge with the address's first letter, and "Settings" when very wide.
class _AccountMenu::Face : public QWidget {
 public:
  explicit Face(QWidget* parent) : QWidget(parent) {}
  void set(QString letter, bool label, bool open) {
    // Set again whenever the session notifies: the same face repaints nothing.
    if (shown_ && letter == letter_ && label == label_ && open == open_) return;
    // Marks that a face was set at least once, so the first call is not skipped when its values
    // equal the defaults.
    shown_ = true;
    letter_ = std::move(letter);
    label_ = label;
    open_ = open;
    // Measured here, not per size query: the bar asks on every model change.
    int w = 24;
    // The 24-pixel badge, a gap of 8, then the words rounded up: 50.2 pixels of words make 83 in
    // all. The painting starts the words at 32, which is the same 24 plus 8.
    if (label_) w += 8 + int(std::ceil(ui::textSize(ui::T::label(), QStringLiteral("Settings")).width()));
    size_ = QSize(w, 24);
    resize(size_);
    update();
  }
  const QString& letter() const { return letter_; }
  bool label() const { return label_; }
  QSize sizeHint() const override { return size_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF badge(1, 1, 22, 22);
    p.setPen(QPen(open_ ? kCyan : ui::pal::border, 1.5));
    p.setBrush(ui::pal::control);
    ui::inFewRows(p, badge.adjusted(-1, -1, 1, 1), [&] { p.drawEllipse(badge); });
    ui::drawText(p, badge, ui::T::label(ui::pal::text).withWeight(700), letter_, Qt::AlignCenter, false);
    if (label_)
      ui::drawText(p, QRectF(32, 0, width() - 32, height()),
                   ui::T::label(open_ ? ui::pal::accentLight : ui::pal::textSecondary), QStringLiteral("Settings"),
                   Qt::AlignLeft | Qt::AlignVCenter, false);
  }

 private:
  QString letter_;
  bool label_ = false;
  bool open_ = false;
  bool shown_ = false;
  QSize size_{24, 24};
};

// The open menu's content; the station block follows its models without a rebuild.
class _AccountMenu::Card : public QWidget {
 public:
  using QWidget::QWidget;
  // A row whose model was not given stays null, so `_refreshStation` checks each pointer before
  // using it.
  _Switch* sound = nullptr;
  _Switch* wallOnly = nullptr;
  _Switch* startUp = nullptr;
  _Entry* keep = nullptr;
};

QString _AccountMenu::tooltip(const QString& email) {
  QString text = QStringLiteral("Settings of this station, and signing out");
  if (!email.isEmpty()) text += '\n' + email;
  return text;
}

// Without an address the badge shows a question mark, so it is never empty.
QString _AccountMenu::badgeLetter(const QString& email) {
  return email.isEmpty() ? QStringLiteral("?") : email.left(1).toUpper();
}

QString _AccountMenu::planName(const QString& line) {
  // The spaces belong to the separator: "Home · 8 cameras" gives "Home", while a dot without
  // spaces around it does not split the line.
  const qsizetype at = line.indexOf(QStringLiteral(" · "));
  return at < 0 ? line : line.left(at);
}

// 7 gives 14, and 30 wraps round to 1. A number that is not one of the steps, such as 10, also
// goes to 1, from where the clicks walk the list again.
int _AccountMenu::nextKeepDays(int days) {
  for (int i = 0; i < 5; ++i)
    if (kKeepSteps[i] == days) return kKeepSteps[(i + 1) % 5];
  return 1;
}

QString _AccountMenu::keepDaysText(int days) {
  return QString::number(days) + QStringLiteral(" day") + (days == 1 ? QString() : QStringLiteral("s"));
}

_AccountMenu::_AccountMenu(Inputs inputs, bool veryWide, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("accountMenu"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  face_ = new Face(nullptr);
  QPointer<_AccountMenu> self(this);
  button_ = new ui::BarButton({ui::icon::account,
                               {},
                               {},
                               false,
                               {},
                               [self] {
                                 if (self) self->toggle();
                               },
                               false,
                               face_},
                              this);
  button_->setObjectName(QStringLiteral("accountButton"));
  row->addWidget(button_);
  // The first function makes a card when the menu needs one. The second passes back the label
  // choice the badge already has, because only the caller of `refresh` knows how wide the window
  // is, and lets the badge read again whether the menu is open.
  menu_ = new _DropMenu(
      button_, 364, _DropMenu::Align::right, [self] { return self->_build(); },
      [self] {
        if (self) self->refresh(self->face_->label());
      },
      this);
  // The plan block follows the session; the station block its three models.
  if (in_.session)
    watches_.append(connect(in_.session, &Session::changed, this, [self] {
      if (!self) return;
      // The badge takes the new address here. The plan rows are fixed once built and
      // `_refreshStation` does not touch them, so the menu itself is asked to refresh for those.
      self->refresh(self->face_->label());
      self->menu_->refresh();
    }));
  auto station = [self] {
    if (self) self->_refreshStation();
  };
  if (in_.settings) watches_.append(connect(in_.settings, &VavivizSettings::changed, this, station));
  if (in_.feed) watches_.append(connect(in_.feed, &AlertFeed::changed, this, station));
  if (in_.recorder && in_.recorder->listen) watches_.append(in_.recorder->listen(this, station));
  // Reads the badge, the button and the menu, so it has to come after all three are made.
  refresh(veryWide);
  // The card made ahead is never shown: asking it for the sound output would start the audio
  // library on the UI thread at every sign-in, and keep it.
  preparing_ = true;
  menu_->prepare();
  preparing_ = false;
}

_AccountMenu::~_AccountMenu() {
  // Cut before the members go: QObject would drop these connections only in its own destructor,
  // and a signal arriving in between would reach a menu already partly destroyed. An empty
  // connection in the list does no harm.
  for (const auto& c : watches_) disconnect(c);
}

bool _AccountMenu::isOpen() const { return menu_->isOpen(); }
void _AccountMenu::toggle() { menu_->toggle(); }
QWidget* _AccountMenu::content() const { return menu_->content(); }
QString _AccountMenu::letter() const { return face_->letter(); }
bool _AccountMenu::labelShown() const { return face_->label(); }

const QString& _AccountMenu::_email() {
  const QString token = in_.session && in_.session->client() ? in_.session->client()->accessToken() : QString();
  // With no token there is nothing to compare, so the address is asked for again at every call
  // until a token is there.
  if (token != token_ || token.isEmpty()) {
    token_ = token;
    email_ = in_.session ? in_.session->email() : QString();
  }
  return email_;
}

void _AccountMenu::refresh(bool veryWide) {
  const QString email = _email();
  face_->set(badgeLetter(email), veryWide, menu_->isOpen());
  button_->setTooltip(tooltip(email));
  // The order matters: the face has its new size from `set`, the button takes that plus its
  // padding, and the holder then copies the button. A bare badge of 24 by 24 makes a button of 36
  // by 32.
  button_->setFixedSize(face_->sizeHint() + QSize(12, 8));
  // The bar places this holder by its own size, which does not follow a fixed-size child's.
  setFixedSize(button_->size());
}

void _AccountMenu::_refreshStation() {
  // Null both when there is no content yet and when the content is not this card; in either case
  // the next `_build` reads the models itself.
  auto* card = dynamic_cast<Card*>(menu_->content());
  if (!card) return;
  // The feed stores "muted" while the row says "sound", so the value is inverted here, and
  // inverted again when the row is clicked.
  if (card->sound && in_.feed) card->sound->setValue(!in_.feed->muted());
  if (card->wallOnly && in_.settings) card->wallOnly->setValue(in_.settings->startInWallMode());
  if (card->startUp && in_.settings) card->startUp->setValue(in_.settings->startWithWindows());
  if (card->keep && in_.recorder) card->keep->setValue(keepDaysText(in_.recorder->days()));
}

// Takes a picture of the models as they are now and returns a card without a parent, for the menu
// to place. The rows that can change while it is open are kept in the card's pointers; the rest
// stays as built.
QWidget* _AccountMenu::_build() {
  auto* card = new Card;
  card->setObjectName(QStringLiteral("accountMenuContent"));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(2);
  // For parts that paint from their own left edge. `_Switch` paints its own 12-pixel inset, so it
  // goes straight into the column and its whole width takes clicks.
  auto padded = [&](QWidget* w) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 0, 12, 0);
    row->addWidget(w);
    column->addLayout(row);
  };
  const QString email = in_.session ? in_.session->email() : QString();
  padded(new ui::TextLine(QStringLiteral("SIGNED IN AS"), ui::T::eyebrow(ui::pal::textDim), card));
  auto* who = new ui::TextLine(email.isEmpty() ? QStringLiteral("This station") : email, ui::T::title(), card);
  who->setObjectName(QStringLiteral("signedInAs"));
  padded(who);

  // The plan block.
  const std::optional<QString> plan = in_.session ? in_.session->plan() : std::nullopt;
  // Without a plan the whole block is left out, heading space included. With a plan but no rows,
  // the name stands alone and the note under it is left out too.
  if (plan) {
    column->addSpacing(6);
    auto* name = new ui::TextLine(planName(*plan), ui::T::label(ui::pal::accentLight).withWeight(600), card);
    name->setObjectName(QStringLiteral("planName"));
    padded(name);
    const QList<PlanRow> rows = in_.session->planRows();
    for (const PlanRow& r : rows) padded(new _Pair(r.label, r.value, ui::T::mono(ui::pal::text, 12), card));
    if (!rows.isEmpty()) {
      auto* note = new ui::TextBlock(QStringLiteral("The plan is changed in the Tarnwick™ mobile app."),
                                     ui::T::caption(ui::pal::textDim), card);
      note->setObjectName(QStringLiteral("planNote"));
      padded(note);
    }
  }
  column->addSpacing(4);
  column->addWidget(new _Rule(card));
  padded(new ui::TextLine(QStringLiteral("THIS VAVIVIZ"), ui::T::eyebrow(ui::pal::textDim), card));

  // The station block.
  AlertFeed* feed = in_.feed;
  VavivizSettings* settings = in_.settings;
  if (feed) {
    QPointer<AlertFeed> f(feed);
    const QString noOutput = QStringLiteral("This PC has no sound output");
    // Without speakers the switch still shows what the user chose, and says why nothing sounds.
    const bool speaker = preparing_ || (in_.soundOutput ? in_.soundOutput() : Chime::instance().hasOutput());
    card->sound = new _Switch(
        QStringLiteral("Sound when an alert arrives"),
        speaker ? QStringLiteral("Two rising notes, from this PC’s speaker") : noOutput, !feed->muted(),
        [f](bool on) {
          if (f) f->setMuted(!on);
        },
        card);
    card->sound->setObjectName(QStringLiteral("soundSwitch"));
    column->addWidget(card->sound);
    const QString checkVolume = QStringLiteral("to check the volume");
    auto* chime = new _Entry(QStringLiteral("volume_up"), QStringLiteral("Play the alert sound now"),
                             ui::T::body(ui::pal::accentLight), speaker ? checkVolume : noOutput, nullptr);
    chime->setObjectName(QStringLiteral("playChimeWords"));
    // Without speakers the click would do nothing at all: the caption says why instead.
    auto* play = ui::tapRow(
        chime,
        [chime, checkVolume, noOutput, playChime = in_.playChime] {
          // The answer picks the caption at each click, so speakers connected while the card is
          // open bring the volume words back at the next successful play.
          const bool played = playChime ? playChime() : Chime::instance().play();
          chime->setCaption(played ? checkVolume : noOutput);
        },
        card);
    play->setObjectName(QStringLiteral("playChime"));
    column->addWidget(play);
  }
  if (settings) {
    QPointer<VavivizSettings> s(settings);
    card->wallOnly = new _Switch(
        QStringLiteral("Open as wall only"), QStringLiteral("Cameras full screen when the station starts"),
        settings->startInWallMode(),
        [s](bool on) {
          if (s) spawn(s->setStartInWallMode(on));
        },
        card);
    card->wallOnly->setObjectName(QStringLiteral("wallOnlySwitch"));
    column->addWidget(card->wallOnly);
    card->startUp = new _Switch(
        QStringLiteral("Start when I sign in"), QStringLiteral("Comes back by itself after the PC restarts"),
        settings->startWithWindows(),
        [s](bool on) {
          if (!s) return;
          // The lambda captures nothing and gets its values as arguments, because arguments are
          // copied into the coroutine while captures would go with the temporary lambda. The bool
          // answer is dropped: the row follows `startWithWindows()` through `_refreshStation`.
          spawn([](QPointer<VavivizSettings> s, bool on) -> QCoro::Task<> {
            if (!s) co_return;
            QCoro::Task<bool> switching = s->setStartWithWindows(on);
            co_await switching;
          }(s, on));
        },
        card);
    card->startUp->setObjectName(QStringLiteral("startUpSwitch"));
    column->addWidget(card->startUp);
  }
  if (in_.recorder) {
    // The row's click keeps its own copy of the functions, so it does not depend on this menu
    // still being there.
    const _KeepDays keep = *in_.recorder;
    card->keep = new _Entry(QString(), QStringLiteral("Kept recordings stay for"), ui::T::body(ui::pal::text),
                            QStringLiteral("Older ones are removed. Hand-made recordings never are"), nullptr);
    card->keep->setValue(keepDaysText(keep.days()));
    // Each click asks for the next step, from 7 to 14 for example. The value on the row is not
    // touched here; it changes when the recorder's own signal reaches `_refreshStation`.
    auto* row = ui::tapRow(
        card->keep, [keep] { keep.setDays(nextKeepDays(keep.days())); }, card);
    row->setObjectName(QStringLiteral("keepDays"));
    column->addWidget(row);
  }
  column->addWidget(new _Rule(card));
  Session* session = in_.session;
  QPointer<_AccountMenu> self(this);
  auto* signOut = ui::tapRow(
      new _Entry(ui::icon::logout, QStringLiteral("Sign out"), ui::T::body(ui::pal::text), QString(), nullptr),
      [self, session] {
        // Closed before the sign-out starts, so the card is not left open on a session that is
        // ending.
        if (self) self->menu_->close();
        if (session) spawn(session->signOut());
      },
      card);
  signOut->setObjectName(QStringLiteral("signOut"));
  column->addWidget(signOut);
  // Spare height gathers at the bottom, so the rows stay packed at the top.
  column->addStretch(1);
  return card;
}
