/*
 * Shows the controls of one selected camera: a bar of button groups, with a message bubble and the
 * optional details and settings cards above it. Changes in the models reach `refresh`, which
 * builds the bar again only when `_structureKey` differs and then lets `_update` write the present
 * state into the buttons, looked up by name in `controls_`. The buttons start coroutines on the
 * video or the recorder, and their answers come back through `_say`, the bubble and `_update`.
 * Such a coroutine can outlive the panel or the camera choice, so after waiting it checks its
 * `QPointer`s, and for talking also `talkTurn_`. `_update` ends by laying out, masking and
 * announcing a changed size.
 */
#include "app/wall/camera_controls.h"

#include "app/platform/folders.h"

#include <QDir>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/platform/guard.h"
#include "app/recordings/local_recorder.h"
#include "app/ui/bar_button.h"
#include "app/ui/one_decimal.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/text_styles.h"
#include "app/ui/tooltip.h"
#include "app/video/card_words.h"
#include "app/video/wall_video.h"
#include "app/wall/camera_details.h"
#include "app/wall/camera_settings.h"
#include "app/wall/digital_zoom.h"
#include "app/wall/wall_controller.h"

namespace {

const QString kNoMicrophone = QStringLiteral("This PC has no microphone: plug one in to talk to the camera.");
const QString kNoSoundOutput = QStringLiteral("This PC has no sound output: connect speakers or headphones to listen.");

const QColor kRed = QColor::fromRgba(0xFFEF4444);

// Only an explicit "0" counts as absent. A camera whose info has not arrived yet keeps its
// controls rather than losing them until it answers.
bool absent(const CameraInfo& info, const char* key) { return info.value(QLatin1String(key)) == QLatin1String("0"); }

// The bar's groups in one row, wrapping onto further rows, each row centred, when short of width.
class _BarLayout : public QLayout {
 public:
  _BarLayout(QWidget* parent, QMargins margins, int lineGap) : QLayout(parent), lineGap_(lineGap) {
    setContentsMargins(margins);
  }
  // The layout owns its items and QLayout does not delete them by itself. `takeAt` returns null on
  // an empty list, which ends the loop.
  ~_BarLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  // `value` gives null outside the list, as Qt expects from a layout: it walks the items until it
  // gets null.
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // Uses the same row breaking as `setGeometry`, so the height promised for a width is the height
  // the rows then take.
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  // The size with everything in one row. `_fit` compares this width with the room there is, so it
  // must not take wrapping into account.
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    int w = 0, h = 0;
    for (auto* item : items_) {
      w += item->sizeHint().width();
      h = std::max(h, item->sizeHint().height());
    }
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
  }
  // The widest and the tallest single item: the bar may be squeezed until each group has a row of
  // its own.
  QSize minimumSize() const override {
    const QMargins m = contentsMargins();
    QSize s;
    for (auto* item : items_) s = s.expandedTo(item->sizeHint());
    return s + QSize(m.left() + m.right(), m.top() + m.bottom());
  }
  void setGeometry(const QRect& r) override {
    QLayout::setGeometry(r);
    place(r, true);
  }

 private:
  // Fills rows from the left, then trims and centres each one, and returns the full height with
  // margins. In 300 pixels, items of 120, 10, 150 and 100 give a first row of 280, starting 10
  // from the left, and a second row with the 100 alone, starting at 100.
  int place(const QRect& outer, bool apply) const {
    const QRect r = outer.marginsRemoved(contentsMargins());
    // Starts with one empty row, so `last()` is valid from the first item on.
    QList<QList<QPair<QLayoutItem*, QSize>>> lines(1);
    int x = 0;
    for (auto* item : items_) {
      const QSize s = item->sizeHint();
      // An item wider than the whole row stays on the row it would start. Without the second test
      // it would leave an empty row above itself.
      if (x + s.width() > r.width() && !lines.last().isEmpty()) {
        lines.append(QList<QPair<QLayoutItem*, QSize>>());
        x = 0;
      }
      lines.last().append({item, s});
      x += s.width();
    }
    // A divider never starts or ends a row.
    int y = r.y();
    for (auto& line : lines) {
      // A trimmed divider gets an empty geometry, or it would stay painted at its old place. It
      // also leaves the row's list, so its width no longer counts when the row is centred.
      while (!line.isEmpty() && dynamic_cast<_GroupDivider*>(line.first().first->widget())) {
        line.first().first->setGeometry(QRect());
        line.removeFirst();
      }
      while (!line.isEmpty() && dynamic_cast<_GroupDivider*>(line.last().first->widget())) {
        line.last().first->setGeometry(QRect());
        line.removeLast();
      }
      int width = 0, height = 0;
      for (const auto& [item, s] : line) {
        width += s.width();
        height = std::max(height, s.height());
      }
      // A row wider than the room starts at the left edge instead of at a negative offset.
      int left = r.x() + std::max(0, (r.width() - width) / 2);
      // Groups hang from the row's top, so that their titles line up whatever their buttons'
      // height (the arrows and the zoom pair have no words under them); dividers are centred.
      if (apply)
        for (const auto& [item, s] : line) {
          const bool divider = dynamic_cast<_GroupDivider*>(item->widget()) != nullptr;
          item->setGeometry(QRect(QPoint(left, divider ? y + (height - s.height()) / 2 : y), s));
          left += s.width();
        }
      y += height + lineGap_;
    }
    const QMargins m = contentsMargins();
    // Each row added a gap under itself, so the last one is taken off: rows of 60 and 50 with a
    // gap of 6 run to 122 and count as 116, plus the margins.
    return y - lineGap_ - r.y() + m.top() + m.bottom();
  }
  QList<QLayoutItem*> items_;
  int lineGap_;
};

// A control keeps the width of its widest words: the bar is centred, so one label growing
// ("Listen" to "Listening", the recording's clock) would move every control along it.
template <class Control>
void keepWidest(Control* control, const QStringList& labels) {
  // The callers look the control up by name, and a camera without talk or a panel without a
  // recorder has no such control.
  if (!control) return;
  int widest = 0;
  for (const QString& label : labels) {
    control->setLabel(label);
    widest = std::max(widest, control->sizeHint().width());
  }
  // The first label is the one left showing, so callers put the resting words first, and the list
  // must not be empty.
  control->setLabel(labels.first());
  control->setMinimumWidth(widest);
}

// Each digit in every place: the widest a clock or a factor can be drawn.
QStringList withEveryDigit(const QString& pattern) {
  // Ten strings, from "Stop 00:00" to "Stop 99:99" for the recording clock. One digit is the
  // widest, and the string made wholly of it covers the mixed ones.
  QStringList out;
  for (char d = '0'; d <= '9'; ++d) out << QString(pattern).replace(QLatin1Char('#'), QLatin1Char(d));
  return out;
}

}  // namespace

// ---- _Hold ------------------------------------------------------------------------------------

