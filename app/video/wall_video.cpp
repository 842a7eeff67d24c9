/*
 * Brings an engine's numbered slots in line with the wall a caller wants, and publishes what the
 * engine reports per camera. show() queues updates through chain_, so one runs at a time, and a
 * waiting one is skipped once a newer call or dispose() has raised generation_. An update compares
 * the wish with onWall_ and offWall_, the bridge's own record of who holds which slot, and sends
 * its commands one after the other. Events then refine status_ and listening_. The object may be
 * destroyed during a wait, which a weak pointer to life_ reveals.
 */
#include "app/video/wall_video.h"

#include "app/platform/log.h"
#include "core/errors.h"

namespace {

// A list of pairs serves as a small ordered map; the first match counts. It looks up by the first
// member, so onWall_ is asked by slot and offWall_ by serial.
template <typename Key, typename Value>
std::optional<Value> _valueOf(const QList<QPair<Key, Value>>& list, const Key& key) {
  for (const auto& entry : list)
    if (entry.first == key) return entry.second;
  return std::nullopt;
}

}  // namespace

WallVideo::WallVideo(int slotCount, bool seamless, double pixelRatio, const EngineMaker& makeEngine, Log log,
                     QObject* parent)
    : QObject(parent), slots_(slotCount), seamless_(seamless), log_(log ? std::move(log) : Log(_log)) {
  if (makeEngine) {
    std::weak_ptr<int> alive = life_;
    engine_ = makeEngine(
        slotCount,
        [this, alive](int id) {
          // The engine may call this late, from outside any method here; `this` is touched only
          // while life_ exists. It may also run before makeEngine returns.
          if (alive.expired()) return;
          textureId_ = id;
          emit textureIdChanged();
        },
        seamless, pixelRatio);
  }
}

WallVideo::~WallVideo() {
  life_.reset();
  events_.cancel();
}

Quality WallVideo::qualityFor(Layout layout) {
  const int n = layout.cells();
  if (n <= 4) return Quality::high;
  if (n <= 16) return Quality::general;
  return Quality::low;
}

QMap<QString, QString> WallVideo::info(const QString& serial) const {
  try {
    return engine_ ? engine_->info(serial) : QMap<QString, QString>();
  } catch (...) {
    return {};
  }
}

// ---- start and dispose ------------------------------------------------------------------------

