#include "toolkit/texture_widget.h"

#include <QPaintEngine>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "toolkit/pixel_memory.h"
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
  showing_ = false;  // never the former texture's picture
  follows_ = false;
  asked_ = QSize();
  misses_ = 0;
  if (textureId_ > 0)
    subscription_ = source_->subscribe(textureId_, [this] {
      stale_ = true;
      update();
    });
  update();
}

namespace {

// A frame's RGBA pixel in the widget's opaque format; a translucent one shows as over black.
inline QRgb opaque(const uchar* p) {
  return p[3] == 255 ? qRgb(p[0], p[1], p[2]) : qPremultiply(qRgba(p[0], p[1], p[2], p[3])) | 0xff000000u;
}

// RGBA bytes as an opaque QRgb, for opaque pixels only (alpha 255): a swizzle without branches,
// of one pixel or of a vector of them.
template <typename Word>
inline Word swizzled(Word rgba) {
  if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
    return 0xff000000u | (rgba & 0x0000ff00u) | ((rgba & 0xffu) << 16) | ((rgba >> 16) & 0xffu);
  else
    return 0xff000000u | (rgba >> 8);
}

// Four pixels at once (SSE2 on x86-64, plain code where there is no such unit): the compiler
// does not vectorise the pixel loop itself at this optimisation level.
using Four = quint32 __attribute__((vector_size(16)));

#if defined(__x86_64__)
// Eight pixels a step where the processor has AVX2: one byte shuffle swaps red and blue, where
// the four-pixel path spends shifts and masks on it; on a wall frame that path kept the UI thread
// three to four times as long. A stretched row picks its eight pixels one by one, then the same.
// Answers how many pixels it did; `alpha` loses its bits when one of them is translucent.
__attribute__((target("avx2"))) int convertEight(const uchar* in, QRgb* out, int w, const int* xs, quint32& alpha) {
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                        10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
  __m256i alphas = opaque;
  const auto at = [in](int i) {
    int pixel;
    std::memcpy(&pixel, in + 4 * i, 4);
    return pixel;
  };
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i rgba = xs ? _mm256_setr_epi32(at(xs[x]), at(xs[x + 1]), at(xs[x + 2]), at(xs[x + 3]), at(xs[x + 4]),
                                                at(xs[x + 5]), at(xs[x + 6]), at(xs[x + 7]))
                            : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
    alphas = _mm256_and_si256(alphas, rgba);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_or_si256(_mm256_shuffle_epi8(rgba, swap), opaque));
  }
  if (!_mm256_testc_si256(alphas, opaque)) alpha = 0;
  return x;
}

bool hasEight() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// One row: the pixels xs[0] .. xs[w - 1] of `in`, or its first `w` when `xs` is null.
void convertRow(const uchar* in, QRgb* out, int w, const int* xs) {
  constexpr quint32 kAlpha = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 0xff000000u : 0xffu;
  quint32 alpha = kAlpha;  // stays whole while every pixel of the row is opaque
  int x = 0;
#if defined(__x86_64__)
  if (hasEight()) x = convertEight(in, out, w, xs, alpha);
#endif
  if (!xs && x == 0) {
    Four alphas = {kAlpha, kAlpha, kAlpha, kAlpha};
    for (; x + 4 <= w; x += 4) {
      Four rgba;
      std::memcpy(&rgba, in + 4 * x, sizeof rgba);
      alphas &= rgba;
      const Four rgb = swizzled(rgba);
      std::memcpy(out + x, &rgb, sizeof rgb);
    }
    alpha = alphas[0] & alphas[1] & alphas[2] & alphas[3];
  }
  for (; x < w; ++x) {
    quint32 rgba;
    std::memcpy(&rgba, in + 4 * (xs ? xs[x] : x), 4);
    alpha &= rgba;
    out[x] = swizzled(rgba);
  }
  if ((alpha & kAlpha) != kAlpha)  // translucent pixels: the row again, the careful way
    for (x = 0; x < w; ++x) out[x] = opaque(in + 4 * (xs ? xs[x] : x));
}

// `from` (RGBA) into `to`, nearest pixel when the sizes differ. Done here rather than through
// QPainter, which splits a conversion of this size into pieces for Qt's worker threads and waits
// for them: on a busy machine this thread would sit idle far longer than the work takes.
void convertNearest(const QImage& from, QImage& to) {
  const int w = to.width(), h = to.height(), fw = from.width(), fh = from.height();
  std::vector<int> xs(fw == w ? 0 : w);
  for (size_t x = 0; x < xs.size(); ++x) xs[x] = int((int64_t(x) * 2 + 1) * fw / (int64_t(w) * 2));
  for (int y = 0; y < h; ++y) {
    const uchar* in = from.constScanLine(int((int64_t(y) * 2 + 1) * fh / (int64_t(h) * 2)));
    convertRow(in, reinterpret_cast<QRgb*>(to.scanLine(y)), w, xs.empty() ? nullptr : xs.data());
  }
}

}  // namespace

