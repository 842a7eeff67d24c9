#pragma once
// The picture of a VideoPlayer: fitted inside the widget with black bars, no controls of its own.
// libmpv draws it in software into an image the widget paints, so the window it sits in never turns
// into an OpenGL window.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdlib>
#include <memory>

struct mpv_render_context;

namespace ui {

class VideoPlayer;

class VideoView : public QWidget {
  Q_OBJECT
 public:
  // Make the view before the player opens anything: the player draws only into a view that exists
  // when its video starts.
  explicit VideoView(VideoPlayer* player, QWidget* parent = nullptr);
  ~VideoView() override;

  // Whether the player can draw into this view (false once the player is disposed).
  bool isReady() const { return render_ != nullptr; }

 signals:
  // A picture from the player was painted.
  void framePainted();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct FreeBuffer {
    void operator()(uchar* p) const { std::free(p); }
  };

  bool renderFrame(QSize size);
  void release();

  QPointer<VideoPlayer> player_;
  mpv_render_context* render_ = nullptr;
  // The last picture libmpv drew, in device pixels; repaints without a new frame reuse it.
  std::unique_ptr<uchar, FreeBuffer> buffer_;
  QImage frame_;
};

}  // namespace ui
