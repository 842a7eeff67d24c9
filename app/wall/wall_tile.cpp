#include "app/wall/wall_tile.h"

#include <QApplication>
#include <QDrag>
#include <QFontMetricsF>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QHash>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

#include "app/alerts/alerts_ui.h"
#include "app/ui/one_decimal.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/status_dot.h"
#include "app/ui/text_styles.h"
#include "app/wall/digital_zoom.h"

namespace {

const QColor kBackground = QColor::fromRgba(0xFF05070A);
const QColor kFailure = QColor(0xEF, 0x44, 0x44);
const QColor kDim = QColor::fromRgba(0xFF5C6A7E);
const QColor kDark = QColor::fromRgba(0xFF0A0D12);
const QColor kPlate = QColor::fromRgba(0xB3000000);
const QString kCameraOff = QStringLiteral("videocam_off");
const QString kWifiOff = QStringLiteral("wifi_off");
const QString kCamera = QStringLiteral("videocam");
const QString kSwap = QStringLiteral("swap_horiz");
constexpr qreal kMessageWidth = 260;
constexpr qreal kInset = 8;

// The zoom badge: "2.5×  whole picture"; a click goes back to the whole picture.
class _ZoomBadge : public QWidget {
 public:
  explicit _ZoomBadge(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("zoomBadge"));
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral(
        "This picture is enlarged on this screen.\nWheel to zoom, drag to move around. Click here for the whole "
        "picture."));
  }
  void set(double zoom, std::function<void()> onClick) {
    text_ = ui::oneDecimal(zoom) + QStringLiteral("×  whole picture");
    onClick_ = std::move(onClick);
    const QSizeF size = ui::textSize(_style(), text_);
    resize(qCeil(size.width()) + 16, qCeil(size.height()) + 8);
    update();
  }
  const QString& text() const { return text_; }

 protected:
  // Drawn once per zoom step into a picture, then blitted: the badge lies over the video and
  // repaints with every wall frame.
  void paintEvent(QPaintEvent*) override {
    const qreal ratio = devicePixelRatioF();
    if (!picture_.isNull() && drawn_ == text_ && picture_.devicePixelRatio() == ratio &&
        picture_.deviceIndependentSize() == QSizeF(size())) {
      QPainter(this).drawPixmap(0, 0, picture_);
      return;
    }
    drawn_ = text_;
    picture_ = ui::clearPicture(size() * ratio, ratio);
    QPainter p(&picture_);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(plate, QColor::fromRgba(0xD90A0D12));
    p.setPen(QPen(ui::pal::accent, 1));
    p.drawPath(plate);
    ui::drawText(p, QRectF(rect()), _style(), text_, Qt::AlignCenter, false);
    p.end();
    QPainter(this).drawPixmap(0, 0, picture_);
  }
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick_) onClick_();
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }

 private:
  static ui::TextStyle _style() { return ui::T::label(ui::pal::accentLight).withWeight(600); }
  QString text_;
  std::function<void()> onClick_;
  QString drawn_;  // the text of the picture
  QPixmap picture_;
};

// The recording mark: a pulsing red dot and "REC" on a dark plate.
class _RecPlate : public QWidget {
 public:
  using QWidget::QWidget;
  bool compact = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(plate, kPlate);
    if (!compact)
      ui::drawText(p, QRectF(18, 0, width() - 22, height()), ui::T::caption(Qt::white).withWeight(700),
                   QStringLiteral("REC"), Qt::AlignLeft | Qt::AlignVCenter, false);
  }
};

// The highlight of a tile that a dragged camera may be dropped on.
class _DropMark : public QWidget {
 public:
  explicit _DropMark(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), ui::pal::withOpacity(ui::pal::accent, 0.18));
    p.setPen(QPen(ui::pal::accent, 2));
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    ui::drawIcon(p, QRectF(rect()), kSwap, ui::pal::accentLight, 36);
  }
};

}  // namespace

