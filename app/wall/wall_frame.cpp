// The wall screen's side and bottom pieces: the camera rail sliding in at the left, the tool
// rail at the right and the status bar under everything.
#include <QEasingCurve>
#include <QImage>
#include <QLayout>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include "app/alerts/alert_feed.h"
#include "app/api/recordings.h"
#include "app/api/session.h"
#include "app/wall/camera_rail.h"
#include "app/wall/status_bar.h"
#include "app/wall/tool_rail.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"
#include "app/wall/wall_view.h"

namespace {
constexpr int kSlideMs = 160;

QCoro::Task<std::optional<Recording>> clipOf(VavivizAlert alert, std::shared_ptr<RecordingsRepository> recordings) {
  if (alert.videoUrl()) {
    Recording clip;
    clip.id = QStringLiteral("alert-") + alert.id();
    clip.vuid = alert.cameraKey();
    clip.occurredAt = alert.time();
    clip.url = *alert.videoUrl();
    clip.pictureUrl = alert.pictureUrl();
    co_return clip;
  }
  if (!recordings) co_return std::nullopt;
  // The cloud files clips by UTC date, and a day's listing takes the date from the time's own
  // fields: ask for the UTC date, so an alert just after local midnight still finds its clip.
  const QDateTime time = alert.time();
  const QList<Recording> list = co_await recordings->day(alert.cameraKey(), time.toUTC());
  co_return Recording::near(list, time);
}

}  // namespace

QCoro::Task<std::optional<Recording>> WallScreen::_clipFor(VavivizAlert alert) {
  std::shared_ptr<RecordingsRepository> recordings;
  if (!alert.videoUrl() && !alert.cameraKey().isEmpty() &&
      in_.session->can(QStringLiteral("videos"), QStringLiteral("read")))
    recordings = _recordings();
  return clipOf(std::move(alert), std::move(recordings));
}

_Rail* WallScreen::cameraRail() const { return rail_ && !rail_->isHidden() ? rail_ : nullptr; }

int WallScreen::railWidth() const { return railPlace_->isVisible() ? railPlace_->width() : 0; }

