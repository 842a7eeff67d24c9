/*
 * Lays out a day's clips as one row per camera, hit-tests the pointer against them and hands the
 * chosen clip to the page. Inputs are grouped into rows_ and places_, and buildRow makes widgets
 * as rows scroll into view. A strip reports its pointer as a fraction of its width to _hover or
 * _tap, which turn it into a clip through the row's shared offsets. Hover, join and message state
 * stay on DayTimeline, so row widgets can be thrown away and built again. State therefore has to
 * change first, then the rows are rebuilt, then refreshHover runs.
 */
#include "app/recordings/day_timeline.h"

#include <QHBoxLayout>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "app/api/api_exception.h"
#include "app/platform/guard.h"
#include "app/recordings/clip_thumb.h"
#include "app/recordings/hint_line.h"
#include "app/recordings/recordings_panel.h"
#include "app/ui/bar_button.h"
#include "app/ui/hover_row.h"
#include "app/ui/icon_view.h"
#include "app/ui/lazy_list.h"
#include "app/ui/net_picture.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"

namespace {

const QColor kBand = QColor::fromRgba(0xFF0E131A);
// The colours are written alpha first and fromRgba keeps that byte: 0x12 is 18 of 255, so the hour
// lines are about 7 percent white.
const QColor kHourLine = QColor::fromRgba(0x12FFFFFF);
const QColor kMark = QColor::fromRgba(0xFF06B6D4);
const QColor kAccent = QColor::fromRgba(0xFF22D3EE);
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);
const QColor kGrey = QColor::fromRgba(0xFF5C6A7E);
// Both widths also feed the ruler's inset. With the join column the strips start at 200 + 110 =
// 310 px, and the ruler has to start there too or its hours stand off the marks.
constexpr int kLabelWidth = 200;
constexpr int kJoinWidth = 110;
// Row i lies at i x kRowHeight. Placement, the box's height and the choice of rows in view all
// count on every row having this height.
constexpr int kRowHeight = 46;

const QString kHint = QStringLiteral(
    "Each mark is a clip. Click a moment on a camera’s row to play from there; the clips after it follow by "
    "themselves.");

// Up to two wrapped lines, the second cut with an ellipsis.
class TwoLines : public _HintLine {
 public:
  explicit TwoLines(QWidget* parent) : _HintLine(parent) { setMinimumHeight(36); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const ui::TextStyle style = ui::T::body(colour_);
    QStringList lines = ui::wrapText(text_, style.font, width());
    const qreal h = style.lineSpacing();
    for (int i = 0; i < std::min<qsizetype>(2, lines.size()); ++i) {
      QString line = lines[i];
      if (i == 1 && lines.size() > 2) line += ' ' + lines.mid(2).join(' ');
      ui::drawText(p, QRectF(0, i * h, width(), h), style, line, Qt::AlignLeft | Qt::AlignVCenter, true);
    }
  }
};

// The hour ruler over the strips.
class Ruler : public QWidget {
 public:
  Ruler(int inset, QWidget* parent) : QWidget(parent), inset_(inset) { setFixedHeight(18); }
  // Needed when the join column comes or goes, since that moves the strips' left edge.
  void setInset(int inset) {
    inset_ = inset;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The hours share the width right of the inset. At 1510 px with an inset of 310 an hour is 50
    // px, so the label for hour 6 starts at 310 + 300 = 610.
    const qreal w = (width() - inset_) / 24.0;
    const ui::TextStyle style = ui::T::mono(kGrey, 9.5);
    for (int h = 0; h < 24; h += 2)
      ui::drawText(p, QRectF(inset_ + h * w, 0, w, height()), style, ui::_two(h), Qt::AlignLeft | Qt::AlignVCenter,
                   false);
  }

 private:
  int inset_;
};

