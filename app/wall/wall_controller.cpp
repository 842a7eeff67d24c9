/*
 * Holds the model behind the camera wall and turns it into what the video engine shows. `load`
 * reads cameras and sites, restores the stored choices and starts the refresh timer. From then on,
 * refreshes, video status and user actions change the model and end in `_apply`, which gathers
 * passwords and hands tiles to `WallVideo::show`, while `changed` tells the views. Much of this
 * runs as coroutines on one object, so after a wait they check that the object is still there, and
 * most also check `disposed_`. Cameras that keep failing are put in `resting_`, get no slot, and
 * are woken by a later refresh.
 */
#include "app/wall/wall_controller.h"

#include <QTimer>

#include "app/api/api_exception.h"
#include "app/video/wall_video.h"
#include "core/secret.h"

namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(60);
// A stored choice that matches no entry in `sites_` and yet is valid, so `load` must not clear it
// as a site that has gone.
const QString kNoSite = QStringLiteral("__none__");

// A difference here counts as a change of structure in `_refresh` and leads to a new `_apply`;
// differences in `_sameLooks` only redraw the views.
bool _sameCamera(const Camera& a, const Camera& b) {
  return a.serial() == b.serial() && a.id() == b.id() && a.siteId() == b.siteId();
}

bool _sameLooks(const Camera& a, const Camera& b) {
  return a.name() == b.name() && a.online() == b.online() && a.lastSeenAt() == b.lastSeenAt();
}

}  // namespace

// Nothing is read here: the layout with id "4" stands in until `load` restores the stored one, and
// without `prefs` the shared store is used.
WallController::WallController(QString boundSite, int maxCells, int fromIndex, std::optional<QString> startLayout,
                               std::optional<QString> startSite, std::optional<_FileMap> prefs,
                               CamerasRepository* repository, WallVideo* video, QObject* parent)
    : QObject(parent),
      boundSite_(std::move(boundSite)),
      screenSite_(std::move(startSite)),
      screenLayout_(std::move(startLayout)),
      from_(fromIndex),
      maxCells_(maxCells),
      prefs_(prefs ? std::move(*prefs) : prefsStore()),
      repository_(repository),
      video_(video),
      layout_(layoutById(QStringLiteral("4"))) {
  // The video may be null, and then the model works without any tile statuses. The connections are
  // kept so that `dispose` can cut them before the object itself goes.
  if (video_) {
    videoConnections_.append(connect(video_, &WallVideo::statusChanged, this, &WallController::_onStatus));
    videoConnections_.append(connect(video_, &WallVideo::phaseChanged, this, &WallController::_onVideoPhase));
  }
}

// Repeats the wipe and the flush of `dispose`, for a controller destroyed without it.
WallController::~WallController() {
  _wipePasswords();
  _flush();
}

// A store that throws reads the same as a key never set, so callers need only one fallback.
std::optional<QString> WallController::_read(const QString& key) {
  try {
    return prefs_.read(key);
  } catch (...) {
    return std::nullopt;
  }
}

// The choice holds at once; the file is saved after the event that made it (a layout switch
// waited for its write and rename).
void WallController::_write(const QString& key, const QString& value) {
  try {
    prefs_.writeSoon(key, value);
  } catch (...) {
  }
}

// Writes out what `_write` put off. It swallows errors because the destructor calls it, and an
// exception leaving a destructor would end the program.
void WallController::_flush() {
  try {
    prefs_.flush();
  } catch (...) {
  }
}

// Starts `_apply` without waiting: the task runs on by itself after its handle is dropped, and
// nobody learns when it ends.
void WallController::_spawnApply(QSet<QString> without) { (void)_apply(std::move(without)); }

// ---- first load ---------------------------------------------------------------------------------