namespace {

constexpr int kSpinnerSteps = 60;

int _spinnerStep(qreal phase) { return int(phase * kSpinnerSteps) % kSpinnerSteps; }

// The turning ring of a message at `scale`, one picture per step, made as the ring first reaches
// that step. An antialiased ring blends enough spans that Qt hands each drawing of it to its thread
// pool; waking the pool sixty times a second for every spinner cost more than the ring itself.
// `key` names colour, form, scale and ratio.
// A transparent picture of `pixels` device pixels, drawn on in logical units at `ratio`.
const QPixmap& _spinnerPicture(const QString& key, const QColor& colour, bool large, qreal scale, qreal ratio,
                               int step) {
  static QHash<QString, QList<QPixmap>> pictures;  // UI thread only; a few tile sizes at a time
  const qreal mark = large ? 34 : 22;
  const qreal side = mark * 0.8;
  if (pictures.size() >= 24 && !pictures.contains(key)) pictures.clear();
  QList<QPixmap>& steps = pictures[key];
  if (steps.isEmpty()) steps.resize(kSpinnerSteps);
  QPixmap& picture = steps[step];
  if (picture.isNull()) {
    const int pixels = std::max(1, qCeil(side * scale * ratio));
    picture = ui::clearPicture(QSize(pixels, pixels), ratio);
    QPainter p(&picture);
    p.scale(scale, scale);
    ui::drawSpinner(p, QRectF(0, 0, side, side), colour, qreal(step) / kSpinnerSteps, large ? 3 : 2);
  }
  return picture;
}

// Pictures of words that any tile may show (a name, a rate line, a message's words), drawn once
// for every tile: a layout switch hands the tiles other cameras at other sizes, and shaping the
// same words again for each tile made the first repaint after it the costliest of the wall.
QPixmap _picture(const QString& key, const std::function<QPixmap()>& draw) {
  static QHash<QString, QPixmap> pictures;  // UI thread only
  const auto it = pictures.constFind(key);
  if (it != pictures.constEnd()) return *it;
  if (pictures.size() >= 512) pictures.clear();
  return *pictures.insert(key, draw());
}

// The natural width of one line of words in `style` (`styleKey` names the style).
qreal _measured(const QString& styleKey, const ui::TextStyle& style, const QString& text) {
  static QHash<QString, qreal> widths;  // UI thread only
  const QString key = styleKey + '|' + text;
  const auto it = widths.constFind(key);
  if (it != widths.constEnd()) return *it;
  if (widths.size() >= 1024) widths.clear();
  return *widths.insert(key, ui::textSize(style, text).width());
}

// A message's words as laid out: the lines of detail and the column's natural size.
struct _MessageWords {
  QStringList lines;
  qreal natural = 0, words = 0, total = 0;
};

ui::TextStyle _messageLabelStyle(bool large) {
  return large ? ui::T::title(ui::pal::text) : ui::T::label(ui::pal::text).withWeight(600);
}
ui::TextStyle _messageDetailStyle() { return ui::T::caption(ui::pal::textSecondary); }

const _MessageWords& _messageWords(const QString& label, const std::optional<QString>& detail, bool large) {
  static QHash<QString, _MessageWords> laidOut;  // UI thread only
  const QString key =
      QStringLiteral("%1|%2|%3").arg(label, detail ? QStringLiteral("+") + *detail : QStringLiteral("-")).arg(large);
  const auto it = laidOut.constFind(key);
  if (it != laidOut.constEnd()) return *it;
  if (laidOut.size() >= 256) laidOut.clear();
  const qreal mark = large ? 34 : 22;
  const qreal gap = large ? 12 : 8;
  const ui::TextStyle labelStyle = _messageLabelStyle(large);
  const ui::TextStyle detailStyle = _messageDetailStyle();
  _MessageWords w;
  if (detail) {
    w.lines = ui::wrapText(*detail, detailStyle.font, kMessageWidth);
    if (w.lines.size() > 2) {
      w.lines = w.lines.mid(0, 2);
      w.lines[1] =
          QFontMetricsF(detailStyle.font).elidedText(w.lines[1] + QStringLiteral(" …"), Qt::ElideRight, kMessageWidth);
    }
  }
  const qreal labelWidth = std::min(kMessageWidth, ui::textSize(labelStyle, label).width());
  w.natural = std::max<qreal>(mark, labelWidth);
  for (const QString& line : std::as_const(w.lines))
    w.natural = std::max(w.natural, std::min(kMessageWidth, ui::textSize(detailStyle, line).width()));
  w.words = labelStyle.lineSpacing() + (w.lines.isEmpty() ? 0 : 4 + detailStyle.lineSpacing() * w.lines.size());
  w.total = mark + gap + w.words;
  return *laidOut.insert(key, w);
}

}  // namespace

QString _rate(double kbps) {
  if (kbps >= 1000) return ui::oneDecimal(kbps / 1000) + QStringLiteral(" Mb/s");
  return ui::wholeNumber(kbps) + QStringLiteral(" kb/s");
}

QString _rateLine(std::optional<double> fps, double kbps) {
  return (fps ? ui::wholeNumber(*fps) : QStringLiteral("–")) + QStringLiteral(" fps  ") + _rate(kbps);
}

// ---- _Message ---------------------------------------------------------------------------------

_Message::_Message(QString label, std::optional<QString> detail, QColor colour, bool busy, bool large, QWidget* parent)
    : QWidget(parent), turn_(new QVariantAnimation(this)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  turn_->setStartValue(0.0);
  turn_->setEndValue(1.0);
  turn_->setDuration(1000);
  turn_->setLoopCount(-1);
  connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    phase_ = v.toDouble();
    // Only the ring turns, and only a whole step repaints it.
    if (_spinnerStep(phase_) == step_) return;
    if (spinnerAt_.isEmpty())
      update();
    else
      update(spinnerAt_);
  });
  set(std::move(label), std::move(detail), std::move(colour), busy, large);
}

