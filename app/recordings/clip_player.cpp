/*
 * Shows one recording at a time in a card over a darkened backdrop. _open resets what belongs to a
 * clip, then plays its address or lets _fetchCard await a playlist from the camera's card, which
 * reaches the player through cardStream_. The player's signals update position_, duration_,
 * playing_ and buffering_, and the rebuild and refresh methods redraw from such members. opens_
 * numbers the openings so that late answers are dropped. base_ is where in the clip the present
 * card stream begins: it is added to the player's times and taken off its seeks.
 */
#include "app/recordings/clip_player.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/api/api_exception.h"
#include "app/platform/folders.h"
#include "app/platform/guard.h"
#include "app/recordings/card_stream_server.h"
#include "app/recordings/day_strip.h"
#include "app/recordings/recordings_panel.h"
#include "app/ui/bar_button.h"
#include "app/ui/icon_view.h"
#include "app/ui/icons.h"
#include "app/ui/one_decimal.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/slot.h"
#include "app/ui/spinner.h"
#include "app/ui/text_line.h"
#include "app/ui/text_styles.h"
#include "app/ui/video_player.h"
#include "app/ui/video_view.h"

namespace {

const QColor kAccent = QColor::fromRgba(0xFF22D3EE);
const QColor kAmber = QColor::fromRgba(0xFFF59E0B);
const QColor kRed = QColor::fromRgba(0xFFEF4444);
// Pixel sizes used both to fix the rows' heights and in placeCard's sum of them. A row added to
// the column, or a changed gap, has to be entered in that sum too.
constexpr int kMargin = 24;
constexpr int kPad = 16;
constexpr int kGap = 8;
constexpr int kHeader = 36;
constexpr int kSeek = 18;
constexpr int kStrip = 52;
constexpr int kControls = 44;
constexpr int kQuestion = 32;  // the remove question's line: its buttons' height
constexpr double kMaxZoom = 8;
constexpr int kPlatePad = 3;

class Card : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    // The half-pixel inset puts the 1-wide outline on pixel centres, where it is drawn sharp and
    // is not cut at the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, ui::pal::surface);
    p.setPen(QPen(ui::pal::border, 1));
    p.drawPath(path);
  }
};

// The small amber "RECORDED" tag.
class Tag : public QWidget {
 public:
  Tag(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    const QSizeF size = ui::textSize(style(), text_);
    // Rounded up, with 12 of width and 4 of height added, so that the text is not cut by a
    // fraction of a pixel.
    setFixedSize(int(std::ceil(size.width())) + 12, int(std::ceil(size.height())) + 4);
  }
  const QString& text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    p.fillPath(path, ui::pal::withOpacity(kAmber, 0.14));
    p.setPen(QPen(ui::pal::withOpacity(kAmber, 0.5), 1));
    p.drawPath(path);
    ui::drawText(p, QRectF(rect()), style(), text_, Qt::AlignCenter, false);
  }

 private:
  static ui::TextStyle style() { return ui::T::eyebrow(kAmber).withSize(9.5); }
  QString text_;
};

// Black behind the video; the wheel zooms, a drag pans an enlarged picture.
class Picture : public QWidget {
 public:
  // The owner is a plain pointer because this widget lives inside it and is deleted with it.
  explicit Picture(ClipPlayer* owner, QWidget* parent) : QWidget(parent), owner_(owner) {}
  std::function<void()> onResize;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
  }
  // The layout may give the picture its new size only after placeCard has returned, so the video
  // has to be placed again from here.
  void resizeEvent(QResizeEvent*) override {
    if (onResize) onResize();
  }
  void wheelEvent(QWheelEvent* e) override {
    // Qt reports 120 for one notch of a usual wheel. One notch enlarges by 1.25 and two by 1.5625;
    // a notch back divides by 1.25, which undoes the first. A purely sideways scroll gives 0 and
    // does nothing.
    const double steps = e->angleDelta().y() / 120.0;
    if (steps != 0) owner_->zoomBy(std::pow(1.25, steps), e->position());
    e->accept();
  }
  void mousePressEvent(QMouseEvent* e) override {
    last_ = e->position();
    e->accept();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!(e->buttons() & Qt::LeftButton)) return;
    // Passes on only the way since the last move, so last_ has to follow right after.
    owner_->panBy(e->position() - last_);
    last_ = e->position();
  }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }

 private:
  ClipPlayer* owner_;
  QPointF last_;
};

// What stands over the picture. Under words it dims the picture, so that they read on any picture
// and an old picture is not taken for the place being fetched. The ring alone leaves it bright: a
// stretch played faster than the camera sends it waits for a moment again and again.
class Overlay : public QWidget {
 public:
  // Lets the wheel and drags through to the picture underneath.
  explicit Overlay(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  void setDim(bool dim) {
    if (dim == dim_) return;
    dim_ = dim;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!dim_) return;
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 166));
  }

 private:
  bool dim_ = false;
};

// The dark plate under the way back to the whole picture: it lies over a picture of any colour.
class Plate : public QWidget {
 public:
  explicit Plate(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(plate, QColor::fromRgba(0xD90A0D12));
    p.setPen(QPen(ui::pal::border, 1));
    p.drawPath(plate);
  }
};

