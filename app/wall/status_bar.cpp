#include "app/wall/status_bar.h"

#include <QPainter>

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
  static const QString text = QStringLiteral(
      "Click a camera to select it · double-click to enlarge · arrow keys go from camera to camera");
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
    right.append({hint(), ui::pal::textDim, false, false});
  } else {
    right.append({camera->name(), ui::pal::text, false, false});
    right.append({camera->serial(), ui::pal::textDim, false, true});
    if (const auto status = wall_->statusOf(camera->serial())) {
      const TileWords said = describe(status, *camera);
      right.append({said.label, said.colour, false, false});
      if (status->state == QLatin1String("live") && status->width && *status->width > 0)
        right.append({QString::number(*status->width) + QStringLiteral("×") + QString::number(status->height.value_or(0)),
                      ui::pal::textSecondary, false, true});
    }
  }
  if (left == left_ && right == right_) return;
  left_ = std::move(left);
  right_ = std::move(right);
  update();
}

void _StatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor::fromRgba(0xFF080B0F));
  p.fillRect(QRectF(0, 0, width(), 1), ui::pal::rule);
  auto styleOf = [](const Part& part) {
    return part.mono ? ui::T::mono(part.colour, 11.5) : ui::T::caption(part.colour);
  };
  auto widthOf = [&](const Part& part) {
    return ui::textSize(styleOf(part), part.text).width() + (part.dot ? 10 : 0);
  };
  const qreal h = height();
  auto draw = [&](const Part& part, qreal x) {
    if (part.dot) {
      p.setPen(Qt::NoPen);
      p.setBrush(part.colour);
      p.drawEllipse(QPointF(x + 3, h / 2 + 0.5), 3, 3);
      x += 10;
    }
    const qreal w = ui::textSize(styleOf(part), part.text).width();
    ui::drawText(p, QRectF(x, 0, w + 1, h), styleOf(part), part.text, Qt::AlignLeft | Qt::AlignVCenter, false);
  };
  qreal x = 14;
  for (int i = 0; i < left_.size(); ++i) {
    draw(left_[i], x);
    // A number sits close to its word; each count keeps its distance from the next.
    x += widthOf(left_[i]) + (left_[i].dot ? 4 : 14);
  }
  qreal total = 0;
  for (const Part& part : right_) total += widthOf(part) + 10;
  qreal r = std::max(x + 10, width() - 14 - total + 10);
  for (const Part& part : right_) {
    draw(part, r);
    r += widthOf(part) + 10;
  }
}
