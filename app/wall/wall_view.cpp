#include "app/wall/wall_view.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/alerts/alert_feed.h"
#include "app/platform/guard.h"
#include "app/video/wall_video.h"
#include "app/wall/camera_settings.h"
#include "app/wall/digital_zoom.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_tile.h"
#include "toolkit/app_host.h"
#include "toolkit/pixel_memory.h"
#include "toolkit/texture_widget.h"

namespace {

constexpr double kAspect = 16.0 / 9.0;
const QString kPasswordMissing = QStringLiteral("No password is saved for this camera.\nSet it in the mobile app.");
const QString kPasswordUnread = QStringLiteral("Could not get this camera’s password.\nIt will be tried again.");

// A camera away for a restart says so while the station waits for it or tries again; not once it
// rests or fails otherwise, which the restart does not explain.
bool saysRestart(const std::optional<TileStatus>& status, const TileWords& words) {
  if (words.busy) return true;
  return status && status->state == QLatin1String("offline") && status->reason != QLatin1String("resting");
}

}  // namespace

QRectF wallCellRect(const Layout& layout, int index, const QSizeF& box) {
  const Cell cell = layout.cell(index);
  const double n = layout.gridSize();
  const double w = box.width() / n, h = box.height() / n;
  return QRectF(cell.column * w, cell.row * h, cell.width * w, cell.height * h);
}

// ---- _ZoomLayers ------------------------------------------------------------------------------

_ZoomLayers::_ZoomLayers(toolkit::TextureSource* source, QWidget* parent) : QWidget(parent), source_(source) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();  // until some live camera is zoomed
}

_ZoomLayers::~_ZoomLayers() {
  if (subscription_ >= 0) source_->unsubscribe(subscription_);
}

void _ZoomLayers::set(std::optional<int> textureId, QList<Cell> cells) {
  // The view rebuilds on every status change; repainting the whole box each time would cost more.
  if (textureId == textureId_ && cells == cells_) {
    _spare();  // the box may have its size only now
    return;
  }
  textureId_ = textureId;
  cells_ = std::move(cells);
  _follow();
  _spare();
  // Shown once, never hidden again: showing a widget asks the X server where the pointer is (a
  // round trip for enter and leave events this one never gets). Without cells it paints nothing,
  // and its owner gives it no size.
  if (!cells_.isEmpty() && subscription_ >= 0 && isHidden()) show();
  update();
}

// Memory for the next cell to be zoomed, a whole frame's (the box's), made ahead and faulted in off
// this thread: the zoom's first copy would otherwise write fresh memory (milliseconds of page
// faults for a picture).
void _ZoomLayers::_spare() {
  const QWidget* box = parentWidget();
  if (!textureId_ || *textureId_ <= 0 || !box) return;
  const qreal ratio = devicePixelRatioF();
  const size_t bytes = size_t(qRound(box->width() * ratio)) * size_t(qRound(box->height() * ratio)) * 4;
  if (bytes == 0) return;
  if (parts_.size() <= size_t(cells_.size())) parts_.resize(size_t(cells_.size()) + 1);
  std::unique_ptr<toolkit::PixelMemory>& memory = parts_[size_t(cells_.size())].memory;
  if (!memory) memory = std::make_unique<toolkit::PixelMemory>(bytes, true);
}

// Listens to the texture's marks only while some camera is zoomed.
void _ZoomLayers::_follow() {
  const int wanted = source_ && textureId_ && *textureId_ > 0 && !cells_.isEmpty() ? *textureId_ : -1;
  if (wanted == subscribed_) return;
  if (subscription_ >= 0) source_->unsubscribe(subscription_);
  subscription_ = -1;
  subscribed_ = wanted;
  partsShown_ = 0;  // nothing of the former texture shows; its parts' memory stays
  stale_ = true;
  if (wanted < 0) return;
  QPointer<_ZoomLayers> self(this);
  subscription_ = source_->subscribe(wanted, [self] {
    if (!self) return;
    self->stale_ = true;
    self->update();
  });
}