_Hold::_Hold(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setToolTip(options_.tooltip);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  fade_ = new QVariantAnimation(this);
  fade_->setDuration(80);
  // `background_` keeps the colour on screen at this moment, so a change in the middle of a fade
  // goes on from there.
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    background_ = v.value<QColor>();
    update();
  });
  background_ = QColor(0, 0, 0, 0);
  resize(sizeHint());
}

_Hold::~_Hold() {
  // Removed while held: the action must not go on.
  if (pressed_ && options_.onRelease) {
    // Cleared before the call, so nothing the action does can release a second time. `_up` is not
    // used, as it would restyle a widget that is going away.
    pressed_ = false;
    options_.onRelease();
  }
}

QSize _Hold::sizeHint() const {
  // A compact button is half as high as a plain one: the two tilt arrows stacked, 17 and 17, match
  // the 34 of the arrows beside them.
  if (!options_.label) return {32, options_.compact ? 17 : 34};
  const QSizeF text = ui::textSize(ui::T::caption(ui::pal::text).withSize(10.5), *options_.label);
  // Words of 60 pixels make a button 74 wide; short words still get 56.
  return {std::max(56, int(text.width()) + 14), 46};
}

void _Hold::setActive(bool active) {
  // `_update` calls this at every pass, each second while something records. Without this test the
  // fade would start over each time.
  if (options_.active == active) return;
  options_.active = active;
  _restyle();
}

// The same words return at once, so the frequent calls from `_update` ask for no new layout. New
// words resize the button now as well as telling the layout, since the layout pass comes later.
void _Hold::setLabel(std::optional<QString> label) {
  if (options_.label == label) return;
  options_.label = std::move(label);
  updateGeometry();
  resize(sizeHint());
  update();
}

void _Hold::setIcon(const QString& icon) {
  options_.icon = icon;
  update();
}

// One press gives one `onPress` until `_up` has run. `pressed_` is set before the call, because
// the action can come back to this button: starting to talk runs `_update`, which sets its label
// and active state.
void _Hold::_down() {
  if (pressed_) return;
  pressed_ = true;
  _restyle();
  if (options_.onPress) options_.onPress();
}

// Reached from the mouse release, from leaving the button and from `_buildBar` dropping the old
// bar. Whichever comes first ends the hold; the others find `pressed_` false, so `onRelease` runs
// once for each press.
void _Hold::_up() {
  if (!pressed_) return;
  pressed_ = false;
  _restyle();
  if (options_.onRelease) options_.onRelease();
}

void _Hold::_restyle() {
  // Pressed or active wins over hovered, so a held button keeps its tint whether or not the
  // pointer is counted as over it.
  const QColor target = pressed_ || options_.active ? ui::pal::accentTint
                        : hovered_                  ? ui::pal::hover
                                                    : QColor(0, 0, 0, 0);
  fade_->stop();
  fade_->setStartValue(background_);
  fade_->setEndValue(target);
  fade_->start();
  update();
}

void _Hold::enterEvent(QEnterEvent*) {
  hovered_ = true;
  _restyle();
}

void _Hold::leaveEvent(QEvent*) {
  hovered_ = false;
  _restyle();
  // Leaving ends the hold just as letting go does, so a camera is not left turning or listening to
  // the microphone. With nothing held this returns at once.
  _up();
}

void _Hold::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) _down();
}

void _Hold::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) _up();
}

void _Hold::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
  p.fillPath(path, background_);
  const bool lit = pressed_ || options_.active;
  // The icon and words change colour at once; only the background fades.
  const QColor fg = lit ? ui::pal::accentLight : hovered_ ? ui::pal::text : ui::pal::textSecondary;
  const qreal iconSize = options_.compact ? 17 : 19;
  if (!options_.label) {
    ui::drawIcon(p, QRectF(rect()), options_.icon, fg, iconSize);
    return;
  }
  // Placed as a stacked bar button places its icon and words, so that they line up with the
  // buttons beside it: an 18-pixel icon row, 3 pixels, a line of words, centred as a whole.
  const ui::TextStyle words = ui::T::caption(fg).withSize(10.5);
  // With a height of 46 and words 13 high, the block is 34 and starts at 6: the icon takes 6 to 24
  // and the words 27 to 40.
  const qreal top = (height() - (18 + 3 + words.lineSpacing())) / 2;
  ui::drawIcon(p, QRectF(0, top, width(), 18), options_.icon, fg, iconSize);
  ui::drawText(p, QRectF(2, top + 18 + 3, width() - 4, words.lineSpacing()), words, *options_.label, Qt::AlignCenter);
}

// ---- CameraControls ---------------------------------------------------------------------------

CameraControls::CameraControls(Inputs inputs, Camera camera, QWidget* parent)
    : QWidget(parent), in_(std::move(inputs)), camera_(std::move(camera)), recorder_(in_.recorder) {
  setObjectName(QStringLiteral("cameraControls"));
  // From the top: the details, the settings, the bubble, the bar. The bubble is added here and the
  // bar after it by `_buildBar`; `_update` inserts the cards at the front.
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(4);
  bubble_ = new QWidget(this);
  bubble_->setObjectName(QStringLiteral("controlsMessage"));
  auto* bubbleRow = new QHBoxLayout(bubble_);
  bubbleRow->setContentsMargins(14, 7, 14, 7);
  bubbleText_ = new QLabel(bubble_);
  bubbleText_->setTextFormat(Qt::PlainText);  // messages carry camera and cloud text
  bubbleText_->setWordWrap(true);
  const ui::TextStyle style = ui::T::body(ui::pal::text);
  bubbleText_->setFont(style.font);
  QPalette palette = bubbleText_->palette();
  palette.setColor(QPalette::WindowText, style.colour);
  bubbleText_->setPalette(palette);
  bubbleRow->addWidget(bubbleText_);
  bubble_->setAttribute(Qt::WA_StyledBackground);
  // The rule names the bubble by its object name, so the label inside it does not inherit the
  // border and the background.
  bubble_->setStyleSheet(
      QStringLiteral("#controlsMessage { background: rgba(10, 13, 18, 242); border: 1px solid "
                     "rgba(255, 255, 255, 36); border-radius: 10px; }"));
  bubble_->hide();
  column_->addWidget(bubble_, 0, Qt::AlignHCenter);

  messageTimer_ = new QTimer(this);
  messageTimer_->setSingleShot(true);
  messageTimer_->setInterval(kMessageMs);
  // Forgetting the message is enough: `_update` hides the bubble when there is none, and the
  // panel's size and mask follow.
  connect(messageTimer_, &QTimer::timeout, this, [this] {
    message_.reset();
    _update();
  });

  QPointer<CameraControls> self(this);
  // `self` turns null only once the base class destructor runs, so `gone_` covers the time while
  // this panel's own destructor is working.
  auto again = [self] {
    if (self && !self->gone_) guarded([&] { self->refresh(); });
  };
  if (in_.video) {
    connect(in_.video, &WallVideo::listeningChanged, this, again);
    connect(in_.video, &WallVideo::statusChanged, this, again);
  }
  if (in_.zoom) connect(in_.zoom, &DigitalZoom::changed, this, again);
  if (in_.controller) connect(in_.controller, &WallController::changed, this, again);
  if (recorder_)
    connect(recorder_, &LocalRecorder::changed, this, [self] {
      if (self && !self->gone_) guarded([&] { self->_recorderCheck(); });
    });
  // Also does the first `refresh`, which builds the bar, so it has to come after the bubble and
  // the timer that `_update` uses.
  _recorderCheck();
}