QCoro::Task<> WallVideo::start() {
  if (phase_ == VideoPhase::starting || phase_ == VideoPhase::running) co_return;
  _setPhase(VideoPhase::starting);
  std::weak_ptr<int> alive = life_;
  std::exception_ptr failure;
  try {
    if (!engine_) throw StateError("no video engine");
    // Listens before starting, so that events sent during the start are not missed. The listener
    // holds a bare `this`, which is why the destructor cancels it.
    events_ = engine_->listen([this](const StreamEvent& event) { _onEvent(event); });
    QCoro::Task<> starting = engine_->start();
    co_await starting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (failure) {
    log_(QStringLiteral("video start failed: ") + failureName(failure));
    _setPhase(VideoPhase::failed);
  } else {
    _setPhase(VideoPhase::running);
  }
}

QCoro::Task<> WallVideo::dispose() {
  // Updates still waiting in the queue hold an older number and skip their work.
  ++generation_;
  std::weak_ptr<int> alive = life_;
  if (engine_) {
    try {
      QCoro::Task<> releasing = engine_->releaseAll();
      co_await releasing;
    } catch (...) {
    }
    if (alive.expired()) co_return;
    // An update still running ends before the engine may go: the engine refuses its commands now.
    const Future<> updating = chain_;
    co_await updating;
    if (alive.expired()) co_return;
    events_.cancel();
    try {
      QCoro::Task<> disposing = engine_->disposeAdapter();
      co_await disposing;
    } catch (...) {
    }
    if (alive.expired()) co_return;
  }
  _setPhase(VideoPhase::stopped);
}

// ---- the update queue --------------------------------------------------------------------------

QCoro::Task<> WallVideo::show(Layout layout, Tiles tiles, QList<TileSource> background) {
  const int generation = ++generation_;
  Promise<> done;
  // Each call leaves its own future in chain_ and waits for the one it found there, which runs the
  // calls strictly in order.
  const Future<> before = std::exchange(chain_, done.future());
  std::weak_ptr<int> alive = life_;
  co_await before;
  // Say calls 1, 2 and 3 come while the first runs: the second wakes with 2 against a generation_
  // of 3 and is skipped, the third runs. An update already inside _apply() is not stopped by a
  // newer call.
  if (!alive.expired() && generation == generation_ && phase_ == VideoPhase::running) {
    std::exception_ptr failure;
    try {
      QCoro::Task<> applying = _apply(layout, std::move(tiles), std::move(background));
      co_await applying;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !alive.expired()) log_(QStringLiteral("wall update failed: ") + failureName(failure));
  }
  // Resolved also when the update was skipped or failed or the bridge is gone; otherwise the calls
  // behind it and dispose() would wait forever.
  done.resolve();
}

// Needs an engine: updates run only in phase running, which start() reaches only with one, and
// record() and audio() test for it.
QCoro::Task<CommandAnswer> WallVideo::_send(std::unique_ptr<Command> command) {
  QCoro::Task<CommandAnswer> answering = engine_->handle(std::move(command));
  CommandAnswer answer = co_await answering;
  co_return answer;
}

// ---- one update ----------------------------------------------------------------------------------

QCoro::Task<> WallVideo::_apply(Layout layout, Tiles tiles, QList<TileSource> background) {
  const int cells = layout.cells();
  // Wanted wall: cell -> source, and each wanted serial's slot (a later cell wins).
  QMap<int, TileSource> wantedCells;
  QHash<QString, int> wantedSlot;
  QList<int> wantedOrder;  // wanted slots in cell order
  for (int i = 0; i < cells && i < tiles.size(); ++i) {
    if (!tiles[i]) continue;
    wantedCells.insert(i, *tiles[i]);
    wantedSlot.insert(tiles[i]->serial, i);
  }
  // With one serial in cells 0 and 2, wantedSlot says 2, so cell 0 is left out and stays empty.
  for (auto it = wantedCells.cbegin(); it != wantedCells.cend(); ++it)
    if (wantedSlot.value(it->serial) == it.key()) wantedOrder.append(it.key());
  // Background: not wanted on the wall; a later duplicate replaces an earlier one.
  QList<TileSource> keep;
  for (const auto& source : background) {
    if (wantedSlot.contains(source.serial)) continue;
    bool replaced = false;
    for (auto& kept : keep)
      if (kept.serial == source.serial) {
        kept = source;
        replaced = true;
      }
    if (!replaced) keep.append(source);
  }
  auto inBackground = [&](const QString& serial) {
    return std::any_of(keep.cbegin(), keep.cend(), [&](const TileSource& s) { return s.serial == serial; });
  };
  // Off-wall slots begin above the larger of the old and new wall, because cameras move off before
  // the layout changes: from 4x4 to 2x2 the floor is 16, not 4.
  const int floor = std::max(layout_.cells(), cells);
  std::weak_ptr<int> alive = life_;

  // Drop what is wanted nowhere.
  QStringList held;
  for (const auto& [slot, serial] : onWall_) held.append(serial);
  for (const auto& [serial, slot] : offWall_) held.append(serial);
  for (const auto& serial : held) {
    if (!_held(serial) || wantedSlot.contains(serial) || inBackground(serial)) continue;
    QCoro::Task<> dropping = _drop(serial);
    co_await dropping;
  }
  // Wall cameras that must leave the wall, then off-wall cameras in the way.
  for (const auto& [slot, serial] : QList(onWall_)) {
    // Walks a copy, since _moveOff() edits the list. A camera wanted in cell 1 but sitting in slot
    // 9 also leaves when the wall shrinks to 4 cells; the passes below bring it back into slot 1.
    if (!inBackground(serial) && slot < cells) continue;
    QCoro::Task<bool> leaving = _moveOff(serial, floor);
    co_await leaving;
  }
  for (const auto& [serial, slot] : QList(offWall_)) {
    // A growing wall can swallow an off-wall slot. For 64 slots and an 8x8 wall the floor is 64,
    // so a camera in slot 63 finds no other place and is dropped; if the wall wants it, _place()
    // assigns it anew.
    if (slot >= cells) continue;
    QCoro::Task<bool> leaving = _moveOff(serial, floor);
    co_await leaving;
  }
  if (alive.expired()) co_return;

  if (layout != layout_) {
    QCoro::Task<CommandAnswer> setting = _send(std::make_unique<SetLayoutCmd>(nextId_++, layout, 0));
    const CommandAnswer answer = co_await setting;
    if (const auto* error = std::get_if<ErrorEvent>(&answer)) {
      // Nothing is placed in a layout the engine did not take. layout_ keeps the old value, so the
      // next update that wants another one asks again.
      log_(QStringLiteral("setLayout refused: ") + nameOf(error->code));
      co_return;
    }
    layout_ = layout;
  }

  // Cameras in the wrong wall slot.
  for (int pass = 0; pass < 2 * slots_; ++pass) {
    QStringList misplaced;
    for (int slot : wantedOrder) {
      const QString& serial = wantedCells[slot].serial;
      // Also true for a camera held off the wall, which has no wall slot: it is moved in rather
      // than assigned again.
      if (_held(serial) && _wallSlotOf(serial) != slot) misplaced.append(serial);
    }
    if (misplaced.isEmpty()) break;
    std::optional<QString> free;
    for (const auto& serial : misplaced)
      if (!_valueOf(onWall_, wantedSlot.value(serial))) {
        free = serial;
        break;
      }
    if (free) {
      QCoro::Task<bool> moving = _move(*free, wantedSlot.value(*free), false);
      co_await moving;
    } else {
      // Cameras block each other: one leaves the wall and frees its slot for the next pass.
      QString out = misplaced.first();
      // Picks one that sits on the wall: sending away a camera that is already off it would free
      // no cell.
      for (const auto& serial : misplaced)
        if (_wallSlotOf(serial)) {
          out = serial;
          break;
        }
      QCoro::Task<bool> leaving = _moveOff(out, floor);
      co_await leaving;
    }
    if (alive.expired()) co_return;
  }

  const Quality quality = qualityFor(layout);
  for (auto it = wantedCells.cbegin(); it != wantedCells.cend(); ++it) {
    if (wantedSlot.value(it->serial) != it.key()) continue;  // the camera's later cell holds it
    QCoro::Task<> placing = _place(*it, it.key(), false, quality);
    co_await placing;
    if (alive.expired()) co_return;
  }
  for (const auto& source : keep) {
    std::optional<int> slot = _valueOf(offWall_, source.serial);
    if (!slot) slot = _freeOff(floor);
    if (!slot) {
      log_(QStringLiteral("no room to keep a camera connected off the wall"));
      continue;
    }
    QCoro::Task<> placing = _place(source, *slot, true, quality);
    co_await placing;
    if (alive.expired()) co_return;
  }

  QSet<QString> notHeld;
  // Read from the lists at the end, so it covers both a lack of room and a refused assign.
  for (const auto& source : keep)
    if (!_valueOf(offWall_, source.serial)) notHeld.insert(source.serial);
  if (notHeld != notHeld_) {
    notHeld_ = notHeld;
    emit notHeldChanged();
  }
}

QCoro::Task<> WallVideo::_place(const TileSource& source, int slot, bool offWall, Quality layoutQuality) {
  const QString serial = source.serial;
  const bool there = offWall ? _valueOf(offWall_, serial) == slot : _valueOf(onWall_, slot) == serial;
  // A fixed quality wins, then what a busy camera already has in an unchanged slot, then the
  // layout's. A busy camera at high in 2x2 thus stays high in 4x4, where the layout says general.
  Quality quality = layoutQuality;
  if (source.quality)
    quality = *source.quality;
  else if (source.busy && there)
    quality = qualities_.value(serial, layoutQuality);

  if (there) {
    if (qualities_.contains(serial) && qualities_.value(serial) == quality) co_return;
    qualities_.insert(serial, quality);
    QCoro::Task<CommandAnswer> setting = _send(std::make_unique<SetQualityCmd>(nextId_++, serial, quality));
    co_await setting;
    co_return;
  }

  // Listed before the wait, since _onEvent() ignores state events of cameras that are not held,
  // and some may come in before the answer.
  if (offWall)
    offWall_.append({serial, slot});
  else
    onWall_.append({slot, serial});
  qualities_.insert(serial, quality);
  auto status = status_;
  status.insert(serial, TileStatus{QStringLiteral("queued")});
  _publishStatus(status);
  std::weak_ptr<int> alive = life_;
  QCoro::Task<CommandAnswer> assigning = _send(std::make_unique<AssignCmd>(
      nextId_++, slot, offWall, serial, serial, QStringLiteral("admin"), source.password(), quality));
  const CommandAnswer answer = co_await assigning;
  if (alive.expired()) co_return;
  if (const auto* error = std::get_if<ErrorEvent>(&answer)) {
    log_(QStringLiteral("assign refused: ") + nameOf(error->code));
    if (offWall)
      offWall_.removeIf([&](const auto& e) { return e.first == serial && e.second == slot; });
    else
      onWall_.removeIf([&](const auto& e) { return e.first == slot && e.second == serial; });
    // The slot is given back, but the error stays in status_ for the tile to show. Being unlisted,
    // the camera is assigned again by the next update that wants it.
    auto failed = status_;
    failed.insert(serial, TileStatus{QStringLiteral("error"), 0, std::nullopt, nameOf(error->code)});
    _publishStatus(failed);
  }
}

QCoro::Task<bool> WallVideo::_move(QString serial, int slot, bool offWall) {
  std::weak_ptr<int> alive = life_;
  bool paused = false;
  if (!seamless_ && status_.value(serial).state == QLatin1String("live") && pauseRecording) {
    QCoro::Task<> pausing = pauseRecording(serial);
    co_await pausing;
    paused = true;
  }
  if (alive.expired()) co_return false;
  QCoro::Task<CommandAnswer> moving = _send(std::make_unique<MoveCmd>(nextId_++, serial, slot, offWall));
  const CommandAnswer answer = co_await moving;
  if (alive.expired()) co_return false;
  if (const auto* error = std::get_if<ErrorEvent>(&answer)) {
    log_(QStringLiteral("move refused: ") + nameOf(error->code));
    // After a refusal the camera's place is given up entirely; back in _apply() it no longer
    // counts as held, so _place() assigns it anew.
    QCoro::Task<> dropping = _drop(serial);
    co_await dropping;
    // The recorder must not stay paused for good: it resumes or saves the recording.
    if (paused && resumeRecording && !alive.expired()) resumeRecording(serial);
    co_return false;
  }
  // The lists change only once the engine has agreed, so a refusal still finds the old slot to
  // unassign.
  onWall_.removeIf([&](const auto& e) { return e.second == serial; });
  offWall_.removeIf([&](const auto& e) { return e.first == serial; });
  if (offWall)
    offWall_.append({serial, slot});
  else
    onWall_.append({slot, serial});
  emit placesChanged();
  if (paused && resumeRecording) resumeRecording(serial);
  co_return true;
}

QCoro::Task<bool> WallVideo::_moveOff(QString serial, int floor) {
  const std::optional<int> slot = _freeOff(floor);
  if (!slot) {
    log_(QStringLiteral("no room to keep a camera connected off the wall"));
    QCoro::Task<> dropping = _drop(serial);
    co_await dropping;
    co_return false;
  }
  if (listening_.contains(serial)) {
    QCoro::Task<std::optional<QString>> muting = audio(serial, false, false);
    co_await muting;
  }
  QCoro::Task<bool> moving = _move(serial, *slot, true);
  const bool moved = co_await moving;
  co_return moved;
}

QCoro::Task<> WallVideo::_drop(QString serial) {
  // Looked up before the entries go, as the command needs the slot. With the entries gone, state
  // events that arrive during the wait are ignored.
  std::optional<int> slot = _wallSlotOf(serial);
  if (!slot) slot = _valueOf(offWall_, serial);
  onWall_.removeIf([&](const auto& e) { return e.second == serial; });
  offWall_.removeIf([&](const auto& e) { return e.first == serial; });
  if (slot) {
    QCoro::Task<CommandAnswer> clearing = _send(std::make_unique<UnassignCmd>(nextId_++, *slot));
    co_await clearing;
  }
  _forget(serial);
}

void WallVideo::_forget(const QString& serial) {
  qualities_.remove(serial);
  restarts_.remove(serial);
  back_.remove(serial);
  if (status_.contains(serial)) {
    auto status = status_;
    status.remove(serial);
    _publishStatus(status);
  }
  if (listening_.contains(serial)) {
    auto listening = listening_;
    listening.remove(serial);
    _publishListening(listening);
  }
}

std::optional<int> WallVideo::_freeOff(int floor) const {
  // From the top down, so off-wall cameras sit far from the cells a growing wall takes. Only
  // offWall_ is searched because the wall's cells lie below the floor.
  for (int slot = slots_ - 1; slot >= floor; --slot) {
    const bool taken = std::any_of(offWall_.cbegin(), offWall_.cend(), [&](const auto& e) { return e.second == slot; });
    if (!taken) return slot;
  }
  return std::nullopt;
}

std::optional<int> WallVideo::_wallSlotOf(const QString& serial) const {
  for (const auto& [slot, held] : onWall_)
    if (held == serial) return slot;
  return std::nullopt;
}

// Tests for presence, not for the number: slot 0 counts as held.
bool WallVideo::_held(const QString& serial) const { return _wallSlotOf(serial) || _valueOf(offWall_, serial); }

// ---- events and camera commands ----------------------------------------------------------------

void WallVideo::_onEvent(const StreamEvent& event) {
  if (const auto* state = std::get_if<CameraStateEvent>(&event)) {
    if (!_held(state->cameraId)) return;
    // Only a live camera stays in listening_, so any other state takes it out here without a
    // command.
    if (state->state != QLatin1String("live") && listening_.contains(state->cameraId)) {
      auto listening = listening_;
      listening.remove(state->cameraId);
      _publishListening(listening);
    }
    const std::optional<TileStatus> previous =
        status_.contains(state->cameraId) ? std::optional(status_.value(state->cameraId)) : std::nullopt;
    TileStatus next{state->state, state->attempt, state->retryInMs, state->reason};
    // Rates survive only from one live report to the next; the picture size below is kept in any
    // state.
    if (previous && state->state == QLatin1String("live")) {
      next.fps = previous->fps;
      next.kbps = previous->kbps;
    }
    if (previous) {
      next.width = previous->width;
      next.height = previous->height;
    }
    // A restarted camera is back once it is live again after it went away.
    if (const auto restart = restarts_.find(state->cameraId); restart != restarts_.end()) {
      // For live, reconnecting, live the first live changes nothing, reconnecting sets `away`, and
      // the second live ends the restart and notes the time.
      if (state->state != QLatin1String("live"))
        restart->away = true;
      else if (restart->away) {
        restarts_.erase(restart);
        back_.insert(state->cameraId, _now());
      }
    }
    auto status = status_;
    status.insert(state->cameraId, next);
    _publishStatus(status);
  } else if (const auto* stats = std::get_if<StatsEvent>(&event)) {
    if (!status_.contains(stats->cameraId)) return;
    auto status = status_;
    status.insert(stats->cameraId,
                  status_.value(stats->cameraId).withStats(stats->fps, stats->kbps, stats->width, stats->height));
    _publishStatus(status);
  }
}

std::optional<QString> WallVideo::_why(const CommandAnswer& answer, const QString& fallback) {
  const auto* error = std::get_if<ErrorEvent>(&answer);
  if (!error) return std::nullopt;
  // No text at all means the command was accepted. Codes without a case, such as slotBusy, get the
  // general sentence.
  switch (error->code) {
    case ErrorCode::unsupported:
      return fallback;
    case ErrorCode::notLive:
    case ErrorCode::unknownCamera:
      return QStringLiteral("The camera is not live.");
    case ErrorCode::sdkTimeout:
      return QStringLiteral("The camera did not answer.");
    default:
      return QStringLiteral("The camera refused.");
  }
}

QCoro::Task<std::optional<QString>> WallVideo::record(QString serial, bool on, int maxSeconds) {
  if (!engine_) co_return QStringLiteral("The camera is not live.");
  QCoro::Task<CommandAnswer> sending = _send(std::make_unique<RecordCmd>(nextId_++, serial, on, maxSeconds));
  const CommandAnswer answer = co_await sending;
  co_return _why(answer, QStringLiteral("This camera cannot do that."));
}

QCoro::Task<std::optional<QString>> WallVideo::audio(QString serial, bool listen, bool talk) {
  if (!engine_) co_return QStringLiteral("The camera is not live.");
  std::weak_ptr<int> alive = life_;
  QCoro::Task<CommandAnswer> sending = _send(std::make_unique<AudioCmd>(nextId_++, serial, listen, talk));
  const CommandAnswer answer = co_await sending;
  const std::optional<QString> why = _why(answer, QStringLiteral("This camera has no sound."));
  // Changed only after the engine accepted and only if it differs, so repeating a call emits
  // nothing. `talk` is not remembered here.
  if (!why && !alive.expired() && listening_.contains(serial) != listen) {
    auto listening = listening_;
    if (listen)
      listening.insert(serial);
    else
      listening.remove(serial);
    _publishListening(listening);
  }
  co_return why;
}

void WallVideo::_setPhase(VideoPhase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  emit phaseChanged();
}

void WallVideo::_publishStatus(QMap<QString, TileStatus> status) {
  // Stored before the signal, so a handler that reads the status sees the new value.
  status_ = std::move(status);
  emit statusChanged();
}

void WallVideo::_publishListening(QSet<QString> listening) {
  listening_ = std::move(listening);
  emit listeningChanged();
}