void _Message::set(QString label, std::optional<QString> detail, QColor colour, bool busy, bool large) {
  if (laid_ && label == label_ && detail == detail_ && colour == colour_ && busy == busy_ && large == large_) return;
  laid_ = false;
  label_ = std::move(label);
  detail_ = std::move(detail);
  colour_ = std::move(colour);
  busy_ = busy;
  large_ = large;
  _follow();
  update();
}

QString _Message::icon() const { return colour_.rgb() == kFailure.rgb() ? kWifiOff : kCamera; }

void _Message::showEvent(QShowEvent*) { _follow(); }
void _Message::hideEvent(QHideEvent*) { turn_->stop(); }
void _Message::resizeEvent(QResizeEvent*) { _follow(); }

void _Message::_follow() {
  // A tile gives its words no size while it does not show them.
  if (busy_ && isVisible() && !size().isEmpty()) {
    if (turn_->state() != QAbstractAnimation::Running) turn_->start();
  } else {
    turn_->stop();
  }
}

// The words (label and up to two detail lines) at their final scale, drawn once into a pixmap: a
// spinner turning repaints the message sixty times a second, and every wall frame repaints it too.
// The words, the icon and the spinner's pictures as they fit this size: worked out again only when
// what the message says or its size changes, not at every step of the spinner or wall frame.
void _Message::_layOut(qreal ratio) {
  laid_ = true;
  laidSize_ = size();
  laidRatio_ = ratio;
  const qreal mark = large_ ? 34 : 22;
  const _MessageWords& laid = _messageWords(label_, detail_, large_);
  natural_ = laid.natural;
  total_ = laid.total;
  // Scaled down, never up, so the column fits small tiles.
  scale_ = std::min<qreal>({1.0, (width() - 8) / laid.natural, (height() - 8) / laid.total});
  words_ = QPixmap();
  mark_ = QPixmap();
  if (scale_ <= 0) return;
  const QString key = QStringLiteral("message|%1|%2|%3|%4|%5")
                          .arg(label_, detail_ ? QString(QStringLiteral("+") + *detail_) : QStringLiteral("-"))
                          .arg(large_)
                          .arg(scale_)
                          .arg(ratio);
  words_ = _picture(key, [&] {
    const ui::TextStyle labelStyle = _messageLabelStyle(large_);
    const ui::TextStyle detailStyle = _messageDetailStyle();
    QPixmap words =
        ui::clearPicture(QSize(qCeil(laid.natural * scale_ * ratio), qCeil(laid.words * scale_ * ratio)), ratio);
    QPainter p(&words);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(scale_, scale_);
    ui::drawText(p, QRectF(0, 0, laid.natural, labelStyle.lineSpacing()), labelStyle, label_, Qt::AlignCenter);
    qreal y = labelStyle.lineSpacing() + 4;
    for (const QString& line : laid.lines) {
      ui::drawText(p, QRectF(0, y, laid.natural, detailStyle.lineSpacing()), detailStyle, line, Qt::AlignCenter);
      y += detailStyle.lineSpacing();
    }
    return words;
  });
  spinnerKey_ = QStringLiteral("%1|%2|%3|%4").arg(colour_.rgba()).arg(large_).arg(qRound(scale_ * 1000)).arg(ratio);
  if (busy_) return;
  const QString glyph = icon();
  mark_ = _picture(
      QStringLiteral("icon|%1|%2|%3|%4|%5").arg(glyph).arg(colour_.rgba()).arg(mark).arg(scale_).arg(ratio), [&] {
        const int pixels = qCeil(mark * scale_ * ratio);
        QPixmap picture = ui::clearPicture(QSize(pixels, pixels), ratio);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.scale(scale_, scale_);
        ui::drawIcon(p, QRectF(0, 0, mark, mark), glyph, colour_, mark);
        return picture;
      });
}

void _Message::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  if (!laid_ || laidSize_ != size() || laidRatio_ != ratio) _layOut(ratio);
  if (scale_ <= 0) return;
  const qreal mark = large_ ? 34 : 22;
  const qreal gap = large_ ? 12 : 8;
  QPainter p(this);
  const QPointF origin(width() / 2.0 - natural_ * scale_ / 2, height() / 2.0 - total_ * scale_ / 2);
  p.drawPixmap(origin + QPointF(0, (mark + gap) * scale_), words_);
  const QPointF markAt = origin + QPointF((natural_ - mark) / 2, 0) * scale_;
  if (busy_) {
    step_ = _spinnerStep(phase_);
    const QPointF at = markAt + QPointF(mark * 0.1, mark * 0.1) * scale_;
    const QPixmap& ring = _spinnerPicture(spinnerKey_, colour_, large_, scale_, ratio, step_);
    p.drawPixmap(QPoint(qRound(at.x()), qRound(at.y())), ring);
    spinnerAt_ =
        QRect(QPoint(qRound(at.x()), qRound(at.y())), ring.deviceIndependentSize().toSize()).adjusted(-1, -1, 1, 1);
    return;
  }
  spinnerAt_ = QRect();
  p.drawPixmap(QPoint(qRound(markAt.x()), qRound(markAt.y())), mark_);
}