// One camera's strip.
class Strip : public QWidget {
 public:
  Strip(DayTimeline* owner, QString serial, _TimelinePainter painter, QWidget* parent)
      : QWidget(parent), owner_(owner), serial_(std::move(serial)), painter_(std::move(painter)) {
    setFixedHeight(kRowHeight);
    // Without tracking, Qt sends move events only while a button is held, and pointing alone would
    // show no preview.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
  }
  void setPainter(_TimelinePainter painter) {
    // Compared before the move, while painter_ still holds what is on screen.
    const bool repaint = painter.shouldRepaint(painter_);
    painter_ = std::move(painter);
    if (repaint) update();
  }
  const _TimelinePainter& painter() const { return painter_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    painter_.paint(p, size());
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // While a button is held the pointer can be outside the strip, so the fraction may fall below
    // 0 or above 1; _moment clamps it. The width check keeps the division from dividing by zero.
    if (width() > 0) owner_->_hover(serial_, e->position().x() / width());
  }
  void leaveEvent(QEvent*) override { owner_->_hover(serial_, std::nullopt); }
  // QWidget's own handler ignores a press, which would pass it on to the parent.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Letting go outside the strip cancels the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && width() > 0)
      owner_->_tap(serial_, e->position().x() / width());
  }

 private:
  DayTimeline* owner_;
  QString serial_;
  _TimelinePainter painter_;
};

// The rows' box: as high as all rows, each row placed by hand.
class RowsBox : public QWidget {
 public:
  explicit RowsBox(std::function<void()> resized) : resized_(std::move(resized)) {}

 protected:
  void resizeEvent(QResizeEvent*) override { resized_(); }

 private:
  std::function<void()> resized_;
};

// A taller view shows more rows without its rows' box changing size.
class RowsScroll : public QScrollArea {
 public:
  RowsScroll(std::function<void()> resized, QWidget* parent) : QScrollArea(parent), resized_(std::move(resized)) {}

 protected:
  void resizeEvent(QResizeEvent* e) override {
    // The base class lays out the viewport first, because the callback reads the viewport's
    // height.
    QScrollArea::resizeEvent(e);
    resized_();
  }

 private:
  std::function<void()> resized_;
};

// The cameras in row order, each with the places of its clips in `clips`.
std::vector<std::pair<QString, std::vector<qsizetype>>> groupsOf(const QList<Recording>& clips) {
  // Holds indexes rather than pointers, since groups may move its elements as it grows.
  QHash<QString, size_t> indexOf;
  std::vector<std::pair<QString, std::vector<qsizetype>>> groups;
  for (qsizetype i = 0; i < clips.size(); ++i) {
    auto it = indexOf.find(clips[i].vuid);
    if (it == indexOf.end()) {
      it = indexOf.insert(clips[i].vuid, groups.size());
      groups.emplace_back(clips[i].vuid, std::vector<qsizetype>{});
    }
    groups[*it].second.push_back(i);
  }
  // The stable sort keeps cameras with equal counts in order of first appearance. Clips from A, B,
  // B, C group as A, B, C and come out as B, A, C.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  return groups;
}

// The places must come from this same list; they are used as indexes without a check.
QList<Recording> clipsAt(const QList<Recording>& clips, const std::vector<qsizetype>& places) {
  QList<Recording> out;
  out.reserve(qsizetype(places.size()));
  for (const qsizetype i : places) out.append(clips[i]);
  return out;
}

// A free coroutine with parameters by value: its frame owns the pointer and the serial, so it
// doesn't depend on the button callback that started it, whose button is discarded as soon as the
// join begins.
QCoro::Task<> runJoin(QPointer<DayTimeline> timeline, QString serial) {
  if (timeline) co_await timeline->_join(std::move(serial));
}

}  // namespace

