#pragma once
// A widget that shows one registered texture and repaints on every mark.
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <memory>

class QPainter;
class QRegion;

namespace toolkit {

class PixelMemory;
class TextureSource;

class TextureWidget : public QWidget {
  Q_OBJECT
 public:
  TextureWidget(TextureSource* source, int64_t textureId, QWidget* parent = nullptr);
  ~TextureWidget() override;
  int64_t textureId() const { return textureId_; }
  void setTextureId(int64_t textureId);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // `scaled_` at `size`, over memory kept across sizes.
  void _reshape(QSize size);
  // Memory for a picture of `size` (kept when it has room); `ahead`: faulted in meanwhile.
  void _room(QSize size, bool ahead);
  // The texture's frame as it is, taken into `scaled_` at `size`; false when it lent none.
  bool _hold(QSize size);
  // `frame` (of this widget's size) converted straight into the window's picture where `region`
  // asks; false when the painter does not draw into such a picture.
  bool _paintStraight(QPainter& painter, const QRegion& region, const QImage& frame);

  TextureSource* source_;
  int64_t textureId_;
  int subscription_ = -1;
  bool stale_ = true;     // a frame was marked since the last copy
  bool showing_ = false;  // the texture's picture shows (else the widget is black)
  bool held_ = false;     // scaled_ holds that picture (else it went straight to the window)
  bool follows_ = false;  // the texture answered at the size asked once: it makes sizes
  QSize asked_;           // the size this texture was last asked for
  int misses_ = 0;        // 0: not asked yet at asked_; -1: answered at it; else answers at others
  std::unique_ptr<PixelMemory> memory_;
  QImage scaled_;  // the last picture, opaque, at this widget's size in device pixels (or the
                   // size before, stretched while a frame of the new one is awaited)
};

}  // namespace toolkit
