// The wall screen's recordings: the Recordings page it shows, the clip player over the main area
// (it wins over the alert viewer), saving a clip into the camera's folder and removing one.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <stdexcept>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/alerts/alert_viewer.h"
#include "app/platform/folders.h"
#include "app/recordings/clip_player.h"
#include "app/recordings/local_recorder.h"
#include "app/recordings/recordings_page.h"
#include "app/recordings/savers.h"
#include "app/ui/lazy_list.h"
#include "app/video/card_words.h"
#include "app/video/wall_video.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_screen.h"

namespace {

QCoro::Task<QList<Recording>> listOn(QPointer<LocalRecorder> recorder, Camera camera) {
  if (!recorder) co_return QList<Recording>{};
  co_return co_await recorder->list(std::move(camera));
}

}  // namespace

QWidget* WallScreen::_makeRecordingsPage() {
  if (!memory_) memory_ = std::make_unique<RecordingsMemory>();
  QPointer<WallScreen> self(this);
  RecordingsPage::Inputs inputs;
  inputs.memory = memory_.get();
  inputs.recordings = _recordings();
  inputs.cameras = in_.controller->allCameras();
  inputs.selected = clip_;
  inputs.onPlay = [self](const Recording& clip, const QList<Recording>& list) {
    if (self) self->_playClip(clip, list);
  };
  if (recorder_) {
    QPointer<LocalRecorder> recorder(recorder_);
    inputs.listLocal = [recorder](Camera camera) { return listOn(recorder, std::move(camera)); };
    inputs.openFolder = [self](const Camera& camera, std::function<void(const QString&)> failed,
                               std::function<void(const QString&)> opened) {
      if (self) self->_openFolder(camera, std::move(failed), std::move(opened));
    };
  }
  inputs.card = _card();
  inputs.hasCard = [self](const Camera& camera) { return self ? self->_hasCard(camera) : std::nullopt; };
  return new RecordingsPage(inputs, main_);
}

void WallScreen::_playClip(const Recording& recording, const QList<Recording>& list) {
  clip_ = recording;
  clips_ = list;
  _rebuild();
}

void WallScreen::_closeClip() {
  clip_.reset();
  _rebuild();
  _focusFront();
}

// The keys go to the alert viewer when the clip player was over it, else to the wall: the arrow
// keys would otherwise move the selection on the wall hidden behind the viewer.
void WallScreen::_focusFront() {
  if (viewer_ && viewer_->isVisible())
    viewer_->setFocus();
  else
    setFocus();
}

std::optional<bool> WallScreen::_hasCard(const Camera& camera) const {
  if (!in_.video) return std::nullopt;
  const std::optional<QString> words = cardWords(in_.video->info(camera.serial()));
  if (!words) return std::nullopt;
  return *words != QStringLiteral("No card");
}

void WallScreen::_openFolder(const Camera& camera, std::function<void(const QString&)> failed,
                             std::function<void(const QString&)> opened) {
  if (!recorder_) return;
  const QString folder = recorder_->folderOf(camera);
  QDir().mkpath(folder);
  // A PC without an opener gets told so; the page would otherwise stay as it was.
  showInFolder(folder, this, std::move(failed), std::move(opened));
}

QCoro::Task<QString> WallScreen::_saveClip(Recording recording) {
  std::optional<Camera> camera;
  for (const Camera& c : in_.controller->allCameras())
    if (c.serial() == recording.vuid) {
      camera = c;
      break;
    }
  if (!camera || !recorder_) throw std::logic_error("camera gone");
  const QString folder = recorder_->folderOf(*camera);
  if (!recording.card)
    co_return co_await saveClip(recording.url,
                                savedClipFile(folder, camera->name(), camera->serial(), recording.occurredAt));
  const QString target =
      savedClipFile(folder, camera->name(), camera->serial(), recording.card->start, QStringLiteral("ts"));
  // A stretch saved before is answered as it is; an empty leftover is fetched again.
  const QFileInfo existing(target);
  if (existing.exists() && existing.size() > 0) co_return target;
  if (existing.exists()) QFile::remove(target);
  const PlaylistSource whole = recording.card->whole;
  const CardPlaylist playlist = co_await whole();
  co_return co_await saveCardStretch(playlist.url, target, playlist.headers);
}

QCoro::Task<> WallScreen::_deleteClip(Recording recording) {
  QPointer<WallScreen> self(this);
  const std::shared_ptr<RecordingsRepository> recordings = _recordings();
  co_await recordings->remove(recording.id);
  if (!self) co_return;
  if (memory_ && memory_->clips) memory_->clips->removeIf([&](const Recording& r) { return r.id == recording.id; });
  QList<Recording> rest;
  int index = -1;
  for (int i = 0; i < clips_.size(); ++i) {
    if (clips_[i].id == recording.id) {
      if (index < 0) index = i;
    } else {
      rest.append(clips_[i]);
    }
  }
  clips_ = rest;
  if (rest.isEmpty())
    clip_.reset();
  else
    clip_ = rest[std::clamp(index, 0, int(rest.size()) - 1)];
  ++recordingsKey_;
  _rebuild();
  if (!clip_) _focusFront();
}

// The clip player over the main area, not in wall mode; the alert viewer waits under it.
void WallScreen::_rebuildClip() {
  const bool show = clip_ && !wallMode_;
  if (viewer_) viewer_->setVisible(!show);
  if (auto* page = qobject_cast<RecordingsPage*>(view_ == VavivizView::recordings ? body_ : nullptr))
    page->setSelected(clip_);
  if (!show) {
    if (clipPlayer_) {
      // It may be closing from its own key or button.
      ui::discard(clipPlayer_);
      clipPlayer_ = nullptr;
    }
    return;
  }
  QPointer<WallScreen> self(this);
  WallController* wall = in_.controller;
  ClipPlayer::Inputs inputs;
  if (in_.session->can(QStringLiteral("videos"), QStringLiteral("delete")))
    inputs.onDelete = [self](Recording clip) -> QCoro::Task<> {
      if (!self) return []() -> QCoro::Task<> { co_return; }();
      return self->_deleteClip(std::move(clip));
    };
  if (recorder_)
    inputs.onSave = [self](Recording clip) -> QCoro::Task<QString> {
      if (!self)
        return []() -> QCoro::Task<QString> {
          throw std::logic_error("screen gone");
          co_return QString();
        }();
      return self->_saveClip(std::move(clip));
    };
  inputs.recording = *clip_;
  inputs.list = clips_;
  inputs.cameraName = QStringLiteral("Camera");
  for (const Camera& c : wall->allCameras())
    if (c.serial() == clip_->vuid) {
      inputs.cameraName = c.name();
      break;
    }
  inputs.onPick = [self](const Recording& clip) {
    if (!self) return;
    self->clip_ = clip;
    self->_rebuild();
  };
  inputs.onClose = [self] {
    if (self) self->_closeClip();
  };
  if (clipPlayer_) {
    clipPlayer_->setInputs(std::move(inputs));
    return;
  }
  clipPlayer_ = new ClipPlayer(std::move(inputs), main_);
  clipPlayer_->setGeometry(main_->rect());
  clipPlayer_->show();
  clipPlayer_->raise();
  clipPlayer_->setFocus();
}