QCoro::Task<> WallController::load() {
  QPointer<WallController> self(this);
  loading_ = true;
  error_.reset();
  _notify();
  QList<Camera> cameras;
  SiteList siteList;
  std::optional<QString> failure;
  try {
    // Both tasks start when they are created, so the two requests run side by side and the waits
    // below take only as long as the slower one.
    QCoro::Task<QList<Camera>> readingCameras = repository_->cameras();
    QCoro::Task<SiteList> readingSites = repository_->sites();
    cameras = co_await readingCameras;
    siteList = co_await readingSites;
  } catch (const ApiException& e) {
    failure = e.message();
  } catch (...) {
    failure = QStringLiteral("Could not load the cameras.");
  }
  // Checked before any member is touched, on failure as well, since the object may have gone
  // during the reads.
  if (!self || disposed_) co_return;
  if (failure) {
    loading_ = false;
    error_ = failure;
    _notify();
    co_return;
  }
  allCameras_.clear();
  // Two passes put the online cameras first and keep the repository's order within each group.
  // `_refresh` does not sort again, so a camera that drops out later keeps its place.
  for (const auto& camera : cameras)
    if (camera.online()) allCameras_.append(camera);
  for (const auto& camera : cameras)
    if (!camera.online()) allCameras_.append(camera);
  sites_ = siteList.sites;
  limited_ = siteList.limited;

  QString choice = screenSite_ ? *screenSite_ : _read(QStringLiteral("twk_vaviviz_site")).value_or(QString());
  // A stored site that is no longer in the list would select nothing, so the choice is dropped.
  if (!choice.isEmpty() && choice != kNoSite &&
      std::none_of(sites_.cbegin(), sites_.cend(), [&](const Site& s) { return s.id == choice; }))
    choice.clear();
  // A controller bound to one site ignores both the stored choice and the one given at the start.
  if (!boundSite_.isEmpty()) choice.clear();
  site_ = choice;
  _restoreOrder();
  _restoreLayout();

  bool ok = false;
  // A missing or non-numeric value fails `toInt` and leaves the tour at 0, and so does a number
  // outside the four accepted ones, such as 45.
  const int stored = _read(QStringLiteral("twk_vaviviz_tour")).value_or(QString()).toInt(&ok);
  tour_ = ok && (stored == 0 || stored == 15 || stored == 30 || stored == 60) ? stored : 0;
  _armTour();

  // Comes after `_restoreLayout` so that the screen's own layout wins over the stored one, but
  // only if `layouts()` offers it.
  if (screenLayout_) {
    const auto allowed = layouts();
    for (const auto& entry : allowed)
      if (entry.id == *screenLayout_) layout_ = entry;
  }
  // Needs the final layout, since the page depends on its cell count: starting from index 9 with
  // four cells gives 9 / 4 = page 2, or the last page if there are fewer.
  page_ = std::clamp(from_ / layout_.cells(), 0, pages() - 1);

  // Must be cleared before `_spawnApply`, because `_apply` returns at once while loading.
  loading_ = false;
  _notify();
  _spawnApply();
  // A second `load` keeps the running timer instead of adding another.
  if (!refreshTimer_) {
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(kRefreshEvery);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { (void)refresh(); });
    refreshTimer_->start();
  }
}

// ---- the wall update ------------------------------------------------------------------------------

QCoro::Task<> WallController::_apply(QSet<QString> without) {
  // Calls made before the engine runs are dropped, not queued; `_onVideoPhase` applies the wall
  // once it is running.
  if (loading_ || disposed_ || !video_ || video_->phase() != VideoPhase::running) co_return;
  QPointer<WallController> self(this);
  // Each call takes a new number, so an older one still waiting for passwords sees that it was
  // overtaken and leaves the engine to the newer.
  const int generation = ++applyGeneration_;
  struct Running {
    // Shares ownership of the counter, so the count can still be lowered at any exit, even after
    // the controller has been destroyed during a wait.
    std::shared_ptr<int> count;
    ~Running() { --*count; }
  } running{applying_};
  ++*applying_;
  QSet<QString> excluded = without;
  for (auto it = resting_.cbegin(); it != resting_.cend(); ++it) excluded.insert(it.key());

  QList<std::optional<Camera>> wall = tiles();
  // Excluded cameras leave an empty cell rather than being removed, so the other tiles stay in
  // position.
  for (auto& cell : wall)
    if (cell && excluded.contains(cell->serial())) cell.reset();
  QSet<QString> onWall;
  for (const auto& cell : wall)
    if (cell) onWall.insert(cell->serial());

  const HoldSets sets = holds ? holds() : HoldSets{};
  QList<Camera> background;
  QSet<QString> taken;
  for (const auto& camera : allCameras_) {
    const QString& serial = camera.serial();
    if (onWall.contains(serial) || excluded.contains(serial) || taken.contains(serial)) continue;
    // A busy camera off the page keeps its stream whatever its connection; one that is merely kept
    // does so only when it is not cellular.
    if (sets.busy.contains(serial) || (sets.kept.contains(serial) && !camera.cellular())) {
      background.append(camera);
      taken.insert(serial);
    }
  }

  // Password reads run at the same time and are awaited together.
  std::vector<QCoro::Task<>> reads;
  QSet<QString> asked;
  auto ask = [&](const Camera& camera) {
    // An entry holding null also counts as present, so a camera known to have no password is not
    // asked about on each apply; `_refresh` removes the entry to have it read again. `asked`
    // covers reads started in this call but not yet answered.
    if (passwords_.contains(camera.id()) || asked.contains(camera.id())) return;
    asked.insert(camera.id());
    reads.push_back(_fetchPassword(camera));
  };
  for (const auto& cell : wall)
    if (cell) ask(*cell);
  for (const auto& camera : background) ask(camera);
  // The reads are already running, so waiting for them in turn takes about as long as the slowest.
  // `_fetchPassword` catches read errors itself, so one failed camera does not stop the others.
  for (auto& read : reads) co_await read;
  if (!self || disposed_ || generation != applyGeneration_) co_return;

  auto sourceOf = [&](const Camera& camera) -> std::optional<TileSource> {
    // Null both for a camera without a password and for one whose read failed: its tile is passed
    // on empty.
    const auto secret = passwords_.value(camera.id());
    if (!secret) return std::nullopt;
    TileSource source;
    source.serial = camera.serial();
    if (sets.kept.contains(camera.serial())) source.quality = Quality::high;
    source.busy = sets.busy.contains(camera.serial());
    // The closure shares ownership of the stored secret, so it stays valid when `passwords_` gets
    // a new entry, and each call makes a separate `Secret`.
    source.password = [secret] { return Secret(secret->reveal()); };
    return source;
  };
  WallVideo::Tiles sources;
  for (const auto& cell : wall) sources.append(cell ? sourceOf(*cell) : std::nullopt);
  QList<TileSource> kept;
  for (const auto& camera : background)
    if (auto source = sourceOf(camera)) kept.append(*source);
  QCoro::Task<> showing = video_->show(layout_.layout, sources, kept);
  co_await showing;
  if (self) _notify();
}