// ---- _Tile ------------------------------------------------------------------------------------

_Tile::_Tile(Fields fields, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover);
  setFields(std::move(fields));
}

void _Tile::setFields(Fields fields) {
  f_ = std::move(fields);
  // The dimmed cover is as large as the tile: once the picture went (the camera plays again), a
  // tile that kept it would hold it for as long as the wall stands.
  if (f_.picture.isNull() && f_.still.isNull() && !cover_.isNull()) {
    cover_ = QPixmap();
    coverOf_ = 0;
  }
  if (shown_ && *shown_ == _look()) return;
  _rebuild();
}

void _Tile::clearState() {
  pressed_.reset();
  moved_ = false;
  hovered_ = underMouse();  // the fields that follow compare with the look as shown
}

bool _Tile::live() const { return f_.camera && f_.status && f_.status->state == QLatin1String("live"); }

namespace {
template <typename W>
W* shownChild(W* child, bool on) {
  return on ? child : nullptr;
}
}  // namespace

_Message* _Tile::message() const { return shownChild(message_, messageOn_); }
ui::StatusDot* _Tile::stateDot() const { return shownChild(stateDot_, stateDotOn_); }
QWidget* _Tile::zoomBadge() const { return shownChild(badge_, badgeOn_); }
QWidget* _Tile::recordingMark() const { return shownChild(rec_, recOn_); }

bool _Tile::nameBarShown() const { return f_.camera && (!f_.compact || hovered_ || f_.selected); }

bool _Tile::nameDotPulsing() const { return namePulse_ && namePulse_->running(); }

qreal _Tile::nameDotOpacity() const { return namePulse_ ? namePulse_->opacity() : 1.0; }

QRect _Tile::_nameDotRect() const {
  const int s = qCeil(_nameDotSize());
  return QRect(QPoint(int(kInset), int(height() - hiddenBelow_ - _nameBarHeight() / 2 - s / 2.0)), QSize(s, s));
}

QRect _Tile::nameBarRect() const {
  const int bar = int(_nameBarHeight());
  return QRect(0, height() - hiddenBelow_ - bar, width(), bar);
}

void _Tile::setHiddenBelow(int pixels) {
  if (pixels == hiddenBelow_) return;
  hiddenBelow_ = pixels;
  _place();
  update();
}

bool _Tile::_wide() const { return width() >= 260 || !testAttribute(Qt::WA_Resized); }

std::optional<QString> _Tile::rateText() const {
  if (!nameBarShown() || !live() || !(hovered_ || f_.selected) || !f_.status->kbps || f_.compact || !_wide())
    return std::nullopt;
  return _rateLine(f_.status->fps, *f_.status->kbps);
}

QColor _Tile::borderColour() const {
  if (f_.alert) return alertLook(f_.alert->rawLabel()).colour;
  if (f_.selected) return ui::pal::accent;
  return QColor(255, 255, 255, hovered_ && f_.camera ? 0x55 : 0x16);
}

qreal _Tile::borderWidth() const { return f_.alert ? 2.5 : f_.selected ? 1.5 : 0.5; }

qreal _Tile::_nameBarHeight() const { return f_.roomy ? 32 : 26; }

_Tile::Look _Tile::_look() const {
  Look l;
  l.camera = f_.camera.has_value();
  l.compact = f_.compact;
  if (!l.camera) return l;
  l.serial = f_.camera->serial();
  l.name = f_.camera->name();
  l.words = describe(f_.status, *f_.camera);
  l.live = live();
  l.hovered = hovered_;
  l.nameBar = nameBarShown();
  if (f_.alert) l.alert = f_.alert->rawLabel();
  l.rate = rateText();
  l.passwordProblem = f_.passwordProblem;
  l.note = f_.note;
  l.picture = f_.picture.isNull() ? 0 : f_.picture.cacheKey();
  l.still = f_.still.isNull() ? 0 : f_.still.cacheKey();
  l.wallBelow = f_.wallBelow;
  l.recording = f_.recording;
  l.selected = f_.selected;
  l.roomy = f_.roomy;
  l.pan = bool(f_.onPan);
  l.zoom = f_.zoom;
  return l;
}

