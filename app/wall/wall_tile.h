#pragma once
// The overlay of one wall cell: everything that is not video (the border, the words of a camera
// that is not playing, the recording mark, the zoom badge, the alert badge, the name bar) and the
// cell's mouse input. A live camera's tile is transparent: the wall texture shows through it.
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/api/cameras.h"
#include "app/api/vaviviz_alert.h"
#include "app/video/tile.h"
#include "app/ui/status_dot.h"
#include "app/wall/digital_zoom.h"

class QPainter;
class QVariantAnimation;

// "1.2 Mb/s" from 1000 kbps up, else "640 kb/s".
QString _rate(double kbps);
// The name bar's rate line: the rounded frame rate ("–" when unknown), "fps" and the rate.
QString _rateLine(std::optional<double> fps, double kbps);

// A tile's frame: `w` wide inside the edge of a `size` rectangle.
void _drawBorder(QPainter& p, QSize size, const QColor& colour, qreal w);

// The centred words of a tile without video: a spinner or an icon, the label and up to two lines
// of detail; at most 260 wide, scaled down to fit small tiles.
class _Message : public QWidget {
 public:
  _Message(QString label, std::optional<QString> detail, QColor colour, bool busy, bool large,
           QWidget* parent = nullptr);
  void set(QString label, std::optional<QString> detail, QColor colour, bool busy, bool large);

  const QString& label() const { return label_; }
  const std::optional<QString>& detail() const { return detail_; }
  const QColor& colour() const { return colour_; }
  bool busy() const { return busy_; }
  bool large() const { return large_; }
  // The icon shown when not busy: crossed-out Wi-Fi for the red of failure, else a camera.
  QString icon() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void _follow();
  QString label_;
  std::optional<QString> detail_;
  QColor colour_;
  bool busy_ = false;
  bool large_ = false;
  qreal phase_ = 0;
  int step_ = -1;    // the spinner's step as last drawn
  QRect spinnerAt_;  // where it was drawn
  QVariantAnimation* turn_;
  void _layOut(qreal ratio);
  // The words and the icon as last laid out, for what size, and where the column goes.
  bool laid_ = false;
  QSize laidSize_;
  qreal laidRatio_ = 0;
  QPixmap words_, mark_;
  QString spinnerKey_;
  qreal scale_ = 0, natural_ = 0, total_ = 0;
};

class _Tile : public QWidget {
  Q_OBJECT
 public:
  struct Fields {
    double zoom = 1;  // the camera's digital zoom scale; 1 is the whole picture
    std::function<void(double factor, double u, double v)> onZoom;
    std::function<void(double du, double dv)> onPan;  // only while zoomed in
    std::function<void()> onWholePicture;             // only while zoomed in
    std::optional<Camera> camera;                     // none: an empty cell
    std::optional<TileStatus> status;
    std::optional<VavivizAlert> alert;
    bool recording = false;
    bool selected = false;
    bool compact = false;  // the layout has more than 24 cells
    bool roomy = false;    // two grid columns wide or more, or a layout of fewer than 5 cells
    std::optional<QString> passwordProblem;
    // Said in place of the state's detail while the camera is away for a known reason (a restart).
    std::optional<QString> note;
    // The camera's last picture, dimmed under its words until it plays (null: the plain cover).
    QImage picture;
    // A live camera's last picture as its former cell showed it, drawn as it is over this cell
    // while the camera's video moves here (null: the wall picture shows through).
    QImage still;
    // Covered, but the wall picture under it is drawn still: the camera's first picture is on its
    // way there, and the wall texture is drawn anew only once the view has taken its last frame.
    bool wallBelow = false;
    std::function<void()> onTap;
    std::function<void()> onDoubleTap;
  };

  explicit _Tile(Fields fields, QWidget* parent = nullptr);
  void setFields(Fields fields);
  const Fields& fields() const { return f_; }
  // Forgets a press under way; hovered follows the pointer as it is now.
  void clearState();

