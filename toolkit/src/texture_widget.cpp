#include "toolkit/texture_widget.h"

#include <QPainter>

#include "toolkit/app_host.h"

namespace toolkit {

TextureWidget::TextureWidget(TextureSource* source, int64_t textureId, QWidget* parent)
    : QWidget(parent), source_(source), textureId_(-1) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setTextureId(textureId);
}

TextureWidget::~TextureWidget() {
  if (subscription_ >= 0) source_->unsubscribe(subscription_);
}

void TextureWidget::setTextureId(int64_t textureId) {
  if (textureId == textureId_) return;
  if (subscription_ >= 0) source_->unsubscribe(subscription_);
  subscription_ = -1;
  textureId_ = textureId;
  stale_ = true;
  if (textureId_ > 0)
    subscription_ = source_->subscribe(textureId_, [this] {
      stale_ = true;
      update();
    });
  update();
}

// One copy and one scaling per frame: overlays above this widget repaint parts of it far more
// often than frames arrive, and each such repaint only blits from the scaled picture. The
// picture's memory stays across frames and textures: fresh memory of that size is costly.
void TextureWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  const QSize target(qRound(width() * ratio), qRound(height() * ratio));
  if (stale_ || !showing_ || scaled_.size() != target) {
    stale_ = false;
    const QImage image = textureId_ > 0 ? source_->frame(textureId_, target.width(), target.height()) : QImage();
    showing_ = !image.isNull() && !target.isEmpty();
    if (showing_) {
      if (scaled_.size() != target) scaled_ = QImage(target, QImage::Format_ARGB32_Premultiplied);
      QPainter scaler(&scaled_);
      scaler.setCompositionMode(QPainter::CompositionMode_Source);
      scaler.setRenderHint(QPainter::SmoothPixmapTransform);
      scaler.drawImage(QRect(QPoint(), target), image);
    }
  }
  if (!showing_) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  painter.drawImage(QRectF(rect()), scaled_, QRectF(QPointF(), QSizeF(scaled_.size())));
}

}  // namespace toolkit
