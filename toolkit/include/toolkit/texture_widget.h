#pragma once
// A widget that shows one registered texture and repaints on every mark.
#include <QImage>
#include <QWidget>
#include <cstdint>

namespace toolkit {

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

 private:
  TextureSource* source_;
  int64_t textureId_;
  int subscription_ = -1;
  bool stale_ = true;     // a frame was marked since the last copy
  bool showing_ = false;  // scaled_ holds the texture's picture (else the widget is black)
  QImage scaled_;         // the last frame at this widget's size in device pixels
};

}  // namespace toolkit