CameraControls::~CameraControls() {
  // Set first: `refresh`, `_update`, `_say` and the buttons' actions return early from now on. The
  // releases of held buttons below therefore send nothing themselves, and the stop and the mute
  // are sent explicitly further down.
  gone_ = true;
  // Held buttons answer their release when deleted: delete them while this panel is still whole
  // (Qt would delete them after this destructor, calling into what is left of it).
  qDeleteAll(findChildren<_Hold*>());
  messageTimer_->stop();
  if (clock_) clock_->stop();
  // Nothing goes on after the panel: the move stops and the camera's speaker closes.
  if (WallVideo* video = in_.video) {
    const QString serial = camera_.serial();
    // The stop goes out whether or not a move was on. The serial is passed as a copy, because this
    // coroutine can go on after the panel is gone.
    spawn([](QPointer<WallVideo> video, QString serial) -> QCoro::Task<> {
      if (!video) co_return;
      QCoro::Task<std::optional<QString>> stopping = video->ptz(serial, PtzAction::stop);
      co_await stopping;
    }(video, serial));
    // `audio` sets listening and talking together, so the present listening state is passed along:
    // closing the panel ends the talk but leaves a camera you hear audible.
    if (talking_)
      spawn([](QPointer<WallVideo> video, QString serial, bool listen) -> QCoro::Task<> {
        if (!video) co_return;
        QCoro::Task<std::optional<QString>> muting = video->audio(serial, listen, false);
        co_await muting;
      }(video, serial, video->listening().contains(serial)));
  }
}

QString CameraControls::picturesFolder() {
  QString pictures;
  // The user profile variable comes first, then Qt's own pictures folder, then "Pictures" under
  // the home folder, so the result is never just the app's folder name under an empty path.
  if (!qEnvironmentVariable("USERPROFILE").isEmpty())
    pictures = QDir::cleanPath(qEnvironmentVariable("USERPROFILE")) + QStringLiteral("/Pictures");
  else
    pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (pictures.isEmpty()) pictures = QDir::homePath() + QStringLiteral("/Pictures");
  return pictures + QStringLiteral("/Tarnwick Vaviviz");
}

// Minutes are not split into hours: 75 seconds give "01:15" and 3725 give "62:05". A start later
// than now, as after the PC's clock was set back, gives "00:00".
QString CameraControls::_elapsed(const QDateTime& since, const QDateTime& now) {
  const qint64 seconds = std::max<qint64>(0, since.secsTo(now));
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The one-second clock exists only while some camera records, not necessarily this one. It ticks
// `_update` rather than `refresh`, because passing time changes the words on the record button and
// not which buttons there are.
void CameraControls::_recorderCheck() {
  const bool running = recorder_ && recorder_->anyRecording();
  if (running && !clock_) {
    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, [this] { _update(); });
    clock_->start();
  } else if (!running && clock_) {
    clock_->stop();
    // Deleted later rather than here, so this may be reached even from the timer's own tick.
    clock_->deleteLater();
    clock_ = nullptr;
  }
  refresh();
}

void CameraControls::setCamera(const Camera& camera) {
  // The same camera with new data, such as a changed name: nothing is stopped, and a running talk
  // or message goes on.
  if (camera.serial() == camera_.serial()) {
    camera_ = camera;
    refresh();
    return;
  }
  const QString old = camera_.serial();
  if (in_.video) {
    // The old camera's move and talk end; their answers are not shown.
    spawn([](QPointer<WallVideo> video, QString serial, bool talking, bool listen) -> QCoro::Task<> {
      if (!video) co_return;
      QCoro::Task<std::optional<QString>> stopping = video->ptz(serial, PtzAction::stop);
      co_await stopping;
      // The video is checked again, since it can go away while the stop is waited for.
      if (talking && video) {
        QCoro::Task<std::optional<QString>> muting = video->audio(serial, listen, false);
        co_await muting;
      }
    }(in_.video, old, talking_, in_.video->listening().contains(old)));
  }
  // `talkSent_` is cleared along with it, so if the talk button is still held, letting go sends
  // nothing to the new camera.
  talking_ = false;
  talkSent_ = false;
  // A talk start still looking for a microphone compares its own turn with this one, finds it
  // changed and gives up, so the old camera's speaker is not opened after the switch.
  ++talkTurn_;
  message_.reset();
  // `open_` is left alone, so cards that were open come back for the new camera: `_update`,
  // reached through `refresh`, replaces their content.
  camera_ = camera;
  refresh();
}

QWidget* CameraControls::control(const QString& name) const { return controls_.value(name); }
// Null both for a name not on the bar and for a control of another kind, such as the hold button
// "talk"; callers test for it, as the bar differs between cameras.
ui::BarButton* CameraControls::button(const QString& name) const {
  return qobject_cast<ui::BarButton*>(controls_.value(name));
}
_Hold* CameraControls::hold(const QString& name) const { return qobject_cast<_Hold*>(controls_.value(name)); }

QStringList CameraControls::groups() const {
  QStringList out;
  if (!bar_) return out;
  // _Group has no meta-object of its own: found by its C++ type.
  for (QObject* child : bar_->children())
    if (auto* group = dynamic_cast<_Group*>(child)) out.append(group->title());
  return out;
}

// One digit for each condition that shapes the bar. "101110" is a camera that moves, has no lens
// zoom, has sound, with a recorder, and may be controlled but not updated. A new condition in
// `_buildBar` has to join this key, or the bar would keep its old shape when that condition
// changes.
QString CameraControls::_structureKey() const {
  const CameraInfo info = in_.video ? in_.video->info(camera_.serial()) : CameraInfo{};
  const bool move = in_.canControl && !absent(info, "motor");
  const bool lens = in_.canControl && info.value(QStringLiteral("opticalZoom")) == QLatin1String("1");
  const bool sound = !absent(info, "mic") || !absent(info, "speaker");
  return QStringLiteral("%1%2%3%4%5%6")
      .arg(move)
      .arg(lens)
      .arg(sound)
      .arg(bool(recorder_))
      .arg(in_.canControl)
      .arg(in_.canUpdate);
}