void _Tile::_rebuild() {
  shown_ = _look();
  const Look& l = *shown_;
  const Qt::CursorShape cursorShape = f_.onPan ? Qt::SizeAllCursor : Qt::ArrowCursor;
  if (cursor().shape() != cursorShape) setCursor(cursorShape);
  // Opaque unless live: what lies under a covered cell (the wall picture) need not be painted,
  // unless the picture is awaited there.
  setAttribute(Qt::WA_OpaquePaintEvent, !l.live && !l.wallBelow);
  // The marks and words are not hidden and shown again as the camera's state goes and comes:
  // each show of a widget in a shown tile asks the X server where the pointer is (a round trip,
  // for enter and leave events these widgets never get: they let the mouse through), and every
  // layout switch and page turn hands tiles on to other cameras. One not wanted has no size
  // instead (_place), so nothing paints it, and nothing of it animates.
  const auto keepShown = [](QWidget* w) {
    if (w && w->isHidden()) w->show();
  };
  const TileWords& words = l.words;
  stateDotOn_ = l.camera && !l.live && f_.compact;
  messageOn_ = l.camera && !l.live && !f_.compact;
  nameDotOn_ = l.camera && l.nameBar;
  recOn_ = l.camera && f_.recording;
  if (stateDotOn_) {
    if (!stateDot_) {
      stateDot_ = new ui::StatusDot(words.colour, false, 10, this);
      stateDot_->setAttribute(Qt::WA_TransparentForMouseEvents);
      stateDot_->lower();
    }
    stateDot_->setColour(words.colour);
    stateDot_->setPulse(words.busy);
    keepShown(stateDot_);
  } else if (stateDot_) {
    stateDot_->setPulse(false);
  }
  if (messageOn_) {
    if (!message_) {
      message_ = new _Message(QString(), std::nullopt, kDim, false, false, this);
      message_->lower();  // below the marks and badges, whatever was made first
    }
    if (f_.passwordProblem)
      message_->set(QStringLiteral("No video"), f_.passwordProblem, kFailure, false, f_.roomy);
    else
      message_->set(words.label, f_.note ? f_.note : words.detail, words.colour, words.busy, f_.roomy);
    keepShown(message_);
  }
  // The name bar's dot keeps the colour of the last camera shown; a dot not shown does not pulse.
  if (l.camera) nameDotColour_ = words.colour;
  const bool pulse = words.busy && nameDotOn_;
  if (pulse && !namePulse_) namePulse_ = new ui::DotPulse([this] { update(_nameDotRect()); }, this);
  if (namePulse_) namePulse_->setRunning(pulse);
  if (recOn_ && !rec_) {
    auto* rec = new _RecPlate(this);
    rec->setAttribute(Qt::WA_TransparentForMouseEvents);
    rec_ = rec;
    recDot_ = new ui::StatusDot(kFailure, true, 7, rec_);
    rec_->raise();
  }
  if (rec_) {
    static_cast<_RecPlate*>(rec_)->compact = f_.compact;
    recDot_->setPulse(recOn_);
    if (recOn_) keepShown(rec_);
  }
  const bool zoomed = l.live && f_.zoom > 1.001;
  if (zoomed && !badge_) {
    badge_ = new _ZoomBadge(this);
    badge_->raise();
  }
  // The badge takes clicks, but one of no size is never under the pointer: it waits like the rest.
  badgeOn_ = zoomed;
  if (zoomed) {
    static_cast<_ZoomBadge*>(badge_)->set(f_.zoom, [this] {
      if (f_.onWholePicture) f_.onWholePicture();
    });
    keepShown(badge_);
  } else if (badge_) {
    badge_->resize(0, 0);
  }
  _place();
  update();
}