QCoro::Task<> WallController::refreshHolds() { return _apply(); }

// Three outcomes are kept apart: a password is stored, an empty answer is stored as null and
// marked in `noPassword_`, and a failed read stores nothing and is marked in `unreadPassword_`.
// Both marks make `_refresh` ask again while the camera is on the page.
QCoro::Task<> WallController::_fetchPassword(Camera camera) {
  QPointer<WallController> self(this);
  std::unique_ptr<Secret> answer;
  bool failed = false;
  try {
    QCoro::Task<std::unique_ptr<Secret>> reading = repository_->password(camera.id());
    answer = co_await reading;
  } catch (...) {
    failed = true;
  }
  if (!self || disposed_) {
    // The answer came too late to be stored, so it is wiped here instead of being left in memory.
    if (answer) answer->wipe();
    co_return;
  }
  const QString id = camera.id();
  if (failed) {
    unreadPassword_.insert(id);
    co_return;
  }
  if (auto old = passwords_.value(id)) old->wipe();
  passwords_.insert(id, answer ? std::shared_ptr<Secret>(std::move(answer)) : nullptr);
  unreadPassword_.remove(id);
  if (!passwords_.value(id)) noPassword_.insert(id);
}

// ---- refresh ------------------------------------------------------------------------------------

QCoro::Task<> WallController::refresh() {
  // The timer and direct callers share this guard, so two merges never overlap.
  if (loading_ || refreshing_ || disposed_) co_return;
  QPointer<WallController> self(this);
  refreshing_ = true;
  try {
    QCoro::Task<> refreshing = _refresh();
    co_await refreshing;
  } catch (...) {
    // The model keeps its state and tries again at the next refresh.
  }
  // Reached after an error too; otherwise one failed refresh would block all later ones.
  if (self) refreshing_ = false;
}

