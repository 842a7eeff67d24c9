/*
 * Lays out the window's top bar and fits its labels to the width available. The constructor adds
 * the widgets from left to right, leaves out those whose inputs are missing, and ends with a first
 * `refresh`. Controller and recorder changes, a switch of view and resizes that affect the fit
 * come back to `refresh`. It picks a width class, lets `_fill` push the state into the widgets,
 * and steps the class down while the contents are too wide. The background is painted from a
 * cached pixmap.
 */
#include "app/wall/top_bar.h"

#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>

#include "app/alerts/alert_feed.h"
#include "app/api/session.h"
#include "app/recordings/local_recorder.h"
#include "app/recordings/recording_marks.h"
#include "app/ui/bar_button.h"
#include "app/ui/booth_clock.h"
#include "app/ui/brand.h"
#include "app/ui/drag_area.h"
#include "app/ui/icons.h"
#include "app/ui/palette.h"
#include "app/ui/window_buttons.h"
#include "app/wall/account_menu.h"
#include "app/wall/layout_menu.h"
#include "app/wall/pager.h"
#include "app/wall/screen_menu.h"
#include "app/wall/sos_button.h"
#include "app/wall/site_menu.h"
#include "app/wall/wall_controller.h"

_TopBar::_TopBar(Inputs inputs, QWidget* parent) : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("topBar"));
  setFixedHeight(kHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 0, 0, 0);
  row->setSpacing(2);
  // The layout puts no size limits on the bar, so the bar can become narrower than its contents.
  // `refresh` answers that by dropping labels.
  row->setSizeConstraint(QLayout::SetNoConstraint);
  QPointer<_TopBar> self(this);
  railSwitch_ = new ui::BarButton({QStringLiteral("menu"),
                                   {},
                                   {},
                                   false,
                                   {},
                                   [self] {
                                     if (self && self->in_.toggleRail) self->in_.toggleRail();
                                   }},
                                  this);
  railSwitch_->setObjectName(QStringLiteral("cameraListSwitch"));
  row->addWidget(railSwitch_);
  wordmark_ = new ui::Wordmark(14, in_.isScreen ? QStringLiteral("Extra screen") : QString(), this);
  wordmark_->setObjectName(QStringLiteral("wordmark"));
  row->addSpacing(4);
  row->addWidget(wordmark_);
  divider1_ = new ui::BarDivider(this);
  divider1_->setObjectName(QStringLiteral("divider"));
  row->addWidget(divider1_);
  site_ = new _SiteMenu(in_.controller, this);
  row->addWidget(site_);
  drag_ = new ui::DragArea(this);
  drag_->setObjectName(QStringLiteral("dragArea"));
  drag_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  drag_->setMinimumWidth(kDragRoom);
  row->addWidget(drag_, 1);
  pager_ = new _Pager(in_.controller, false, this);
  row->addWidget(pager_);
  layout_ = new _LayoutMenu(in_.controller, false, this);
  row->addWidget(layout_);
  fullScreen_ = new ui::BarButton({ui::icon::fullscreen,
                                   QStringLiteral("Cameras only, on the whole screen (F11). Esc comes back"),
                                   {},
                                   false,
                                   {},
                                   [self] {
                                     if (self && self->in_.wallMode) self->in_.wallMode();
                                   }},
                                  this);
  fullScreen_->setObjectName(QStringLiteral("fullScreenSwitch"));
  row->addWidget(fullScreen_);
  // Widgets that depend on an input are built only when it is there, so later code checks their
  // pointers before use.
  if (in_.hub) {
    screens_ = new _ScreenMenu(in_.controller, in_.hub, false, this);
    row->addWidget(screens_);
  }
  divider2_ = new ui::BarDivider(this);
  divider2_->setObjectName(QStringLiteral("wallDivider"));
  row->addWidget(divider2_);
  if (in_.recorder) {
    rec_ = new _RecordingMark(in_.recorder, this);
    rec_->setObjectName(QStringLiteral("recordingMark"));
    row->addWidget(rec_);
  }
  if (!in_.isScreen) {
    // The callbacks below hold a guarded pointer and cope with a controller that is gone: the
    // camera list is then empty and nothing counts as selected.
    QPointer<WallController> wall(in_.controller);
    notRecorded_ =
        new _NotRecordedMark([wall] { return wall ? wall->allCameras() : QList<Camera>(); }, in_.video, this);
    // The mark needs its own connection because `_fill` does not refresh it.
    if (in_.controller) connect(in_.controller, &WallController::changed, notRecorded_, &_NotRecordedMark::refresh);
    notRecorded_->setObjectName(QStringLiteral("notRecordedMark"));
    row->addWidget(notRecorded_);
  }
  // The feed only decides whether the button exists; none of the values passed to it come from the
  // feed. Without a session the client is null and `canUpdate` is false.
  if (!in_.isScreen && in_.feed) {
    QPointer<WallController> wall(in_.controller);
    SosButton::Inputs sos;
    sos.api = in_.session ? in_.session->client() : nullptr;
    sos.canUpdate = in_.session && in_.session->can(QStringLiteral("devices"), QStringLiteral("update"));
    sos.onSaved = [wall]() -> QCoro::Task<> {
      if (wall) co_await wall->refresh();
    };
    // Looks the camera up afresh on each call, so the answer follows the current selection. A
    // selected serial that is not in the camera list gives no camera.
    sos.selected = [wall]() -> std::optional<Camera> {
      if (!wall || !wall->selected()) return std::nullopt;
      for (const Camera& camera : wall->allCameras())
        if (camera.serial() == *wall->selected()) return camera;
      return std::nullopt;
    };
    sos_ = new SosButton(std::move(sos), this);
    row->addSpacing(6);
    row->addWidget(sos_);
    row->addSpacing(6);
  }
  clock_ = new ui::BoothClock(this);
  clock_->setObjectName(QStringLiteral("clock"));
  row->addWidget(clock_);
  if (!in_.isScreen) {
    _AccountMenu::Inputs account{in_.session, in_.settings, in_.feed, std::nullopt, {}, {}};
    // Without a recorder the field keeps the `nullopt` set above.
    if (in_.recorder) account.recorder = keepDaysOf(in_.recorder);
    account_ = new _AccountMenu(account, false, this);
    row->addWidget(account_);
  }
  row->addSpacing(4);
  caption_ = new ui::WindowButtons(this);
  caption_->setObjectName(QStringLiteral("captionButtons"));
  row->addWidget(caption_);

  auto again = [self] {
    if (self) self->refresh();
  };
  if (in_.controller) connect(in_.controller, &WallController::changed, this, again);
  if (in_.recorder) connect(in_.recorder, &LocalRecorder::changed, this, again);
  // Runs after every widget exists, because `_fill` uses the site menu, pager, layout menu and
  // dividers without checking them.
  refresh();
}