void _Tile::_place() {
  const auto placed = [](QWidget* w, bool on, const QRect& where) {
    if (w) w->setGeometry(on ? where : QRect());
  };
  placed(message_, messageOn_, rect().adjusted(4, 4, -4, -hiddenBelow_ - (nameBarShown() ? int(_nameBarHeight()) : 4)));
  if (stateDot_) {
    const QSize s = stateDot_->sizeHint();
    placed(stateDot_, stateDotOn_, QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
  }
  if (rec_) {
    placed(rec_, recOn_, QRect(int(kInset), int(kInset), f_.compact ? 22 : 52, 20));
    recDot_->resize(recDot_->sizeHint());
    recDot_->move(7, (rec_->height() - recDot_->height()) / 2);
  }
  const int badgeLeft = recOn_ && rec_ ? rec_->geometry().right() + 6 : int(kInset);
  if (badge_) badge_->move(badgeLeft, int(kInset) - 2);
}

void _Tile::resizeEvent(QResizeEvent*) {
  // The rate line shows on wide tiles only.
  if (shown_ && *shown_ != _look()) return _rebuild();
  _place();
}

const QPixmap& _Tile::_cover() {
  const qreal ratio = devicePixelRatioF();
  const bool dim = !live();
  const QImage& picture = dim ? f_.picture : f_.still;
  const qint64 key = picture.cacheKey();
  if (coverOf_ == key && coverDim_ == dim && cover_.devicePixelRatio() == ratio &&
      cover_.deviceIndependentSize() == QSizeF(size()))
    return cover_;
  coverOf_ = key;
  coverDim_ = dim;
  cover_ = QPixmap(size() * ratio);
  cover_.setDevicePixelRatio(ratio);
  QPainter p(&cover_);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Filled as the cell is, cut evenly where the shapes differ: the camera may come back into a
  // cell of another shape than the one its picture was taken from.
  const QSizeF from = picture.size();
  const qreal scale = std::max(width() / from.width(), height() / from.height());
  const QSizeF shown(width() / scale, height() / scale);
  p.drawImage(QRectF(rect()), picture,
              QRectF(QPointF((from.width() - shown.width()) / 2, (from.height() - shown.height()) / 2), shown));
  // Dimmed when it is not live: the words over it must read.
  if (dim) p.fillRect(rect(), ui::pal::withOpacity(kBackground, 0.6));
  return cover_;
}

QRectF _Tile::_alertBadgeRect() const {
  if (!f_.alert) return {};
  const ui::TextStyle style = ui::T::caption(kDark).withWeight(700);
  const qreal textWidth = f_.compact ? 0 : ui::textSize(style, f_.alert->label()).width() + 6;
  const qreal w = 22 + textWidth + 6;
  return QRectF(width() - kInset - w, kInset, w, 22);
}

// The name bar of a camera: the shade, the name and the rate, each from a picture shared by every
// tile (the shade by size, the words by what they say): every frame of the wall repaints the
// tiles above it, and a layout switch gives every tile another camera and size. The tile keeps the
// pictures it drew last, so a repaint that changes nothing only draws them.
void _Tile::_drawNameBar(QPainter& p) {
  const qreal ratio = devicePixelRatioF();
  const qreal bar = _nameBarHeight();
  const bool isLive = live();
  std::optional<QString> rate = rateText();
  const QString& name = f_.camera->name();
  if (!bar_ || bar_->name != name || bar_->rate != rate || bar_->roomy != f_.roomy || bar_->live != isLive ||
      bar_->width != width() || bar_->ratio != ratio)
    bar_ = _makeBar(name, std::move(rate), isLive, ratio);
  const qreal top = height() - hiddenBelow_ - bar;
  if (!bar_->shade.isNull()) p.drawPixmap(QPointF(0, top), bar_->shade);
  if (!bar_->words.isNull()) p.drawPixmap(QPointF(bar_->wordsAt, top), bar_->words);
  if (!bar_->rateWords.isNull()) p.drawPixmap(QPointF(bar_->rateAt, top), bar_->rateWords);
}

_Tile::Bar _Tile::_makeBar(const QString& name, std::optional<QString> rate, bool isLive, qreal ratio) const {
  Bar b;
  b.name = name;
  b.rate = std::move(rate);
  b.roomy = f_.roomy;
  b.live = isLive;
  b.width = width();
  b.ratio = ratio;
  const qreal bar = _nameBarHeight();
  if (isLive) {
    const QSize size(qCeil(width() * ratio), qCeil(bar * ratio));
    b.shade = _picture(QStringLiteral("shade|%1|%2|%3").arg(width()).arg(bar).arg(ratio), [&] {
      QPixmap shade = ui::clearPicture(size, ratio);
      if (size.isEmpty()) return shade;
      QPainter sp(&shade);
      QLinearGradient gradient(QPointF(0, 0), QPointF(0, bar));
      gradient.setColorAt(0, QColor(0, 0, 0, 0));
      gradient.setColorAt(1, QColor(0, 0, 0, 179));
      sp.fillRect(QRectF(0, 0, width(), bar), gradient);
      return shade;
    });
  }
  const ui::TextStyle rateStyle = ui::T::mono(ui::pal::textSecondary, 10.5);
  const qreal rateWidth = b.rate ? _measured(QStringLiteral("rate"), rateStyle, *b.rate) + 8 : 0;
  const qreal left = kInset + qCeil(_nameDotSize()) + 7;
  const qreal room = std::max<qreal>(0, width() - left - kInset - rateWidth);
  const ui::TextStyle nameStyle =
      (f_.roomy ? ui::T::body(Qt::white).withWeight(600) : ui::T::label(Qt::white).withWeight(600));
  const qreal natural = _measured(f_.roomy ? QStringLiteral("name+") : QStringLiteral("name"), nameStyle, name);
  // A name that fits looks the same in any width; a cut one is drawn for its room.
  const bool fits = natural <= room + 0.5;
  const qreal shown = fits ? std::min<qreal>(room, qCeil(natural) + 2) : room;
  b.wordsAt = left;
  if (shown > 0) {
    const QString key = QStringLiteral("name|%1|%2|%3|%4|%5").arg(name).arg(f_.roomy).arg(isLive).arg(ratio).arg(shown);
    b.words = _picture(key, [&] {
      QPixmap words = ui::clearPicture(QSize(qCeil(shown * ratio), qCeil(bar * ratio)), ratio);
      QPainter wp(&words);
      wp.setRenderHint(QPainter::Antialiasing);
      wp.setRenderHint(QPainter::TextAntialiasing);
      const QRectF at(0, 0, shown, bar);
      if (isLive)  // a soft shadow keeps the name readable on bright pictures
        ui::drawText(wp, at.translated(0, 1), nameStyle.withColour(QColor(0, 0, 0, 160)), name,
                     Qt::AlignLeft | Qt::AlignVCenter);
      ui::drawText(wp, at, nameStyle, name, Qt::AlignLeft | Qt::AlignVCenter);
      return words;
    });
  }
  if (b.rate) {
    // Drawn from a whole pixel, with the text where the right-aligned line puts it.
    const int w = qCeil(rateWidth);
    b.rateAt = int(width() - kInset - w);
    b.rateWords = _picture(QStringLiteral("rate|%1|%2|%3").arg(*b.rate).arg(bar).arg(ratio), [&] {
      QPixmap words = ui::clearPicture(QSize(qCeil(w * ratio), qCeil(bar * ratio)), ratio);
      QPainter wp(&words);
      wp.setRenderHint(QPainter::Antialiasing);
      wp.setRenderHint(QPainter::TextAntialiasing);
      ui::drawText(wp, QRectF(w - rateWidth, 0, rateWidth, bar), rateStyle, *b.rate, Qt::AlignRight | Qt::AlignVCenter,
                   false);
      return words;
    });
  }
  return b;
}

void _Tile::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRectF box(rect());
  // Spinners and pulsing dots repaint small parts inside the tile sixty times a second: what lies
  // outside the part asked for is not drawn.
  const QRect asked = event->rect();
  if (!f_.camera) {
    p.fillRect(rect(), kBackground);
    if (!f_.compact) {
      p.setRenderHint(QPainter::TextAntialiasing);
      ui::drawIcon(p, box, kCameraOff, ui::pal::withOpacity(kDim, 0.35), 18);
    }
  } else {
    // Not live: the video area is covered (by the camera's last picture, when one is kept); the
    // message widget sits above.
    if (!live()) {
      if (f_.picture.isNull())
        p.fillRect(rect(), kBackground);
      else
        p.drawPixmap(0, 0, _cover());
    } else if (!f_.still.isNull()) {
      p.drawPixmap(0, 0, _cover());
    }
    if (nameBarShown() && asked.intersects(nameBarRect())) _drawNameBar(p);
    if (const QRect dot = _nameDotRect(); nameDotOn_ && asked.intersects(dot)) {
      if (namePulse_) namePulse_->drawn();
      nameDisc_.draw(p, dot.topLeft(), nameDotColour_, dot.size(), _nameDotSize(), devicePixelRatioF(),
                     nameDotOpacity());
    }
    if (f_.alert && asked.intersects(_alertBadgeRect().toAlignedRect())) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setRenderHint(QPainter::TextAntialiasing);
      const AlertLook look = alertLook(f_.alert->rawLabel());
      const QRectF plate = _alertBadgeRect();
      QPainterPath path;
      path.addRoundedRect(plate, 6, 6);
      p.fillPath(path, look.colour);
      ui::drawIcon(p, QRectF(plate.left() + 3, plate.top(), 18, plate.height()), look.icon, kDark, 15);
      if (!f_.compact)
        ui::drawText(p, QRectF(plate.left() + 23, plate.top(), plate.width() - 26, plate.height()),
                     ui::T::caption(kDark).withWeight(700), f_.alert->label(), Qt::AlignLeft | Qt::AlignVCenter, false);
      p.setRenderHint(QPainter::Antialiasing, false);
    }
  }
  const int edge = qCeil(borderWidth());
  if (!rect().adjusted(edge, edge, -edge, -edge).contains(asked)) _drawBorder(p, size(), borderColour(), borderWidth());
}