// The frame's pixels in `area` as an opaque RGB32 picture, into `memory` (kept from frame to
// frame, made for the whole frame: the part's size changes with every zoom step and layout): Qt
// scales such a picture on its fast path, the compositor's RGBA through a conversion of every
// pixel it reads, at twice the cost.
static QImage copyOpaque(const QImage& frame, const QRect& area, std::unique_ptr<toolkit::PixelMemory>& memory) {
  const qsizetype row = qsizetype(area.width()) * 4;
  const size_t bytes = size_t(row) * size_t(area.height());
  if (bytes == 0) return {};
  if (!memory || memory->capacity() < bytes)
    memory =
        std::make_unique<toolkit::PixelMemory>(std::max(bytes, size_t(frame.width()) * size_t(frame.height()) * 4));
  QImage out(memory->data(), area.width(), area.height(), row, QImage::Format_RGB32);
  const bool rgba = frame.format() == QImage::Format_RGBA8888 || frame.format() == QImage::Format_RGBX8888;
  if (!rgba) {
    QPainter p(&out);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPoint(), frame.convertToFormat(QImage::Format_RGB32), area);
    return out;
  }
  for (int y = 0; y < area.height(); ++y) {
    const uchar* in = frame.constScanLine(area.top() + y) + qsizetype(area.left()) * 4;
    auto* to = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < area.width(); ++x, in += 4)
      to[x] = 0xFF000000u | (uint(in[0]) << 16) | (uint(in[1]) << 8) | in[2];
  }
  return out;
}

