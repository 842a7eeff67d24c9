/*
 * Keeps the state of the wall's video and loads the account's cameras and sites, signalling each
 * change of phase or result. Loading suspends twice, and its owner may dispose of or delete the
 * controller meanwhile.
 */
#include "app/shell/stand_ins.h"

#include <QPointer>

#include "app/api/api_exception.h"
#include "app/api/cameras.h"

namespace standin {

WallVideo::WallVideo(int slotCount, bool seamless, double pixelRatio, QObject* parent)
    : QObject(parent), slots_(slotCount), seamless_(seamless), pixelRatio_(pixelRatio) {}

QCoro::Task<> WallVideo::start() {
  if (phase_ == Phase::starting || phase_ == Phase::running) co_return;
  phase_ = Phase::running;
  emit changed();
}

QCoro::Task<> WallVideo::show(QString layout, QStringList) {
  ++shows_;
  layout_ = layout;
  co_return;
}

QCoro::Task<> WallVideo::dispose() {
  phase_ = Phase::stopped;
  emit changed();
  co_return;
}

WallController::WallController(Args args, CamerasRepository* cameras, WallVideo* video, QObject* parent)
    : QObject(parent), args_(std::move(args)), cameras_(cameras), video_(video) {}

WallController::~WallController() = default;

QCoro::Task<> WallController::load() {
  QPointer<WallController> self(this);
  CamerasRepository* repo = cameras_;
  std::optional<QString> failure;
  QList<Camera> cameras;
  SiteList sites;
  try {
    cameras = co_await repo->cameras();
    // Members may be touched only after this check, since the controller can be gone once the
    // await resumes.
    if (!self || disposed_) co_return;
    sites = co_await repo->sites();
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (...) {
    failure = QStringLiteral("Could not load the cameras.");
  }
  if (!self || disposed_) co_return;
  // A failed load still counts as loaded, with error_ set. If only the sites request fails, the
  // camera count is kept and the site count is 0.
  cameraCount_ = int(cameras.size());
  siteCount_ = int(sites.sites.size());
  error_ = failure;
  loaded_ = true;
  emit changed();
}

void WallController::dispose() { disposed_ = true; }

void ScreenHub::closeAll() {
  ++closeAlls_;
  emit changed();
}

}  // namespace standin