// One conversion per frame. A frame of the widget's size goes straight into the window's picture
// (the backing store), where the painter would only have copied it from a picture of the widget's
// own: a pass over the whole frame less, with every wall frame. Overlays above this widget repaint
// parts of it far more often than frames arrive: such a repaint blits the picture kept for it,
// made from the texture's frame the first time it is needed. Its memory stays across frames,
// sizes and textures: fresh memory is costly.
void TextureWidget::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  const QSize target(qRound(width() * ratio), qRound(height() * ratio));
  if (target != asked_) {
    asked_ = target;
    misses_ = 0;
  }
  bool painted = false;  // the frame went straight into the window's picture
  if ((stale_ || !showing_ || misses_ == 0) && !target.isEmpty() && textureId_ > 0) {
    stale_ = false;
    // A texture that follows the size asked answers with its own until it has made a frame of
    // the new one (after a resize). Meanwhile only a frame of the new size is taken and the last
    // picture is stretched: the whole canvas is not copied for nothing. A texture that keeps its
    // own size has every frame taken at the nearest pixel, in the one pass that converts it. A
    // smooth scale of a whole wall frame through QPainter is split across Qt's worker threads and
    // this thread waits for them, several times as long on a busy machine.
    // The frame is converted straight from the texture's own memory: a copy of it first would
    // be one more pass over the whole picture.
    constexpr int kPatience = 3;  // frames a texture may take to follow the size asked
    const bool waiting = showing_ && follows_ && misses_ < kPatience;
    source_->lend(textureId_, target.width(), target.height(), waiting, [&](const QImage& image) {
      misses_ = image.size() == target ? -1 : std::max(misses_, 0) + 1;
      follows_ = follows_ || misses_ < 0;
      if (!image.isNull()) {
        if (misses_ < 0 && _paintStraight(painter, event->region(), image)) {
          held_ = false;
          painted = true;
        } else {
          _reshape(target);
          convertNearest(image, scaled_);
          held_ = true;
        }
        showing_ = true;
      } else if (!waiting) {
        showing_ = false;
      }
    });
  }
  if (!painted && showing_ && !held_ && !target.isEmpty()) {
    // A repaint of parts between frames, or one that waits for a frame of a new size, after the
    // last frame went straight to the window: the texture's frame as it is, into the picture.
    showing_ = _hold(target);
  }
  if (painted) {
    // The picture is wanted at the first repaint of parts or resize: its memory is made now and
    // faulted in off this thread meanwhile (a wall-sized picture's first write costs milliseconds).
    _room(target, true);
    return;
  }
  // One rectangle of the region at a time. The region has holes where opaque widgets lie above
  // (tiles); drawn through such a clip, QPainter blends row spans and hands them to Qt's worker
  // threads, then waits for them. A single rectangle is blitted here, on this thread.
  for (const QRect& part : event->region()) {
    painter.setClipRect(part);
    if (showing_)
      painter.drawImage(QRectF(rect()), scaled_, QRectF(QPointF(), QSizeF(scaled_.size())));
    else
      painter.fillRect(part, Qt::black);
  }
}

// After a resize the picture of the old size is stretched until a frame of the new one comes (see
// paintEvent): a last frame that went straight to the window is taken into the picture now, at the
// size it was shown.
void TextureWidget::resizeEvent(QResizeEvent* event) {
  if (!showing_ || held_ || textureId_ <= 0) return;
  const qreal ratio = devicePixelRatioF();
  const QSize shown(qRound(event->oldSize().width() * ratio), qRound(event->oldSize().height() * ratio));
  if (!shown.isEmpty()) _hold(shown);
}

bool TextureWidget::_hold(QSize size) {
  source_->lend(textureId_, size.width(), size.height(), false, [&](const QImage& image) {
    if (image.isNull()) return;
    _reshape(size);
    convertNearest(image, scaled_);
    held_ = true;
  });
  return held_;
}

bool TextureWidget::_paintStraight(QPainter& painter, const QRegion& region, const QImage& frame) {
  // Only into a picture of the window's own pixels, one pixel per pixel of the widget: else (a
  // grab into a pixmap, a scaled screen) through the painter.
  QPaintEngine* engine = painter.paintEngine();
  QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
  if (!device || device->devType() != QInternal::Image || devicePixelRatioF() != 1.0) return false;
  auto* window = static_cast<QImage*>(device);
  if (window->format() != QImage::Format_RGB32 && window->format() != QImage::Format_ARGB32_Premultiplied) return false;
  const QTransform at = painter.deviceTransform();
  if (at.type() > QTransform::TxTranslate) return false;
  const QPoint offset(qRound(at.dx()), qRound(at.dy()));
  // The painter's clip is the region asked: nothing outside it is written.
  for (const QRect& part : region) {
    const QRect from = part & QRect(QPoint(), frame.size()) & window->rect().translated(-offset);
    for (int y = from.top(); y <= from.bottom(); ++y)
      convertRow(frame.constScanLine(y) + qsizetype(from.left()) * 4,
                 reinterpret_cast<QRgb*>(window->scanLine(y + offset.y())) + from.left() + offset.x(), from.width(),
                 nullptr);
  }
  return true;
}

void TextureWidget::_room(QSize size, bool ahead) {
  const size_t bytes = size_t(size.width()) * size_t(size.height()) * 4;
  if (memory_ && bytes <= memory_->capacity()) return;
  scaled_ = QImage();
  memory_ = std::make_unique<PixelMemory>(bytes, ahead);
}

void TextureWidget::_reshape(QSize size) {
  if (scaled_.size() == size) return;
  _room(size, false);
  scaled_ = QImage(memory_->data(), size.width(), size.height(), qsizetype(size.width()) * 4, QImage::Format_RGB32);
}

}  // namespace toolkit
