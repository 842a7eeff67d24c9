#pragma once
// The wall surface: a black area with a 16:9 box holding the engine's one wall texture, a zoom
// layer per zoomed live camera (the same frame again, scaled and clipped to its cell) and one tile
// overlay per cell of the layout. Everything it shows comes from the wall model, the video bridge,
// the alert feed and the digital zoom at every rebuild; it keeps only the last pictures of cameras
// that left or moved to another cell, and which live cameras the wall picture shows yet.
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/wall/last_pictures.h"
#include "app/wall/live_moves.h"
#include "app/wall/live_reveal.h"
#include "core/layout.h"
#include "toolkit/texture_widget.h"

class AlertFeed;
class DigitalZoom;
class QTimer;
class WallController;
class WallVideo;
class _Swappable;
class _Tile;
namespace toolkit {
class PixelMemory;
class TextureSource;
}  // namespace toolkit

// Cell `index` of `layout` in a box of `box` size: column x W / n, row x H / n and so on.
QRectF wallCellRect(const Layout& layout, int index, const QSizeF& box);
// Whether the wall frame shows anything but black in `area` (a grid of its pixels looked at).
bool drawsIn(const QImage& frame, const QRect& area);

// The zoomed parts of live cameras, drawn from one copy of the wall frame per mark.
class _ZoomLayers : public QWidget {
 public:
  struct Cell {
    QRectF rect;  // in the box
    double scale = 1;
    double u = 0.5, v = 0.5;
    friend bool operator==(const Cell&, const Cell&) = default;
  };
  _ZoomLayers(toolkit::TextureSource* source, QWidget* parent);
  ~_ZoomLayers() override;
  void set(std::optional<int> textureId, QList<Cell> cells);
  const QList<Cell>& cells() const { return cells_; }
  // How many frames were copied (tests).
  int copies() const { return copies_; }
  // The memory cell `index`'s picture goes into (tests); at the index after the last cell, the
  // memory made ahead for the next zoom.
  const toolkit::PixelMemory* memoryOf(qsizetype index) const {
    return index >= 0 && size_t(index) < parts_.size() ? parts_[size_t(index)].memory.get() : nullptr;
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void _follow();
  void _spare();
  toolkit::TextureSource* source_;
  std::optional<int> textureId_;
  int subscribed_ = -1;
  int subscription_ = -1;
  QList<Cell> cells_;
  bool stale_ = true;  // a frame came since the parts were copied
  int copies_ = 0;
  QSize frameSize_;  // of the frame last copied
  // Per cell: the part of the frame it shows (in memory of its own), and where it lies in the
  // frame. The memory stays across frames, zoom steps, layouts and textures, and holds a whole
  // frame: fresh memory is slow to touch (a layout switch while zoomed came with a fresh texture,
  // and a zoomed camera may move to a larger cell).
  struct Part {
    std::unique_ptr<toolkit::PixelMemory> memory;
    QImage picture;
    QRect area;
  };
  std::vector<Part> parts_;
  size_t partsShown_ = 0;  // the first parts hold the cells' pictures of the last frame copied
};

class WallView : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    WallController* controller = nullptr;
    WallVideo* video = nullptr;
    AlertFeed* feed = nullptr;  // none on an extra screen
    DigitalZoom* zoom = nullptr;
    std::function<bool(const QString&)> isRecording;  // none without a recorder
    toolkit::TextureSource* textures = nullptr;       // none: no picture, the box stays black
  };
  // How long a live camera's tile waits at most for the wall picture to show the camera.
  static constexpr int kRevealLimitMs = 6000;

  explicit WallView(Inputs inputs, QWidget* parent = nullptr);
  ~WallView() override;

  // Follows the model: tiles, zoom layers and the texture layer.
  void rebuild();

  // The 16:9 box, in this view's coordinates.
  QRectF boxRect() const;
  // The size of the box in a view of `area`, in whole pixels.
  static QSizeF boxFor(const QSizeF& area);
  // While the area around the wall slides (the camera rail coming or going), the box keeps `size`
  // and only moves: tiles and picture of a new size every animation step cost more than a frame.
  // None: the box follows the view's size again.
  void holdBox(std::optional<QSizeF> size);
  // The part of this view that a panel above it hides (the selected camera's controls; empty:
  // none). A tile's name bar that would lie under it is drawn just above it, when the tile has
  // the room.
  void setCovered(QRect area);
  // Cell i's rectangle in this view's coordinates.
  QRectF cellRect(int index) const;
  int tileCount() const { return int(order_.size()); }
  _Tile* tile(int index) const;
  _Swappable* swappable(int index) const;
  toolkit::TextureWidget* textureLayer() const { return texture_; }
  _ZoomLayers* zoomLayers() const { return zooms_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void _followTexture();
  // Listens to the wall texture's marks while some live camera's tile waits for its picture.
  void _followMarks();
  // Counts a mark for the cameras placed, just live or moved, whose cells the wall frame draws
  // in; true when some camera is shown by the wall from now on.
  bool _marksWaits();
  // Of `cells`, those the wall frame draws something in.
  QSet<int> _drawnCells(const QList<int>& cells);
  // Live cameras whose cells go to others keep the picture of their cell: those that leave the
  // wall for their return, those that move (to cells in `cellOf`, by serial) for their new cell.
  void _keepPictures(const QSet<QString>& wantedKeys, const QHash<QString, int>& cellOf);
  void _place();
  void _show(const QList<_Swappable*>& overlays);
  // A zoomed live camera's cell, placed in the box at every move or resize.
  struct Zoomed {
    int index;
    double scale, u, v;
  };
  Inputs in_;
  std::optional<QSizeF> heldBox_;
  QRect covered_;
  QList<Zoomed> zoomed_;
  QWidget* box_;
  QPointer<toolkit::TextureWidget> texture_;
  _ZoomLayers* zooms_;
  QWidget* layer_;                     // the tile overlays, above the texture and the zoom layers
  QHash<QString, _Swappable*> tiles_;  // by layout id / cell / serial
  QList<QString> order_;               // the keys in cell order
  QList<_Swappable*> pool_;            // overlays off the wall, of no size, for the next cells that need one
  std::optional<Layout> shownLayout_;  // the layout of the cells in order_
  LastPictures pictures_;
  LiveReveal reveal_;
  LiveMoves moves_;
  std::optional<int> marksOf_;  // the texture whose marks are listened to
  int marks_ = -1;              // that subscription
  QTimer* revealLimit_;
};