void _ZoomLayers::paintEvent(QPaintEvent* event) {
  if (subscription_ < 0 || cells_.isEmpty() || width() <= 0 || height() <= 0) return;
  const qreal ratio = devicePixelRatioF();
  // Where each cell's picture comes from in a frame of `size`. The texture point
  // (L + u w, T + v h) lands in the cell's middle, magnified s times: the part of the picture
  // around it, 1/s of the cell, fills the cell. It is taken with a pixel round it: smooth scaling
  // reads the neighbours of its edge pixels.
  struct Source {
    QRectF rect;
    QRect taken;
  };
  auto sourcesIn = [&](QSize size) {
    // The frame stands for the whole box, whatever its own size.
    const qreal fx = size.width() / qreal(width()), fy = size.height() / qreal(height());
    QList<Source> out;
    for (const Cell& c : cells_) {
      const QRectF& r = c.rect;
      const QRectF seen(r.left() + c.u * r.width() - r.width() / (2 * c.scale),
                        r.top() + c.v * r.height() - r.height() / (2 * c.scale), r.width() / c.scale,
                        r.height() / c.scale);
      const QRectF rect(seen.left() * fx, seen.top() * fy, seen.width() * fx, seen.height() * fy);
      out.append({rect, rect.toAlignedRect().adjusted(-1, -1, 1, 1) & QRect(QPoint(), size)});
    }
    return out;
  };
  QList<Source> sources = sourcesIn(frameSize_);
  bool fresh = !stale_ && partsShown_ == size_t(cells_.size());
  for (size_t i = 0; fresh && i < partsShown_; ++i) fresh = parts_[i].area == sources[qsizetype(i)].taken;
  if (!fresh) {
    // The cells' parts are copied out of the texture's frame as it lends it: neither the whole
    // frame is copied first, nor is it held (held, the texture's memory could not go to its next
    // frame, which would then need fresh memory, slow to touch).
    stale_ = false;
    ++copies_;
    source_->lend(subscribed_, qRound(width() * ratio), qRound(height() * ratio), false, [&](const QImage& frame) {
      frameSize_ = frame.size();
      partsShown_ = frame.isNull() ? 0 : size_t(cells_.size());
      if (parts_.size() < partsShown_) parts_.resize(partsShown_);
      sources = sourcesIn(frameSize_);
      for (size_t i = 0; i < partsShown_; ++i) {
        parts_[i].picture = copyOpaque(frame, sources[qsizetype(i)].taken, parts_[i].memory);
        parts_[i].area = sources[qsizetype(i)].taken;
      }
    });
    if (partsShown_ == 0) return;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // A scaled picture drawn through more than ~90 rows at once is split across Qt's worker
  // threads, and this thread waits for them: bands of fewer rows stay on this thread.
  const int band = std::max(1, int(64 / ratio));
  for (qsizetype i = 0; i < cells_.size(); ++i) {
    const QRectF& r = cells_[i].rect;
    const QRectF from = sources[i].rect.translated(-sources[i].taken.topLeft());
    // The cell's pixels as its tile covers them: neighbouring cells share no pixel.
    const QRect cell(QPoint(qRound(r.left()), qRound(r.top())),
                     QPoint(qRound(r.right()), qRound(r.bottom())) - QPoint(1, 1));
    for (const QRect& region : event->region()) {
      const QRect area = region & cell;
      for (int y = area.top(); y <= area.bottom(); y += band) {
        p.setClipRect(QRect(area.left(), y, area.width(), std::min(band, area.bottom() + 1 - y)));
        p.drawImage(r, parts_[size_t(i)].picture, from);
      }
    }
  }
}

// ---- WallView ---------------------------------------------------------------------------------

WallView::WallView(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("wallView"));
  // Black all over: nothing under the view needs painting.
  setAttribute(Qt::WA_OpaquePaintEvent);
  box_ = new QWidget(this);
  box_->setObjectName(QStringLiteral("wallBox"));
  zooms_ = new _ZoomLayers(in_.textures, box_);
  layer_ = new QWidget(box_);
  layer_->setObjectName(QStringLiteral("wallTiles"));
  revealLimit_ = new QTimer(this);
  revealLimit_->setSingleShot(true);
  revealLimit_->setInterval(kRevealLimitMs);
  QPointer<WallView> self(this);
  // A wall picture that never comes (a texture that stopped) holds no tile back for good.
  connect(revealLimit_, &QTimer::timeout, this, [self] {
    if (!self) return;
    const QSet<int> drawn = self->_drawnCells(self->moves_.placedCells() + self->reveal_.placedCells());
    const auto drawsIn = [&drawn](int cell) { return drawn.contains(cell); };
    const bool revealed = self->reveal_.release(drawsIn);
    if (self->moves_.release(drawsIn) || revealed) self->rebuild();
  });
  auto again = [self] {
    if (self) self->rebuild();
  };
  // The model notifies on every status change of the video as well.
  if (in_.controller) connect(in_.controller, &WallController::changed, this, again);
  if (in_.zoom) connect(in_.zoom, &DigitalZoom::changed, this, again);
  if (in_.feed) connect(in_.feed, &AlertFeed::changed, this, again);
  if (in_.video) {
    connect(in_.video, &WallVideo::textureIdChanged, this, [self] {
      if (!self) return;
      self->_followTexture();
      self->rebuild();
    });
    // A camera moved to another cell is shown by the wall there once the engine has it there.
    connect(in_.video, &WallVideo::placesChanged, this, again);
  }
  _followTexture();
  rebuild();
}

WallView::~WallView() {
  if (marks_ >= 0) in_.textures->unsubscribe(marks_);
}

QSizeF WallView::boxFor(const QSizeF& area) {
  QSizeF size(area.width(), area.width() / kAspect);
  if (size.height() > area.height()) size = QSizeF(area.height() * kAspect, area.height());
  // Whole pixels, rounded apart from where the box lies: a box of a fractional size had its
  // pixels rounded outward from its place, one more or less as the area's width changed (the
  // camera rail comes with some layouts), and every such switch cost the wall texture frames of
  // the other size and fresh memory for pictures of it.
  return QSizeF(std::max(0, qRound(size.width())), std::max(0, qRound(size.height())));
}

QRectF WallView::boxRect() const {
  const QSize size = (heldBox_ ? *heldBox_ : boxFor(QSizeF(width(), height()))).toSize();
  // At a whole pixel too: the box's pixels are exactly its size wherever it lies.
  return QRectF(QPointF(std::floor((width() - size.width()) / 2.0), std::floor((height() - size.height()) / 2.0)),
                QSizeF(size));
}

