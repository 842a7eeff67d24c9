/*
 * Builds and runs the camera wall's window: a top bar, places at the sides, a main area that holds
 * one body at a time, and overlays above it. Change signals from the controller, the video bridge,
 * the feed and the recorder lead to _rebuild(), which compares the wanted state with the existing
 * widgets, makes or deletes what differs, and ends in _placeMain() for the geometry. User actions
 * set a few fields such as view_, alert_ or wallMode_ and then take the same path. Unless isScreen
 * is set, it also owns a recorder, whose start-up steps run in order once the first camera load
 * has ended.
 */
#include "app/wall/wall_screen.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>

#include "app/activity/activity_page.h"
#include "app/alerts/alert_banners.h"
#include "app/alerts/alert_feed.h"
#include "app/alerts/alert_viewer.h"
#include "app/alerts/alerts_panel.h"
#include "app/api/activity.h"
#include "app/api/api_client.h"
#include "app/api/camera_check.h"
#include "app/api/nerin.h"
#include "app/api/recordings.h"
#include "app/api/sd_card.h"
#include "app/api/session.h"
#include "app/api/support.h"
#include "app/help/help_page.h"
#include "app/nerin/nerin_page.h"
#include "app/platform/file_map.h"
#include "app/platform/guard.h"
#include "app/platform/vaviviz_settings.h"
#include "app/recordings/clip_player.h"
#include "app/recordings/cloud_copier.h"
#include "app/recordings/local_recorder.h"
#include "app/recordings/recordings_page.h"
#include "app/recordings/savers.h"
#include "app/reports/reports_page.h"
#include "app/ui/bar_button.h"
#include "app/ui/icons.h"
#include "app/ui/paint.h"
#include "app/ui/palette.h"
#include "app/ui/spinner.h"
#include "app/ui/text_styles.h"
#include "app/ui/vaviviz_page.h"
#include "app/video/wall_video.h"
#include "app/wall/camera_controls.h"
#include "app/wall/digital_zoom.h"
#include "app/wall/notice.h"
#include "app/wall/top_bar.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_view.h"

namespace {

const QColor kAmber = QColor::fromRgba(0xFFF59E0B);

// The black area with a small accent ring while the wall loads.
class _Loading : public QWidget {
 public:
  explicit _Loading(QWidget* parent) : QWidget(parent) {
    ring_ = new ui::Spinner(22, ui::pal::accent, 2, this);
    ring_->resize(ring_->sizeHint());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
  }
  // No layout holds the ring, so each resize centres it by hand: in an area of 400 x 300 a ring of
  // 24 x 24 goes to (188, 138).
  void resizeEvent(QResizeEvent*) override {
    ring_->move((width() - ring_->width()) / 2, (height() - ring_->height()) / 2);
  }

 private:
  ui::Spinner* ring_;
};

// The dark rounded plate of the trouble bar.
class _Plate : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Moved in by half a pixel on each side, so the one-pixel border, which is centred on the
    // path, covers whole pixels and is not cut off at the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(path, QColor::fromRgba(0xF20A0D12));
    p.setPen(QPen(ui::pal::border, 1));
    p.drawPath(path);
  }
};

class _Icon : public QWidget {
 public:
  _Icon(QString glyph, QColor colour, QWidget* parent) : QWidget(parent), glyph_(std::move(glyph)), colour_(colour) {
    setFixedSize(22, 22);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawIcon(p, QRectF(rect()), glyph_, colour_, 20);
  }

 private:
  QString glyph_;
  QColor colour_;
};

// One line of body text painted by hand. The trouble bar's layout takes its size from the minimum
// set in the constructor, since there is no size hint of its own.
class _Words : public QWidget {
 public:
  _Words(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    setObjectName(QStringLiteral("troubleText"));
    const QSizeF size = ui::textSize(ui::T::body(ui::pal::text), text_);
    // The width asked for is the text's own, capped at 420. int() drops the fraction and the 2
    // makes up for it: 180.6 becomes 182, and a text of 600 asks for 422, so a long camera name
    // cannot force the bar wider.
    setMinimumSize(int(std::min<qreal>(size.width(), 420)) + 2, int(size.height()) + 2);
  }
  const QString& text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    ui::drawText(p, QRectF(rect()), ui::T::body(ui::pal::text), text_, Qt::AlignLeft | Qt::AlignVCenter);
  }

 private:
  QString text_;
};

// No status at all counts as failed, so a selected camera that has none gets the trouble bar too.
bool failedState(const std::optional<TileStatus>& status) { return !status || status->failed(); }

// The recorder's hooks as the video bridge calls them; the recorder may be gone by then.
QCoro::Task<> pauseOn(QPointer<LocalRecorder> recorder, QString serial) {
  // Both parameters are taken by value and so live in the coroutine's own frame. A reference to
  // the caller's serial could dangle once the task is suspended.
  if (!recorder) co_return;
  QCoro::Task<> pausing = recorder->pause(serial);
  co_await pausing;
}

// Wired to the recorder's onHoldsChanged in _makeRecorder(). It returns a task, so the recorder
// can wait for the controller to finish with the new holds.
QCoro::Task<> refreshOn(QPointer<WallController> wall) {
  if (!wall) co_return;
  QCoro::Task<> applying = wall->refreshHolds();
  co_await applying;
}

// A memory-card stretch of an always-recorded camera, fetched into `file`.
QCoro::Task<> saveStretch(std::shared_ptr<SdCardRepository> card, Camera camera, SdSegment segment, QString file) {
  // The playlist is asked for from offset 0 over the segment's whole length, and its headers go
  // along with its url into the save. The shared pointer in this frame keeps the repository alive
  // across both waits, even if the screen is destroyed meanwhile.
  QCoro::Task<CardPlaylist> asking =
      card->play(camera.id(), segment.file, std::chrono::milliseconds(0), segment.seconds);
  const CardPlaylist playlist = co_await asking;
  QCoro::Task<QString> saving = saveCardStretch(playlist.url, file, playlist.headers);
  co_await saving;
}

}  // namespace