QCoro::Task<> WallController::_refresh() {
  QPointer<WallController> self(this);
  {
    QCoro::Task<QList<Camera>> readingCameras = repository_->cameras();
    QCoro::Task<SiteList> readingSites = repository_->sites();
    const QList<Camera> fresh = co_await readingCameras;
    const SiteList siteList = co_await readingSites;
    if (!self || disposed_) co_return;

    // Merge: known cameras keep their place with the new report, new ones follow.
    QHash<QString, int> bySerial;
    // If a serial is reported twice the last report wins: for A, B, A the entry for A is 2, and
    // the loop that adds new cameras skips index 0.
    for (int i = 0; i < fresh.size(); ++i) bySerial.insert(fresh[i].serial(), i);
    QList<Camera> merged;
    QSet<int> used;
    for (const auto& camera : allCameras_) {
      const int at = bySerial.value(camera.serial(), -1);
      // Cameras missing from the new report are dropped here.
      if (at < 0 || used.contains(at)) continue;
      merged.append(fresh[at]);
      used.insert(at);
    }
    for (int i = 0; i < fresh.size(); ++i)
      if (!used.contains(i) && bySerial.value(fresh[i].serial()) == i) merged.append(fresh[i]);

    // Every camera is compared: a name changed near the top must not hide a camera replaced
    // further down.
    bool structure = merged.size() != allCameras_.size();
    bool looks = false;
    for (int i = 0; !structure && i < merged.size(); ++i) {
      structure = !_sameCamera(merged[i], allCameras_[i]);
      looks = looks || !_sameLooks(merged[i], allCameras_[i]);
    }
    bool sitesChanged = siteList.sites.size() != sites_.size() || siteList.limited != limited_;
    for (int i = 0; !sitesChanged && i < sites_.size(); ++i)
      sitesChanged = siteList.sites[i].id != sites_[i].id || siteList.sites[i].name != sites_[i].name;
    looks = looks || sitesChanged;

    allCameras_ = merged;
    sites_ = siteList.sites;
    limited_ = siteList.limited;
    if (selected_ && std::none_of(allCameras_.cbegin(), allCameras_.cend(),
                                  [&](const Camera& c) { return c.serial() == *selected_; }))
      selected_.reset();
    if (page_ > pages() - 1) page_ = pages() - 1;
    // Done before the password pass, so that cameras just woken can have their marks checked in
    // the same round.
    if (_wakeRested()) structure = true;

    // Passwords of the cameras on the page.
    QSet<QString> renewed;
    for (const auto& cell : tiles()) {
      if (!cell) continue;
      const QString id = cell->id();
      if (noPassword_.contains(id) || unreadPassword_.contains(id)) {
        if (auto old = passwords_.value(id)) old->wipe();
        // With the entry gone, the `_apply` below reads the password again.
        passwords_.remove(id);
        noPassword_.remove(id);
        structure = true;
        continue;
      }
      const auto status = statusOf(cell->serial());
      // Only a rejected password is worth reading again while the stored one is still there.
      if (!status || status->state != QLatin1String("authFailed")) continue;
      std::unique_ptr<Secret> answer;
      try {
        QCoro::Task<std::unique_ptr<Secret>> reading = repository_->password(id);
        answer = co_await reading;
      } catch (...) {
      }
      if (!self || disposed_) co_return;
      // A failed read or an empty answer keeps the stored password.
      if (!answer) continue;
      const auto stored = passwords_.value(id);
      // The same password would fail again, so the tile is not released and reconnected for it.
      if (stored && stored->length() == answer->length() && stored->reveal() == answer->reveal()) {
        answer->wipe();
        continue;
      }
      if (stored) stored->wipe();
      passwords_.insert(id, std::shared_ptr<Secret>(std::move(answer)));
      renewed.insert(cell->serial());
    }

    if (structure || looks || !renewed.isEmpty()) _notify();
    if (!renewed.isEmpty()) {
      QCoro::Task<> releasing = _apply(renewed);  // their slots are released ...
      co_await releasing;
      if (!self) co_return;
      QCoro::Task<> assigning = _apply();  // ... and assigned with the new password
      co_await assigning;
    } else if (structure) {
      QCoro::Task<> applying = _apply();
      co_await applying;
    }
  }
}

// Ends the rest of cameras that were seen after it began or have rested long enough: 600 seconds,
// or 1800 for cellular ones. A camera rested at 12:00 wakes at the first refresh from 12:10, a
// cellular one from 12:30. Serials no longer in the list are dropped too and also make the result
// true.
bool WallController::_wakeRested() {
  const QDateTime now = now_();
  QStringList woke;
  for (auto it = resting_.cbegin(); it != resting_.cend(); ++it) {
    const Camera* camera = nullptr;
    for (const auto& c : allCameras_)
      if (c.serial() == it.key()) {
        camera = &c;
        break;
      }
    if (!camera) {
      woke.append(it.key());
      continue;
    }
    const qint64 restedSeconds = it.value().secsTo(now);
    if ((camera->lastSeenAt() && *camera->lastSeenAt() > it.value()) ||
        restedSeconds >= (camera->cellular() ? 1800 : 600))
      woke.append(it.key());
  }
  // Removed after the loop, because removing entries during it would upset the iterator.
  for (const auto& serial : woke) resting_.remove(serial);
  return !woke.isEmpty();
}

// ---- statuses and the video's phase ------------------------------------------------------------------