const std::vector<qint64>& _ClipOffsets::of(const QDate& day, const QList<Recording>& clips) {
  // Lists are matched by storage address and length, not by content, so a repeat call costs almost
  // nothing. It works because clips_ shares the storage: anyone changing the list has to detach
  // and so gets another address. The returned reference holds until a call with another day or
  // list refills ms_.
  if (filled_ && day == day_ && clips.constData() == clips_.constData() && clips.size() == clips_.size()) return ms_;
  day_ = day;
  clips_ = clips;
  filled_ = true;
  ms_.clear();
  ms_.reserve(size_t(clips.size()));
  const QDateTime midnight(day, QTime(0, 0));
  // The day is checked for a clock change: one starting later than 00:00, or lasting 23 or 25
  // hours, is not plain and takes the slower way for each clip.
  const QDateTime next(day.addDays(1), QTime(0, 0));
  // On a day with one UTC offset throughout, a local time of that day is its clock reading.
  const bool plain = midnight.time() == QTime(0, 0) && next.time() == QTime(0, 0) &&
                     midnight.offsetFromUtc() == next.offsetFromUtc() && midnight.msecsTo(next) == 86400000;
  for (const Recording& clip : clips) {
    const QDateTime& t = clip.occurredAt;
    // On a plain day 08:30 is simply 30600000 ms. Clips in another time spec or dated on another
    // day still need msecsTo, which can give a negative value or one past the day's end.
    if (plain && t.timeSpec() == Qt::LocalTime && t.date() == day)
      ms_.push_back(t.time().msecsSinceStartOfDay());
    else
      ms_.push_back(midnight.msecsTo(t));
  }
  return ms_;
}

void _TimelinePainter::paint(QPainter& p, const QSizeF& size) const {
  const qreal W = size.width();
  const qreal H = size.height();
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath band;
  // The insets nest: in a row 46 px high the band is 28 px, the marks 24 and the vertical lines
  // for playback and pointer 36, so those lines stand out above and below the band.
  band.addRoundedRect(QRectF(0, 9, W, H - 18), 3, 3);
  p.fillPath(band, kBand);
  // Off for the hour lines and marks, whose fractional x would otherwise smear them over
  // neighbouring pixels.
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int hour = 1; hour < 24; ++hour) p.fillRect(QRectF(hour * W / 24, 9, 1, H - 18), kHourLine);
  // A clip's true width is tiny: on 1000 px, 45 seconds come to 0.52 px, so the mark is 2 px. Only
  // strips wider than 3840 px draw more than the minimum.
  const qreal markWidth = std::max<qreal>(2, DayTimeline::kClipSeconds * W / 86400);
  // Declared outside the loop because the loop walks a reference into its vector.
  _ClipOffsets own;
  for (const qint64 ms : (offsets ? *offsets : own).of(day, clips)) {
    // Cut to whole seconds just as in markUnder, so the hit test and the drawing agree on the left
    // edge.
    const qreal x = qreal(ms / 1000) * W / 86400;
    p.fillRect(QRectF(x, 11, markWidth, H - 22), kMark);
  }
  p.setRenderHint(QPainter::Antialiasing, true);
  if (playing) {
    const qreal x = qreal(secondsInto(day, *playing)) * W / 86400;
    p.fillRect(QRectF(x - 0.75, 5, 1.5, H - 10), Qt::white);
  }
  if (hover) p.fillRect(QRectF(*hover * W - 0.75, 5, 1.5, H - 10), kAccent);
}

bool _TimelinePainter::shouldRepaint(const _TimelinePainter& old) const {
  // The offsets are left out: they follow from the day and the clips, which are compared. The
  // clips are compared by storage, so no list is walked on a pointer move.
  return clips.constData() != old.clips.constData() || clips.size() != old.clips.size() || playing != old.playing ||
         hover != old.hover || day != old.day;
}

std::optional<Recording> DayTimeline::pick(const QList<Recording>& clips, const QDateTime& time) {
  // Relies on the list being oldest first. With clips at 08:00 and 09:00, 08:00:44 gives the
  // first, 08:00:45 the second, and 10:00 falls through to the last.
  for (const Recording& clip : clips) {
    if (clip.occurredAt > time) return clip;
    if (clip.occurredAt.addSecs(kClipSeconds) > time) return clip;
  }
  if (clips.isEmpty()) return std::nullopt;
  return clips.last();
}

QList<DayTimeline::Row> DayTimeline::rows(const QList<Recording>& clips) {
  QList<Row> rows;
  // Copies each camera's clips at once, unlike rebuildRows, which keeps only their places until a
  // row is built.
  for (auto& [serial, places] : groupsOf(clips)) rows.append(Row{serial, clipsAt(clips, places)});
  return rows;
}