void CameraControls::refresh() {
  if (gone_) return;
  const QString key = _structureKey();
  // Building again releases whatever button is held, so it happens only when the set of controls
  // changes; everything else is left to `_update`.
  if (key != barKey_ || !bar_) {
    barKey_ = key;
    _buildBar();
  }
  // The erase is asked about only when no restart was reported, so one pass never overwrites one
  // message with the other. The message is set directly, because `_update` follows below anyway.
  if (in_.video && in_.video->takeBackFromRestart(camera_.serial())) {
    message_ = kBackFromRestart;
    messageTimer_->start(kMessageMs);
  } else if (in_.video && in_.video->takeBackFromErase(camera_.serial())) {
    message_ = kBackFromErase;
    messageTimer_->start(kMessageMs);
  }
  _update();
}

void CameraControls::_buildBar() {
  // A held button of the old bar releases as it goes.
  if (bar_) {
    // Hidden now, as the deletion waits for the event loop and two bars would show until then.
    bar_->hide();
    bar_->deleteLater();
    // Has to run before `controls_` is cleared: a release can go through `_setTalk` into
    // `_update`, which still expects the old bar and its buttons to be there.
    for (_Hold* held : bar_->findChildren<_Hold*>()) held->_up();
  }
  // The map holds plain pointers into the old bar, which would dangle once that is deleted.
  controls_.clear();
  zoomGroup_ = nullptr;
  const CameraInfo info = in_.video ? in_.video->info(camera_.serial()) : CameraInfo{};
  QPointer<CameraControls> self(this);
  // Wraps a button's action so that it runs only while the panel is there, and inside `guarded`.
  // The action gets the panel as its argument instead of capturing it.
  auto act = [self](auto f) {
    return [self, f] {
      if (self && !self->gone_) guarded([&] { f(self.data()); });
    };
  };
  auto button = [&](const QString& name, const QString& icon, const QString& tooltip, const QString& label,
                    std::function<void()> onPressed) {
    auto* b = new ui::BarButton({icon, tooltip, label, true, {}, std::move(onPressed)});
    b->setObjectName(name);
    controls_.insert(name, b);
    return b;
  };
  auto hold = [&](const QString& name, const QString& icon, std::optional<QString> label, const QString& tooltip,
                  std::function<void()> onPress, std::function<void()> onRelease, bool compact = false) {
    auto* h = new _Hold({icon, std::move(label), tooltip, std::move(onPress), std::move(onRelease), false, compact});
    h->setObjectName(name);
    controls_.insert(name, h);
    return h;
  };
  auto mover = [&](PtzAction action) { return act([action](CameraControls* c) { c->_move(action); }); };
  // The four arrows share one release action: whatever direction was held, letting go sends a
  // stop.
  auto stop = mover(PtzAction::stop);

  bar_ = new QWidget(this);
  bar_->setObjectName(QStringLiteral("controlsBar"));
  // Each margin is two parts: 6, 2, 6 and 10 are the strip around the plate where its shadow
  // falls, and 14 and 8 the space inside it. `paintEvent` takes off the first part to find the
  // plate, so the two places change together.
  auto* flow = new _BarLayout(bar_, QMargins(6 + 14, 2 + 8, 6 + 14, 10 + 8), 6);
  QList<QWidget*> items;

  // Header.
  auto* header = new QWidget;
  auto* headColumn = new QVBoxLayout(header);
  headColumn->setContentsMargins(0, 0, 6, 0);
  headColumn->setSpacing(2);
  auto* eyebrow = new QLabel(QStringLiteral("SELECTED CAMERA"), header);
  const ui::TextStyle eyebrowStyle = ui::T::eyebrow(ui::pal::accentLight).withSize(9.5);
  eyebrow->setFont(eyebrowStyle.font);
  eyebrow->setStyleSheet(QStringLiteral("color: %1").arg(eyebrowStyle.colour.name()));
  headColumn->addWidget(eyebrow);
  auto* name = new QLabel(header);
  name->setTextFormat(Qt::PlainText);  // a name from the cloud is shown as written
  name->setObjectName(QStringLiteral("cameraName"));
  const ui::TextStyle nameStyle = ui::T::title(ui::pal::text);
  name->setFont(nameStyle.font);
  name->setStyleSheet(QStringLiteral("color: %1").arg(nameStyle.colour.name()));
  name->setWordWrap(true);
  name->setMaximumWidth(170);
  headColumn->addWidget(name);
  controls_.insert(QStringLiteral("name"), name);
  items.append(header);

  if (in_.canControl && !absent(info, "motor")) {
    // Up and down are stacked as one item without spacing, so the pair stands between left and
    // right at the same height.
    auto* tilt = new QWidget;
    auto* tiltColumn = new QVBoxLayout(tilt);
    tiltColumn->setContentsMargins(0, 0, 0, 0);
    tiltColumn->setSpacing(0);
    tiltColumn->addWidget(hold(QStringLiteral("up"), QStringLiteral("keyboard_arrow_up"), std::nullopt,
                               QStringLiteral("Hold to tilt the camera up"), mover(PtzAction::up), stop, true));
    tiltColumn->addWidget(hold(QStringLiteral("down"), QStringLiteral("keyboard_arrow_down"), std::nullopt,
                               QStringLiteral("Hold to tilt the camera down"), mover(PtzAction::down), stop, true));
    items.append(new _Group(QStringLiteral("MOVE · HOLD"),
                            {hold(QStringLiteral("left"), QStringLiteral("keyboard_arrow_left"), std::nullopt,
                                  QStringLiteral("Hold to turn the camera left"), mover(PtzAction::left), stop),
                             tilt,
                             hold(QStringLiteral("right"), QStringLiteral("keyboard_arrow_right"), std::nullopt,
                                  QStringLiteral("Hold to turn the camera right"), mover(PtzAction::right), stop)}));
  }
  // The lens buttons need both a lens and the right to control it. Without either one the picture
  // is enlarged on the screen instead, which sends nothing to the camera.
  if (in_.canControl && info.value(QStringLiteral("opticalZoom")) == QLatin1String("1")) {
    items.append(new _Group(QStringLiteral("ZOOM · LENS"),
                            {button(QStringLiteral("lensOut"), QStringLiteral("zoom_out"),
                                    QStringLiteral("Zoom the camera’s lens out"), {}, mover(PtzAction::zoomOut)),
                             button(QStringLiteral("lensIn"), QStringLiteral("zoom_in"),
                                    QStringLiteral("Zoom the camera’s lens in"), {}, mover(PtzAction::zoomIn))}));
  } else {
    // These buttons get no action here: `_update` gives them one at each pass, according to how
    // far the picture is enlarged. With a lens `zoomGroup_` stays null, and `_update` skips that
    // part.
    zoomGroup_ = new _Group(
        QStringLiteral("ZOOM"),
        {button(QStringLiteral("zoomOut"), QStringLiteral("zoom_out"), QStringLiteral("Zoom out"), {}, {}),
         button(QStringLiteral("zoomIn"), QStringLiteral("zoom_in"),
                QStringLiteral("Zoom in: enlarges the picture on this screen (this camera has no zoom lens).\nThe "
                               "mouse wheel over the picture does the same; drag to move around"),
                {}, {})});
    items.append(zoomGroup_);
  }
  if (!absent(info, "mic") || !absent(info, "speaker")) {
    QList<QWidget*> sound = {button(QStringLiteral("listen"), QStringLiteral("volume_off"), {},
                                    QStringLiteral("Listen"), act([](CameraControls* c) { c->_toggleListen(); }))};
    // Someone who may only watch can listen but gets no talk button.
    if (in_.canControl)
      sound.append(hold(QStringLiteral("talk"), QStringLiteral("mic_none"), QStringLiteral("Hold to talk"),
                        QStringLiteral("Hold down and speak: your voice comes out of this camera. Let go to stop"),
                        act([](CameraControls* c) { c->_setTalk(true); }),
                        act([](CameraControls* c) { c->_setTalk(false); })));
    items.append(new _Group(QStringLiteral("SOUND"), sound));
  }
  QList<QWidget*> save = {button(QStringLiteral("picture"), QStringLiteral("photo_camera"),
                                 QStringLiteral("Save a picture of what this camera shows now"),
                                 QStringLiteral("Picture"), act([](CameraControls* c) { c->_snapshot(); }))};
  if (recorder_) {
    // Made without an action, as a click can mean start, stop or nothing; `_update` sets it from
    // the recorder's state.
    save.append(
        button(QStringLiteral("record"), QStringLiteral("fiber_manual_record"), {}, QStringLiteral("Record"), {}));
    save.append(button(QStringLiteral("always"), QStringLiteral("all_inclusive"), {}, QStringLiteral("Always record"),
                       act([](CameraControls* c) { c->_toggleAlways(); })));
  }
  save.append(button(QStringLiteral("pictures"), QStringLiteral("folder_open"),
                     QStringLiteral("Open the folder of saved pictures"), QStringLiteral("Pictures"),
                     act([](CameraControls* c) { c->_openPictures(); })));
  items.append(new _Group(QStringLiteral("SAVE TO THIS PC"), save));
  items.append(new _Group(
      QStringLiteral("THIS CAMERA"),
      {button(QStringLiteral("enlarge"), QStringLiteral("fullscreen"), {}, QStringLiteral("Enlarge"),
              act([](CameraControls* c) {
                if (c->in_.controller) c->in_.controller->toggleZoom(c->camera_);
              })),
       button(QStringLiteral("details"), QStringLiteral("info_outline"), {}, QStringLiteral("Details"),
              act([](CameraControls* c) {
                c->open_ = !c->open_;
                c->_update();
              })),
       button(QStringLiteral("close"), QStringLiteral("close"), QStringLiteral("Put these controls away (Esc)"),
              QStringLiteral("Close"), act([](CameraControls* c) {
                if (c->in_.controller) c->in_.controller->select(std::nullopt);
              }))}));

  // The title carries the zoom factor, so the group reserves the width of the longest one, and its
  // neighbours stay put while the factor changes.
  if (zoomGroup_)
    zoomGroup_->reserveTitles(QStringList{QStringLiteral("ZOOM")} +
                              withEveryDigit(QStringLiteral("ZOOM · #.#") + QChar(0x00D7)));
  // `this->` is needed: the local `button` and `hold` above make new controls and hide the members
  // of the same names, which look one up.
  keepWidest(this->button(QStringLiteral("listen")), {QStringLiteral("Listen"), QStringLiteral("Listening")});
  keepWidest(this->hold(QStringLiteral("talk")), {QStringLiteral("Hold to talk"), QStringLiteral("Talking")});
  keepWidest(this->button(QStringLiteral("record")), QStringList{QStringLiteral("Record"), QStringLiteral("Saving")} +
                                                         withEveryDigit(QStringLiteral("Stop ##:##")));
  keepWidest(this->button(QStringLiteral("enlarge")), {QStringLiteral("Enlarge"), QStringLiteral("Back to wall")});

  for (int i = 0; i < items.size(); ++i) {
    items[i]->setParent(bar_);
    flow->addWidget(items[i]);
    // No divider after the header or after the last group: with five items there are three, after
    // the second, third and fourth.
    if (i > 0 && i + 1 < items.size()) flow->addWidget(new _GroupDivider(bar_));
  }
  column_->addWidget(bar_, 0, Qt::AlignHCenter);
  bar_->show();
  _fit();
}

