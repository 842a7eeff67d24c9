/*
 * Lists the wall's cameras in a side rail, those in trouble first, with a search field above and a
 * key to the dots' colours below. _Rail::refresh asks _entries for the filtered, grouped list and
 * compares its keys with those of the last one: the same keys only refresh the rows in place,
 * others rebuild them. Each row reads its state from the WallController and sends its clicks back
 * there, which may bring on another refresh while the row is still handling the click. The
 * layout's items, keys_ and the entries share one order, and several methods rely on that.
 */
#include "app/wall/camera_rail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/ui/bar_button.h"
#include "app/ui/editors.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/status_dot.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"
#include "app/wall/digital_zoom.h"
#include "app/wall/wall_controller.h"

namespace {

// These colour the key and the dots of cameras without a tile status. Other dots take their colour
// from describe, so the key tells the truth only while the two agree.
const QColor kLive = QColor::fromRgba(0xFF10B981);
const QColor kConnecting = QColor::fromRgba(0xFFF59E0B);
const QColor kNotPlaying = QColor::fromRgba(0xFFEF4444);
const QColor kOffline = ui::pal::withOpacity(QColor::fromRgba(0xFF5C6A7E), 0.6);
const QColor kLightRed = QColor::fromRgba(0xFFFCA5A5);
constexpr int kRow = 34;

// A header of the list: small capitals at the row's bottom left.
class _Header : public QWidget {
 public:
  _Header(QString text, QColor colour, QWidget* parent) : QWidget(parent), text_(std::move(text)), colour_(colour) {
    setFixedHeight(kRow);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawText(p, QRectF(14, height() - 20, width() - 28, 16), ui::T::eyebrow(colour_), text_,
                 Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  QString text_;
  QColor colour_;
};

// Where a row's words begin, right of the dot. The cached picture starts here too, so painting,
// caching and the dot-only repaint must share this value.
constexpr int kWordsLeft = 31;

// A row's words (the name, "on wall"), drawn once for every row that shows them: the list is made
// anew when its order changes, and the rail's slide and the dots' pulses repaint the rows.
QPixmap _rowWords(const QString& name, bool onWall, int width, qreal ratio) {
  static QHash<QString, QPixmap> pictures;  // UI thread only
  // Everything that changes the picture has to be in the key, or a row would be drawn with
  // another's words. A new width or screen ratio therefore makes new pictures.
  const QString key = QStringLiteral("%1|%2|%3|%4").arg(name).arg(onWall).arg(width).arg(ratio);
  const auto it = pictures.constFind(key);
  if (it != pictures.constEnd()) return *it;
  // Checked before inserting, so the cache holds at most 256 pictures. Old widths and names are
  // not tracked; all go at once and the visible rows are drawn again as they paint.
  if (pictures.size() >= 256) pictures.clear();
  QPixmap words(qCeil(std::max(0, width - kWordsLeft) * ratio), qCeil(kRow * ratio));
  words.setDevicePixelRatio(ratio);
  words.fill(Qt::transparent);
  // A row no wider than the words' left edge gives a null picture, which cannot be painted on; it
  // is stored as it is.
  if (!words.isNull()) {
    QPainter p(&words);
    p.setRenderHint(QPainter::Antialiasing);
    // Lets the drawing below use the row's own coordinates although the picture begins at
    // kWordsLeft.
    p.translate(-kWordsLeft, 0);
    qreal right = width - 14;
    if (onWall) {
      const auto style = ui::T::caption(ui::pal::textDim);
      const qreal w = ui::textSize(style, QStringLiteral("on wall")).width();
      right -= w;
      ui::drawText(p, QRectF(right, 0, w + 1, kRow), style, QStringLiteral("on wall"), Qt::AlignLeft | Qt::AlignVCenter,
                   false);
      // The name gets what "on wall" leaves. In a row 240 wide with a tag of 40, the tag starts at
      // 186 and the name ends at 178, which gives it 147.
      right -= 8;
    }
    ui::drawText(p, QRectF(kWordsLeft, 0, right - kWordsLeft, kRow),
                 ui::T::body(onWall ? ui::pal::text : ui::pal::textSecondary), name, Qt::AlignLeft | Qt::AlignVCenter);
  }
  return *pictures.insert(key, words);
}

QSet<QString> onPage(const WallController& wall) {
  QSet<QString> out;
  for (const auto& tile : wall.tiles())
    if (tile) out.insert(tile->serial());
  return out;
}

}  // namespace

// ---- _RailRow ---------------------------------------------------------------------------------

QString _RailRow::tooltip(const QString& name, const QString& words, bool onWall) {
  return name + '\n' + words + QStringLiteral(" · ") +
         (onWall ? QStringLiteral("on the wall now") : QStringLiteral("not on this page: click to bring it up")) +
         QStringLiteral("\nDouble-click to enlarge");
}

_RailRow::_RailRow(WallController* wall, Camera camera, bool onWall, QWidget* parent)
    : QWidget(parent), wall_(wall), camera_(std::move(camera)), onWall_(onWall) {
  setFixedHeight(kRow);
  setCursor(Qt::PointingHandCursor);
  setObjectName(QStringLiteral("railRow_") + camera_.serial());
  // The offline colour is only a start: shown_ is still false, so the refresh below runs through
  // and sets the real colour, words and tooltip.
  dot_ = new ui::StatusDot(kOffline, false, 7, this);
  dot_->resize(dot_->sizeHint());
  dot_->move(16, (kRow - dot_->height()) / 2);
  refresh(onWall);
}

QString _RailRow::tooltip() const { return tooltip(camera_.name(), words_, onWall_); }

void _RailRow::refresh(bool onWall) {
  // Only a camera on the page is asked for its tile status. Off the page, or on it before a status
  // exists, the row falls back to the camera's own online flag.
  const std::optional<TileStatus> status = onWall ? wall_->statusOf(camera_.serial()) : std::nullopt;
  bool pulse = false;
  QColor colour;
  QString words;
  if (onWall && status) {
    const TileWords said = describe(status, camera_);
    colour = said.colour;
    pulse = said.busy;
    words = said.label;
  } else {
    // Paler than the key's "Live" green: the camera can be reached, but there is no tile status to
    // say that it plays.
    colour = camera_.online() ? ui::pal::withOpacity(kLive, 0.45) : kOffline;
    words = camera_.online() ? QStringLiteral("Online") : QStringLiteral("Offline");
  }
  const bool selected = wall_->selected() == camera_.serial();
  // The model notifies on every camera's state and rate: a row that reads the same stays as it is.
  if (shown_ && onWall == onWall_ && colour == dotColour_ && pulse == pulse_ && words == words_ &&
      selected == selected_)
    return;
  // Decided before the fields are overwritten. A change of selection or of the dot alone leaves
  // the tooltip as it is, since its text does not depend on them.
  const bool retip = !shown_ || onWall != onWall_ || words != words_;
  shown_ = true;
  onWall_ = onWall;
  dotColour_ = colour;
  pulse_ = pulse;
  words_ = words;
  selected_ = selected;
  dot_->setColour(dotColour_);
  dot_->setPulse(pulse);
  if (retip) ui::setHoverTooltip(this, tooltip(), std::chrono::milliseconds(600));
  update();
}

void _RailRow::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(6, 1, -6, -1);
  if (selected_ || hovered_) {
    QPainterPath path;
    path.addRoundedRect(box, 6, 6);
    // Selection wins over hover, so the selected row looks the same under the pointer.
    p.fillPath(path, selected_ ? ui::pal::accentTint : ui::pal::hover);
  }
  // A pulse of the dot repaints only the dot's corner: the words lie right of it.
  if (event->rect().right() < kWordsLeft) return;
  p.drawPixmap(QPointF(kWordsLeft, 0), _rowWords(camera_.name(), onWall_, width(), devicePixelRatioF()));
}

void _RailRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void _RailRow::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void _RailRow::mouseReleaseEvent(QMouseEvent* e) {
  // The click counts on release and only inside the row, so dragging off before letting go cancels
  // it.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  WallController* wall = wall_;
  // A copy, so that the argument does not depend on the row while reveal works. Nothing of the row
  // is used after the call.
  const Camera camera = camera_;
  wall->reveal(camera);  // may rebuild the list and so this row
}

void _RailRow::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The first click of the pair has normally gone through reveal already, so this acts on top of
  // that.
  WallController* wall = wall_;
  const Camera camera = camera_;
  wall->toggleZoom(camera);
}