QDateTime DayTimeline::_moment(double fraction) const {
  const double f = std::clamp(fraction, 0.0, 1.0);
  // The right edge would be second 86400, already the next day, so it is held at 86399. The
  // middle, 0.5, gives second 43200.
  const qint64 s = std::clamp<qint64>(qint64(std::floor(f * 86400)), 0, 86399);
  return QDateTime(in_.day, QTime(0, 0)).addSecs(s);
}

DayTimeline::DayTimeline(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 16, 24, 16);
  column->setSpacing(8);

  header_ = new QWidget(this);
  // A fixed height, so that swapping the idle text for the preview doesn't shift the rows below
  // the pointer.
  header_->setFixedHeight(104);
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(16);
  auto* words = new QVBoxLayout;
  words->setSpacing(6);
  title_ = new ui::TextLine(in_.title, ui::T::display().withSize(20), header_);
  title_->setObjectName(QStringLiteral("title"));
  words->addWidget(title_);
  line_ = new TwoLines(header_);
  line_->setObjectName(QStringLiteral("headerLine"));
  words->addWidget(line_);
  words->addStretch(1);
  headerRow->addLayout(words, 1);

  preview_ = new QWidget(header_);
  preview_->setObjectName(QStringLiteral("preview"));
  preview_->setFixedWidth(320);
  auto* stack = new QHBoxLayout(preview_);
  stack->setContentsMargins(0, 0, 0, 0);
  previewIdle_ = new ui::TextLine(QStringLiteral("Point at a row to see the clip there."),
                                  ui::T::caption(ui::pal::textDim), preview_, Qt::AlignCenter);
  stack->addWidget(previewIdle_);
  previewShown_ = new QWidget(preview_);
  auto* shown = new QHBoxLayout(previewShown_);
  shown->setContentsMargins(0, 0, 0, 0);
  shown->setSpacing(10);
  thumb_ = new ClipThumb({ui::NetPicture::Fit::cover,
                          [](QPainter& p, const QRectF& r, ui::NetPicture::State state) {
                            if (state == ui::NetPicture::State::empty)
                              ui::drawIcon(p, r, QStringLiteral("play_arrow"), ui::pal::textDim, 24);
                          },
                          QColor(0xFF10151C), 6, false},
                         previewShown_);
  thumb_->setFixedSize(160, 90);
  shown->addWidget(thumb_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addStretch(1);
  previewName_ = new ui::TextLine(QString(), ui::T::label(ui::pal::text), previewShown_);
  previewTime_ = new ui::TextLine(QString(), ui::T::mono(kAccent, 12), previewShown_);
  texts->addWidget(previewName_);
  texts->addWidget(previewTime_);
  texts->addWidget(
      new ui::TextLine(QStringLiteral("Click to play from here"), ui::T::caption(ui::pal::textDim), previewShown_));
  texts->addStretch(1);
  shown->addLayout(texts, 1);
  stack->addWidget(previewShown_);
  previewShown_->hide();
  headerRow->addWidget(preview_);
  column->addWidget(header_);

  ruler_ = new Ruler(in_.join ? kLabelWidth + kJoinWidth : kLabelWidth, this);
  column->addWidget(ruler_);

  scroll_ = new RowsScroll([this] { buildRowsInView(); }, this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The box follows the viewport's width, while its minimum height, set in rebuildRows, makes the
  // area scroll.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // No layout manages the rows, so a new width has to be passed on to each built one here.
  rowsBox_ = new RowsBox([this] {
    for (QWidget* line : lines_)
      if (line) line->resize(rowsBox_->width(), kRowHeight);
    buildRowsInView();
  });
  rowsBox_->setObjectName(QStringLiteral("rows"));
  scroll_->setWidget(rowsBox_);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildRowsInView(); });
  column->addWidget(scroll_, 1);

  // Comes after the scroll area and its box exist, as building rows reads both. refreshHover then
  // puts the first text in the header.
  rebuildRows();
  refreshHover();
}

