#include "app/ui/video_view.h"

#include <mpv/render_gl.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "app/ui/video_player.h"

namespace ui {

namespace {

void* procAddress(void*, const char* name) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

}  // namespace

VideoView::VideoView(VideoPlayer* player, QWidget* parent) : QOpenGLWidget(parent), player_(player) {
  setFocusPolicy(Qt::NoFocus);
  if (player) connect(player, &VideoPlayer::disposing, this, &VideoView::release);
}

VideoView::~VideoView() { release(); }

void VideoView::initializeGL() {
  if (render_ || !player_ || !player_->handle()) return;
  mpv_opengl_init_params gl{&procAddress, nullptr};
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  if (mpv_render_context_create(&render_, player_->handle(), params) < 0) {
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

void VideoView::paintGL() {
  QOpenGLFunctions* f = context()->functions();
  f->glClearColor(0, 0, 0, 1);
  f->glClear(GL_COLOR_BUFFER_BIT);
  if (!render_) return;
  const qreal ratio = devicePixelRatioF();
  mpv_opengl_fbo fbo{static_cast<int>(defaultFramebufferObject()), static_cast<int>(width() * ratio),
                     static_cast<int>(height() * ratio), 0};
  int flip = 1;
  // This is the UI thread: the frame is drawn now, never after a wait for its display time.
  int blockForTargetTime = 0;
  // libmpv fits the picture inside the frame, keeping its shape, and fills the rest black.
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
      {MPV_RENDER_PARAM_FLIP_Y, &flip},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &blockForTargetTime},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_context_render(render_, params);
}

void VideoView::release() {
  if (!render_) return;
  // The render context holds GL objects: free it with the widget's context current.
  const bool current = context() != nullptr;
  if (current) makeCurrent();
  mpv_render_context_free(render_);
  render_ = nullptr;
  if (current) doneCurrent();
}

}  // namespace ui