void WallView::setCovered(QRect area) {
  if (area == covered_) return;
  covered_ = area;
  _place();
}

void WallView::holdBox(std::optional<QSizeF> size) {
  if (size == heldBox_) return;
  heldBox_ = size;
  _place();
}

QRectF WallView::cellRect(int index) const {
  if (!in_.controller) return {};
  const QRectF box = boxRect();
  // The cells lie on the box as placed, at whole pixels.
  return wallCellRect(in_.controller->layout().layout, index, box.size()).translated(box.toAlignedRect().topLeft());
}

_Swappable* WallView::swappable(int index) const {
  return index >= 0 && index < order_.size() ? tiles_.value(order_[index]) : nullptr;
}

_Tile* WallView::tile(int index) const { return swappable(index); }

// The texture layer follows the video's texture id; it goes while there is none.
void WallView::_followTexture() {
  const std::optional<int> id = in_.video ? in_.video->textureId() : std::nullopt;
  const bool show = in_.textures && id && *id > 0;
  if (!show) {
    delete texture_.data();
    return;
  }
  // A new scene (layout switch, page turn) keeps the widget and its picture memory: fresh memory
  // for a wall-sized picture costs the UI thread more than the picture itself.
  if (texture_) {
    texture_->setTextureId(*id);
    return;
  }
  texture_ = new toolkit::TextureWidget(in_.textures, *id, box_);
  texture_->setObjectName(QStringLiteral("wallTexture"));
  texture_->setAttribute(Qt::WA_TransparentForMouseEvents);
  texture_->setGeometry(box_->rect());
  texture_->lower();
  texture_->show();
}

