#include "app/wall/status_bar.h"

#include <QPaintEvent>
#include <QPainter>
#include <QtMath>

#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/wall/digital_zoom.h"
#include "app/wall/wall_controller.h"

namespace {
const QColor kLive = QColor::fromRgba(0xFF10B981);
const QColor kConnecting = QColor::fromRgba(0xFFF59E0B);
const QColor kNotPlaying = QColor::fromRgba(0xFFEF4444);
}  // namespace

const QString& _StatusBar::hint() {
  static const QString text =
      QStringLiteral("Click a camera to select it · double-click to enlarge · arrow keys go from camera to camera");
  return text;
}

QString _StatusBar::words(const QList<Part>& parts) {
  QStringList out;
  for (const Part& p : parts) out.append(p.text);
  return out.join(' ');
}

_StatusBar::_StatusBar(WallController* wall, QWidget* parent) : QWidget(parent), wall_(wall) {
  setObjectName(QStringLiteral("statusBar"));
  setFixedHeight(kHeight);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the bar paints all of itself
  refresh();
}

void _StatusBar::refresh() {
  QList<Part> left, right;
  const TileCounts counts = wall_->counts();
  const QColor words = ui::pal::textSecondary;
  auto count = [&](int n, const QColor& colour, const QString& word) {
    left.append({QString::number(n), colour, true, true});
    left.append({word, words, false, false});
  };
  count(counts.live, kLive, QStringLiteral("live"));
  if (counts.connecting > 0) count(counts.connecting, kConnecting, QStringLiteral("connecting"));
  if (counts.notPlaying > 0) count(counts.notPlaying, kNotPlaying, QStringLiteral("not playing"));

  std::optional<Camera> camera;
  if (const auto selected = wall_->selected())
    for (const Camera& c : wall_->allCameras())
      if (c.serial() == *selected) {
        camera = c;
        break;
      }
  if (!camera) {
    if (wallShown_) right.append({hint(), ui::pal::textDim, false, false});
  } else {
    right.append({camera->name(), ui::pal::text, false, false});
    right.append({camera->serial(), ui::pal::textDim, false, true});
    if (const auto status = wall_->statusOf(camera->serial())) {
      const TileWords said = describe(status, *camera);
      right.append({said.label, said.colour, false, false});
      if (status->state == QLatin1String("live") && status->width && *status->width > 0)
        right.append(
            {QString::number(*status->width) + QStringLiteral("×") + QString::number(status->height.value_or(0)),
             ui::pal::textSecondary, false, true});
    }
  }
  if (left == left_ && right == right_) return;
  left_ = std::move(left);
  right_ = std::move(right);
  showing_ = false;
  update();
}

// The bar changes with the counts and the selection, but repaints with everything around it: it
// is drawn once per state into a picture, and a repaint blits it.
void _StatusBar::paintEvent(QPaintEvent* event) {
  constexpr int kKept = 16;
  const qreal ratio = devicePixelRatioF();
  const QSize pixels(qCeil(width() * ratio), qCeil(height() * ratio));
  const auto fits = [&](const QPixmap& picture) {
    return picture.size() == pixels && picture.devicePixelRatio() == ratio;
  };
  if (!showing_ || drawn_.isEmpty() || !fits(drawn_.front().picture)) {
    qsizetype at = 0;
    while (at < drawn_.size() && !(drawn_[at].left == left_ && drawn_[at].right == right_ && fits(drawn_[at].picture)))
      ++at;
    if (at < drawn_.size()) {
      drawn_.move(at, 0);
    } else {
      // A new state: into the oldest picture once enough are kept (fresh memory is slow to touch).
      QPixmap picture;
      if (drawn_.size() >= kKept) picture = drawn_.takeLast().picture;
      if (!fits(picture)) {
        picture = QPixmap(pixels);
        picture.setDevicePixelRatio(ratio);
      }
      {
        QPainter p(&picture);
        _draw(p);
      }
      drawn_.prepend({left_, right_, std::move(picture)});
    }
    showing_ = true;
  }
  const QPixmap& picture = drawn_.front().picture;
  QPainter p(this);
  // One rectangle at a time: Qt blends through a clip of many rectangles on its worker threads.
  for (const QRect& part : event->region())
    p.drawPixmap(QRectF(part), picture, QRectF(QPointF(part.topLeft()) * ratio, QSizeF(part.size()) * ratio));
}

void _StatusBar::_draw(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor::fromRgba(0xFF080B0F));
  p.fillRect(QRectF(0, 0, width(), 1), ui::pal::rule);
  // Made once, and never destroyed: a font must not outlive the application's font cache.
  static const auto* const kMono = new ui::TextStyle(ui::T::mono(ui::pal::text, 11.5));
  static const auto* const kCaption = new ui::TextStyle(ui::T::caption(ui::pal::text));
  auto styleOf = [](const Part& part) { return (part.mono ? *kMono : *kCaption).withColour(part.colour); };
  // Each part's words measured once: with its dot, what it takes of the bar.
  auto widthsOf = [&](const QList<Part>& parts) {
    QList<qreal> out;
    for (const Part& part : parts) out.append(ui::textSize(styleOf(part), part.text).width());
    return out;
  };
  const QList<qreal> leftWords = widthsOf(left_), rightWords = widthsOf(right_);
  const qreal h = height();
  auto draw = [&](const Part& part, qreal words, qreal x) {
    if (part.dot) {
      p.setPen(Qt::NoPen);
      p.setBrush(part.colour);
      p.drawEllipse(QPointF(x + 3, h / 2 + 0.5), 3, 3);
      x += 10;
    }
    ui::drawText(p, QRectF(x, 0, words + 1, h), styleOf(part), part.text, Qt::AlignLeft | Qt::AlignVCenter, false);
    return words + (part.dot ? 10 : 0);
  };
  qreal x = 14;
  for (int i = 0; i < left_.size(); ++i) {
    // A number sits close to its word; each count keeps its distance from the next.
    x += draw(left_[i], leftWords[i], x) + (left_[i].dot ? 4 : 14);
  }
  qreal total = 0;
  for (int i = 0; i < right_.size(); ++i) total += rightWords[i] + (right_[i].dot ? 10 : 0) + 10;
  qreal r = std::max(x + 10, width() - 14 - total + 10);
  for (int i = 0; i < right_.size(); ++i) r += draw(right_[i], rightWords[i], r) + 10;
}