void WallScreen::_rebuildFrame(bool frame) {
  WallController* wall = in_.controller;
  railPlace_->setVisible(frame);
  toolRailPlace_->setVisible(frame);
  statusPlace_->setVisible(frame);

  // The camera rail: on the wall view while `_rail` holds; it slides between 0 and its width.
  const bool open = frame && _rail() && view_ == VavivizView::wall;
  // A rail slid away is kept hidden, its filter dropped: the next slide shows it again instead of
  // making its rows anew.
  if (open && !rail_) {
    rail_ = new _Rail(wall, railPlace_);
    rail_->show();
    _placeRail();
  } else if (open && rail_->isHidden()) {
    rail_->refresh();
    rail_->show();
  } else if (rail_ && !rail_->isHidden()) {
    rail_->refresh();
  } else if (!rail_ && frame && !in_.isScreen && !wall->loading() && !wall->allCameras().isEmpty() && !railPrepared_) {
    // Made ahead, hidden, in a turn of its own: the first slide in (a layout switch to more pages)
    // then only shows it, instead of making, polishing and laying out its rows in that frame.
    railPrepared_ = true;
    QPointer<WallScreen> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->_prepareRail();
    });
  }
  if (open != railOpen_) {
    railOpen_ = open;
    if (!railSlide_) {
      railSlide_ = new QVariantAnimation(this);
      railSlide_->setDuration(kSlideMs);
      railSlide_->setEasingCurve(QEasingCurve::OutCubic);
      QPointer<WallScreen> self(this);
      connect(railSlide_, &QVariantAnimation::valueChanged, this, [self](const QVariant& v) {
        if (self) self->railPlace_->setFixedWidth(v.toInt());
      });
      connect(railSlide_, &QVariantAnimation::finished, this, [self] {
        if (!self) return;
        if (self->wallView_) self->wallView_->holdBox(std::nullopt);
        if (!self->railOpen_ && self->rail_) self->_dropRail();
      });
    }
    railSlide_->stop();
    railSlide_->setStartValue(railPlace_->width());
    railSlide_->setEndValue(open ? _Rail::kWidth : 0);
    if (frame) {
      // The wall keeps the box it has with the rail shown while the rail moves, and takes its own
      // size once: a box of a new size every step would lay out and paint every tile again.
      if (wallView_) {
        const int narrow = main_->width() - (_Rail::kWidth - railPlace_->width());
        wallView_->holdBox(WallView::boxFor(QSizeF(std::max(0, narrow), main_->height())));
      }
      railSlide_->start();
    } else {
      // Wall mode shows no rail: no slide.
      if (wallView_) wallView_->holdBox(std::nullopt);
      railPlace_->setFixedWidth(open ? _Rail::kWidth : 0);
      if (!open && rail_) _dropRail();
    }
  }

  // The tool rail: the main window's, once the cameras are known.
  const bool tools = frame && !in_.isScreen && in_.feed && !wall->loading() && !wall->allCameras().isEmpty();
  if (tools && !toolRail_) {
    QPointer<WallScreen> self(this);
    _ToolRail::Inputs inputs;
    inputs.feed = in_.feed;
    inputs.toggleAlerts = [self] {
      if (self) self->_toggleAlerts();
    };
    inputs.go = [self](VavivizView v) {
      if (self) self->_go(v);
    };
    inputs.canVideos = in_.session->can(QStringLiteral("videos"), QStringLiteral("read"));
    inputs.canAnalytics = in_.session->can(QStringLiteral("analytics"), QStringLiteral("read"));
    toolRail_ = new _ToolRail(inputs, toolRailPlace_);
    toolRail_->show();
  } else if (!tools && toolRail_) {
    delete toolRail_;
    toolRail_ = nullptr;
  }
  toolRailPlace_->setFixedWidth(toolRail_ ? _ToolRail::kWidth : 0);
  if (toolRail_) {
    toolRail_->setGeometry(0, 0, _ToolRail::kWidth, toolRailPlace_->height());
    toolRail_->refresh(view_, alertsOpen_);
  }

  // The status bar.
  if (!status_) {
    status_ = new _StatusBar(wall, statusPlace_);
    statusPlace_->setFixedHeight(_StatusBar::kHeight);
    status_->show();
  }
  status_->setGeometry(0, 0, statusPlace_->width(), _StatusBar::kHeight);
  status_->setWallShown(view_ == VavivizView::wall);
  status_->refresh();
}

void WallScreen::_prepareRail() {
  if (rail_) return;
  rail_ = new _Rail(in_.controller, railPlace_);
  rail_->hide();
  _placeRail();
  rail_->ensurePolished();
  if (rail_->layout()) rail_->layout()->activate();
  QPointer<WallScreen> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->_prepaintRail(0);
  });
}

// The hidden rail drawn once where nobody sees it, a band of rows per turn of the event loop (the
// first drawing of its words and dots is the costly one): its first frame on screen is cheap.
void WallScreen::_prepaintRail(int top) {
  constexpr int kBand = 120;
  if (!rail_ || !rail_->isHidden() || top >= rail_->height()) return;
  QImage sink(rail_->size(), QImage::Format_ARGB32_Premultiplied);
  rail_->render(&sink, QPoint(0, top), QRegion(0, top, rail_->width(), kBand));
  QPointer<WallScreen> self(this);
  QTimer::singleShot(0, this, [self, top] {
    if (self) self->_prepaintRail(top + kBand);
  });
}

void WallScreen::_dropRail() {
  rail_->hide();
  rail_->forget();
}

void WallScreen::_placeRail() {
  if (rail_) rail_->setGeometry(0, 0, _Rail::kWidth, railPlace_->height());
  if (toolRail_) toolRail_->setGeometry(0, 0, _ToolRail::kWidth, toolRailPlace_->height());
  if (status_) status_->setGeometry(0, 0, statusPlace_->width(), _StatusBar::kHeight);
}