// The enum's value is the index into the table, so the names must stay in the order of the enum,
// and a new view needs an entry at its own place. The result is also part of the key by which
// _rebuildBody() tells pages apart, so two views must not share a name.
QString toString(VavivizView view) {
  static const char* names[] = {"wall", "recordings", "activity", "nerin", "reports", "help"};
  return QStringLiteral("VavivizView.") + QLatin1String(names[int(view)]);
}

// ---- _WallModeHint ----------------------------------------------------------------------------

_WallModeHint::_WallModeHint(QWidget* parent) : QWidget(parent), fade_(new QGraphicsOpacityEffect(this)) {
  setObjectName(QStringLiteral("wallModeHint"));
  // Clicks on the hint go through to the wall beneath it, also after it has faded, when the
  // invisible widget is still there.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  fade_->setOpacity(1.0);
  setGraphicsEffect(fade_);
  resize(sizeHint());
  QPointer<_WallModeHint> self(this);
  // The fade has no start value, so it runs from the present opacity of 1 down to 0. visible_
  // turns false when the fade begins, not when it ends. The widget itself stays until _rebuild()
  // deletes it on leaving wall mode; only the animation frees itself.
  QTimer::singleShot(kShownMs, this, [self] {
    if (!self) return;
    self->visible_ = false;
    auto* out = new QPropertyAnimation(self->fade_, "opacity", self);
    out->setDuration(kFadeMs);
    out->setEndValue(0.0);
    out->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

// Leaves 12 pixels at the left and right and 6 above and below: a text of 130 x 15 gives 154 x 27.
// The words must be the same as in paintEvent(), or the plate will not fit them.
QSize _WallModeHint::sizeHint() const {
  const QSizeF text = ui::textSize(ui::T::caption(ui::pal::textSecondary), QStringLiteral("Esc to leave wall mode"));
  return QSize(int(text.width()) + 24, int(text.height()) + 12);
}

void _WallModeHint::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  p.fillPath(path, QColor::fromRgba(0xB30A0D12));
  ui::drawText(p, QRectF(rect()), ui::T::caption(ui::pal::textSecondary), QStringLiteral("Esc to leave wall mode"),
               Qt::AlignCenter, false);
}

// ---- WallScreen -------------------------------------------------------------------------------

WallScreen::WallScreen(Inputs inputs, QWidget* parent)
    : QWidget(parent), in_(inputs), zoom_(std::make_unique<DigitalZoom>()) {
  setObjectName(QStringLiteral("wallScreen"));
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QPointer<WallScreen> screen(this);
  // This comes before the bar's inputs are filled, because they take the plain pointers as they
  // are at that moment. A recorder or settings object made later would not reach the bar.
  if (!in_.isScreen) {
    _makeRecorder();
    settings_ = new VavivizSettings(this);
  }
  _TopBar::Inputs bar;
  bar.settings = settings_;
  bar.recorder = recorder_;
  bar.feed = in_.feed;
  bar.controller = in_.controller;
  bar.video = in_.video;
  bar.session = in_.session;
  // The first press stores the opposite of what the automatic rule in _rail() shows, and from then
  // on the stored value decides. With two pages the rail is open by itself, so the press stores
  // false and closes it.
  bar.toggleRail = [screen] {
    if (!screen) return;
    screen->railOverride_ = !screen->_rail();
    screen->_rebuild();
  };
  bar.wallMode = [screen] {
    if (screen) spawn(screen->_setWallMode(true));
  };
  bar.isScreen = in_.isScreen;
  bar.hub = in_.hub;
  bar_ = new _TopBar(bar, this);
  column->addWidget(bar_);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  column->addLayout(row, 1);
  // Places of the camera rail, the tool rail and the status bar, filled by their own units.
  railPlace_ = new QWidget(this);
  railPlace_->setObjectName(QStringLiteral("cameraRailPlace"));
  railPlace_->setFixedWidth(0);
  // The rail is laid out at its full width and revealed from its left edge: a step of its slide
  // paints only the strip it uncovers.
  railPlace_->setAttribute(Qt::WA_StaticContents);
  // The filter turns a resize of this place, as of the tool rail's and the status bar's, into a
  // call of _placeRail().
  railPlace_->installEventFilter(this);
  row->addWidget(railPlace_);
  // The main area has no layout of its own: body and overlays lie on top of each other and
  // _placeMain() sets their geometry. The stretch of 1 gives it the width that the side places
  // leave.
  main_ = new QWidget(this);
  main_->setObjectName(QStringLiteral("mainArea"));
  main_->installEventFilter(this);
  row->addWidget(main_, 1);
  side_ = new QWidget(this);
  auto* sideColumn = new QVBoxLayout(side_);
  sideColumn->setContentsMargins(0, 0, 0, 0);
  side_->hide();
  row->addWidget(side_);
  toolRailPlace_ = new QWidget(this);
  toolRailPlace_->setObjectName(QStringLiteral("toolRailPlace"));
  toolRailPlace_->setFixedWidth(0);
  toolRailPlace_->installEventFilter(this);
  row->addWidget(toolRailPlace_);
  statusPlace_ = new QWidget(this);
  statusPlace_->setObjectName(QStringLiteral("statusBarPlace"));
  statusPlace_->setFixedHeight(0);
  statusPlace_->installEventFilter(this);
  column->addWidget(statusPlace_);

  QPointer<WallScreen> self(this);
  // One handler serves all the change signals. It may run often, because a rebuild keeps the
  // widgets whose key or state has not changed.
  auto again = [self] {
    if (self) guarded([&] { self->_rebuild(); });
  };
  if (in_.controller) connect(in_.controller, &WallController::changed, this, again);
  if (in_.video) connect(in_.video, &WallVideo::phaseChanged, this, again);
  // An open card page of a camera back from the erase of its card shows the card as it is now.
  if (in_.video)
    connect(in_.video, &WallVideo::backFromErase, this, [self](const QString& serial) {
      if (!self) return;
      if (auto* recordings = qobject_cast<RecordingsPage*>(self->page())) recordings->cardErased(serial);
    });
  if (in_.feed) connect(in_.feed, &AlertFeed::changed, this, again);

  if (settings_) {
    QPointer<VavivizSettings> settings(settings_);
    // The lambda captures nothing and gets its pointers as parameters. The closure is a temporary,
    // so captures would be gone after the first suspension, whereas parameters are copied into the
    // coroutine's frame. Both are tested again after the wait, since the window may have been
    // closed while the settings loaded.
    spawn([](QPointer<WallScreen> screen, QPointer<VavivizSettings> s) -> QCoro::Task<> {
      if (!s) co_return;
      QCoro::Task<> loading = s->load();
      co_await loading;
      if (screen && s && s->startInWallMode()) co_await screen->_setWallMode(true);
    }(self, settings));
  }
  // Builds the first state at once, without waiting for a signal; the body may well be the loading
  // ring at this point.
  _rebuild();
  setFocus();
}

WallScreen::~WallScreen() {
  // The hooks are cut and the copier is stopped while everything they use still exists. The
  // explicit deletes below are needed because QWidget would delete its children only after this
  // class's members, the zoom and the repositories among them, have been destroyed.
  _dispose();
  if (settings_) settings_->dispose();
  // Pages and overlays hold pointers to the conversations and the zoom: they go first.
  delete clipPlayer_;
  delete viewer_;
  delete body_;
  delete nerin_;
  delete reports_;
}

// Null on the wall, where body_ is a notice, the loading ring or the tiles. Callers find out which
// page they have with a cast, as the handler of backFromErase does.
QWidget* WallScreen::page() const { return view_ == VavivizView::wall ? nullptr : body_; }

// The order of the tests decides which state wins. A load in progress shows the ring even if an
// error is still set, and an empty camera list counts only after a load without error. Failed
// video comes last, so an account without cameras is told that first.
WallScreen::Body WallScreen::body() const {
  WallController* wall = in_.controller;
  if (wall->loading()) return Body::loading;
  if (wall->error()) return Body::loadFailed;
  if (wall->allCameras().isEmpty()) return Body::noCameras;
  if (in_.video && in_.video->phase() == VideoPhase::failed) return Body::videoFailed;
  return Body::wall;
}

// Made on first use and then kept, as with the getters below. The activity, nerin and reports
// pages all use this one object, and they hold a plain pointer to it, so it has to outlive them.
ActivityRepository* WallScreen::_activity() {
  if (!activity_) activity_ = std::make_unique<ActivityRepository>(in_.session->client());
  return activity_.get();
}
// The conversation belongs to the screen and not to the page, so it survives when the page is
// deleted on a change of view. It is made without a parent, and the destructor deletes it.
NerinChat* WallScreen::_nerin() {
  if (!nerin_) nerin_ = new NerinChat(in_.session->client());
  return nerin_;
}
// A second chat object, so that what is asked on the reports page does not mix with the
// conversation of the other page.
NerinChat* WallScreen::_reports() {
  if (!reports_) reports_ = new NerinChat(in_.session->client());
  return reports_;
}
CameraCheck* WallScreen::_check() {
  if (!check_) check_ = std::make_unique<CameraCheck>(in_.session->client());
  return check_.get();
}
SupportRepository* WallScreen::_support() {
  if (!support_) support_ = std::make_unique<SupportRepository>(in_.session->client());
  return support_.get();
}

// Shared and not unique, because the copier's callbacks hold copies: a fetch still under way keeps
// the repository alive after the screen has let go of it.
std::shared_ptr<RecordingsRepository> WallScreen::_recordings() {
  if (!recordings_) recordings_ = std::make_shared<RecordingsRepository>(in_.session->client());
  return recordings_;
}
std::shared_ptr<SdCardRepository> WallScreen::_card() {
  if (!card_) card_ = std::make_shared<SdCardRepository>(in_.session->client());
  return card_;
}

// The recorder of the main window, its holds and hooks, the copier, and the start-up chain that
// waits for the end of the first load.
void WallScreen::_makeRecorder() {
  QPointer<WallController> wall(in_.controller);
  // The recorder gets a lookup and not a camera list, so each question is answered from the
  // controller's present list. The answer is empty when the serial is no longer there or the
  // controller is gone.
  recorder_ = new LocalRecorder(
      [wall](const QString& serial) -> std::optional<Camera> {
        if (wall)
          for (const Camera& camera : wall->allCameras())
            if (camera.serial() == serial) return camera;
        return std::nullopt;
      },
      prefsStore(), in_.video, std::nullopt, this);
  QPointer<LocalRecorder> recorder(recorder_);
  // The controller pulls the two sets, busy and kept, whenever it calls this. Once the recorder is
  // gone it gets empty sets, so nothing is held on its behalf.
  in_.controller->holds = [recorder]() -> WallController::HoldSets {
    if (!recorder) return {};
    return {recorder->busy(), recorder->kept()};
  };
  recorder_->onHoldsChanged = [wall]() { return refreshOn(wall); };

  ApiClient* client = in_.session->client();
  // Without the right to read videos, or without an access token, no copier is made. copier_ then
  // stays null, which _startUp() and _dispose() both test for.
  if (in_.session->can(QStringLiteral("videos"), QStringLiteral("read")) && !client->accessToken().isEmpty()) {
    std::shared_ptr<RecordingsRepository> recordings = _recordings();
    std::shared_ptr<SdCardRepository> card = _card();
    CloudCopier::Callbacks callbacks;
    // Worked out anew at each call: only cameras that are cellular and also in the recorder's kept
    // set. A camera taken out of that set is therefore missing from the next answer.
    callbacks.cameras = [wall, recorder] {
      QList<Camera> out;
      if (!wall || !recorder) return out;
      const QSet<QString> kept = recorder->kept();
      for (const Camera& camera : wall->allCameras())
        if (camera.cellular() && kept.contains(camera.serial())) out.append(camera);
      return out;
    };
    callbacks.day = [recordings](QString serial, QDateTime day) { return recordings->day(serial, day); };
    callbacks.cardDay = [card](Camera camera, QDateTime day) { return card->day(camera.id(), day.date()); };
    callbacks.cardSave = [card](Camera camera, SdSegment segment, QString file) {
      return saveStretch(card, std::move(camera), std::move(segment), std::move(file));
    };
    // Read now, while the recorder surely exists, so that folderOf can still build a path from it
    // and the camera's name after the recorder has gone.
    const QString videos = recorder_->videosFolder();
    callbacks.folderOf = [recorder, videos](const Camera& camera) {
      return recorder ? recorder->folderOf(camera) : videos + '/' + safeName(camera.name(), camera.serial());
    };
    callbacks.keepDays = [recorder] { return recorder ? recorder->keepDays() : 7; };
    callbacks.log = [](const QString& line) { fprintf(stderr, "[station] %s\n", qPrintable(line)); };
    copier_ = std::make_unique<CloudCopier>(std::move(callbacks));
  }

  if (in_.video) {
    // Pausing returns a task, so the video side can wait until the recorder has really paused.
    // Resuming is a plain call with nothing to wait for.
    in_.video->pauseRecording = [recorder](QString serial) { return pauseOn(recorder, std::move(serial)); };
    in_.video->resumeRecording = [recorder](QString serial) {
      if (recorder) recorder->resume(serial);
    };
  }
  // The screen, and so the tiles' marks, follow the recorder.
  QPointer<WallScreen> self(this);
  // The tiles need a rebuild of their own here: _rebuild() keeps a wall body whose key is
  // unchanged, and a recording that starts or stops does not change that key.
  connect(recorder_, &LocalRecorder::changed, this, [self] {
    if (!self) return;
    guarded([&] {
      self->_rebuild();
      if (self->wallView_) self->wallView_->rebuild();
    });
  });
  // The first load's end starts the chain, also when the load failed.
  startUpWatch_ = connect(in_.controller, &WallController::changed, this, [self] {
    if (self) self->_startUp();
  });
  // Covers a load that had already ended before the connection above was made, when no further
  // signal may come. Both triggers may fire, and _startUp() lets only one through.
  QTimer::singleShot(0, this, [self] {
    if (self) self->_startUp();
  });
}

void WallScreen::_startUp() {
  // The live connection doubles as the "not yet started" mark. It is cleared before the chain is
  // spawned, so a second trigger returns here and the chain runs once.
  if (!startUpWatch_ || in_.controller->loading()) return;
  disconnect(startUpWatch_);
  startUpWatch_ = {};
  spawn(
      [](QPointer<WallScreen> self, QPointer<LocalRecorder> recorder, QPointer<WallController> wall) -> QCoro::Task<> {
        // Each step runs after the previous one, whether that succeeded or not.
        try {
          // The sweep is awaited before the restore begins, so the two never work at the same
          // time. Each has its own try block, which keeps an exception in the sweep from skipping
          // the restore.
          if (recorder) {
            QCoro::Task<> sweeping =
                recorder->sweep([wall](const QString& serial) { return wall ? wall->nameOf(serial) : std::nullopt; });
            co_await sweeping;
          }
        } catch (...) {
        }
        try {
          if (recorder) {
            QCoro::Task<> restoring = recorder->restore();
            co_await restoring;
          }
        } catch (...) {
        }
        // The screen may have been destroyed during the waits. The copier is its member, so it may
        // be touched only after this test.
        if (!self) co_return;
        if (self->copier_) self->copier_->start();
        self->startedUp_ = true;
      }(this, recorder_, in_.controller));
}

// Only _makeRecorder() sets these hooks, so without a recorder there is nothing to undo. The
// controller and the video bridge are not owned here; their hooks are cleared first, so they
// cannot call into a recorder that is shutting down. The copier stops before the recorder, because
// its callbacks ask the recorder for cameras, folders and days.
void WallScreen::_dispose() {
  if (startUpWatch_) disconnect(startUpWatch_);
  if (!recorder_) return;
  if (in_.controller) in_.controller->holds = nullptr;
  if (in_.video) {
    in_.video->pauseRecording = nullptr;
    in_.video->resumeRecording = nullptr;
  }
  if (copier_) copier_->stop();
  recorder_->dispose();
}

// The user's choice beats everything, even isScreen and a running load. Otherwise the rail appears
// only when the wall has more than one page: one page gives false, three give true.
bool WallScreen::_rail() const {
  if (railOverride_) return *railOverride_;
  // An enlarged camera is a page of its own, yet the wall has no more pages for it: the list
  // stays as it was.
  return !in_.isScreen && !in_.controller->loading() && in_.controller->arrangedPages() > 1;
}

// Brings the widgets into line with the fields and can be called at any time, also twice in a row.
// Code that changes view_, alert_, wallMode_ or alertsOpen_ has to call it, as nothing watches
// those fields.
void WallScreen::_rebuild() {
  const bool frame = !wallMode_;
  bar_->setVisible(frame);
  bar_->setScreenState(_rail(), view_ == VavivizView::wall);
  _rebuildFrame(frame);
  // The alerts panel: open, with a feed, and not in wall mode.
  const bool panel = frame && alertsOpen_ && in_.feed;
  if (panel && !panel_) {
    QPointer<WallScreen> self(this);
    WallController* wall = in_.controller;
    panel_ = new AlertsPanel(
        in_.feed, [wall](const QString& key) { return wall->nameOf(key); },
        [self](const VavivizAlert& a) {
          if (self) self->_showAlert(a);
        },
        [self] {
          if (self) self->_toggleAlerts();
        },
        side_);
    panel_->setFixedWidth(AlertsPanel::kWidth);
    side_->layout()->addWidget(panel_);
  } else if (!panel && panel_) {
    delete panel_;
    panel_ = nullptr;
  }
  side_->setVisible(panel);
  _rebuildBody();
  _rebuildOverlay();
  _rebuildClip();
  // The hint is made once per stay in wall mode. After fading it still exists, so later rebuilds
  // do not show it again; leaving deletes it, and the next entry gets a fresh one with a new
  // timer.
  if (wallMode_ && !hint_) {
    hint_ = new _WallModeHint(main_);
    hint_->show();
  } else if (!wallMode_ && hint_) {
    delete hint_;
    hint_ = nullptr;
  }
  // Placing comes last, because widgets made in the steps above have no useful geometry yet and
  // must be put in their stacking order.
  _placeMain();
}

// Makes a new page with main_ as its parent; the caller stores it in body_ and deletes it. Pages
// reach the screen only through callbacks, which test the guarded pointer first. The camera list
// is read once, here, while names are looked up again at each call.
QWidget* WallScreen::_makePage(VavivizView view) {
  QPointer<WallScreen> self(this);
  WallController* wall = in_.controller;
  auto showNamed = [self](const QString& text) {
    if (self) self->_showNamed(text);
  };
  auto nameOf = [wall](const QString& key) { return wall->nameOf(key); };
  const QList<Camera> cameras = wall->allCameras();
  switch (view) {
    case VavivizView::wall:
      return nullptr;
    case VavivizView::recordings:
      return _makeRecordingsPage();
    case VavivizView::activity: {
      ActivityRepository* repository = _activity();
      return new ActivityPage(
          [repository](int days, std::optional<QString> serial) { return repository->load(days, serial); }, cameras,
          showNamed, main_);
    }
    case VavivizView::nerin: {
      ActivityRepository* repository = _activity();
      AlertFeed* feed = in_.feed;
      NerinPage::Inputs inputs;
      inputs.chat = _nerin();
      inputs.loadCounts = [repository] { return repository->load(30); };
      inputs.alerts = [feed] { return feed ? feed->alerts() : QList<VavivizAlert>{}; };
      inputs.nameOf = nameOf;
      inputs.showNamed = showNamed;
      inputs.showAlert = [self](const VavivizAlert& a) {
        if (self) self->_showAlert(a);
      };
      return new NerinPage(inputs, main_);
    }
    case VavivizView::reports: {
      ReportsPage::Inputs inputs;
      inputs.chat = _reports();
      inputs.cameras = cameras;
      inputs.repository = _activity();
      inputs.showNamed = showNamed;
      inputs.canEmail = in_.session->can(QStringLiteral("analytics"), QStringLiteral("read"));
      return new ReportsPage(inputs, main_);
    }
    case VavivizView::help: {
      HelpPage::Inputs inputs;
      QPointer<WallVideo> video(in_.video);
      inputs.infoOf = [video](const QString& serial) { return video ? video->info(serial) : CameraInfo{}; };
      inputs.cameras = cameras;
      inputs.check = _check();
      inputs.support = _support();
      // Tells whether the camera has a tile on the wall page shown now. Tiles may be empty, hence
      // the test before the serial is read.
      auto onPage = [wall](const QString& serial) {
        for (const auto& tile : wall->tiles())
          if (tile && tile->serial() == serial) return true;
        return false;
      };
      inputs.phaseOf = [wall, onPage](const QString& serial) -> std::optional<QString> {
        if (!onPage(serial)) return std::nullopt;
        const auto status = wall->statusOf(serial);
        return status ? std::optional<QString>(status->state) : std::nullopt;
      };
      inputs.checkFirst = helpSerial_;
      // On the page, the tile's status decides: a first new try (attempt 1) does not yet count as
      // not playing, a second one (attempt 2) does, and a failed state does at once. A camera on
      // another page, or one without a status, is judged by whether it is online.
      inputs.notPlaying = [wall, onPage](const Camera& camera) {
        if (onPage(camera.serial())) {
          // A camera whose retry failed too is not called fine, though the engine still tries it.
          if (const auto status = wall->statusOf(camera.serial()))
            return status->failed() || (status->tryingAgain() && status->attempt >= 2);
        }
        return !camera.online();
      };
      return new HelpPage(inputs, main_);
    }
  }
  return nullptr;
}

// The key names what the body shows: view and camera for a page, state and error text for the
// wall. While it stays the same the widget is kept, with whatever state it holds. Asking for help
// about another camera, or a load failing with a different message, changes the key and makes the
// body anew.
void WallScreen::_rebuildBody() {
  WallController* wall = in_.controller;
  QString key;
  Body kind = Body::wall;
  if (view_ != VavivizView::wall) {
    key = toString(view_) + '/' + helpSerial_.value_or(QString());
    // A deleted clip makes the Recordings page anew.
    if (view_ == VavivizView::recordings) key += QStringLiteral("/recordings-") + QString::number(recordingsKey_);
  } else {
    kind = body();
    key = QStringLiteral("body/%1/%2").arg(int(kind)).arg(kind == Body::loadFailed ? *wall->error() : QString());
  }
  if (key != bodyKey_) {
    // The wall view, banners, trouble bar and controls are children of the body and die with it,
    // so their pointers are cleared here. troubleKey_ must be cleared too: with the old key left
    // in place, _rebuildTrouble() would take the bar as still present and return early.
    delete body_;
    body_ = nullptr;
    wallView_ = nullptr;
    banners_ = nullptr;
    trouble_ = nullptr;
    troubleKey_.clear();
    controls_ = nullptr;
    bodyKey_ = key;
    if (view_ != VavivizView::wall) {
      body_ = _makePage(view_);
    } else {
      QPointer<WallController> model(wall);
      switch (kind) {
        case Body::loading:
          body_ = new _Loading(main_);
          break;
        case Body::loadFailed:
          body_ = new _Notice(
              ui::icon::cloudOff, QStringLiteral("Could not load the cameras"), *wall->error(),
              QStringLiteral("Try again"),
              [model] {
                if (model) spawn(model->load());
              },
              main_);
          break;
        case Body::noCameras:
          body_ = new _Notice(QStringLiteral("videocam_off"), QStringLiteral("No cameras on this account yet"),
                              QStringLiteral("Add cameras in the Tarnwick™ mobile app. They appear here as soon as "
                                             "they are added."),
                              std::nullopt, {}, main_);
          break;
        case Body::videoFailed:
          body_ = new _Notice(ui::icon::error, QStringLiteral("Video could not start on this computer"),
                              QStringLiteral("Close the station and open it again. If it keeps happening, the "
                                             "graphics driver may need updating."),
                              std::nullopt, {}, main_);
          break;
        case Body::wall: {
          body_ = new QWidget(main_);
          body_->setObjectName(QStringLiteral("wallBody"));
          // The children here are placed by hand. Qt reports a child's changed size hint to its
          // parent as a LayoutRequest, and the filter answers that with _placeMain().
          body_->installEventFilter(this);
          WallView::Inputs inputs;
          inputs.controller = wall;
          inputs.video = in_.video;
          inputs.feed = in_.feed;
          inputs.zoom = zoom_.get();
          inputs.textures = in_.textures;
          if (recorder_) {
            QPointer<LocalRecorder> recorder(recorder_);
            inputs.isRecording = [recorder](const QString& serial) {
              return recorder && recorder->since(serial).has_value();
            };
          }
          wallView_ = new WallView(inputs, body_);
          if (in_.feed) {
            QPointer<WallScreen> self(this);
            banners_ = new AlertBanners(
                in_.feed, [wall](const QString& key) { return wall->nameOf(key); },
                [self](const VavivizAlert& a) {
                  if (self) self->_showAlert(a);
                },
                body_);
          }
          break;
        }
      }
    }
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    if (body_) body_->show();
  }
  // wallView_ is set only for the tiles, so pages, notices and the loading ring get neither bar.
  // This runs on each rebuild, also when the body was kept, because selection and status change
  // without changing its key.
  if (wallView_) {
    _rebuildTrouble();
    _rebuildControls();
  }
}

// The controls of a selected camera of this page that plays live.
void WallScreen::_rebuildControls() {
  WallController* wall = in_.controller;
  std::optional<Camera> camera;
  if (const auto selected = wall->selected())
    for (const auto& tile : wall->tiles())
      if (tile && tile->serial() == *selected) camera = tile;
  // Only the exact state "live" brings the controls. A camera that is neither live nor failed gets
  // neither the controls nor the trouble bar.
  const bool live = camera && [&] {
    const auto status = wall->statusOf(camera->serial());
    return status && status->state == QLatin1String("live");
  }();
  if (!live) {
    delete controls_;
    controls_ = nullptr;
    return;
  }
  // Selecting another live camera keeps the panel and only hands it the new camera, so it is not
  // deleted and built again.
  if (controls_) {
    controls_->setCamera(*camera);
    return;
  }
  CameraControls::Inputs inputs;
  inputs.zoom = zoom_.get();
  inputs.canUpdate = in_.session->can(QStringLiteral("devices"), QStringLiteral("update"));
  inputs.canControl = in_.session->can(QStringLiteral("devices"), QStringLiteral("control"));
  // Without the right to read videos the panel gets no recorder, although the screen may have one.
  if (in_.session->can(QStringLiteral("videos"), QStringLiteral("read"))) inputs.recorder = recorder_;
  inputs.controller = wall;
  inputs.video = in_.video;
  controls_ = new CameraControls(inputs, *camera, body_);
  QPointer<WallScreen> self(this);
  // The panel's height follows its cards and message: placed again at once, and once more after
  // its layout has settled.
  connect(controls_, &CameraControls::rebuilt, this, [self] {
    if (!self || !self->controls_) return;
    // Makes the layout compute its sizes now and not at a later event, so that _placeMain() reads
    // a current size hint.
    self->controls_->layout()->activate();
    self->_placeMain();
    QTimer::singleShot(0, self, [self] {
      if (self) self->_placeMain();
    });
  });
  controls_->show();
}

// The bar under a selected camera of this page that does not play.
void WallScreen::_rebuildTrouble() {
  WallController* wall = in_.controller;
  std::optional<Camera> camera;
  if (const auto selected = wall->selected())
    for (const auto& tile : wall->tiles())
      if (tile && tile->serial() == *selected) camera = tile;
  std::optional<TileStatus> status;
  if (camera) status = wall->statusOf(camera->serial());
  // Away for a restart the user asked for is not trouble: its tile says it restarts.
  const bool restarting = camera && in_.video && in_.video->restarting(camera->serial());
  const bool trouble = camera && failedState(status) && !restarting;
  const bool refused = trouble && status && status->state == QLatin1String("authFailed");
  // Holds all that the bar's words and buttons depend on. When "S1/Door" turns into
  // "S1/Door/refused" the bar is built again with other words and buttons, and a new name does the
  // same. With an equal key the bar stays as it is, so frequent rebuilds do not replace a button
  // while it is being pressed.
  const QString key = trouble ? camera->serial() + '/' + camera->name() + (refused ? "/refused" : "") : QString();
  if (key == troubleKey_) return;
  troubleKey_ = key;
  delete trouble_;
  trouble_ = nullptr;
  if (!trouble) return;
  QPointer<WallScreen> self(this);
  QPointer<WallController> model(wall);
  // The buttons' handlers run long after this function has returned, so they capture a copy of the
  // camera and not the local optional.
  const Camera cam = *camera;
  auto* plate = new _Plate(body_);
  plate->setObjectName(QStringLiteral("troubleBar"));
  auto* row = new QHBoxLayout(plate);
  row->setContentsMargins(14, 8, 8, 8);
  row->setSpacing(8);
  row->addWidget(new _Icon(QStringLiteral("warning_amber"), kAmber, plate));
  row->addWidget(new _Words(cam.name() + (refused ? QStringLiteral(" refused its password: the camera needs a reset.")
                                                  : QStringLiteral(" is not playing.")),
                            plate));
  // With a refused password there is no button for trying again; the bar then offers only the way
  // to a reset and Close.
  if (!refused) {
    auto* retry =
        new ui::BarButton({QStringLiteral("refresh"),
                           QStringLiteral("Connect to this camera again now, instead of waiting for the next try"),
                           QStringLiteral("Try again now"),
                           false,
                           {},
                           [model, cam] {
                             if (model) spawn(model->retry(cam));
                           }},
                          plate);
    retry->setObjectName(QStringLiteral("tryAgainNow"));
    row->addWidget(retry);
  }
  auto* check =
      new ui::BarButton({QStringLiteral("help_outline"),
                         QStringLiteral("Check this camera: is it asleep, out of data, switched off, or stuck?"),
                         refused ? QStringLiteral("How to reset it") : QStringLiteral("Find out why"),
                         false,
                         {},
                         [self, cam] {
                           if (self) self->_checkCamera(cam);
                         },
                         true},
                        plate);
  check->setObjectName(QStringLiteral("checkCamera"));
  row->addWidget(check);
  auto* close = new ui::BarButton({ui::icon::close,
                                   QStringLiteral("Close"),
                                   {},
                                   false,
                                   {},
                                   [model] {
                                     if (model) model->select(std::nullopt);
                                   }},
                                  plate);
  close->setObjectName(QStringLiteral("closeTrouble"));
  row->addWidget(close);
  trouble_ = plate;
  trouble_->show();
}

// The alert viewer over the main area (not in wall mode).
void WallScreen::_rebuildOverlay() {
  // Wall mode hides the viewer but leaves alert_ set, so the same alert comes back on leaving wall
  // mode.
  const bool show = alert_ && !wallMode_;
  if (!show) {
    // The viewer's own buttons and keys close it: their handlers are still running here, so it
    // goes once control is back in the event loop.
    if (viewer_) {
      viewer_->hide();
      viewer_->deleteLater();
      viewer_ = nullptr;
    }
    return;
  }
  const QList<VavivizAlert> alerts = in_.feed ? in_.feed->alerts() : QList<VavivizAlert>{};
  if (viewer_) {
    // Also for the same alert: its place in the list and its age follow the feed.
    viewer_->setAlert(*alert_, alerts);
    return;
  }
  QPointer<WallScreen> self(this);
  WallController* wall = in_.controller;
  // The lambda is not a coroutine itself; it only returns a task. So its captured pointer is read
  // before any suspension, and a vanished screen gives a task that yields no clip.
  AlertViewer::ClipFor clipFor = [self](VavivizAlert alert) -> QCoro::Task<std::optional<Recording>> {
    if (!self) return []() -> QCoro::Task<std::optional<Recording>> { co_return std::nullopt; }();
    return self->_clipFor(std::move(alert));
  };
  AlertViewer::Inputs inputs{*alert_,
                             alerts,
                             [wall](const QString& key) { return wall->nameOf(key); },
                             clipFor,
                             [self](const VavivizAlert& a) {
                               if (self) self->_showAlert(a);
                             },
                             [self](const Recording& clip) {
                               if (self) self->_playClip(clip, {clip});
                             },
                             [self](const VavivizAlert& a) {
                               // The alert is closed first, then the wall is shown, and the camera
                               // is revealed last, when the tiles are there to show it. The viewer
                               // is only marked for deletion by _closeAlert(), so this handler can
                               // run to its end. An alert without a camera key just leads to the
                               // wall.
                               if (!self) return;
                               self->_closeAlert();
                               self->_go(VavivizView::wall);
                               if (!a.cameraKey().isEmpty())
                                 spawn([](QPointer<WallController> model, QString serial) -> QCoro::Task<> {
                                   if (!model) co_return;
                                   QCoro::Task<bool> revealing = model->revealSerial(serial);
                                   co_await revealing;
                                 }(self->in_.controller, a.cameraKey()));
                             },
                             [self] {
                               if (self) self->_closeAlert();
                             },
                             {}};
  if (AlertFeed* feed = in_.feed) inputs.now = [feed] { return feed->changedAt(); };
  viewer_ = new AlertViewer(inputs, main_);
  viewer_->show();
  viewer_->raise();
  // Gives the viewer the keyboard; _closeAlert() takes it back for the screen.
  viewer_->setFocus();
}

// Sets the geometry of all that lies in the main area; absent parts are skipped. The order of the
// raise() calls is the stacking order: viewer above body, clip player above viewer, and the
// wall-mode hint on top. The bars are children of the body, so their coordinates count from its
// corner.
void WallScreen::_placeMain() {
  const QRect area = main_->rect();
  if (body_) body_->setGeometry(area);
  if (wallView_) wallView_->setGeometry(body_->rect());
  if (banners_) {
    const QSize size = banners_->sizeHint();
    // Centred at the top, 12 pixels down, and never wider than the body: a hint of 360 in a body
    // of 1000 starts at x = 320.
    const int w = std::min(size.width(), body_->width());
    banners_->setGeometry((body_->width() - w) / 2, 12, w, std::max(size.height(), 0));
    banners_->raise();
  }
  if (trouble_) {
    const QSize size = trouble_->sizeHint();
    // Keeps at least 12 pixels free on each side: in a body 400 wide the bar gets at most 376 and
    // then starts at x = 12.
    const int w = std::min(size.width(), body_->width() - 24);
    trouble_->setGeometry((body_->width() - w) / 2, body_->height() - 16 - size.height(), w, size.height());
    trouble_->raise();
  }
  if (controls_) {
    // The panel is told the width it may use before it is asked for its size, and the height is
    // then asked for the width it really gets. In a body of 800 x 600, a panel 500 wide and 90
    // high goes to (150, 494), 16 pixels above the lower edge.
    controls_->setRoom(body_->width() - 24);
    const int w = std::min(controls_->sizeHint().width(), body_->width() - 24);
    const int h = controls_->hasHeightForWidth() ? controls_->heightForWidth(w) : controls_->sizeHint().height();
    controls_->setGeometry((body_->width() - w) / 2, body_->height() - 16 - h, w, h);
    controls_->updateMask();
    controls_->raise();
  }
  // Only the bar: the cards above it leave the names at the tiles' feet (on the left) clear.
  if (wallView_) wallView_->setCovered(controls_ ? controls_->barGeometry().translated(controls_->pos()) : QRect());
  if (viewer_) {
    viewer_->setGeometry(area);
    viewer_->raise();
  }
  if (clipPlayer_) {
    clipPlayer_->setGeometry(area);
    clipPlayer_->raise();
  }
  if (hint_) {
    const QSize size = hint_->sizeHint();
    // Bottom right, 14 pixels from the side and 12 from the lower edge: a hint of 154 x 27 in an
    // area of 1280 x 720 goes to (1112, 681).
    hint_->setGeometry(area.width() - 14 - size.width(), area.height() - 12 - size.height(), size.width(),
                       size.height());
    hint_->raise();
  }
}

// Watches without consuming: false lets each event go on to its widget. _placeMain() resizes the
// body, which brings another Resize here, but the round ends there because setting an unchanged
// geometry sends no further event.
bool WallScreen::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == main_ || watched == body_) &&
      (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
    _placeMain();
  if ((watched == railPlace_ || watched == toolRailPlace_ || watched == statusPlace_) &&
      event->type() == QEvent::Resize)
    _placeRail();
  return false;
}

// ---- callbacks --------------------------------------------------------------------------------

void WallScreen::_showNamed(const QString& text) {
  // The text may be a serial or a name, and the first match wins, so of two cameras with the same
  // name the earlier one in the list is shown. A text that matches nothing changes nothing. The
  // serial goes into the coroutine by value, since the loop's reference does not outlast this
  // call.
  for (const Camera& camera : in_.controller->allCameras()) {
    if (camera.serial() != text && camera.name() != text) continue;
    _go(VavivizView::wall);
    spawn([](QPointer<WallController> wall, QString serial) -> QCoro::Task<> {
      if (!wall) co_return;
      QCoro::Task<bool> revealing = wall->revealSerial(serial);
      co_await revealing;
    }(in_.controller, camera.serial()));
    return;
  }
}

// Sets view_ directly and not through _go(), which returns early when help is already open. The
// new serial changes the body's key, so the rebuild makes a page for this camera even then.
void WallScreen::_checkCamera(const Camera& camera) {
  helpSerial_ = camera.serial();
  view_ = VavivizView::help;
  _rebuild();
}

// Alerts are marked as seen on opening only; closing the panel leaves them as they are.
void WallScreen::_toggleAlerts() {
  alertsOpen_ = !alertsOpen_;
  if (alertsOpen_ && in_.feed) in_.feed->markSeen();
  _rebuild();
}

// Also used for calls that change nothing, such as turning wall mode on twice, which is why the
// earlier value is kept in `was`. The contents are rebuilt before the window changes its size.
QCoro::Task<> WallScreen::_setWallMode(bool on) {
  const bool was = wallMode_;
  wallMode_ = on;
  _rebuild();
  // The window manager's full screen; a failure or no window manager is ignored. Leaving it
  // gives the window back the state it had (normal, maximised) before.
  QWidget* window = this->window();
  // Only a window that contains this screen is switched; a screen that is itself the top-level
  // window keeps its state.
  if (window && window != this) {
    if (on) {
      // Remembered only on a real entry, as a second call would find the window already in full
      // screen. A maximised window is stored as maximised; the full-screen and minimised bits are
      // taken out, so leaving can restore neither of them.
      if (!was) beforeWallMode_ = window->windowState() & ~(Qt::WindowFullScreen | Qt::WindowMinimized);
      window->showFullScreen();
    } else if (was && window->isFullScreen()) {
      window->setWindowState(beforeWallMode_);
      window->show();
    }
  }
  setFocus();
  co_return;
}

// The clip is dropped because its player lies above the viewer and would cover the newly chosen
// alert. An open viewer is reused by _rebuildOverlay() and just gets the new alert.
void WallScreen::_showAlert(const VavivizAlert& alert) {
  alert_ = alert;
  clip_.reset();
  _rebuild();
}

void WallScreen::_closeAlert() {
  alert_.reset();
  _rebuild();
  // The viewer had the keyboard focus; without this, key presses would no longer come to the
  // screen after it closes.
  setFocus();
}

// Choosing the view that is already open does nothing, so its page is not rebuilt. The screen
// takes the focus only for the wall; on a page it is left alone.
void WallScreen::_go(VavivizView view) {
  if (view == view_) return;
  view_ = view;
  _rebuild();
  if (view == VavivizView::wall) setFocus();
}