std::optional<TileStatus> WallController::statusOf(const QString& serial) const {
  // A resting camera has no slot, so its status is made up here and wins over anything the engine
  // still reports.
  if (resting_.contains(serial))
    return TileStatus(QStringLiteral("offline"), 0, std::nullopt, QStringLiteral("resting"));
  if (!video_ || !video_->status().contains(serial)) return std::nullopt;
  const TileStatus status = video_->status().value(serial);
  // A camera the cloud calls offline that already failed to connect reads as offline while the
  // engine tries again, with when it does, rather than as still connecting.
  if (status.tryingAgain()) {
    for (const auto& camera : allCameras_)
      if (camera.serial() == serial && !camera.online()) {
        // Only a reconnecting camera has a wait to count down; in the other retry states the time
        // is given as 0.
        const bool waiting = status.state == QLatin1String("reconnecting");
        return TileStatus(QStringLiteral("offline"), status.attempt, waiting ? status.retryMs : std::optional<int>(0),
                          status.reason);
      }
  }
  return status;
}

std::optional<QString> WallController::nameOf(const QString& serial) const {
  for (const auto& camera : allCameras_)
    if (camera.serial() == serial) return camera.name();
  return std::nullopt;
}

void WallController::_onStatus() {
  if (!video_) return;
  bool added = false;
  const auto status = video_->status();
  for (auto it = status.cbegin(); it != status.cend(); ++it) {
    // A camera away for a restart the user asked for (or a card erase) is expected back soon: it
    // is not rested while the restart may last, so the station reconnects as soon as it answers.
    if (it->state == QLatin1String("offline") && it->attempt >= 4 && !resting_.contains(it.key()) &&
        !video_->awaitedBack(it.key())) {
      // The time is kept because `_wakeRested` measures the rest from it. The `contains` check
      // above keeps later reports from starting it afresh.
      resting_.insert(it.key(), now_());
      added = true;
    }
  }
  // One apply for all cameras newly put to rest, which empties their cells and frees their slots.
  if (added) _spawnApply();
  _notifySoon();
}

void WallController::_notify() {
  // A direct notification also covers a queued one, which then finds the flag cleared and does
  // nothing.
  notifyPending_ = false;
  emit changed();
}

// Camera states and rates arrive in bursts (a layout switch reconnects a page, the rates of every
// camera come each second): the views follow once per pass of the event loop, not once each.
void WallController::_notifySoon() {
  if (notifyPending_) return;
  notifyPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (notifyPending_ && !disposed_) _notify();
      },
      Qt::QueuedConnection);
}

void WallController::_onVideoPhase() {
  _notify();
  if (video_ && video_->phase() == VideoPhase::running) _spawnApply();
}

// A resting camera is already off the engine, so one apply brings it back. Any other is first
// applied without its serial, to release the slot, and then again to connect afresh.
QCoro::Task<> WallController::retry(Camera camera) {
  QPointer<WallController> self(this);
  const bool wasResting = resting_.remove(camera.serial()) > 0;
  if (wasResting) {
    _notify();
  } else {
    QCoro::Task<> releasing = _apply({camera.serial()});
    co_await releasing;
    if (!self) co_return;
  }
  QCoro::Task<> applying = _apply();
  co_await applying;
}

QCoro::Task<bool> WallController::revealSerial(QString serial) {
  QPointer<WallController> self(this);
  const auto found =
      std::find_if(allCameras_.cbegin(), allCameras_.cend(), [&](const Camera& c) { return c.serial() == serial; });
  if (found == allCameras_.cend()) co_return false;
  // A copy, because choosing a site waits, and a refresh in that time may replace the list that
  // `found` points into.
  const Camera camera = *found;
  const auto shown = cameras();
  // The site is changed only when the current choice hides the camera.
  if (std::none_of(shown.cbegin(), shown.cend(), [&](const Camera& c) { return c.serial() == serial; })) {
    const QString key = _siteOf(camera);
    const auto options = siteOptions();
    const bool listed = std::any_of(options.cbegin(), options.cend(), [&](const SiteOption& o) { return o.id == key; });
    QCoro::Task<> choosing = chooseSite(listed ? key : QString());
    co_await choosing;
    if (!self) co_return false;
  }
  reveal(camera);
  co_return true;
}

void WallController::_wipePasswords() {
  for (auto it = passwords_.cbegin(); it != passwords_.cend(); ++it)
    if (it.value()) it.value()->wipe();
}

void WallController::dispose() {
  if (disposed_) return;
  // Set before anything is stopped, so coroutines that resume later find it and leave the wiped
  // model alone.
  disposed_ = true;
  if (tourTimer_) tourTimer_->stop();
  if (refreshTimer_) refreshTimer_->stop();
  for (const auto& connection : videoConnections_) disconnect(connection);
  videoConnections_.clear();
  _wipePasswords();
  _flush();
}
