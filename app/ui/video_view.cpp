#include "app/ui/video_view.h"

#include <mpv/render.h>

#include <QPaintEvent>
#include <QPainter>
#include <QSysInfo>

#include "app/ui/video_player.h"

namespace ui {

namespace {

// libmpv names formats by byte order in memory; QImage::Format_RGB32 is the word 0xffRRGGBB.
constexpr const char* kFormat = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "bgr0" : "0rgb";
// libmpv takes faster paths when rows and the buffer start on 64-byte boundaries.
constexpr size_t kAlign = 64;

}  // namespace

VideoView::VideoView(VideoPlayer* player, QWidget* parent) : QWidget(parent), player_(player) {
  setFocusPolicy(Qt::NoFocus);
  // Every pixel is painted here: nothing behind needs drawing first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (!player || !player->handle()) return;
  connect(player, &VideoPlayer::disposing, this, &VideoView::release);
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (mpv_render_context_create(&render_, player->handle(), params) < 0) {
    render_ = nullptr;
    return;
  }
  // Called on libmpv's threads when a new frame is due: only ask this widget to repaint.
  mpv_render_context_set_update_callback(
      render_,
      [](void* self) {
        QMetaObject::invokeMethod(static_cast<VideoView*>(self), qOverload<>(&QWidget::update), Qt::QueuedConnection);
      },
      this);
}

VideoView::~VideoView() { release(); }

void VideoView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const qreal ratio = devicePixelRatioF();
  const QSize size = (QSizeF(this->size()) * ratio).toSize();
  const bool newFrame = render_ && (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME);
  const bool drawn = render_ && !size.isEmpty() && (newFrame || frame_.size() != size) && renderFrame(size);
  if (frame_.isNull() || !render_) {
    p.fillRect(event->rect(), Qt::black);
    return;
  }
  p.drawImage(QRectF(rect()), frame_);
  if (drawn) emit framePainted();
}

bool VideoView::renderFrame(QSize size) {
  size_t stride = (size_t(size.width()) * 4 + kAlign - 1) / kAlign * kAlign;
  if (frame_.size() != size) {
    frame_ = QImage();
    buffer_.reset(static_cast<uchar*>(std::aligned_alloc(kAlign, stride * size_t(size.height()))));
    if (!buffer_) return false;
    frame_ = QImage(buffer_.get(), size.width(), size.height(), qsizetype(stride), QImage::Format_RGB32);
  }
  int sw[2] = {size.width(), size.height()};
  // This is the UI thread: the frame is drawn now, never after a wait for its display time.
  int blockForTargetTime = 0;
  // libmpv fits the picture inside the frame, keeping its shape, and fills the rest black.
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, sw},
      {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>(kFormat)},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, buffer_.get()},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (mpv_render_context_render(render_, params) < 0) return false;
  // The padding byte libmpv leaves is undefined; Format_RGB32 needs it opaque.
  for (int y = 0; y < size.height(); ++y) {
    auto* row = reinterpret_cast<quint32*>(buffer_.get() + size_t(y) * stride);
    for (int x = 0; x < size.width(); ++x) row[x] |= 0xff000000u;
  }
  return true;
}

void VideoView::release() {
  if (!render_) return;
  mpv_render_context_free(render_);
  render_ = nullptr;
  update();
}

}  // namespace ui