// The frame as an antialiased pen of `w` inside the edge would draw it, from plain bands: pixel
// ring k takes the colour with the pen's coverage of that ring. The side bands go in short pieces:
// Qt hands a blend of many rows to its thread pool, and waking it costs more than these pixels.
void _drawBorder(QPainter& p, QSize size, const QColor& colour, qreal w) {
  constexpr int kPiece = 64;
  const int width = size.width(), height = size.height();
  for (int k = 0; k < qCeil(w) && 2 * k < std::min(width, height); ++k) {
    QColor c = colour;
    c.setAlphaF(colour.alphaF() * std::min<qreal>(1, w - k));
    p.fillRect(QRect(k, k, width - 2 * k, 1), c);
    if (height - 1 - k > k) p.fillRect(QRect(k, height - 1 - k, width - 2 * k, 1), c);
    for (int y = k + 1; y < height - 1 - k; y += kPiece) {
      const int rows = std::min(kPiece, height - 1 - k - y);
      p.fillRect(QRect(k, y, 1, rows), c);
      if (width - 1 - k > k) p.fillRect(QRect(width - 1 - k, y, 1, rows), c);
    }
  }
}

void _Tile::enterEvent(QEnterEvent*) {
  hovered_ = true;
  if (shown_ != _look()) _rebuild();
}

void _Tile::leaveEvent(QEvent*) {
  hovered_ = false;
  if (shown_ != _look()) _rebuild();
}

void _Tile::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !f_.camera) return event->ignore();
  pressed_ = event->position();
  last_ = event->position();
  moved_ = false;
}

void _Tile::mouseMoveEvent(QMouseEvent* event) {
  if (!pressed_) return event->ignore();
  if ((event->position() - *pressed_).manhattanLength() >= QApplication::startDragDistance()) moved_ = true;
  if (f_.onPan && width() > 0 && height() > 0) {
    const QPointF d = event->position() - last_;
    if (!d.isNull()) f_.onPan(d.x() / width(), d.y() / height());
  }
  last_ = event->position();
}