// ---- _RailKey ---------------------------------------------------------------------------------

namespace {
struct KeyEntry {
  QColor colour;
  QString word;
};
// Both _place and the painting walk this list by index, so an entry added here gets its place and
// its words together. It must not become empty: heightForWidth takes the last box.
const QList<KeyEntry>& keyEntries() {
  static const QList<KeyEntry> entries = {{kLive, QStringLiteral("Live")},
                                          {kConnecting, QStringLiteral("Connecting")},
                                          {kNotPlaying, QStringLiteral("Not playing")},
                                          {kOffline, QStringLiteral("Offline")}};
  return entries;
}
constexpr qreal kKeyLine = 18;
}  // namespace

_RailKey::_RailKey(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("railKey"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The key wraps in a narrow rail. With this the layout asks heightForWidth for the real width
  // instead of relying on the height in sizeHint.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QList<QRectF> _RailKey::_place(qreal width) const {
  QList<QRectF> out;
  qreal x = 14, y = 10;
  for (const KeyEntry& e : keyEntries()) {
    const qreal w = 10 + ui::textSize(ui::T::caption(), e.word).width();
    // Wraps as words do, but never before the first entry of a line, so one too wide for the rail
    // still gets a place. With entries 34, 72, 74 and 48 wide in a width of 240, the first three
    // end at 218, within 226; the fourth would end at 278 and moves to y 28. The height is then 28
    // + 18 + 10 = 56.
    if (x > 14 && x + w > width - 14) {
      x = 14;
      y += kKeyLine;
    }
    out.append(QRectF(x, y, w, kKeyLine));
    x += w + 12;
  }
  return out;
}

int _RailKey::heightForWidth(int width) const { return int(std::ceil(_place(width).last().bottom() + 10)); }
QSize _RailKey::sizeHint() const { return {_Rail::kWidth, heightForWidth(_Rail::kWidth)}; }

// Drawn once per size: the rail's slide and the rows' repaints reach the key too.
void _RailKey::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  // The kept picture is drawn anew when the size or the screen's ratio has changed, as after a
  // move to another monitor.
  if (picture_.isNull() || picture_.deviceIndependentSize() != QSizeF(size()) || picture_.devicePixelRatio() != ratio) {
    picture_ = ui::clearPicture(size() * ratio, ratio);
    QPainter p(&picture_);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(QRectF(0, 0, width(), 1), ui::pal::rule);
    const QList<QRectF> boxes = _place(width());
    for (int i = 0; i < boxes.size(); ++i) {
      const KeyEntry& e = keyEntries()[i];
      const QRectF& b = boxes[i];
      p.setPen(Qt::NoPen);
      p.setBrush(e.colour);
      p.drawEllipse(QPointF(b.left() + 3, b.center().y()), 3, 3);
      ui::drawText(p, QRectF(b.left() + 10, b.top(), b.width() - 9, b.height()), ui::T::caption(ui::pal::textSecondary),
                   e.word, Qt::AlignLeft | Qt::AlignVCenter, false);
    }
  }
  QPainter p(this);
  p.drawPixmap(0, 0, picture_);
}