void WallView::rebuild() {
  WallController* wall = in_.controller;
  if (!wall) return;
  const WallLayout& entry = wall->layout();
  const Layout layout = entry.layout;
  const int cells = layout.cells();
  const bool compact = cells > 24;
  const QList<std::optional<Camera>> tiles = wall->tiles();
  const bool single = cells == 1;
  const bool enlarged = wall->zoomedFrom().has_value();

  // Overlays whose identity (layout, cell, serial) stays keep their widget and state; the others
  // are handed on, state cleared, to the cells that need a new one. Making every widget anew on
  // a layout switch cost more than the switch itself.
  QList<QString> keys;
  QSet<QString> wanted;
  for (int i = 0; i < cells; ++i) {
    const std::optional<Camera> camera = i < tiles.size() ? tiles[i] : std::nullopt;
    keys.append(entry.id + '/' + QString::number(i) + '/' + (camera ? camera->serial() : QStringLiteral("-")));
    wanted.insert(keys.back());
  }
  QHash<QString, int> cellOf;  // the cell of each camera on the wall, by serial
  for (int i = 0; i < cells && i < tiles.size(); ++i)
    if (tiles[i]) cellOf.insert(tiles[i]->serial(), i);
  const QSet<QString> serials(cellOf.keyBegin(), cellOf.keyEnd());
  _keepPictures(wanted, cellOf);
  reveal_.keepOnly(serials);
  moves_.keepOnly(serials);
  const std::optional<int> textureId = in_.video ? in_.video->textureId() : std::nullopt;
  const bool drawn = in_.textures && textureId && *textureId > 0;
  QList<_Swappable*> spare;
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    if (wanted.contains(it.key())) {
      ++it;
    } else {
      spare.append(it.value());
      it = tiles_.erase(it);
    }
  }

  QHash<QString, _Swappable*> kept;
  QList<QString> order;
  QList<Zoomed> zoomedCells;
  QList<_Swappable*> showing;
  for (int i = 0; i < cells; ++i) {
    const std::optional<Camera> camera = i < tiles.size() ? tiles[i] : std::nullopt;
    const QString serial = camera ? camera->serial() : QString();
    const QString& key = keys[i];
    order.append(key);

    _Tile::Fields f;
    f.compact = compact;
    f.roomy = layout.cell(i).width >= 2 || cells <= 4;
    if (camera) {
      const ZoomView view = in_.zoom ? in_.zoom->of(serial) : ZoomView{};
      const bool zoomed = in_.zoom && in_.zoom->zoomed(serial);
      f.zoom = view.scale;
      f.camera = camera;
      // With a wall picture, a camera just live keeps its look until the picture shows it, and
      // a live camera moved here shows its last picture until the wall shows it here.
      const bool placed = in_.video && in_.video->wallSlotOf(serial) == i;
      f.status = drawn ? reveal_.shown(serial, wall->statusOf(serial), placed, i) : wall->statusOf(serial);
      QImage lateStill;  // the last picture of a moved camera whose new cell stayed black
      if (drawn && f.status && f.status->state == QLatin1String("live")) {
        f.still = moves_.over(serial, placed, i);
        if (moves_.late(serial)) {
          // Its picture did not come in time: it shows loading, not the black cell.
          lateStill = std::exchange(f.still, QImage());
          f.status->state = QStringLiteral("starting");
        }
      } else {
        moves_.forget(serial);
      }
      f.wallBelow = drawn && (reveal_.waits(serial) || !f.still.isNull());
      if (in_.feed) f.alert = in_.feed->litOn(serial);
      f.recording = in_.isRecording && in_.isRecording(serial);
      f.selected = wall->selected() == serial;
      if (wall->hasNoPassword(*camera))
        f.passwordProblem = kPasswordMissing;
      else if (wall->passwordUnread(*camera))
        f.passwordProblem = kPasswordUnread;
      if (f.status && f.status->state == QLatin1String("live")) {
        pictures_.forget(serial);  // its own pictures now
      } else if (!f.passwordProblem) {
        const TileWords words = describe(f.status, *camera);
        if (!f.status || words.busy) f.picture = pictures_.of(serial);
        if (f.picture.isNull()) f.picture = lateStill;
        if (in_.video && in_.video->restarting(serial) && saysRestart(f.status, words))
          f.note = CameraSettings::kRestarting;
      }
      QPointer<WallController> model(wall);
      QPointer<DigitalZoom> zoom(in_.zoom);
      const Camera cam = *camera;
      f.onTap = [model, serial] {
        if (model) model->select(serial);
      };
      f.onDoubleTap = [model, cam] {
        if (model) model->toggleZoom(cam);
      };
      if (zoom) {
        f.onZoom = [zoom, serial](double factor, double u, double v) {
          if (zoom) zoom->zoomAt(serial, factor, u, v);
        };
        if (zoomed) {
          f.onPan = [zoom, serial](double du, double dv) {
            if (zoom) zoom->pan(serial, du, dv);
          };
          f.onWholePicture = [zoom, serial] {
            if (zoom) zoom->reset(serial);
          };
        }
      }
      if (zoomed && f.status && f.status->state == QLatin1String("live"))
        zoomedCells.append({i, view.scale, view.u, view.v});
    }
    // A zoomed camera cannot be dragged; neither can anything while a camera is enlarged.
    const bool draggable = camera && !(in_.zoom && in_.zoom->zoomed(serial)) && !enlarged && !single;
    const std::optional<QString> dragSerial = draggable ? std::optional<QString>(serial) : std::nullopt;
    const QString name = camera ? camera->name() : QString();
    if (_Swappable* old = tiles_.take(key)) {
      old->setFields(std::move(f));
      old->set(dragSerial, name);
      kept.insert(key, old);
    } else if (!spare.isEmpty() || !pool_.isEmpty()) {
      _Swappable* reused = !spare.isEmpty() ? spare.takeLast() : pool_.takeLast();
      reused->clearState();
      reused->setFields(std::move(f));
      reused->set(dragSerial, name);
      if (reused->isHidden()) showing.append(reused);
      kept.insert(key, reused);
    } else {
      QPointer<WallController> model(wall);
      auto* s = new _Swappable(
          std::move(f), dragSerial, name,
          [model](const QString& dragged, const QString& target) {
            if (model) spawn(model->swap(dragged, target));
          },
          layer_);
      showing.append(s);
      kept.insert(key, s);
    }
  }
  // Overlays no cell needs wait for the next layout with more cells: making them anew costs more
  // than the switch itself. They wait shown, with no size, rather than hidden: a widget shown
  // again has Qt ask the X server where the pointer is (a round trip), and so does hiding the one
  // under it. Emptied, so nothing of theirs keeps animating.
  for (_Swappable* gone : std::as_const(spare)) {
    gone->setGeometry(QRect());
    gone->clearState();
    gone->setFields({});
    gone->set(std::nullopt, QString());
    pool_.append(gone);
  }
  tiles_ = kept;
  order_ = order;
  shownLayout_ = layout;
  zoomed_ = zoomedCells;
  _followMarks();
  // Placed before they show, so none shows for a moment where another cell lies.
  _place();
  _show(showing);
}