void DayTimeline::setInputs(Inputs inputs) {
  // Only the presence of a join function matters here, since it decides whether rows have the
  // extra column. This and sameRows must be worked out before in_ is overwritten.
  const bool joinChanged = bool(inputs.join) != bool(in_.join);
  // The page hands the same list again when only the selection or the names may have changed.
  const bool sameRows = !joinChanged && inputs.day == in_.day && inputs.clips.constData() == in_.clips.constData() &&
                        inputs.clips.size() == in_.clips.size();
  in_ = std::move(inputs);
  title_->setText(in_.title);
  if (joinChanged) static_cast<Ruler*>(ruler_)->setInset(in_.join ? kLabelWidth + kJoinWidth : kLabelWidth);
  if (hovered_ && !rowOf(*hovered_)) {
    hovered_.reset();
    fraction_.reset();
  }
  // With the same storage the indexes in places_ stay valid, so built rows can be refreshed one by
  // one and the scrolled view keeps its widgets.
  if (sameRows)
    rebuildLines(false);
  else
    rebuildRows();
  refreshHover();
}

// The pointer leads into rows_ and lasts until that list changes. Callers subtract constData()
// from it to get the row's index.
const DayTimeline::Row* DayTimeline::rowOf(const QString& serial) const {
  for (const Row& row : rows_)
    if (row.serial == serial) return &row;
  return nullptr;
}

bool DayTimeline::rowPlaying(const Row& row) const {
  if (!in_.selected || in_.selected->vuid != row.serial) return false;
  // The camera alone is not enough: the selected recording may be one that isn't in this list,
  // such as a joined one. A row not yet built has no clips and gives false.
  for (const Recording& clip : row.clips)
    if (clip.id == in_.selected->id) return true;
  return false;
}

QWidget* DayTimeline::strip(const QString& serial) const {
  const Row* row = rowOf(serial);
  return row ? strips_[size_t(row - rows_.constData())] : nullptr;
}

void DayTimeline::rebuildRows() {
  // A row's clips are copied out when the row is first built.
  rows_.clear();
  places_.clear();
  for (auto& [serial, places] : groupsOf(in_.clips)) {
    rows_.append(Row{serial, {}});
    places_.push_back(std::move(places));
  }
  // Hover and join state live here, not in the rows.
  for (QWidget* line : lines_) ui::discard(line);
  // The vectors are sized before the box's height changes, because a resize can call
  // buildRowsInView at once, and that indexes them.
  lines_.assign(size_t(rows_.size()), nullptr);
  strips_.assign(size_t(rows_.size()), nullptr);
  shown_.assign(size_t(rows_.size()), {});
  rowsBox_->setMinimumHeight(int(rows_.size()) * kRowHeight);
  // Rows built from here on take the hover from hovered_ themselves, so it counts as already
  // painted.
  hoverShown_ = hovered_;
  buildRowsInView();
}

void DayTimeline::rebuildLines(bool all) {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!lines_[i]) continue;
    const Row& row = rows_[qsizetype(i)];
    // A playing row is built again too: the selected clip may have moved within it.
    if (!all && !shown_[i].playing && !rowPlaying(row) &&
        shown_[i].name == (in_.nameOf ? in_.nameOf(row.serial) : row.serial))
      continue;
    ui::discard(lines_[i]);
    lines_[i] = buildRow(qsizetype(i));
  }
}

void DayTimeline::buildRowsInView() {
  // Before the first layout the view's height is not known yet: at least a screenful is built.
  const int top = scroll_->verticalScrollBar()->value();
  const int shown = scroll_->viewport()->height();
  const int height = scroll_->isVisible() ? shown : std::max(shown, 20 * kRowHeight);
  // One spare row is built above and one or more below. Scrolled to 460 with a view 460 high, rows
  // 9 to 21 are built; before the first show, 920 px gives rows 0 to 21.
  const qsizetype first = std::max(0, top / kRowHeight - 1);
  const qsizetype end = std::min<qsizetype>(rows_.size(), (top + height) / kRowHeight + 2);
  for (qsizetype i = first; i < end; ++i)
    if (!lines_[size_t(i)]) lines_[size_t(i)] = buildRow(i);
}