// ---- _Rail ------------------------------------------------------------------------------------

// "CAMERAS" and the count at its right.
class _Rail::Head : public QWidget {
 public:
  explicit Head(QWidget* parent) : QWidget(parent) { setFixedHeight(36); }
  void set(const QString& count) {
    if (count == count_) return;
    count_ = count;
    update();
  }
  const QString& count() const { return count_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawText(p, QRectF(14, 8, 120, height() - 8), ui::T::eyebrow(ui::pal::textDim), QStringLiteral("CAMERAS"),
                 Qt::AlignLeft | Qt::AlignVCenter);
    ui::drawText(p, QRectF(width() - 134, 8, 120, height() - 8), ui::T::mono(ui::pal::textSecondary, 11.5), count_,
                 Qt::AlignRight | Qt::AlignVCenter);
  }

 private:
  QString count_;
};

// For a camera on the page its tile status alone decides, whatever the online flag says; without a
// status, or off the page, being offline is the trouble.
bool _Rail::inTrouble(const WallController& wall, const Camera& camera, bool onPage) {
  if (onPage)
    if (const auto status = wall.statusOf(camera.serial())) return status->failed();
  return !camera.online();
}

QString _Rail::noMatch(const QString& filter) {
  return QStringLiteral("No camera has \"") + filter + QStringLiteral("\" in its name.");
}