// Called with the width the wall can give. Zero or less means no limit, as `_fit` shortens only
// for a positive room.
void CameraControls::setRoom(int width) {
  if (width == room_) return;
  room_ = width;
  _fit();
}

QRect CameraControls::barGeometry() const { return bar_ ? bar_->geometry() : QRect(); }

void CameraControls::_labelLeastUsed() {
  const auto label = [&](const QString& name, const QString& words) {
    ui::BarButton* b = button(name);
    if (!b) return;
    // An empty label leaves the icon alone, with the tooltip to explain it. `short_` is read here,
    // so `_fit` sets it before each call.
    b->setLabel(short_ ? QString() : words);
    // Its icon on the line of its neighbours' icons, which have their words under them.
    for (QBoxLayout* row : b->parentWidget()->findChildren<QBoxLayout*>())
      row->setAlignment(b, short_ ? Qt::AlignTop : Qt::AlignVCenter);
  };
  label(QStringLiteral("always"), QStringLiteral("Always record"));
  label(QStringLiteral("pictures"), QStringLiteral("Pictures"));
  label(QStringLiteral("details"), in_.canUpdate ? QStringLiteral("Settings") : QStringLiteral("Details"));
  label(QStringLiteral("close"), QStringLiteral("Close"));
}

// Decides between full and short labels, and runs after each new bar and each change of room.
// Controls that `keepWidest` has widened are measured at their widest, so a ticking clock does not
// flip the choice.
void CameraControls::_fit() {
  if (!bar_) return;
  // The groups and their rows keep their sizes until the next layout pass: measured now, they
  // are told to forget them.
  const auto forget = [this] {
    for (QLayout* layout : bar_->findChildren<QLayout*>()) layout->invalidate();
    for (QWidget* part : bar_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) part->updateGeometry();
    bar_->updateGeometry();
  };
  // Measured with every label: the room may have grown since.
  short_ = false;
  _labelLeastUsed();
  forget();
  // With room for 900 and a bar of 980, four labels go. There is no second step: if the bar is
  // still too wide, `_BarLayout` wraps it onto more rows.
  if (room_ > 0 && bar_->sizeHint().width() > room_) {
    short_ = true;
    _labelLeastUsed();
    forget();
  }
  column_->invalidate();  // the panel's size follows the bar's
}