void WallView::_followMarks() {
  const std::optional<int> id = in_.video ? in_.video->textureId() : std::nullopt;
  const bool waiting = reveal_.waiting() || moves_.waiting();
  const std::optional<int> wanted = in_.textures && id && *id > 0 && waiting ? id : std::nullopt;
  if (!waiting)
    revealLimit_->stop();
  else if (!revealLimit_->isActive())
    revealLimit_->start();
  if (wanted == marksOf_) return;
  if (marks_ >= 0) in_.textures->unsubscribe(marks_);
  marks_ = -1;
  marksOf_ = wanted;
  if (!wanted) return;
  QPointer<WallView> self(this);
  marks_ = in_.textures->subscribe(*wanted, [self] {
    if (!self) return;
    // Not from inside the texture's own call: the rebuild may end this subscription, and the
    // waiting cameras' cells are looked at in the texture's frame.
    QTimer::singleShot(0, self, [self] {
      if (self && self->_marksWaits()) self->rebuild();
    });
  });
}

bool WallView::_marksWaits() {
  if (!reveal_.waiting() && !moves_.waiting()) return false;
  const QList<int> cells = moves_.placedCells() + reveal_.placedCells();
  const std::optional<int> id = in_.video ? in_.video->textureId() : std::nullopt;
  if (!shownLayout_ || !id || *id <= 0) {
    const bool revealed = reveal_.marked();
    return moves_.marked() || revealed;
  }
  const QSet<int> drawn = _drawnCells(cells);
  const auto drawsIn = [&drawn](int cell) { return drawn.contains(cell); };
  const bool revealed = reveal_.marked(drawsIn);
  return moves_.marked(drawsIn) || revealed;
}

QSet<int> WallView::_drawnCells(const QList<int>& cells) {
  // The compositor leaves a cell it draws nothing in black; no frame draws in none.
  QSet<int> drawn;
  const std::optional<int> id = in_.video ? in_.video->textureId() : std::nullopt;
  if (cells.isEmpty() || !in_.textures || !shownLayout_ || !id || *id <= 0) return drawn;
  const QSize box = boxRect().size().toSize();
  in_.textures->lend(*id, box.width(), box.height(), false, [&](const QImage& frame) {
    if (frame.isNull()) return;
    for (int cell : cells)
      if (drawsIn(frame, wallCellRect(*shownLayout_, cell, frame.size()).toAlignedRect())) drawn.insert(cell);
  });
  return drawn;
}

bool drawsIn(const QImage& frame, const QRect& area) {
  const QRect inside = area.adjusted(2, 2, -2, -2) & frame.rect();
  if (inside.isEmpty()) return false;
  constexpr int kSteps = 12;
  for (int row = 0; row < kSteps; ++row)
    for (int column = 0; column < kSteps; ++column) {
      const QColor c =
          frame.pixelColor(inside.left() + inside.width() * column / kSteps + inside.width() / (2 * kSteps),
                           inside.top() + inside.height() * row / kSteps + inside.height() / (2 * kSteps));
      if (c.red() > 8 || c.green() > 8 || c.blue() > 8) return true;
    }
  return false;
}