_Rail::_Rail(WallController* wall, QWidget* parent) : QWidget(parent), wall_(wall) {
  setObjectName(QStringLiteral("cameraRail"));
  // It paints all of itself: nothing under it is painted first.
  setAttribute(Qt::WA_OpaquePaintEvent);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  head_ = new Head(this);
  column->addWidget(head_);
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(10, 4, 10, 8);
  searchRow->setSpacing(4);
  search_ = ui::lineEditor(QStringLiteral("Find a camera"), 64, this);
  search_->setObjectName(QStringLiteral("railSearch"));
  QPixmap glass(32, 32);
  glass.setDevicePixelRatio(2);
  glass.fill(Qt::transparent);
  {
    // The block ends the painter before the picture is handed to the icon.
    QPainter p(&glass);
    ui::drawIcon(p, QRectF(0, 0, 16, 16), QStringLiteral("search"), ui::pal::textDim, 16);
  }
  search_->addAction(QIcon(glass), QLineEdit::LeadingPosition);
  searchRow->addWidget(search_, 1);
  // The callbacks below check this pointer, so one that runs after the rail is gone does nothing.
  QPointer<_Rail> self(this);
  clear_ = new ui::BarButton({ui::icon::close,
                              QStringLiteral("Show every camera again"),
                              {},
                              false,
                              {},
                              [self] {
                                if (!self) return;
                                // Clearing the field already reaches _setFilter through
                                // textChanged; the direct call that follows then finds the same
                                // text and returns.
                                self->search_->clear();
                                self->_setFilter(QString());
                              }},
                             this);
  clear_->setObjectName(QStringLiteral("railClear"));
  clear_->hide();
  searchRow->addWidget(clear_);
  column->addLayout(searchRow);
  connect(search_, &QLineEdit::textChanged, this, [self](const QString& text) {
    if (self) self->_setFilter(text);
  });
  scroll_ = new QScrollArea(this);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  list_ = new QWidget;
  list_->setObjectName(QStringLiteral("railList"));
  list_->setAutoFillBackground(false);
  listColumn_ = new QVBoxLayout(list_);
  listColumn_->setContentsMargins(0, 0, 0, 6);
  listColumn_->setSpacing(0);
  // This stretch stays the last item for good: it pushes the rows to the top, rows are inserted
  // before it, and the clearing loop in refresh stops at it.
  listColumn_->addStretch(1);
  scroll_->setWidget(list_);
  column->addWidget(scroll_, 1);
  column->addWidget(new _RailKey(this));
  // Last, because it needs the head, the clear button and the list's layout to exist.
  refresh();
}

void _Rail::forget() {
  search_->clear();
  _setFilter(QString());
  scroll_->verticalScrollBar()->setValue(0);
}

void _Rail::_setFilter(const QString& text) {
  if (text == filter_) return;
  filter_ = text;
  // Goes by the text as typed, while matching trims it: a filter of blanks shows the button but
  // hides no camera.
  clear_->setVisible(!filter_.isEmpty());
  refresh();
}

QList<_Rail::Entry> _Rail::_entries(int* matching) const {
  const QSet<QString> page = onPage(*wall_);
  const QString needle = filter_.trimmed().toLower();
  QList<Entry> trouble, working;
  for (const Camera& camera : wall_->cameras()) {
    // Upper and lower case are alike, and a part of the name or of the serial is enough. Within
    // each group the cameras keep the model's order.
    if (!needle.isEmpty() && !camera.name().toLower().contains(needle) && !camera.serial().toLower().contains(needle))
      continue;
    const bool on = page.contains(camera.serial());
    Entry e{QString(), camera, on, inTrouble(*wall_, camera, on)};
    (e.trouble ? trouble : working).append(e);
  }
  *matching = int(trouble.size() + working.size());
  QList<Entry> out;
  if (!trouble.isEmpty()) {
    out.append(
        {QStringLiteral("NOT PLAYING OR OFFLINE · ") + QString::number(trouble.size()), std::nullopt, false, true});
    out.append(trouble);
    if (!working.isEmpty())
      out.append({QStringLiteral("WORKING · ") + QString::number(working.size()), std::nullopt, false, false});
  }
  out.append(working);
  return out;
}