QWidget* DayTimeline::buildRow(qsizetype index) {
  QPointer<DayTimeline> self(this);
  // Filled on the first build and kept, so a rebuilt row hands the same storage to its offsets and
  // the cached values still match. It has to precede rowPlaying, which searches these clips. Each
  // group has at least one place, so first() below has an element.
  if (rows_[index].clips.isEmpty()) rows_[index].clips = clipsAt(in_.clips, places_[size_t(index)]);
  const Row& row = rows_[index];
  const bool playing = rowPlaying(row);
  const QString name = in_.nameOf ? in_.nameOf(row.serial) : row.serial;
  auto* line = new QWidget(rowsBox_);
  line->setObjectName(QStringLiteral("row:") + row.serial);
  line->setFixedHeight(kRowHeight);
  auto* across = new QHBoxLayout(line);
  across->setContentsMargins(0, 0, 0, 0);
  across->setSpacing(0);

  auto* label = new QWidget;
  auto* labelRow = new QHBoxLayout(label);
  labelRow->setContentsMargins(0, 0, 0, 0);
  labelRow->setSpacing(8);
  labelRow->addWidget(new ui::IconView(playing ? QStringLiteral("equalizer") : QStringLiteral("play_arrow"),
                                       playing ? kAccent : ui::pal::textSecondary, 18, label));
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  names->addWidget(new ui::TextLine(name, ui::T::label(playing ? kAccent : ui::pal::text), label));
  const int n = int(row.clips.size());
  names->addWidget(new ui::TextLine(QString::number(n) + QStringLiteral(" clip") + (n == 1 ? "" : "s"),
                                    ui::T::caption(ui::pal::textDim), label));
  labelRow->addLayout(names, 1);
  // Copied for the callback, which may run after rows_ has been replaced.
  const Recording first = row.clips.first();
  const QList<Recording> playlist = row.clips;
  auto* cell = new ui::HoverRow(label,
                                {[self, first, playlist] {
                                   if (self && self->in_.onPlay) self->in_.onPlay(first, playlist);
                                 },
                                 {},
                                 playing,
                                 QMargins(8, 4, 8, 4)},
                                line);
  cell->setObjectName(QStringLiteral("label:") + row.serial);
  cell->setFixedWidth(kLabelWidth);
  ui::setHoverTooltip(cell, QStringLiteral("Play ") + name + QStringLiteral("’s day from its first clip"),
                      std::chrono::milliseconds(500));
  across->addWidget(cell);

  if (in_.join) {
    auto* joinCell = new QWidget(line);
    joinCell->setFixedWidth(kJoinWidth);
    auto* joinRow = new QHBoxLayout(joinCell);
    joinRow->setContentsMargins(4, 0, 8, 0);
    if (joining_ == row.serial) {
      auto* ring = new ui::Spinner(16, kAccent, 2, joinCell);
      ring->setObjectName(QStringLiteral("joining"));
      joinRow->addWidget(ring, 0, Qt::AlignCenter);
    } else {
      const QString serial = row.serial;
      std::function<void()> onJoin;
      // No callback while any camera is being joined, or when a single clip leaves nothing to
      // join.
      if (!joining_ && n > 1)
        onJoin = [self, serial] {
          if (self) spawn(runJoin(self, serial));
        };
      auto* button = new ui::BarButton(
          {QStringLiteral("merge_type"),
           QStringLiteral("Join this camera’s clips of the day into one recording and play it.\nThe time between "
                          "clips is left out. A busy day takes a minute or more to join"),
           QStringLiteral("As one"), false, std::nullopt, onJoin, false},
          joinCell);
      button->setObjectName(QStringLiteral("asOne:") + row.serial);
      joinRow->addWidget(button, 0, Qt::AlignCenter);
    }
    across->addWidget(joinCell);
  }

  // A playing row implies that in_.selected is set, as rowPlaying checks it first.
  const std::optional<QDateTime> playingTime =
      playing ? std::optional<QDateTime>(in_.selected->occurredAt) : std::nullopt;
  // The painter shares the row's offsets object, so painting and hit testing work from one cached
  // list.
  auto* strip = new Strip(
      this, row.serial,
      _TimelinePainter{in_.day, row.clips, playingTime, hovered_ == row.serial ? fraction_ : std::nullopt, row.offsets},
      line);
  strip->setObjectName(QStringLiteral("strip:") + row.serial);
  across->addWidget(strip, 1);
  strips_[size_t(index)] = strip;
  shown_[size_t(index)] = {name, playing};
  line->setGeometry(0, int(index) * kRowHeight, rowsBox_->width(), kRowHeight);
  // A child added to a parent already on screen stays hidden until it is shown.
  line->show();
  return line;
}