// Writes the whole present state into the bar, the cards and the bubble, and may be called at any
// time and any number of times. It must not build the bar itself, since `refresh` does that before
// calling here.
void CameraControls::_update() {
  if (gone_ || !bar_) return;
  const QString serial = camera_.serial();
  const CameraInfo info = in_.video ? in_.video->info(serial) : CameraInfo{};
  QPointer<CameraControls> self(this);
  if (auto* name = qobject_cast<QLabel*>(controls_.value(QStringLiteral("name")))) {
    // The name may wrap onto two lines of 170. The 20 pixels less allow for the room a wrapped
    // first line leaves at its end, so the ellipsis falls within the second line.
    const QString text = name->fontMetrics().elidedText(camera_.name(), Qt::ElideRight, 170 * 2 - 20);
    name->setText(text);
  }

  if (zoomGroup_ && in_.zoom) {
    // The small margins, 1.001 here and 7.999 below, stand in for exact comparison: a factor that
    // comes back to 1 through fractions may miss it by a hair and still counts as not enlarged.
    const double scale = in_.zoom->of(serial).scale;
    zoomGroup_->setTitle(scale <= 1.001 ? QStringLiteral("ZOOM")
                                        : QStringLiteral("ZOOM · ") + ui::oneDecimal(scale) + QStringLiteral("×"));
    DigitalZoom* zoom = in_.zoom;
    // One step out undoes one step in: 1 times 1.5 is 1.5, and 1.5 times two thirds is 1 again. At
    // either end the button gets an empty action, so there is nothing to press for.
    button(QStringLiteral("zoomOut"))
        ->setOnPressed(scale > 1.001 ? std::function<void()>([zoom, serial] { zoom->zoomAt(serial, 2.0 / 3.0); })
                                     : std::function<void()>());
    button(QStringLiteral("zoomIn"))
        ->setOnPressed(scale < 7.999 ? std::function<void()>([zoom, serial] { zoom->zoomAt(serial, 1.5); })
                                     : std::function<void()>());
  }
  if (auto* listen = button(QStringLiteral("listen"))) {
    // Read from the video at each pass and not remembered here, so a sound turned on or off
    // elsewhere shows correctly. Talking is different: `talking_` is this panel's own state.
    const bool on = in_.video && in_.video->listening().contains(serial);
    listen->setLabel(on ? QStringLiteral("Listening") : QStringLiteral("Listen"));
    listen->setTooltip(on ? QStringLiteral("You hear this camera. Click to turn its sound off")
                          : QStringLiteral("Hear what this camera hears"));
    listen->setIcon(on ? QStringLiteral("volume_up") : QStringLiteral("volume_off"));
    listen->setActive(on);
  }
  if (_Hold* talk = hold(QStringLiteral("talk"))) {
    talk->setLabel(talking_ ? QStringLiteral("Talking") : QStringLiteral("Hold to talk"));
    talk->setIcon(talking_ ? QStringLiteral("mic") : QStringLiteral("mic_none"));
    talk->setActive(talking_);
  }
  if (auto* picture = button(QStringLiteral("picture"))) {
    // Kept for each serial, so going to another camera and back still shows the picture as being
    // taken.
    const bool taking = taking_.contains(serial);
    picture->setActive(taking);
    picture->setTooltip(taking ? kTakingPicture : QStringLiteral("Save a picture of what this camera shows now"));
  }
  if (auto* record = button(QStringLiteral("record")); record && recorder_) {
    const std::optional<QDateTime> since = recorder_->since(serial);
    const bool saving = recorder_->saving(serial);
    const bool keeps = recorder_->keeps(serial);
    // `now` can replace the system clock, which makes the elapsed time on the button predictable.
    const QDateTime present = now ? now() : QDateTime::currentDateTime();
    // Saving is tested before the start time, so the words say "Saving" even if the recorder still
    // reports when the recording began.
    record->setLabel(saving  ? QStringLiteral("Saving")
                     : since ? QStringLiteral("Stop ") + _elapsed(*since, present)
                             : QStringLiteral("Record"));
    record->setIcon(since ? QStringLiteral("stop") : QStringLiteral("fiber_manual_record"));
    record->setColour(since ? std::optional<QColor>(kRed) : std::nullopt);
    record->setActive(bool(since));
    record->setTooltip(saving  ? QStringLiteral("Saving the recording")
                       : keeps ? QStringLiteral("This camera is on \"Always record\". Turn that off to stop")
                       : since ? QStringLiteral("Recording. Click to stop and save")
                               : QStringLiteral("Start recording this camera to this PC"));
    // A click does nothing while a recording is being saved, or while the camera is on "Always
    // record", which has to be turned off first, as the tooltip says.
    record->setOnPressed(saving || keeps ? std::function<void()>() : std::function<void()>([self] {
      if (self && !self->gone_) self->_toggleRecord();
    }));
    // Not tested for null: `_buildBar` makes this button together with "record", under the same
    // condition.
    auto* always = button(QStringLiteral("always"));
    always->setActive(keeps);
    const bool cellular = camera_.cellular();
    always->setTooltip(
        keeps
            ? (cellular ? QStringLiteral("On. This 4G camera is recorded to this PC while it is on the wall, and its "
                                         "cloud clips are copied here. Click to stop that")
                        : QStringLiteral("On. This camera is recorded to this PC all the time, on the wall or not. "
                                         "Click to stop that"))
            : (cellular ? QStringLiteral("Record this 4G camera to this PC while it is on the wall, and copy its cloud "
                                         "clips here the rest of the time (it is not held connected off the wall, to "
                                         "spare its data)")
                        : QStringLiteral("Record this camera to this PC all the time, whether it is on the wall or "
                                         "not")));
  }
  if (auto* enlarge = button(QStringLiteral("enlarge"))) {
    const bool enlarged = in_.controller && in_.controller->zoomedFrom();
    enlarge->setLabel(enlarged ? QStringLiteral("Back to wall") : QStringLiteral("Enlarge"));
    enlarge->setTooltip(enlarged ? QStringLiteral("Back to the wall of cameras (Esc)")
                                 : QStringLiteral("Show only this camera, large"));
    enlarge->setIcon(enlarged ? QStringLiteral("fullscreen_exit") : QStringLiteral("fullscreen"));
  }
  if (auto* details = button(QStringLiteral("details"))) {
    details->setIcon(in_.canUpdate ? QStringLiteral("tune") : QStringLiteral("info_outline"));
    details->setActive(open_);
    details->setTooltip(open_           ? QStringLiteral("Hide this")
                        : in_.canUpdate ? QStringLiteral("This camera’s details and settings: card, battery, picture, "
                                                         "night view")
                                        : QStringLiteral("About this camera: card, battery, picture"));
  }

  // The cards above the bar: the details follow every change, the settings card lives per camera.
  const std::optional<TileStatus> status = in_.controller ? in_.controller->statusOf(serial) : std::nullopt;
  // Everything the details card shows, as one string. The separator is a control character that
  // ordinary text does not contain, so "ab" and "c" cannot be taken for "a" and "bc". With the
  // card closed the key is empty.
  const QString detailsKey = open_ ? [&] {
    QStringList parts{camera_.name()};
    for (const auto& [k, v] : detailRows(camera_, status, info)) parts << k << v;
    return parts.join(QChar(0x1f));
  }()
                                   : QString();
  // The card is thrown away and made again only when one of its words changed, so a status that
  // repeats itself every second leaves it alone.
  if (detailsKey != detailsKey_) {
    detailsKey_ = detailsKey;
    delete details_;
    details_ = nullptr;
    if (open_) {
      details_ = new CameraDetails(camera_, status, info, this);
      column_->insertWidget(0, details_, 0, Qt::AlignHCenter);
    }
  }
  const bool wantSettings = open_ && in_.canUpdate;
  // Kept through ordinary updates, so what the user is doing in it is not lost. It goes when the
  // cards are closed, when updating is no longer allowed, or when another camera is shown.
  if (settings_ && (!wantSettings || settings_->serial() != serial)) {
    delete settings_;
    settings_ = nullptr;
  }
  if (wantSettings && !settings_) {
    // A card counts as present only when there are words for it and they are not "No card"; a
    // camera that has said nothing is treated as having none.
    const std::optional<QString> card = cardWords(info);
    settings_ = new CameraSettings(serial, in_.video, card && *card != QLatin1String("No card"), this);
    column_->insertWidget(details_ ? 1 : 0, settings_, 0, Qt::AlignHCenter);
    // The settings card can change size by itself, without a pass through `_update`, so its change
    // is passed on directly.
    connect(settings_, &CameraSettings::changed, this, [self] {
      if (self) emit self->rebuilt();
    });
  }
  if (message_) {
    bubbleText_->setText(*message_);
    // One line when it fits the bubble's widest; a longer message (one with a folder's path)
    // takes more lines rather than running past the panel, which cuts it.
    const int width = QFontMetrics(bubbleText_->font())
                          .boundingRect(QRect(0, 0, kMessageWidth, 100000), Qt::TextWordWrap, *message_)
                          .width() +
                      1;
    // The width has a spare pixel so that rounding does not push the last word onto a new line.
    // The height is then asked for exactly this width, so every wrapped line has room.
    bubbleText_->setFixedWidth(width);
    bubbleText_->setFixedHeight(bubbleText_->heightForWidth(width));
  }
  bubble_->setVisible(bool(message_));
  // New words in a bubble already shown: its size is asked again now, so that the layout and the
  // mask below take the new width (the label's own request would come only later).
  bubble_->updateGeometry();
  // The per-second status of live cameras comes through here: the wall places the panel again
  // only when its size may have changed.
  layout()->activate();
  // Has to follow the layout pass just above, because the mask is made from where the parts now
  // stand.
  updateMask();
  const QSize hint = sizeHint();
  if (hint != lastHint_) {
    // Stored before the signal, so a listener that leads back into `_update` finds the size
    // unchanged and the signal does not repeat.
    lastHint_ = hint;
    emit rebuilt();
  }
}