void _Rail::refresh() {
  const int total = int(wall_->cameras().size());
  int matching = 0;
  // While the model is loading the list is empty, and the test for the empty text below also looks
  // at loading, so "no camera" is not said too early.
  const QList<Entry> entries = wall_->loading() ? QList<Entry>{} : _entries(&matching);
  head_->set(filter_.trimmed().isEmpty() ? QString::number(total)
                                         : QString::number(matching) + QStringLiteral(" of ") + QString::number(total));
  const QString empty =
      !wall_->loading() && entries.isEmpty() && !filter_.trimmed().isEmpty() ? noMatch(filter_.trimmed()) : QString();
  QStringList keys;
  // A key holds what a rebuild must notice. The name is in it because a row keeps its own copy of
  // the camera. A camera that changes group alters a header's count or the order, so that rebuilds
  // too.
  for (const Entry& e : entries)
    keys.append(e.camera ? QStringLiteral("cam:") + e.camera->serial() + ':' + e.camera->name() : e.header);
  if (keys == keys_ && empty == empty_) {
    // The same rows: their dots, words and selection follow the model.
    int i = 0;
    for (const Entry& e : entries) {
      // Equal keys mean that item i was built from entry i, which is what the cast to _RailRow
      // rests on. Headers take an index as well, so the counter moves on for them too.
      if (e.camera)
        if (auto* row = qobject_cast<QWidget*>(listColumn_->itemAt(i)->widget()))
          static_cast<_RailRow*>(row)->refresh(e.onWall);
      ++i;
    }
    return;
  }
  keys_ = keys;
  empty_ = empty;
  while (listColumn_->count() > 1) {
    // takeAt hands over the layout item but not its widget, so each is disposed of by itself.
    QLayoutItem* item = listColumn_->takeAt(0);
    if (QWidget* gone = item->widget()) {
      // Deletion waits for the event loop; hidden now, the old row does not show among the new
      // ones meanwhile.
      gone->hide();
      gone->deleteLater();  // a row may be handling the click that rebuilt the list
    }
    delete item;
  }
  int at = 0;
  bool first = true;
  for (const Entry& e : entries) {
    QWidget* w;
    if (e.camera) {
      w = new _RailRow(wall_, *e.camera, e.onWall, list_);
    } else {
      // Only the header of the troubled group, which comes first when there is one, is red.
      w = new _Header(e.header, first && e.trouble ? kLightRed : ui::pal::textDim, list_);
      w->setObjectName(QStringLiteral("railHeader"));
    }
    first = false;
    listColumn_->insertWidget(at++, w);
  }
  if (!empty.isEmpty()) {
    auto* words = new QLabel(list_);
    words->setTextFormat(Qt::PlainText);  // may quote what the operator typed
    words->setText(empty);
    words->setObjectName(QStringLiteral("railEmpty"));
    words->setWordWrap(true);
    words->setContentsMargins(14, 12, 14, 12);
    // A colour of its own through the palette: a style sheet of its own would have Qt set up a
    // style for this one label, which its first paint pays for.
    QPalette colours = words->palette();
    colours.setColor(QPalette::WindowText, ui::pal::textSecondary);
    words->setPalette(colours);
    listColumn_->insertWidget(at++, words);
  }
}

// Gives serials for cameras and the text for headers. A header's text is read from keys_ at the
// same index; the stretch has no widget and is skipped.
QStringList _Rail::rows() const {
  QStringList out;
  for (int i = 0; i < listColumn_->count(); ++i) {
    QWidget* w = listColumn_->itemAt(i)->widget();
    if (!w || w->objectName() == QLatin1String("railEmpty")) continue;
    if (auto* row = dynamic_cast<_RailRow*>(w))
      out.append(row->camera().serial());
    else
      out.append(keys_.value(i));
  }
  return out;
}

void _Rail::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The rail is marked as painting all of itself, so this fill must stay opaque and cover the
  // whole rectangle, or old pixels would show.
  p.fillRect(rect(), QColor::fromRgba(0xFF080B0F));
  p.fillRect(QRectF(width() - 1, 0, 1, height()), ui::pal::rule);
}

QString _Rail::count() const { return head_->count(); }
QString _Rail::emptyText() const { return empty_; }

// The pointers hold only until a refresh rebuilds the list; ask again after anything that may
// change the model or the filter.
QList<_RailRow*> _Rail::cameraRows() const {
  QList<_RailRow*> out;
  for (int i = 0; i < listColumn_->count(); ++i)
    if (auto* row = dynamic_cast<_RailRow*>(listColumn_->itemAt(i)->widget())) out.append(row);
  return out;
}