void DayTimeline::_hover(const QString& serial, std::optional<double> fraction) {
  if (fraction) {
    hovered_ = serial;
    fraction_ = fraction;
  } else if (hovered_ == serial) {
    hovered_.reset();
    fraction_.reset();
  } else {
    return;
  }
  refreshHover();
}

// A mark under the pointer wins over the moment there; only between marks does pick choose by
// time.
void DayTimeline::_tap(const QString& serial, double fraction) {
  const Row* row = rowOf(serial);
  if (!row) return;
  const std::optional<qsizetype> mark = markUnder(*row, fraction);
  const std::optional<Recording> clip = mark ? row->clips[*mark] : pick(row->clips, _moment(fraction));
  // Copied before the call: a handler that passes new inputs back replaces rows_, and row would
  // then dangle.
  const QList<Recording> playlist = row->clips;
  if (clip && in_.onPlay) in_.onPlay(*clip, playlist);
}

QString DayTimeline::headerLine() const { return static_cast<TwoLines*>(line_)->text(); }

std::optional<qsizetype> DayTimeline::markUnder(const Row& row, double fraction) const {
  // A mark is drawn at least 2 px wide, which spans minutes of the day: the pointer on a mark
  // (or a few pixels off it) means that clip, not the moment under it, which lies after its end.
  const QWidget* shown = strip(row.serial);
  // A row without a built strip has no width to measure against, so no mark is found and the
  // callers go by time.
  const double width = shown ? shown->width() : 0;
  if (row.clips.isEmpty() || width <= 0) return std::nullopt;
  constexpr double kSlop = 3;
  const double x = fraction * width;
  const double markWidth = std::max<double>(2, kClipSeconds * width / 86400);
  const std::vector<qint64>& starts = row.offsets->of(in_.day, row.clips);
  std::optional<qsizetype> best;
  double bestDistance = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const double left = double(starts[i] / 1000) * width / 86400;
    // On a strip 864 px wide a pixel is 100 seconds. A clip at 06:00 starts at x 216 and is 2 px
    // wide, so any x from 213 to 221 counts as on it.
    if (x < left - kSlop || x > left + markWidth + kSlop) continue;
    // Where several marks are in reach the nearest centre wins; on a tie the earlier clip stays.
    const double distance = std::abs(x - (left + markWidth / 2));
    if (!best || distance < bestDistance) {
      best = qsizetype(i);
      bestDistance = distance;
    }
  }
  return best;
}

std::optional<qsizetype> DayTimeline::pickShown(const Row& row, double fraction) const {
  if (const std::optional<qsizetype> mark = markUnder(row, fraction)) return mark;
  // `pick` on the row's offsets: the first clip whose start plus kClipSeconds is after the moment.
  if (row.clips.isEmpty()) return std::nullopt;
  // Works in milliseconds from midnight to avoid converting each clip's time on every pointer
  // move. A clip at 08:00 ends at 28845000, so the moment 08:00:45 already belongs to the next
  // one.
  const std::vector<qint64>& starts = row.offsets->of(in_.day, row.clips);
  const qint64 moment = QDateTime(in_.day, QTime(0, 0)).msecsTo(_moment(fraction));
  for (size_t i = 0; i < starts.size(); ++i)
    if (starts[i] + kClipSeconds * 1000 > moment) return qsizetype(i);
  return row.clips.size() - 1;
}