  bool hovered() const { return hovered_; }
  // Whether it keeps a cover made of its last picture (dimmed, or its still picture).
  bool holdsCover() const { return !cover_.isNull(); }
  bool live() const;
  // What shows now (tests and the view).
  _Message* message() const;  // null while hidden
  ui::StatusDot* stateDot() const;
  QWidget* zoomBadge() const;  // null while hidden
  QWidget* recordingMark() const;
  bool nameBarShown() const;
  // Something above the wall hides the tile's lowest `pixels` (the selected camera's controls):
  // the name bar and the words sit above that.
  void setHiddenBelow(int pixels);
  int hiddenBelow() const { return hiddenBelow_; }
  // Where the name bar lies (tests).
  QRect nameBarRect() const;
  // The name bar's dot, in the camera state's colour, pulsing while that state is busy (tests).
  bool nameDotPulsing() const;
  qreal nameDotOpacity() const;
  std::optional<QString> rateText() const;
  QColor borderColour() const;
  qreal borderWidth() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  // Everything the tile shows. Fields with the same look change nothing on screen: the model
  // notifies on every camera's status change, and each tile repainted then costs the whole wall.
  struct Look {
    bool camera = false;
    QString serial, name;
    TileWords words;
    bool live = false, hovered = false, nameBar = false;
    std::optional<QString> alert, rate, passwordProblem, note;
    qint64 picture = 0, still = 0;  // their cache keys
    bool recording = false, selected = false, compact = false, roomy = false, pan = false, wallBelow = false;
    double zoom = 1;
    friend bool operator==(const Look&, const Look&) = default;
  };
  Look _look() const;
  void _rebuild();
  void _place();
  bool _wide() const;
  qreal _nameBarHeight() const;
  qreal _nameDotSize() const { return f_.roomy ? 9 : 7; }
  // Drawn by the tile itself: a dot widget of its own repainted with every wall frame.
  QRect _nameDotRect() const;
  // The name bar's pictures, with what they were drawn for.
  struct Bar {
    QString name;
    std::optional<QString> rate;
    bool roomy = false, live = false;
    int width = -1;
    qreal ratio = 0;
    QPixmap shade, words, rateWords;
    qreal wordsAt = 0;
    int rateAt = 0;
  };
  void _drawNameBar(QPainter& p);
  Bar _makeBar(const QString& name, std::optional<QString> rate, bool isLive, qreal ratio) const;
  QRectF _alertBadgeRect() const;
  // The kept picture as the cover of this tile: filling it, dimmed unless it is the still picture
  // of a live camera; made again only when the picture or the size changes (the wall repaints the
  // tiles with every frame).
  const QPixmap& _cover();

  Fields f_;
  int hiddenBelow_ = 0;
  std::optional<Look> shown_;
  bool hovered_ = false;
  std::optional<QPointF> pressed_;
  QPointF last_;
  bool moved_ = false;
  // Made when first needed: a wall of 64 tiles mostly shows none of them.
  // The marks and words below let the mouse through; once made they stay shown, given no size
  // while not wanted (see _rebuild).
  _Message* message_ = nullptr;
  ui::StatusDot* stateDot_ = nullptr;
  ui::DotPulse* namePulse_ = nullptr;
  QColor nameDotColour_;
  ui::Disc nameDisc_;
  QWidget* rec_ = nullptr;
  ui::StatusDot* recDot_ = nullptr;
  bool messageOn_ = false, stateDotOn_ = false, nameDotOn_ = false, recOn_ = false;
  QWidget* badge_ = nullptr;
  bool badgeOn_ = false;
  std::optional<Bar> bar_;
  QPixmap cover_;
  qint64 coverOf_ = 0;
  bool coverDim_ = true;
};

// A tile that can be dragged onto another to trade places. Without a serial (an empty cell, a
// zoomed camera, an enlarged camera, a single-cell layout) it is the plain tile. The tile itself
// rather than a widget around it: with every wall frame Qt repaints each widget over the picture.
class _Swappable : public _Tile {
 public:
  using OnSwap = std::function<void(const QString& dragged, const QString& target)>;
  static const QString kMime;

  _Swappable(Fields fields, std::optional<QString> serial, QString name, OnSwap onSwap, QWidget* parent = nullptr);
  void set(std::optional<QString> serial, QString name);
  // Forgets a press, a drag highlight and the tile's pointer state: the widget is about to show
  // another cell.
  void clearState();
  const std::optional<QString>& serial() const { return serial_; }
  bool accepts(const QString& dragged) const { return serial_ && !dragged.isEmpty() && dragged != *serial_; }
  bool highlighted() const { return highlighted_; }
  // A dragged serial dropped here.
  void _drop(const QString& dragged);

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void dragEnterEvent(QDragEnterEvent*) override;
  void dragMoveEvent(QDragMoveEvent*) override;
  void dragLeaveEvent(QDragLeaveEvent*) override;
  void dropEvent(QDropEvent*) override;

 private:
  void _highlight(bool on);
  void _startDrag();
  std::optional<QString> serial_;
  QString name_;
  OnSwap onSwap_;
  std::optional<QPoint> pressAt_;
  bool highlighted_ = false;
  QWidget* mark_ = nullptr;  // made on the first drag over the tile
};