// The 4-pixel track in an 18-pixel band.
class SeekBar : public QWidget {
 public:
  explicit SeekBar(ClipPlayer* owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setFixedHeight(kSeek);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    // Centres the track in the band: in a height of 18 its top is at 7.
    const QRectF track(0, (height() - 4) / 2.0, width(), 4);
    QPainterPath whole;
    whole.addRoundedRect(track, 2, 2);
    p.fillPath(whole, ui::pal::hover);
    const double f = owner_->seekFraction();
    if (f > 0) {
      QPainterPath filled;
      filled.addRoundedRect(QRectF(track.left(), track.top(), track.width() * f, 4), 2, 2);
      p.fillPath(filled, kAccent);
    }
  }
  // A press seeks at once. A drag after it moves only the bar and the time until the release seeks
  // again; a click without a move leaves the release nothing to do.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    owner_->_seekPress(e->position().x());
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (e->buttons() & Qt::LeftButton) owner_->_seekDrag(e->position().x());
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) owner_->_seekRelease();
  }

 private:
  ClipPlayer* owner_;
};

// The pointer is copied into the coroutine's frame and tested when it starts, so nothing is called
// on a player already deleted.
QCoro::Task<> runSave(QPointer<ClipPlayer> player) {
  if (player) co_await player->_save();
}
QCoro::Task<> runDelete(QPointer<ClipPlayer> player) {
  if (player) co_await player->_delete();
}

}  // namespace

