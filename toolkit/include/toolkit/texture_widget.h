#pragma once
// A widget that shows one registered texture and repaints on every mark.
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <memory>

namespace toolkit {

class TextureSource;
namespace detail {
class PixelMemory;
}

class TextureWidget : public QWidget {
  Q_OBJECT
 public:
  TextureWidget(TextureSource* source, int64_t textureId, QWidget* parent = nullptr);
  ~TextureWidget() override;
  int64_t textureId() const { return textureId_; }
  void setTextureId(int64_t textureId);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // `scaled_` at `size`, over memory kept across sizes.
  void _reshape(QSize size);

  TextureSource* source_;
  int64_t textureId_;
  int subscription_ = -1;
  bool stale_ = true;     // a frame was marked since the last copy
  bool showing_ = false;  // scaled_ holds the texture's picture (else the widget is black)
  QSize asked_;           // the size this texture was last asked for
  int misses_ = 0;        // frames since then that came at another size
  std::unique_ptr<detail::PixelMemory> memory_;
  QImage scaled_;         // the last frame at this widget's size in device pixels
};

}  // namespace toolkit
