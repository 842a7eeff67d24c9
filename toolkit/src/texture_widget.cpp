#include "toolkit/texture_widget.h"

#include <QPainter>

#include "pixel_memory.h"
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
  asked_ = QSize();
  misses_ = 0;
  if (textureId_ > 0)
    subscription_ = source_->subscribe(textureId_, [this] {
      stale_ = true;
      update();
    });
  update();
}

// One copy and one scaling per frame: overlays above this widget repaint parts of it far more
// often than frames arrive, and each such repaint only blits from the scaled picture. The
// picture's memory stays across frames, sizes and textures: fresh memory is costly.
void TextureWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  const QSize target(qRound(width() * ratio), qRound(height() * ratio));
  if (stale_ || !showing_ || scaled_.size() != target) {
    stale_ = false;
    const QImage image = textureId_ > 0 ? source_->frame(textureId_, target.width(), target.height()) : QImage();
    showing_ = !image.isNull() && !target.isEmpty();
    if (showing_) {
      // A texture asked for a new size (a resize, a new texture) answers with its own size until
      // it has made a frame of that one: meanwhile a rough scaling here will do. Smooth scaling
      // of a whole wall costs this thread more than a frame's time.
      misses_ = image.size() == target ? 0 : asked_ == target ? misses_ + 1 : 1;
      asked_ = target;
      constexpr int kPatience = 3;  // frames a texture may take to follow the size asked
      _reshape(target);
      QPainter scaler(&scaled_);
      scaler.setCompositionMode(QPainter::CompositionMode_Source);
      scaler.setRenderHint(QPainter::SmoothPixmapTransform, misses_ > kPatience);
      scaler.drawImage(QRect(QPoint(), target), image);
    }
  }
  if (!showing_) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  painter.drawImage(QRectF(rect()), scaled_, QRectF(QPointF(), QSizeF(scaled_.size())));
}

void TextureWidget::_reshape(QSize size) {
  if (scaled_.size() == size) return;
  const size_t bytes = size_t(size.width()) * size_t(size.height()) * 4;
  if (!memory_ || bytes > memory_->capacity()) {
    scaled_ = QImage();
    memory_ = std::make_unique<detail::PixelMemory>(bytes);
  }
  scaled_ = QImage(memory_->data(), size.width(), size.height(), qsizetype(size.width()) * 4,
                   QImage::Format_ARGB32_Premultiplied);
}

}  // namespace toolkit