_TopBar::~_TopBar() = default;

void _TopBar::setScreenState(bool railShown, bool wallView) {
  if (railShown == railShown_ && wallView == wallView_) return;
  // Must be worked out before the fields are overwritten, or the comparison would find no change
  // and the wall controls would keep their old visibility.
  const bool view = wallView != wallView_;
  railShown_ = railShown;
  wallView_ = wallView;
  // The rail comes and goes with layout switches, right after the bar followed the model: only
  // its switch shows it.
  if (view)
    refresh();
  else
    _refreshRailSwitch();
}

// Reads `wide_`, so the width class has to be settled first. `_fill` calls this as well, which
// keeps the label right after a step down.
void _TopBar::_refreshRailSwitch() {
  railSwitch_->setVisible(wallView_);
  railSwitch_->setIcon(railShown_ ? QStringLiteral("menu_open") : QStringLiteral("menu"));
  const QString railLabel = wide_ ? QStringLiteral("Cameras") : QString();
  if (railSwitch_->label() != railLabel) railSwitch_->setLabel(railLabel);
  railSwitch_->setTooltip(railShown_ ? QStringLiteral("Hide the list of cameras")
                                     : QStringLiteral("Show the list of cameras"));
  if (railSwitch_->active() != railShown_) railSwitch_->setActive(railShown_);
}

void _TopBar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // These are the classes by width alone, while `wide_` and `veryWide_` may have been stepped
  // down. After a step down they differ, so each resize tries the fuller labels again. The
  // contents are measured here only if the classes agree.
  const bool wide = width() >= kWide, veryWide = width() >= kVeryWide;
  // A bar that stepped down may fit its class again, and one that fitted may no longer.
  if (wide != wide_ || veryWide != veryWide_ || _facesWidth() > width()) refresh();
}