void CameraControls::paintEvent(QPaintEvent*) {
  if (!bar_) return;
  // The bar's plate, under its groups.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The bar less its outer margins from `_buildBar`; the strip left around it is where the shadow
  // is drawn.
  const QRectF plate = QRectF(bar_->geometry()).adjusted(6, 2, -6, -10);
  ui::drawShadow(p, plate, 14, QColor(0, 0, 0, 110), 4, 8);
  QPainterPath path;
  // Half a pixel inwards, so that the one-pixel border falls on whole pixels and stays sharp.
  path.addRoundedRect(plate.adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
  p.fillPath(path, QColor::fromRgba(0xF20A0D12));
  p.setPen(QPen(ui::pal::border, 1));
  p.drawPath(path);
}

void CameraControls::resizeEvent(QResizeEvent*) {
  // Places the parts for the new size first, as the mask reads their geometry.
  layout()->activate();
  updateMask();
}

// Cuts the panel down to its visible parts, so the wall shows and takes clicks between and beside
// them. It must run after each change of layout, or a part would be cut at its old place.
void CameraControls::updateMask() {
  QRegion shown;
  // `isHidden` asks whether the part itself was hidden. `isVisible` would also be false while the
  // panel is not yet shown, and the mask would come out empty.
  for (QWidget* part : {static_cast<QWidget*>(details_), static_cast<QWidget*>(settings_), bubble_, bar_})
    if (part && !part->isHidden()) shown += part->geometry();
  if (shown.isEmpty())
    clearMask();
  else
    setMask(shown);
}

// ---- actions ----------------------------------------------------------------------------------

void CameraControls::_say(std::optional<QString> text) {
  // The actions give no text when all went well, so nothing to say leaves a message already on
  // screen as it is.
  if (!text || gone_) return;
  message_ = std::move(text);
  // Starting again gives each new message its full time, and also restarts the timer where an
  // action had stopped it.
  messageTimer_->start(kMessageMs);
  _update();
}

void CameraControls::_move(PtzAction action) {
  if (!in_.video) return;
  // The values go in as arguments, because the coroutine copies those and captures would not
  // outlive this statement. The serial is the one at the moment of the press, so a later change of
  // camera does not redirect the command.
  spawn(
      [](QPointer<CameraControls> self, QPointer<WallVideo> video, QString serial, PtzAction action) -> QCoro::Task<> {
        QCoro::Task<std::optional<QString>> moving = video->ptz(serial, action);
        const std::optional<QString> why = co_await moving;
        if (self) self->_say(why);
      }(this, in_.video, camera_.serial(), action));
}

// Asked again for each use and not remembered, so a headset plugged in after a refusal counts at
// the next press.
QCoro::Task<SoundDevices> CameraControls::_soundDevices() const {
  return in_.soundDevices ? in_.soundDevices() : findSoundDevices();
}

void CameraControls::_toggleListen() {
  if (!in_.video) return;
  const QString serial = camera_.serial();
  // The opposite of what the video reports now, not of what the button last showed.
  const bool listen = !in_.video->listening().contains(serial);
  spawn([](QPointer<CameraControls> self, QPointer<WallVideo> video, QString serial, bool listen,
           bool talk) -> QCoro::Task<> {
    // Without speakers the camera is not asked for its sound: it would play nowhere.
    if (listen) {
      QCoro::Task<SoundDevices> looking = self->_soundDevices();
      const SoundDevices devices = co_await looking;
      if (!self || !video) co_return;
      if (!devices.output) {
        self->_say(kNoSoundOutput);
        co_return;
      }
    }
    // `audio` sets both directions at once, so the talk state from the moment of the click is
    // passed with it, and turning the sound on does not cut off someone speaking.
    QCoro::Task<std::optional<QString>> switching = video->audio(serial, listen, talk);
    const std::optional<QString> why = co_await switching;
    if (self) self->_say(why);
  }(this, in_.video, serial, listen, talking_));
}

// A press followed by a quick release shows the rules: the press takes turn 1 and looks for a
// microphone, the release takes turn 2, sees that nothing was sent and returns, and the search
// then finds turn 2 and stops. Had the start gone out, `talkSent_` would be true and the release
// would send the off.
void CameraControls::_setTalk(bool on, std::optional<QString> serial) {
  if (!in_.video) return;
  const QString which = serial.value_or(camera_.serial());
  const int turn = ++talkTurn_;
  // A release after a start that never went out (no microphone, or still looking) sends nothing.
  const bool sent = talkSent_;
  talkSent_ = false;
  talking_ = on;
  // The button says "Talking" from the press on, before the camera has answered.
  _update();
  if (!on && !sent) return;
  spawn(
      [](QPointer<CameraControls> self, QPointer<WallVideo> video, QString serial, bool on, int turn) -> QCoro::Task<> {
        if (on) {
          QCoro::Task<SoundDevices> looking = self->_soundDevices();
          const SoundDevices devices = co_await looking;
          // Released (or another camera chosen) while looking: the start is dropped.
          if (!self || !video || self->talkTurn_ != turn) co_return;
          // The button goes back although it may still be held. `talkSent_` was not set, so the
          // release that follows sends nothing.
          if (!devices.input) {
            self->talking_ = false;
            self->_update();
            self->_say(kNoMicrophone);
            co_return;
          }
          self->talkSent_ = true;
        }
        // The listening state is read at the moment of sending, after the search for a microphone,
        // so a change made meanwhile is not undone.
        QCoro::Task<std::optional<QString>> switching = video->audio(serial, video->listening().contains(serial), on);
        const std::optional<QString> why = co_await switching;
        if (!self) co_return;
        // A reason means that the camera did not do it, so the button returns to "Hold to talk"
        // before the reason is shown.
        if (why) {
          self->talking_ = false;
          self->_update();
        }
        self->_say(why);
      }(this, in_.video, which, on, turn));
}

void CameraControls::_snapshot() {
  if (!in_.video) return;
  const QString serial = camera_.serial();
  if (taking_.contains(serial)) return;  // the one asked for is still on its way
  taking_.insert(serial);
  // The file comes when the media plugin next draws the camera, which can take a while on a busy
  // PC: the words stay until it is there.
  message_ = kTakingPicture;
  // Stopped so that an earlier message's time does not take these words away; `_say` starts it
  // again with the result.
  messageTimer_->stop();
  _update();
  spawn([](QPointer<CameraControls> self, QPointer<WallVideo> video, QString serial, QString name) -> QCoro::Task<> {
    QCoro::Task<SnapshotResult> taking = video->snapshot(serial, name, picturesFolder());
    const SnapshotResult result = co_await taking;
    if (!self) co_return;
    // Removed before `_say`, whose pass through `_update` reads this set to put the picture button
    // back.
    self->taking_.remove(serial);
    // The saved file decides; without one the given reason is shown, and a plain sentence when
    // there is none.
    self->_say(result.file ? QStringLiteral("Picture saved in Pictures › Tarnwick Vaviviz")
                           : result.why.value_or(QStringLiteral("The picture was not saved.")));
  }(this, in_.video, serial, camera_.name()));
}

void CameraControls::_openPictures() {
  const QString folder = picturesFolder();
  // Makes the folder when no picture was saved yet, so there is something to open; one that exists
  // already is fine.
  if (!QDir().mkpath(folder)) return;
  // Said before asking, and held until the answer: with no xdg-open at all it comes at once.
  message_ = openingFolderWords();
  messageTimer_->stop();
  _update();
  showInFolder(
      folder, this, [this](const QString& words) { _say(words); },
      [this](const QString& words) {
        // These words replace only the opening message. If something else was said in the
        // meantime, that stays.
        if (message_ != openingFolderWords()) return;
        _say(words);
      });
}

void CameraControls::_toggleRecord() {
  // Between the stop and the finished files the recorder is saving, and a click then would be
  // taken for a new start or a second stop.
  if (!recorder_ || recorder_->saving(camera_.serial())) return;
  const Camera camera = camera_;
  // The recorder's state chooses between start and stop, not the label, which may be up to a
  // second old.
  if (!recorder_->since(camera.serial())) {
    spawn([](QPointer<CameraControls> self, QPointer<LocalRecorder> recorder, Camera camera) -> QCoro::Task<> {
      QCoro::Task<std::optional<QString>> starting = recorder->start(camera);
      const std::optional<QString> why = co_await starting;
      // No reason means that the recording started, so the hint on how to stop it takes the place
      // of one.
      if (self) self->_say(why ? why : QStringLiteral("Recording to this PC. Press again to stop."));
    }(this, recorder_, camera));
    return;
  }
  // Shown before the files are ready, as finishing them can take a while; the answer below
  // replaces it.
  _say(QStringLiteral("Saving the recording…"));
  spawn([](QPointer<CameraControls> self, QPointer<LocalRecorder> recorder, QString serial) -> QCoro::Task<> {
    QCoro::Task<QStringList> stopping = recorder->stop(serial);
    const QStringList files = co_await stopping;
    if (self)
      self->_say(files.isEmpty() ? QStringLiteral("Nothing was recorded.")
                                 : QStringLiteral("Saved in Videos › Tarnwick Vaviviz"));
  }(this, recorder_, camera.serial()));
}

void CameraControls::_toggleAlways() {
  if (!recorder_) return;
  const Camera camera = camera_;
  // The wanted state is fixed at the click and passed along, so the words afterwards match what
  // was asked even if the setting has changed again by then.
  const bool on = !recorder_->keeps(camera.serial());
  spawn([](QPointer<CameraControls> self, QPointer<LocalRecorder> recorder, Camera camera, bool on) -> QCoro::Task<> {
    QCoro::Task<> keeping = recorder->setKeep(camera, on);
    co_await keeping;
    // Both are needed below: the panel to speak and the recorder to be asked for its days.
    if (!self || !recorder) co_return;
    if (!on) {
      self->_say(QStringLiteral("No longer recorded all the time. What was recorded is saved."));
      co_return;
    }
    // Read after the wait, so the message gives the number in force by then: 1 ends in "1 day."
    // and 7 in "7 days."
    const int days = recorder->keepDays();
    self->_say((camera.cellular()
                    ? QStringLiteral("Recorded while on the wall, and its cloud clips are copied here. Kept ")
                    : QStringLiteral("Recorded all the time, in one-hour files, kept ")) +
               QString::number(days) + QStringLiteral(" day") + (days == 1 ? QString() : QStringLiteral("s")) +
               QStringLiteral("."));
  }(this, recorder_, camera, on));
}