void WallView::_keepPictures(const QSet<QString>& wantedKeys, const QHash<QString, int>& cellOf) {
  const std::optional<int> id = in_.video ? in_.video->textureId() : std::nullopt;
  if (!in_.textures || !id || *id <= 0 || !shownLayout_) return;
  QList<QPair<int, QString>> leaving, moving;  // cell, serial
  for (int i = 0; i < order_.size(); ++i) {
    if (wantedKeys.contains(order_[i])) continue;
    const _Swappable* tile = tiles_.value(order_[i]);
    if (!tile || !tile->live()) continue;
    const QString serial = tile->fields().camera->serial();
    const auto to = cellOf.constFind(serial);
    if (to == cellOf.constEnd())
      leaving.append({i, serial});
    else if (*to != i)
      moving.append({i, serial});
  }
  if (leaving.isEmpty() && moving.isEmpty()) return;
  // The texture still shows the cells as they were: the engine hears of the change after this.
  // A camera that moved on again before the wall showed it at its last cell keeps its picture.
  const QSize box = boxRect().size().toSize();
  in_.textures->lend(*id, box.width(), box.height(), false, [&](const QImage& frame) {
    for (const auto& [cell, serial] : leaving) pictures_.keep(serial, cellPicture(frame, *shownLayout_, cell));
    for (const auto& [cell, serial] : moving)
      moves_.moved(serial, moves_.waits(serial) ? QImage() : cellPicture(frame, *shownLayout_, cell));
  });
}

void WallView::_show(const QList<_Swappable*>& overlays) {
  if (overlays.size() <= 4) {
    for (_Swappable* s : overlays) s->show();
    return;
  }
  // Each widget shown on its own asks the X server where the pointer is (for enter and leave
  // events); shown with their hidden layer, they ask once. Nothing paints in between.
  layer_->hide();
  for (_Swappable* s : overlays) s->show();
  layer_->show();
}

void WallView::_place() {
  const QRectF box = boxRect();
  box_->setGeometry(box.toAlignedRect());
  if (texture_) texture_->setGeometry(box_->rect());
  layer_->setGeometry(box_->rect());
  if (!in_.controller) return zooms_->setGeometry(QRect());
  const Layout layout = in_.controller->layout().layout;
  QList<_ZoomLayers::Cell> zoomCells;
  for (const Zoomed& z : std::as_const(zoomed_))
    zoomCells.append({wallCellRect(layout, z.index, box.size()), z.scale, z.u, z.v});
  zooms_->set(in_.video ? in_.video->textureId() : std::nullopt, zoomCells);
  // Only over the box while some camera is zoomed: else nothing need hand it paint events.
  zooms_->setGeometry(zoomCells.isEmpty() ? QRect() : box_->rect());
  for (int i = 0; i < order_.size(); ++i) {
    _Swappable* s = tiles_.value(order_[i]);
    if (!s) continue;
    // Rounded outward so neighbouring tiles share their edges.
    const QRectF r = wallCellRect(layout, i, box.size());
    const QPoint tl(qRound(r.left()), qRound(r.top()));
    const QPoint br(qRound(r.right()), qRound(r.bottom()));
    const QRect cell(tl, br - QPoint(1, 1));
    s->setGeometry(cell);
    // Lifted clear of the panel, unless that would take the tile's lower half.
    int hidden = 0;
    const QRect inView = cell.translated(box_->pos());
    QRect band = s->nameBarRect().translated(inView.topLeft());
    band.moveBottom(inView.bottom());
    if (covered_.intersects(band)) {
      const int below = inView.bottom() + 1 - covered_.top() + 8;
      if (below <= cell.height() / 2) hidden = below;
    }
    s->setHiddenBelow(hidden);
  }
}

void WallView::resizeEvent(QResizeEvent*) {
  // What the tiles show does not depend on the size: placing them is enough.
  _place();
}

void WallView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // One rectangle at a time: through a clip of many rectangles (the gaps around the tiles) Qt
  // fills span by span, a quarter slower.
  for (const QRect& part : event->region()) p.fillRect(part, Qt::black);
}