// The drag area counts with its least width. Faces change their labels within this pass, while
// the layouts keep the hints they cached before: those are dropped from the innermost out.
int _TopBar::_facesWidth() const {
  const QList<QWidget*> faces = findChildren<QWidget*>();
  // `findChildren` lists a parent ahead of its descendants, so walking backwards reaches the inner
  // widgets first.
  for (auto it = faces.crbegin(); it != faces.crend(); ++it) (*it)->updateGeometry();
  layout()->invalidate();
  return layout()->sizeHint().width();
}

void _TopBar::refresh() {
  // Starts again from the plain width, which lets a bar that had stepped down regain its labels.
  wide_ = width() >= kWide;
  veryWide_ = width() >= kVeryWide;
  _fill();
  // Faces wider than the bar would be cut and leave the window nothing to drag by: the labels of
  // the wider classes give way first.
  while ((veryWide_ || wide_) && _facesWidth() > width()) {
    // One class goes per pass. From very wide, the first pass clears `veryWide_` and the second
    // `wide_`; then the loop ends even if the contents still do not fit.
    if (veryWide_)
      veryWide_ = false;
    else
      wide_ = false;
    // The labels have to change before the loop condition measures again.
    _fill();
  }
}

void _TopBar::_fill() {
  WallController* wall = in_.controller;
  // The wall controls need a controller that has finished loading, at least one camera, and the
  // wall as the current view.
  controls_ = wall && !wall->loading() && !wall->allCameras().isEmpty() && wallView_;

  // 1: the camera-list switch.
  _refreshRailSwitch();
  // 2: the word mark.
  const QString suffix = in_.isScreen ? QStringLiteral("Extra screen")
                         : veryWide_  ? QStringLiteral("Vaviviz")
                                      : QString();
  if (wordmark_->suffix() != suffix) wordmark_->setSuffix(suffix);
  // 4: the site menu.
  site_->refresh();
  // 6 to 10: the wall controls.
  pager_->setVisible(controls_);
  if (screens_) screens_->setVisible(controls_);
  layout_->setVisible(controls_);
  fullScreen_->setVisible(controls_);
  divider2_->setVisible(controls_);
  // Hidden controls are not refreshed. They catch up in the same pass that shows them again.
  if (controls_) {
    pager_->refresh(wide_);
    layout_->refresh(wide_);
    const QString fullLabel = wide_ ? QStringLiteral("Full screen") : QString();
    if (fullScreen_->label() != fullLabel) fullScreen_->setLabel(fullLabel);
    if (screens_) screens_->refresh(wide_);
  }
  // 11: the REC mark, only while something records.
  if (rec_) rec_->setVisible(in_.recorder && in_.recorder->anyRecording());
  // 15: the account menu.
  if (account_) account_->refresh(veryWide_);
}

QStringList _TopBar::places() const {
  QStringList out;
  for (int i = 0; i < layout()->count(); ++i) {
    QWidget* w = layout()->itemAt(i)->widget();
    // Spacings have no widget. `isVisibleTo` ignores whether the bar itself is on screen, so the
    // list also works before it is shown.
    if (!w || !w->isVisibleTo(this)) continue;
    // The pager can be set visible here and still report that it is not shown.
    if (w == pager_ && !pager_->shown()) continue;
    out.append(w->objectName());
  }
  return out;
}

// From a picture made once per size: the bar paints under every child that repaints (the clock
// each second, the faces on model changes).
void _TopBar::paintEvent(QPaintEvent* e) {
  const qreal ratio = devicePixelRatioF();
  // The pixmap is sized in device pixels, so a move to a screen with another ratio rebuilds it as
  // a resize does.
  if (shade_.size() != size() * ratio || shade_.devicePixelRatio() != ratio) {
    shade_ = QPixmap(size() * ratio);
    // Set before painting starts, so the drawing below can use the bar's logical coordinates.
    shade_.setDevicePixelRatio(ratio);
    QPainter p(&shade_);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor::fromRgba(0xFF0A0D12));
    g.setColorAt(1, QColor::fromRgba(0xFF080B0F));
    p.fillRect(rect(), g);
    p.fillRect(QRectF(0, height() - 1, width(), 1), ui::pal::rule);
  }
  QPainter p(this);
  // The target is in logical pixels and the source in device pixels. At ratio 1.5, a strip at x 10
  // and 20 wide is taken from x 15, 30 wide.
  for (const QRect& r : e->region())
    p.drawPixmap(QRectF(r), shade_, QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio));
}