void DayTimeline::paintHover(const std::optional<QString>& serial, std::optional<double> fraction) {
  // Only the strip losing the line and the one gaining it change.
  const auto set = [this](const QString& s, std::optional<double> f) {
    const Row* row = rowOf(s);
    if (!row) return;
    auto* strip = static_cast<Strip*>(strips_[size_t(row - rows_.constData())]);
    if (!strip) return;  // built later with the hover as it is then
    _TimelinePainter painter = strip->painter();
    painter.hover = f;
    strip->setPainter(std::move(painter));
  };
  // Moving from one strip to another clears the first; moving within a strip skips this and only
  // shifts its line.
  if (hoverShown_ && hoverShown_ != serial) set(*hoverShown_, std::nullopt);
  if (serial) set(*serial, fraction);
  hoverShown_ = serial;
}

void DayTimeline::refreshHover() {
  // The strips are painted first and regardless of any message, which replaces only the header
  // text, not the line or the preview.
  paintHover(hovered_, fraction_);
  auto* line = static_cast<TwoLines*>(line_);
  const Row* row = hovered_ ? rowOf(*hovered_) : nullptr;
  std::optional<Recording> clip;
  if (row && fraction_)
    if (const std::optional<qsizetype> at = pickShown(*row, *fraction_)) clip = row->clips[*at];
  const QString name = row && in_.nameOf ? in_.nameOf(row->serial) : QString();
  if (message_)
    line->set(*message_, kAmber);
  else if (row && fraction_) {
    // On a clip's mark that clip plays from its start, which the line names.
    const std::optional<qsizetype> mark = markUnder(*row, *fraction_);
    // On the 864 px strip, x 220 is 06:06:40, yet it lies on the 06:00 clip's mark, so the line
    // names 06:00.
    const QDateTime from = mark ? row->clips[*mark].occurredAt : _moment(*fraction_);
    line->set(QStringLiteral("Play ") + name + QStringLiteral(" from ") + clock(from).left(5), kAccent);
  } else
    line->set(kHint, ui::pal::textSecondary);

  if (clip) {
    // Many pointer moves land on the same clip; the still is set only when the clip changes.
    if (clip->id != previewId_) {
      previewId_ = clip->id;
      thumb_->setClip(*clip);
      previewName_->setText(name);
      previewTime_->setText(clock(clip->occurredAt));
    }
    previewIdle_->hide();
    previewShown_->show();
  } else {
    // Forgotten on leaving, so pointing at the same clip again fills the preview anew.
    previewId_.clear();
    previewShown_->hide();
    previewIdle_->show();
  }
}

QCoro::Task<> DayTimeline::_join(QString serial) {
  // One join at a time for the whole timeline, not per camera.
  if (joining_ || !in_.join) co_return;
  QPointer<DayTimeline> self(this);
  const QString name = in_.nameOf ? in_.nameOf(serial) : serial;
  // Set before the rebuild, which reads it to show this row's spinner and to leave the other
  // buttons without a callback.
  joining_ = serial;
  message_ = QStringLiteral("Joining ") + name +
             QStringLiteral("’s clips into one recording… a busy day takes a minute or more.");
  rebuildLines(true);
  refreshHover();
  // A local copy keeps the function alive through the wait, during which setInputs may replace
  // in_.
  const Join join = in_.join;
  std::optional<QString> failure;
  std::optional<Recording> reel;
  try {
    reel = co_await join(serial);
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (...) {
    failure = QStringLiteral("The clips could not be joined just now.");
  }
  // The widget may be destroyed during the wait. Up to here only locals are touched; members come
  // after this check.
  if (!self) co_return;
  joining_.reset();
  if (reel) {
    message_.reset();
    rebuildLines(true);
    refreshHover();
    // Read after the wait, so the handler is the page's current one, and copied in case it
    // replaces in_ while running. The joined recording is its own whole playlist.
    const OnPlay onPlay = in_.onPlay;
    if (onPlay) onPlay(*reel, {*reel});
    co_return;
  }
  // The failure text stays in the header, ahead of the hint and the hover text, until another join
  // starts.
  message_ = failure;
  rebuildLines(true);
  refreshHover();
}
