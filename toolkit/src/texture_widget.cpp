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
  if (textureId_ > 0) subscription_ = source_->subscribe(textureId_, [this] { update(); });
  update();
}

void TextureWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  QImage image;
  if (textureId_ > 0) {
    image = source_->frame(textureId_, qRound(width() * ratio), qRound(height() * ratio));
  }
  if (image.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect(), image);
}

}  // namespace toolkit
