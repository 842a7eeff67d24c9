#pragma once
// The picture of a VideoPlayer: fitted inside the widget with black bars, no controls of its own.

#include <QOpenGLWidget>
#include <QPointer>

struct mpv_render_context;

namespace ui {

class VideoPlayer;

class VideoView : public QOpenGLWidget {
  Q_OBJECT
 public:
  // Make and show the view before the player opens anything: the player draws only into a view
  // that exists when its video starts.
  explicit VideoView(VideoPlayer* player, QWidget* parent = nullptr);
  ~VideoView() override;

 protected:
  void initializeGL() override;
  void paintGL() override;

 private:
  void release();

  QPointer<VideoPlayer> player_;
  mpv_render_context* render_ = nullptr;
};

}  // namespace ui