// Cuts fractions off, takes a negative time as 0 and lets minutes run past 59: 3725.9 seconds
// gives "62:05".
QString ClipPlayer::_mmss(double seconds) {
  const qint64 whole = qint64(std::floor(std::max(0.0, seconds)));
  return QStringLiteral("%1:%2").arg(whole / 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// Goes 1, 2, 4, 0.5 and back to 1. Comparing with == works because these values are exact in
// binary; any other speed returns to 1.
double ClipPlayer::nextSpeed(double speed) {
  static const double speeds[] = {1.0, 2.0, 4.0, 0.5};
  for (int i = 0; i < 4; ++i)
    if (speeds[i] == speed) return speeds[(i + 1) % 4];
  return 1.0;
}

QString ClipPlayer::speedText(double speed) {
  // Whole speeds are written without a decimal: 2.0 gives "Speed 2×" and 0.5 gives "Speed 0.5×".
  const bool whole = speed == std::floor(speed);
  return QStringLiteral("Speed ") + (whole ? QString::number(qint64(speed)) : QString::number(speed)) +
         QStringLiteral("×");
}

ClipPlayer::ClipPlayer(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  // The shortcuts in keyPressEvent need the keyboard focus, which showEvent asks for.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_NoMousePropagation);
  player_ = new ui::VideoPlayer(this);
  cardStream_ = new CardStreamServer(this);
  QPointer<ClipPlayer> self(this);

  card_ = new Card(this);
  card_->setObjectName(QStringLiteral("clipCard"));
  auto* column = new QVBoxLayout(card_);
  // The 12 above and below is also counted in placeCard.
  column->setContentsMargins(kPad, 12, kPad, 12);
  column->setSpacing(kGap);
  header_ = new ui::Slot(card_);
  header_->setFixedHeight(kHeader);
  column->addWidget(header_);

  auto* picture = new Picture(this, card_);
  picture_ = picture;
  picture_->setObjectName(QStringLiteral("picture"));
  column->addWidget(picture_);
  video_ = new ui::VideoView(player_, picture_);
  // The video covers the picture widget, so without this the wheel and drags would not reach
  // Picture's handlers.
  video_->setAttribute(Qt::WA_TransparentForMouseEvents);
  picture->onResize = [self] {
    if (self) self->placeVideo();
  };
  overlay_ = new Overlay(picture_);
  // Not kept in a member: refreshOverlay finds it again through overlay_->layout().
  new QVBoxLayout(overlay_);
  zoomPlate_ = new Plate(picture_);
  zoomButton_ = new ui::BarButton(
      {QStringLiteral("zoom_out_map"), QStringLiteral("The picture is enlarged. Click for the whole picture"),
       QString(), false, std::nullopt,
       [self] {
         if (self) self->resetZoom();
       }},
      zoomPlate_);
  zoomButton_->setObjectName(QStringLiteral("wholePicture"));
  zoomPlate_->hide();

  seek_ = new SeekBar(this, card_);
  seek_->setObjectName(QStringLiteral("seekBar"));
  column->addWidget(seek_);
  stripPlace_ = new QWidget(card_);
  new QVBoxLayout(stripPlace_);
  stripPlace_->layout()->setContentsMargins(0, 0, 0, 0);
  stripPlace_->setFixedHeight(kStrip);
  column->addWidget(stripPlace_);
  controls_ = new ui::Slot(card_);
  controls_->setFixedHeight(kControls);
  // The height of one caption line, measured from a short word at ample width. placeCard reserves
  // at least this much under the buttons, so that a one-line note does not move them.
  noteLine_ = ui::TextBlock(QStringLiteral("Saved"), ui::T::caption()).heightForWidth(1000);
  column->addWidget(controls_);

  // The player tells of waiting only when it changes: a clip whose picture shows has its data. A
  // known length is no sign: a file on this PC has it long before its first picture.
  auto settled = [this] {
    // Position reports come often, so the overlay is redrawn only when something changed. The
    // controls are rebuilt only when cardWaits() flips, as that is what swaps the ring for the
    // play button.
    const bool waited = cardWaits();
    bool change = !pictured_;
    pictured_ = true;
    if (buffering_ && !player_->buffering()) {
      buffering_ = false;
      change = true;
    }
    if (change) refreshOverlay();
    if (waited != cardWaits()) rebuildControls();
  };
  connect(player_, &ui::VideoPlayer::positionChanged, this, [this, settled](double s) {
    // What the stream before a new card fetch still reports is not the clip's place.
    if (fetching_) return;
    // The player counts from the start of its present stream: with base_ at 120 and a report of 5,
    // the clip stands at 125.
    position_ = base_ + s;
    // A report of 0 does not show that anything has played yet.
    if (s > 0) settled();
    refreshProgress();
  });
  // Takes the longer of the player's end and the segment's. In a stretch of 600 seconds from base
  // 0, a first guess of 20 leaves the duration at 600.
  connect(player_, &ui::VideoPlayer::durationChanged, this, [this, settled](double s) {
    // At the end of a file the player may forget its length; the clip keeps the one it had.
    if (s <= 0 && duration_ > 0) return;
    // A card stretch arrives while the camera sends it: the player's length is then only a guess
    // from its first pieces, the segment's is the one the card day shows.
    duration_ = std::max(base_ + s, stretchSeconds());
    refreshProgress();
  });
  connect(player_, &ui::VideoPlayer::pictureShown, this, [this, settled] {
    // The stream before a new card fetch may still tell of its own picture.
    if (!fetching_) settled();
  });
  connect(player_, &ui::VideoPlayer::playingChanged, this, [this](bool on) {
    playing_ = on;
    rebuildControls();
  });
  connect(player_, &ui::VideoPlayer::bufferingChanged, this, [this](bool on) {
    buffering_ = on;
    refreshOverlay();
  });
  // The player's own words are dropped; the overlay shows one fixed sentence in their place.
  connect(player_, &ui::VideoPlayer::error, this, [this](const QString&) {
    error_ = QStringLiteral("This clip could not be played.");
    refreshOverlay();
  });
  connect(player_, &ui::VideoPlayer::completed, this, [this] {
    // A list plays on by itself; a hidden player is on its way out, and its next clip would
    // bring it back.
    if (!isVisible()) return;
    // The player does not move on by itself. onPick tells the owner, and the clip changes when
    // setInputs brings a recording with another id.
    if (const auto next = _next(); next && in_.onPick) in_.onPick(*next);
  });
  // Comes last, because _open ends in changed(), which needs the slots, the strip's place and the
  // overlay made above.
  _open();
}

ClipPlayer::~ClipPlayer() {
  // What the player says while it ends must not reach this half-gone overlay; the view still
  // frees its render context on the player's disposing signal.
  disconnect(player_, nullptr, this, nullptr);
  player_->dispose();
}

// Has three outcomes: another recording id opens the new clip, other changed fields redraw, and
// the same fields only replace in_. The callbacks are compared by whether they are set, since two
// std::function objects cannot be compared for equality.
void ClipPlayer::setInputs(Inputs inputs) {
  const bool reopen = inputs.recording.id != in_.recording.id;
  const auto ids = [](const QList<Recording>& list) {
    QStringList out;
    for (const Recording& r : list) out << r.id;
    return out;
  };
  // The owner rebuilds often; the same fields change nothing on screen.
  const bool same = !reopen && inputs.cameraName == in_.cameraName && bool(inputs.onSave) == bool(in_.onSave) &&
                    bool(inputs.onDelete) == bool(in_.onDelete) && ids(inputs.list) == ids(in_.list);
  // Replaced even when nothing visible differs, so that buttons already built, which look
  // callbacks up in in_ at the click, reach the newest ones.
  in_ = std::move(inputs);
  if (same) return;
  if (reopen) {
    // The next clip starts with the whole picture and without a half-answered remove question.
    zoom_ = QTransform();
    confirmRemove_ = false;
    placeVideo();
    _open();
  } else {
    changed();
  }
}

// Found by id, not by position given from outside. It is -1 when the clip is not in the list, and
// the header then shows no "1 of 5" count.
int ClipPlayer::_index() const {
  for (int i = 0; i < in_.list.size(); ++i)
    if (in_.list[i].id == in_.recording.id) return i;
  return -1;
}

std::optional<Recording> ClipPlayer::_next() const {
  const int i = _index();
  // Without the test for -1, a clip outside the list would get the first entry as its next one.
  if (i >= 0 && i + 1 < in_.list.size()) return in_.list[i + 1];
  return std::nullopt;
}

std::optional<Recording> ClipPlayer::_prev() const {
  const int i = _index();
  if (i >= 1) return in_.list[i - 1];
  return std::nullopt;
}

void ClipPlayer::_open() {
  // Raised first, so that any card fetch still under way finds a different number when it returns
  // and drops its answer.
  const int open = ++opens_;
  savedFile_.reset();
  note_.reset();
  error_.reset();
  position_ = 0;
  base_ = 0;
  // For a card clip the length is known from its segment before the player reports one; otherwise
  // this is 0 until durationChanged.
  duration_ = stretchSeconds();
  buffering_ = true;
  pictured_ = false;
  // Ends the local serving of the former stretch, also when the new clip does not come from a
  // card.
  cardStream_->stop();
  if (!in_.recording.source) {
    fetching_ = false;
    _play(in_.recording.url, {}, ui::VideoPlayer::Times::asGiven);
  } else {
    // Set before the player is stopped: the position and picture handlers ignore reports while it
    // is true, so the old stream cannot move the new clip's time.
    fetching_ = true;
    player_->stop();
    spawn(_fetchCard(open, in_.recording.source));
  }
  changed();
}

// Takes the source by value, because in_ may be replaced during the await while the source's own
// coroutine is still running. Both _open and _fetchCardFrom start it, each with the opening number
// it has just drawn.
QCoro::Task<> ClipPlayer::_fetchCard(int open, PlaylistSource source) {
  QPointer<ClipPlayer> self(this);
  std::optional<CardPlaylist> playlist;
  QString failure;
  try {
    playlist = co_await source();
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (...) {
    failure = QStringLiteral("Could not get that part from the camera.");
  }
  // An answer for an older open is dropped.
  if (!self || self->opens_ != open) co_return;
  // Lowered before _play, so that the new stream's reports are listened to from the first one.
  fetching_ = false;
  if (playlist) {
    // The player gets the stretch through the station, which waits for pieces still on their way.
    // The relay's pieces may each start their times over (a card file shorter than its segment
    // comes round again).
    const QString local = cardStream_->serve(*playlist);
    // An empty address means no local port could be opened. The player then gets the relay's own
    // address together with the headers, which the local server would otherwise have added.
    if (local.isEmpty())
      _play(playlist->url, playlist->headers, ui::VideoPlayer::Times::runOn);
    else
      _play(local, {}, ui::VideoPlayer::Times::runOn);
  } else {
    error_ = failure;
  }
  changed();
}

void ClipPlayer::_play(const QString& url, const QMap<QString, QString>& headers, ui::VideoPlayer::Times times) {
  // The view exists from the start: libmpv binds its video output to it when the video starts.
  player_->open(url, headers, times);
}

// What is left of the card segment from the clip's moment to its end. A segment of 600 seconds
// starting at 10:00:00, with the clip at 10:04:00, leaves 360. It is 0 without a card, a length or
// a valid start, and also when the moment lies past the end.
double ClipPlayer::stretchSeconds() const {
  const std::optional<RecordingCard>& card = in_.recording.card;
  if (!card || card->seconds <= 0 || !card->start.isValid()) return 0;
  const double into = card->start.msecsTo(in_.recording.occurredAt) / 1000.0;
  return std::max(0.0, card->seconds - into);
}

void ClipPlayer::_seekBy(double seconds) { _seekTo(position_ + seconds); }

void ClipPlayer::_seekTo(double seconds) {
  // The inner max keeps the upper bound from falling below 0, since std::clamp needs its bounds in
  // order.
  const double target = std::clamp(seconds, 0.0, std::max(0.0, duration_));
  if (!in_.recording.source) {
    player_->seek(target);
    return;
  }
  // A card stretch arrives at the camera's pace and the player cannot reach past what it has read:
  // such a seek would do nothing at all.
  if (!fetching_ && target >= base_ && player_->canSeekTo(target - base_)) {
    // The player knows only its present stream: with base_ at 120, a target of 150 is its second
    // 30. A target before base_ is not in that stream at all and is fetched anew.
    player_->seek(target - base_);
    return;
  }
  _fetchCardFrom(target);
}

// Starts a new card stream at a place the present one cannot reach. It resets less than _open
// does: the saved file, the note and the duration stay, since it is still the same clip.
void ClipPlayer::_fetchCardFrom(double seconds) {
  const std::optional<RecordingCard>& card = in_.recording.card;
  if (!card || !card->from || !card->start.isValid()) {
    note_ = QStringLiteral("That part has not come from the camera yet.");
    rebuildControls();
    return;
  }
  // Makes an earlier fetch for this clip stale as well, so of several quick seeks only the last
  // one plays.
  const int open = ++opens_;
  const PlaylistFrom from = card->from;
  // Counted from the segment's start, not the clip's. A clip 240 seconds into its segment, sought
  // to 90.5, asks for 330500 ms.
  const auto offset =
      std::chrono::milliseconds(card->start.msecsTo(in_.recording.occurredAt) + std::llround(seconds * 1000));
  error_.reset();
  // From here on the new stream's second 0 is shown as this place in the clip.
  base_ = seconds;
  position_ = seconds;
  buffering_ = true;
  pictured_ = false;
  // As in _open, this has to be true before the player is stopped, or a last report of the old
  // stream would be added to the new base_.
  fetching_ = true;
  cardStream_->stop();
  player_->stop();
  // The lambda holds copies of the function and the offset, so it does not depend on in_ staying
  // as it is.
  spawn(_fetchCard(open, [from, offset] { return from(offset); }));
  changed();
}

void ClipPlayer::_cycleSpeed() {
  speed_ = nextSpeed(speed_);
  player_->setRate(speed_);
  rebuildControls();
}

double ClipPlayer::seekFraction() const {
  // While the bar is dragged it follows the pointer, and playback going on underneath does not
  // pull it back.
  if (drag_) return *drag_;
  const qint64 d = qint64(std::floor(duration_ * 1000));
  // A length under one millisecond counts as unknown, which also avoids dividing by zero. At 30 of
  // 120 seconds the result is 0.25.
  if (d < 1) return 0;
  return std::clamp(double(qint64(std::floor(position_ * 1000))) / double(d), 0.0, 1.0);
}

void ClipPlayer::_seekPress(double x) {
  const double w = seek_->width();
  if (duration_ > 0 && w > 0) _seekTo(duration_ * std::clamp(x / w, 0.0, 1.0));
}

// Only the bar and the time text follow here. Seeking waits for the release, because on a card
// stretch each seek may start a new fetch.
void ClipPlayer::_seekDrag(double x) {
  const double w = seek_->width();
  if (w <= 0) return;
  drag_ = std::clamp(x / w, 0.0, 1.0);
  refreshProgress();
}

void ClipPlayer::_seekRelease() {
  if (!drag_) return;
  const double f = *drag_;
  // Cleared before the seek, so that redraws caused by it show the new position and no longer the
  // drag.
  drag_.reset();
  if (duration_ > 0) _seekTo(duration_ * f);
  refreshProgress();
}

// Saves through the owner's onSave, which returns the file's path. An exception and an empty
// result end in the same note.
QCoro::Task<> ClipPlayer::_save() {
  if (!in_.onSave || saving_) co_return;
  QPointer<ClipPlayer> self(this);
  // The clip and the callback are copied, because setInputs may replace in_ while the copy is
  // being fetched.
  const Recording clip = in_.recording;
  const auto onSave = in_.onSave;
  saving_ = true;
  note_ = clip.card ? std::optional<QString>(QStringLiteral("Fetching the stretch from the camera…")) : std::nullopt;
  changed();
  std::optional<QString> file;
  try {
    file = co_await onSave(clip);
  } catch (...) {
  }
  if (!self) co_return;
  // The player may show another clip by now, whose note and folder button must not come from this
  // save. saving_ is lowered in either case, as it is one flag for the whole player and hides the
  // Save button of every clip meanwhile.
  if (in_.recording.id == clip.id) {
    if (file) {
      savedFile_ = *file;
      note_ = QStringLiteral("Saved to this PC. Click the folder to see it.");
    } else {
      note_ = QStringLiteral("Could not save a copy. Try again.");
    }
  }
  saving_ = false;
  changed();
}

// Asks the owner to remove the clip. On success nothing is closed or switched here, that is left
// to the owner. On failure the reason becomes the note and the question turns back into the Remove
// button.
QCoro::Task<> ClipPlayer::_delete() {
  if (!in_.onDelete || removing_) co_return;
  QPointer<ClipPlayer> self(this);
  const Recording clip = in_.recording;
  const auto onDelete = in_.onDelete;
  // While this is set, the confirming button reads "Removing…" and has no action, and a second
  // call returns at the top.
  removing_ = true;
  changed();
  std::optional<QString> failure;
  try {
    co_await onDelete(clip);
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (...) {
    failure = QStringLiteral("The clip could not be removed.");
  }
  if (!self) co_return;
  if (failure) {
    note_ = failure;
    confirmRemove_ = false;
  }
  removing_ = false;
  changed();
}

void ClipPlayer::_showFile(const QString& path) {
  // Said before asking: with no xdg-open at all the answer comes at once and replaces it.
  note_ = openingFolderWords();
  changed();
  showInFolder(
      path, this,
      [this](const QString& words) {
        note_ = words;
        changed();
      },
      [this](const QString& words) {
        // Writes only while the waiting words still stand, so a note set in the meantime is not
        // overwritten.
        if (note_ != openingFolderWords()) return;
        note_ = words;
        changed();
      });
}

// Multiplies the scale and keeps it between 1 and kMaxZoom; at either limit nothing changes.
void ClipPlayer::zoomBy(double factor, const QPointF& at) {
  const double scale = zoom_.m11();
  const double target = std::clamp(scale * factor, 1.0, kMaxZoom);
  if (target == scale) return;
  const double k = target / scale;
  // Keep the point under the pointer where it is.
  QTransform next = zoom_;
  // With scale 1, offset 0, the pointer at x 400 and a factor of 1.25, the new offset is 400 - 400
  // × 1.25 = -100. The point at 400 then lands on 400 × 1.25 - 100 = 400 again.
  next.setMatrix(target, 0, 0, 0, target, 0, at.x() - (at.x() - zoom_.dx()) * k, at.y() - (at.y() - zoom_.dy()) * k, 1);
  zoom_ = next;
  // A pan by nothing applies the limits to the new offset and places the video.
  panBy({0, 0});
}

void ClipPlayer::resetZoom() {
  zoom_ = QTransform();
  placeVideo();
}

void ClipPlayer::panBy(const QPointF& delta) {
  const double s = zoom_.m11();
  const double w = picture_->width();
  const double h = picture_->height();
  // Keeps the enlarged rectangle covering the picture area: at width 800 and scale 2 the offset
  // may run from -800 to 0. The scale is at least 1, so the lower bound does not rise above 0.
  const double dx = std::clamp(zoom_.dx() + delta.x(), w - s * w, 0.0);
  const double dy = std::clamp(zoom_.dy() + delta.y(), h - s * h, 0.0);
  zoom_.setMatrix(s, 0, 0, 0, s, 0, dx, dy, 1);
  placeVideo();
}

void ClipPlayer::placeVideo() {
  // Zooming enlarges the video widget itself. What sticks out is cut off by picture_, its parent.
  video_->setGeometry(zoom_.mapRect(QRectF(picture_->rect())).toAlignedRect());
  overlay_->setGeometry(picture_->rect());
  // A scale within one percent of 1 counts as the whole picture and shows no button.
  const bool zoomed = zoom_.m11() > 1.01;
  auto* button = static_cast<ui::BarButton*>(zoomButton_);
  if (zoomed) {
    button->setLabel(ui::oneDecimal(zoom_.m11()) + QStringLiteral("×  whole picture"));
    // The label's width changes with the number, so the button is sized again and the plate is
    // fitted round it.
    button->resize(button->sizeHint());
    button->move(kPlatePad, kPlatePad);
    zoomPlate_->resize(button->width() + 2 * kPlatePad, button->height() + 2 * kPlatePad);
    zoomPlate_->move(10, 10);
    zoomPlate_->show();
  } else {
    zoomPlate_->hide();
  }
  overlay_->raise();
  // Above the dimming too: it stays a control while the picture waits.
  zoomPlate_->raise();
}

// Reads the words back from the built widgets, so it tells what the header really shows. Tag has
// no Q_OBJECT, which is why the type is tested with dynamic_cast.
QString ClipPlayer::headerText() const {
  QStringList parts;
  if (QWidget* content = header_->content())
    for (QWidget* w : content->findChildren<QWidget*>()) {
      if (auto* line = dynamic_cast<ui::TextLine*>(w))
        parts << line->text();
      else if (auto* tag = dynamic_cast<Tag*>(w))
        parts << tag->text();
    }
  return parts.join(QStringLiteral(" | "));
}

QString ClipPlayer::timeText() const { return time_ ? static_cast<ui::TextLine*>(time_)->text() : QString(); }

// An error comes before waiting, in the same order in which refreshOverlay chooses what to draw.
QString ClipPlayer::overlayText() const {
  if (error_) return *error_;
  if (cardWaits()) return QStringLiteral("Fetching from the camera’s card…");
  return QString();
}

// Redraws everything after a change of clip or state. placeCard comes last because its heights
// depend on whether the strip, the question and the note exist by then.
void ClipPlayer::changed() {
  rebuildHeader();
  rebuildControls();
  refreshOverlay();
  // The day strip: only for a list of several clips that are not card stretches.
  const bool strip = in_.list.size() > 1 && !in_.recording.source;
  if (strip && !strip_) {
    QPointer<ClipPlayer> self(this);
    strip_ = new _DayStrip({in_.list, in_.recording, in_.recording.occurredAt,
                            [self](const Recording& clip) {
                              if (self && clip.id != self->in_.recording.id && self->in_.onPick) self->in_.onPick(clip);
                            }},
                           stripPlace_);
    stripPlace_->layout()->addWidget(strip_);
  } else if (!strip && strip_) {
    // Deleted and set to null, not just hidden, because placeCard counts the strip's height
    // whenever strip_ is set.
    delete strip_;
    strip_ = nullptr;
  }
  stripPlace_->setVisible(strip);
  refreshProgress();
  placeCard();
}

void ClipPlayer::rebuildHeader() {
  auto* row = new QWidget;
  auto* across = new QHBoxLayout(row);
  across->setContentsMargins(0, 0, 0, 0);
  across->setSpacing(10);
  across->addWidget(new ui::IconView(QStringLiteral("history"), ui::pal::textSecondary, 18, row));
  auto* name = new ui::TextLine(in_.cameraName, ui::T::title(), row);
  name->setObjectName(QStringLiteral("cameraName"));
  // A third of the card at most, but no less than 120, so that a long camera name leaves room for
  // the day and the count.
  name->setMaximumWidth(std::max(120, card_->width() / 3));
  across->addWidget(name);
  across->addWidget(
      new ui::TextLine(dayLabel(in_.recording.occurredAt) + QStringLiteral(" · ") + clock(in_.recording.occurredAt),
                       ui::T::label(ui::pal::textSecondary), row));
  across->addWidget(new Tag(QStringLiteral("RECORDED"), row));
  across->addStretch(1);
  const int index = _index();
  if (index >= 0)
    across->addWidget(new ui::TextLine(QStringLiteral("%1 of %2").arg(index + 1).arg(in_.list.size()),
                                       ui::T::mono(ui::pal::textSecondary, 12), row));
  QPointer<ClipPlayer> self(this);
  across->addWidget(new ui::BarButton({ui::icon::close, QStringLiteral("Close (Esc)"), QString(), false, std::nullopt,
                                       [self] {
                                         if (self && self->in_.onClose) self->in_.onClose();
                                       }},
                                      row));
  header_->set(row);
}

// Makes the whole row again from the members instead of changing single buttons. time_, noteBlock_
// and question_ point into the present content, so each is set anew here.
void ClipPlayer::rebuildControls() {
  QPointer<ClipPlayer> self(this);
  auto* row = new QWidget;
  auto* across = new QHBoxLayout(row);
  across->setContentsMargins(0, 0, 0, 0);
  across->setSpacing(4);
  auto button = [&](QString icon, QString tip, QString label, std::function<void()> action, bool active = false,
                    std::optional<QColor> colour = std::nullopt) {
    auto* b = new ui::BarButton(
        {std::move(icon), std::move(tip), std::move(label), false, colour, std::move(action), active}, row);
    across->addWidget(b);
    return b;
  };
  // Gives an empty function when there is no neighbour, which leaves that button without an
  // action. The clip is copied, so a later change of the list does not alter what the button
  // picks.
  auto pick = [self](std::optional<Recording> clip) -> std::function<void()> {
    if (!clip) return {};
    return [self, clip] {
      if (self && self->in_.onPick) self->in_.onPick(*clip);
    };
  };
  button(QStringLiteral("skip_previous"), QStringLiteral("The clip before (Page Up)"), QString(), pick(_prev()));
  button(QStringLiteral("replay_5"), QStringLiteral("Back 5 seconds (←)"), QString(), [self] {
    if (self) self->_seekBy(-5);
  });
  if (cardWaits()) {
    // Nothing to play or pause yet: a play symbol here read as a clip that would not start.
    auto* waiting = new ui::BarButton({QString(),
                                       QStringLiteral("Fetching from the camera’s card…"),
                                       QString(),
                                       false,
                                       std::nullopt,
                                       {},
                                       true,
                                       new ui::Spinner(16, kAccent, 2)},
                                      row);
    waiting->setObjectName(QStringLiteral("playWaits"));
    across->addWidget(waiting);
  } else {
    button(
        playing_ ? QStringLiteral("pause") : QStringLiteral("play_arrow"),
        playing_ ? QStringLiteral("Pause (Space)") : QStringLiteral("Play (Space)"), QString(),
        [self] {
          if (self) self->player_->playOrPause();
        },
        true);
  }
  button(QStringLiteral("forward_5"), QStringLiteral("Forward 5 seconds (→)"), QString(), [self] {
    if (self) self->_seekBy(5);
  });
  button(QStringLiteral("skip_next"), QStringLiteral("The clip after (Page Down)"), QString(), pick(_next()));
  auto* time = new ui::TextLine(QString(), ui::T::mono(ui::pal::textSecondary, 12), row);
  time->setObjectName(QStringLiteral("time"));
  time->setMinimumWidth(110);
  time->setContentsMargins(8, 0, 0, 0);
  across->addWidget(time);
  time_ = time;
  across->addStretch(1);
  if (saving_) across->addWidget(new ui::Spinner(14, kAccent, 2, row));

  const Recording& clip = in_.recording;
  QWidget* question = nullptr;
  // A copy saved in this opening comes first, so the folder button takes the place of Save. While
  // a save runs, neither Save branch applies and only the ring above shows it.
  if (savedFile_) {
    const QString file = *savedFile_;
    button(QStringLiteral("folder_open"), QStringLiteral("Show the saved copy in its folder"),
           QStringLiteral("Show in folder"), [self, file] {
             if (self) self->_showFile(file);
           });
  } else if (clip.inCloud() && in_.onSave && !saving_) {
    button(QStringLiteral("download"), QStringLiteral("Save a copy of this clip to this PC"),
           QStringLiteral("Save to this PC"), [self] {
             if (self) spawn(runSave(self));
           });
  } else if (clip.onCard() && in_.onSave && !saving_) {
    button(QStringLiteral("download"),
           QStringLiteral("Save this stretch of the card to this PC. The camera sends all of it again, which on 4G "
                          "uses its data"),
           QStringLiteral("Save to this PC"), [self] {
             if (self) spawn(runSave(self));
           });
  } else if (clip.onThisPc()) {
    const QString file = clip.url;
    button(QStringLiteral("folder_open"), QStringLiteral("Show this file in its folder"),
           QStringLiteral("Show in folder"), [self, file] {
             if (self) self->_showFile(file);
           });
  }

  // Clips with ids beginning "reel-" or "alert-" get no Remove button, even though they are in the
  // cloud.
  if (clip.inCloud() && in_.onDelete && !clip.id.startsWith(QStringLiteral("reel-")) &&
      !clip.id.startsWith(QStringLiteral("alert-"))) {
    if (!confirmRemove_) {
      button(QStringLiteral("delete_outline"), QStringLiteral("Remove this clip from the cloud"),
             QStringLiteral("Remove"), [self] {
               if (!self) return;
               self->confirmRemove_ = true;
               self->rebuildControls();
             });
    } else {
      // A line of its own under the buttons, right-aligned below where "Remove" stood: beside the
      // other buttons of a card narrowed by its picture the question was cut away.
      question = new QWidget;
      auto* line = new QHBoxLayout(question);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(4);
      line->addStretch(1);
      line->addWidget(new ui::TextLine(QStringLiteral("Remove this clip for good?"), ui::T::caption(kRed), question));
      line->addSpacing(6);
      // Stays empty while a removal is under way, so that another click starts nothing.
      std::function<void()> remove;
      if (!removing_)
        remove = [self] {
          if (self) spawn(runDelete(self));
        };
      line->addWidget(new ui::BarButton(
          {QStringLiteral("delete_forever"),
           QStringLiteral("Remove this clip from the cloud. It cannot be brought back"),
           removing_ ? QStringLiteral("Removing…") : QStringLiteral("Yes, remove it"), false, kRed, remove},
          question));
      line->addWidget(new ui::BarButton(
          {QString(), QStringLiteral("Do not remove it"), QStringLiteral("Keep it"), false, std::nullopt,
           [self] {
             if (!self) return;
             self->confirmRemove_ = false;
             self->rebuildControls();
           }},
          question));
    }
  }
  auto* speed = button(
      QStringLiteral("speed"), QString(), speedText(speed_),
      [self] {
        if (self) self->_cycleSpeed();
      },
      false, speed_ != 1.0 ? std::optional<QColor>(kAccent) : std::nullopt);
  speed->setObjectName(QStringLiteral("speed"));
  // Forgotten before the content is replaced, so that placeCard cannot measure a note belonging to
  // the old row.
  noteBlock_ = nullptr;
  question_ = question;
  // The question and the note each on a line of their own under the buttons, where they are read
  // whole (beside them they were cut). The buttons stay at the top: the note's first line is kept
  // free under them whether or not a note shows.
  row->setFixedHeight(kControls);
  auto* both = new QWidget;
  auto* column = new QVBoxLayout(both);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(row);
  if (question) column->addWidget(question);
  if (note_) {
    auto* note = new ui::TextBlock(*note_, ui::T::caption(ui::pal::textSecondary), both, false, Qt::AlignRight);
    note->setObjectName(QStringLiteral("note"));
    column->addWidget(note);
    noteBlock_ = note;
  }
  column->addStretch(1);
  // The test after this also runs placeCard when the height is not the resting one, which shrinks
  // the card again once a note or question has gone. With a note line of 16 the resting height is
  // 44 + 8 + 16 = 68.
  controls_->set(both);
  // The card makes room for every line under the buttons (a folder's path takes a second one).
  if (noteBlock_ || question_ || controls_->height() != kControls + kGap + noteLine_) placeCard();
  // The new time line was made empty and gets its text here.
  refreshProgress();
}

void ClipPlayer::refreshOverlay() {
  QLayout* column = overlay_->layout();
  // takeAt hands over each item, so both it and its widget are deleted here. Stretches and
  // spacings have no widget, and deleting a null pointer does nothing.
  while (QLayoutItem* item = column->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  auto* box = static_cast<QVBoxLayout*>(column);
  box->addStretch(1);
  if (error_) {
    auto* text = new ui::TextBlock(*error_, ui::T::body(ui::pal::text), overlay_, false, Qt::AlignHCenter);
    text->setObjectName(QStringLiteral("playError"));
    box->addWidget(text, 0, Qt::AlignHCenter);
  } else if (cardWaits()) {
    box->addWidget(new ui::Spinner(20, kAccent, 2, overlay_), 0, Qt::AlignHCenter);
    box->addSpacing(10);
    box->addWidget(new ui::TextLine(QStringLiteral("Fetching from the camera’s card…"), ui::T::body(ui::pal::text),
                                    overlay_, Qt::AlignHCenter),
                   0, Qt::AlignHCenter);
    box->addWidget(new ui::TextLine(QStringLiteral("The camera sends it at about normal speed."),
                                    ui::T::caption(ui::pal::textSecondary), overlay_, Qt::AlignHCenter),
                   0, Qt::AlignHCenter);
  } else if (buffering_) {
    box->addWidget(new ui::Spinner(20, kAccent, 2, overlay_), 0, Qt::AlignHCenter);
  }
  box->addStretch(1);
  static_cast<Overlay*>(overlay_)->setDim(error_ || cardWaits());
  overlay_->raise();
}

void ClipPlayer::refreshProgress() {
  seek_->update();
  // During a drag the time shown is the one under the pointer: half of 200 seconds reads "01:40 /
  // 03:20". The day strip below keeps following the playing position.
  const double shown = drag_ ? duration_ * *drag_ : position_;
  if (time_) static_cast<ui::TextLine*>(time_)->setText(_mmss(shown) + QStringLiteral(" / ") + _mmss(duration_));
  if (strip_) {
    QPointer<ClipPlayer> self(this);
    strip_->setInputs({in_.list, in_.recording,
                       in_.recording.occurredAt.addMSecs(qint64(std::llround(position_ * 1000))),
                       [self](const Recording& clip) {
                         if (self && clip.id != self->in_.recording.id && self->in_.onPick) self->in_.onPick(clip);
                       }});
  }
}

// Finds the largest card that fits the window with a 16:9 picture. In an area of 1352 × 752, with
// 170 for the other rows, the picture would be 702 high at the full width of 1280. That does not
// fit, so the picture gets 582 and the card becomes 582 × 16 / 9 + 32 = 1066 wide.
void ClipPlayer::placeCard() {
  const QRect area = rect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
  // The controls: their row of buttons, and under it the note's lines at the card's width.
  const auto controlsAt = [this](int width) {
    return kControls + (question_ ? kGap + kQuestion : 0) + kGap +
           std::max(noteLine_, noteBlock_ ? noteBlock_->heightForWidth(width - 2 * kPad) : 0);
  };
  const auto fixedWith = [this](int controls) {
    // Follows the column from top to bottom: margin, header, the gaps on both sides of the
    // picture, seek bar, strip if there is one, controls and margin.
    return 12 + kHeader + kGap + kGap + kSeek + (strip_ ? kGap + kStrip : 0) + kGap + controls + 12;
  };
  int w = std::min(1280, area.width());
  int controls = controlsAt(w);
  int fixed = fixedWith(controls);
  int pictureH = (w - 2 * kPad) * 9 / 16;
  if (fixed + pictureH > area.height()) {
    pictureH = std::max(90, area.height() - fixed);
    w = std::min(w, pictureH * 16 / 9 + 2 * kPad);
    // A narrower card can break the note into more lines, so the controls are measured again and
    // the picture gives up the difference.
    controls = controlsAt(w);
    fixed = fixedWith(controls);
    pictureH = std::max(90, area.height() - fixed);
  }
  controls_->setFixedHeight(controls);
  picture_->setFixedHeight(pictureH);
  const int h = fixed + pictureH;
  // In a very low window the picture still keeps 90, so the card can be taller than the area; it
  // then starts at the top margin instead of above it.
  card_->setGeometry(area.left() + (area.width() - w) / 2, area.top() + std::max(0, (area.height() - h) / 2), w, h);
  placeVideo();
}

void ClipPlayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 217));
}

void ClipPlayer::resizeEvent(QResizeEvent*) { placeCard(); }

void ClipPlayer::showEvent(QShowEvent*) { setFocus(Qt::OtherFocusReason); }

void ClipPlayer::keyPressEvent(QKeyEvent* e) {
  // A held key acts once, so holding an arrow does not pile up seeks.
  if (e->isAutoRepeat()) {
    e->ignore();
    return;
  }
  switch (e->key()) {
    case Qt::Key_Escape:
      if (in_.onClose) in_.onClose();
      return;
    case Qt::Key_Space:
      player_->playOrPause();
      return;
    case Qt::Key_Left:
      _seekBy(-5);
      return;
    case Qt::Key_Right:
      _seekBy(5);
      return;
    case Qt::Key_PageDown:
      // Without a clip in that direction the key is not used and goes on to the parent through
      // ignore() at the end.
      if (const auto next = _next()) {
        if (in_.onPick) in_.onPick(*next);
        return;
      }
      break;
    case Qt::Key_PageUp:
      if (const auto prev = _prev()) {
        if (in_.onPick) in_.onPick(*prev);
        return;
      }
      break;
    default:
      break;
  }
  e->ignore();
}

void ClipPlayer::mousePressEvent(QMouseEvent* e) {
  // Remembered for the release: the overlay closes only when both press and release lie outside
  // the card, so a drag that begins on the seek bar and ends beside the card does not close it.
  pressedOnBackdrop_ = !card_->geometry().contains(e->position().toPoint());
  e->accept();
}

void ClipPlayer::mouseReleaseEvent(QMouseEvent* e) {
  const bool backdrop = pressedOnBackdrop_ && !card_->geometry().contains(e->position().toPoint());
  pressedOnBackdrop_ = false;
  e->accept();
  // Comes last, after the flag and the event are dealt with, because the owner may take this
  // player away in onClose.
  if (backdrop && in_.onClose) in_.onClose();
}