void _Tile::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressed_) return event->ignore();
  const bool tap = !moved_;
  pressed_.reset();
  if (tap && f_.onTap) f_.onTap();
}

void _Tile::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!f_.camera) return event->ignore();
  if (f_.onDoubleTap) f_.onDoubleTap();
}

void _Tile::wheelEvent(QWheelEvent* event) {
  const int dy = event->angleDelta().y();
  if (!live() || !f_.onZoom || dy == 0 || width() <= 0 || height() <= 0) return event->ignore();
  const QPointF at = event->position();
  f_.onZoom(dy > 0 ? 1.25 : 0.8, at.x() / width(), at.y() / height());
}

// ---- _Swappable -------------------------------------------------------------------------------

const QString _Swappable::kMime = QStringLiteral("application/x-tarnwick-vaviviz-serial");

_Swappable::_Swappable(Fields fields, std::optional<QString> serial, QString name, OnSwap onSwap, QWidget* parent)
    : _Tile(std::move(fields), parent), onSwap_(std::move(onSwap)) {
  set(std::move(serial), std::move(name));
}

void _Swappable::set(std::optional<QString> serial, QString name) {
  serial_ = std::move(serial);
  name_ = std::move(name);
  setAcceptDrops(serial_.has_value());
  if (!serial_) _highlight(false);
}

void _Swappable::clearState() {
  pressAt_.reset();
  _highlight(false);
  _Tile::clearState();
}

void _Swappable::resizeEvent(QResizeEvent* event) {
  _Tile::resizeEvent(event);
  if (mark_) mark_->setGeometry(rect());
}

void _Swappable::mousePressEvent(QMouseEvent* event) {
  if (serial_ && event->button() == Qt::LeftButton) pressAt_ = event->position().toPoint();
  _Tile::mousePressEvent(event);
}

void _Swappable::mouseMoveEvent(QMouseEvent* event) {
  if (serial_ && pressAt_ && (event->buttons() & Qt::LeftButton) && !fields().onPan &&
      (event->position().toPoint() - *pressAt_).manhattanLength() >= QApplication::startDragDistance()) {
    pressAt_.reset();
    event->accept();
    return _startDrag();
  }
  _Tile::mouseMoveEvent(event);
}

void _Swappable::mouseReleaseEvent(QMouseEvent* event) {
  pressAt_.reset();
  _Tile::mouseReleaseEvent(event);
}

void _Swappable::_startDrag() {
  // The drag image: a small card with the swap sign and the camera's name.
  const ui::TextStyle style = ui::T::label(ui::pal::text).withWeight(600);
  const qreal textWidth = std::min<qreal>(220, ui::textSize(style, name_).width());
  const qreal ratio = devicePixelRatioF();
  QPixmap card = ui::clearPicture(QSize(int(std::ceil((textWidth + 44) * ratio)), int(std::ceil(34 * ratio))), ratio);
  {
    QPainter p(&card);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r(0, 0, textWidth + 44, 34);
    path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, QColor::fromRgba(0xF00A0D12));
    p.setPen(QPen(ui::pal::accent, 1));
    p.drawPath(path);
    ui::drawIcon(p, QRectF(8, 0, 20, 34), kSwap, ui::pal::accentLight, 18);
    ui::drawText(p, QRectF(34, 0, textWidth, 34), style, name_, Qt::AlignLeft | Qt::AlignVCenter);
  }
  auto* drag = new QDrag(this);
  auto* data = new QMimeData;
  data->setData(kMime, serial_->toUtf8());
  drag->setMimeData(data);
  drag->setPixmap(card);
  drag->setHotSpot(QPoint(16, 17));
  drag->exec(Qt::MoveAction);
}

void _Swappable::_highlight(bool on) {
  if (highlighted_ == on) return;
  highlighted_ = on;
  if (on && !mark_) {
    mark_ = new _DropMark(this);
    mark_->setGeometry(rect());
  }
  if (!mark_) return;
  mark_->setVisible(on);
  if (on) mark_->raise();
}

void _Swappable::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(kMime) && accepts(QString::fromUtf8(event->mimeData()->data(kMime)))) {
    event->acceptProposedAction();
    _highlight(true);
  } else {
    event->ignore();
  }
}

void _Swappable::dragMoveEvent(QDragMoveEvent* event) {
  if (highlighted_)
    event->acceptProposedAction();
  else
    event->ignore();
}

void _Swappable::dragLeaveEvent(QDragLeaveEvent*) { _highlight(false); }

void _Swappable::dropEvent(QDropEvent* event) {
  _highlight(false);
  const QString dragged = QString::fromUtf8(event->mimeData()->data(kMime));
  if (!accepts(dragged)) return event->ignore();
  event->acceptProposedAction();
  _drop(dragged);
}

void _Swappable::_drop(const QString& dragged) {
  if (accepts(dragged) && onSwap_) onSwap_(dragged, *serial_);
}
