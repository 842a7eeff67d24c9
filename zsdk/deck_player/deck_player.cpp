/*
 * Carries the application's player calls to the replaceable platform object, as coroutines that
 * await it and hand back its answer. initialOBS opens the gate that holds most calls back: it
 * awaits the plugin, then the owner registration, whose reply also raises the floor for operation
 * ids and brings the retired playbacks for the listeners. Coroutines that touch members after an
 * await hold a weak pointer to alive_, because resetInstance may delete the bridge while they are
 * suspended. Live starts and stops take their ids from one process-wide counter and are remembered
 * per client, so that an outdated start can be refused.
 */
#include "zsdk/deck_player/deck_player.h"

#include "zsdk/zr_log/plugin_zr_log.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <exception>

namespace {

// No answer to the owner registration within this is a failure.
constexpr int kRegistrationLimitMs = 2000;

// A function-local static exists by its first use, whatever order other globals are built in. It
// starts empty, which nowMicros() takes as the system clock.
std::function<int64_t()> &_microsClock() {
  static std::function<int64_t()> clock;
  return clock;
}

// The last operation id given out (process-wide, survives a bridge reset).
std::optional<int64_t> &_operationIds() {
  // Empty until the first id is asked for or a registration reply brings a minimum.
  // nextOperationId() and registerOwner() both move it, and only upwards.
  static std::optional<int64_t> last;
  return last;
}

std::unique_ptr<DeckPlayer> &_instance() {
  static std::unique_ptr<DeckPlayer> instance;
  return instance;
}

// A QVariant holding a bool or a numeric text would also convert to an integer. Checking the
// stored type makes such a value count as missing instead of as some number.
bool _isNumber(const QVariant &value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

// The integer value of a number (a fraction is cut off); none for anything else.
std::optional<int64_t> _integer(const QVariant &value) {
  if (!_isNumber(value)) return std::nullopt;
  if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
    // The cut goes towards zero: 2.9 gives 2 and -2.9 gives -2.
    const double number = std::trunc(value.toDouble());
    // Casting a NaN, an infinity or a double beyond the int64_t range is undefined, so the check
    // comes before the cast. 9.2e18 lies just under the largest int64_t, about 9.223e18.
    if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) return std::nullopt;
    return int64_t(number);
  }
  return int64_t(value.toLongLong());
}

// Rethrows the stored exception to find its type. DeckPlayerError has to be caught before its base
// std::exception, or its code would be missing from the text. The pointer must not be null.
QString _failureText(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DeckPlayerError &e) {
    return QString::fromStdString("DeckPlayerError(" + e.code() + "): " + e.what());
  } catch (const std::exception &e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown failure");
  }
}

// The outcome of the owner call as a plain value: the failure when it threw, else the map, which
// is none when the reply was not a map.
struct _OwnerAnswer {
  std::optional<QVariantMap> map;
  std::exception_ptr failure;
};

DeckPlayerPlatform &_platform() { return DeckPlayerPlatform::instance(); }

}  // namespace

DeckPlayer &DeckPlayer::instance() {
  auto &instance = _instance();
  if (!instance) instance.reset(new DeckPlayer());
  return *instance;
}

// The new bridge is built before the old one is destroyed. That destruction expires the old
// alive_, and references taken from instance() earlier dangle from here on.
void DeckPlayer::resetInstance() { _instance().reset(new DeckPlayer()); }

DeckPlayer::DeckPlayer() : ownerId_(makeOwnerId()) {}

void DeckPlayer::setMicrosClock(std::function<int64_t()> clock) { _microsClock() = std::move(clock); }

int64_t DeckPlayer::nowMicros() {
  if (const auto &clock = _microsClock()) return clock();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ids increase even when the clock stands still or steps back. With a last id of 500, a clock of
// 800 gives 800, while a clock of 500 or 300 gives 501. The very first call seeds the counter with
// the current time and so returns that plus 1.
int64_t DeckPlayer::nextOperationId() {
  auto &last = _operationIds();
  const int64_t now = nowMicros();
  if (!last) last = now;
  last = *last < now ? now : *last + 1;
  return *last;
}

// Joins the process id, the time and four random hexadecimal numbers with hyphens: process 4321 at
// 1000000 microseconds gives "4321-1000000-" and the four. The time and the random part tell two
// bridges of one process apart.
QString DeckPlayer::makeOwnerId() {
  QString id = QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-') + QString::number(nowMicros());
  for (int i = 0; i < 4; ++i)
    id += QLatin1Char('-') + QString::number(QRandomGenerator::system()->bounded(2147483647u), 16);
  return id;
}

ZRLogRegistration &DeckPlayer::logRegistration() { return PluginZRLog::registerPlugin("deck_player"); }

void DeckPlayer::log(const QString &message) {
  logRegistration().run([&message] { PluginZRLog::file(message); });
}

// ---- the gate and the owner -----------------------------------------------------------------

QCoro::Task<std::optional<bool>> DeckPlayer::initialOBS(QString directory, double pixelRatio, int capacity) {
  // Taken while the bridge surely exists. After each await it is checked before a member is
  // touched.
  const std::weak_ptr<bool> alive = alive_;
  const std::optional<bool> answer = co_await _platform().initialOBS(directory, pixelRatio, capacity);
  if (alive.expired()) co_return false;
  if (answer == true) {
    // Closes a gate left open by an earlier initialisation, so that gated calls wait until
    // ownership is confirmed again.
    ready_ = false;
    const bool owner = co_await ensurePlaybackOwner();
    if (alive.expired()) co_return false;
    ready_ = owner;
  } else {
    // False and none are stored as they came, since gated calls return this value and their
    // callers can tell the two apart.
    ready_ = answer;
  }
  const std::optional<bool> ready = ready_;
  co_return ready;
}

// Callers that arrive during a registration share its result, so the plugin gets one request for
// all of them. A failed registration clears the pending completer, and the next caller starts a
// new one.
QCoro::Task<bool> DeckPlayer::ensurePlaybackOwner() {
  if (registered_) co_return true;
  if (!pendingRegistration_) {
    pendingRegistration_ = zsdk::Completer<bool>();
    registerOwner(*pendingRegistration_);
  }
  // A local copy, which shares its outcome with the original: the member is cleared on failure,
  // and the bridge may be gone when the answer comes.
  const zsdk::Completer<bool> pending = *pendingRegistration_;
  const bool registered = co_await pending;
  co_return registered;
}

// Each way out completes done, or the callers waiting in ensurePlaybackOwner() would hang. The
// members are settled first, because a waiter may look at them as soon as it goes on.
QCoro::Task<> DeckPlayer::registerOwner(zsdk::Completer<bool> done) {
  const std::weak_ptr<bool> alive = alive_;
  const QString owner = ownerId_;
  // Set before the request, so that a live-play stop sent while the registration runs already
  // carries this id.
  _platform().setOwnerId(owner);
  // The answer races the limit; a late answer finds the race decided.
  zsdk::Completer<_OwnerAnswer> answered;
  // The inputs are parameters because those are copied into the coroutine's frame. Captures would
  // live in the lambda object, which is gone at the end of this statement while the coroutine is
  // still suspended.
  [](QString owner, zsdk::Completer<_OwnerAnswer> answered) -> QCoro::Task<> {
    _OwnerAnswer answer;
    try {
      answer.map = co_await _platform().replacePlaybackOwner(owner);
    } catch (...) {
      // Stored rather than thrown on, since the task of this coroutine is dropped and nothing
      // awaits it.
      answer.failure = std::current_exception();
    }
    answered.complete(answer);
  }(owner, answered);
  const std::optional<_OwnerAnswer> answer = co_await zsdk::waitFor(answered, kRegistrationLimitMs);
  // The bridge is gone: the waiters still get an answer, but no member may be touched.
  if (alive.expired()) {
    done.complete(false);
    co_return;
  }

  QString failure;
  if (!answer)
    failure = QStringLiteral("no answer to replacePlaybackOwner within 2 s");
  else if (answer->failure)
    failure = _failureText(answer->failure);
  if (!failure.isEmpty()) {
    log(QStringLiteral("playback.owner.registration_pending owner=") + owner + QStringLiteral(" error=") + failure);
    // Without this reset the next ensurePlaybackOwner() would await the finished failure instead
    // of trying again.
    if (!registered_) pendingRegistration_.reset();
    done.complete(false);
    co_return;
  }

  const QVariantMap reply = answer->map.value_or(QVariantMap());
  const QVariant accepted = reply.value(QStringLiteral("accepted"));
  // A reply without a map became an empty one above and ends here as not accepted. The type is
  // checked too, as a QVariant holding the number 1 would also convert to true.
  if (accepted.typeId() != QMetaType::Bool || !accepted.toBool()) {
    if (!registered_) pendingRegistration_.reset();
    done.complete(false);
    co_return;
  }
  // The next operation id must exceed every revision the plugin gave out before.
  if (const auto minimum = _integer(reply.value(QStringLiteral("minimumRevision")))) {
    // With a last id of 900, a minimum of 700 changes nothing, while 1200 makes the next id at
    // least 1201.
    auto &last = _operationIds();
    if (!last || *minimum > *last) last = *minimum;
  }
  takeRetirements(reply.value(QStringLiteral("retired")));
  registered_ = true;
  done.complete(true);
}

// Keeps the entries whose four values are numbers in range and skips the others without failing
// the registration. What this bridge has seen before is dropped, so a retirement is kept and
// announced once.
void DeckPlayer::takeRetirements(const QVariant &retired) {
  if (retired.typeId() != QMetaType::QVariantList) return;
  std::vector<PlaybackOwnerRetirement> fresh;
  for (const QVariant &item : retired.toList()) {
    if (item.typeId() != QMetaType::QVariantMap) continue;
    const QVariantMap entry = item.toMap();
    const auto client = _integer(entry.value(QStringLiteral("clientPtr")));
    const auto mode = _integer(entry.value(QStringLiteral("mode")));
    const auto channel = _integer(entry.value(QStringLiteral("channel")));
    const auto revision = _integer(entry.value(QStringLiteral("revision")));
    if (!client || !mode || !channel || !revision) continue;
    if (*client <= 0 || *mode < 0 || *mode > 2 || *channel < -1 || *revision < 1) continue;
    // Client 5, mode 1, channel -1 and revision 3 give "5:1:-1:3". With the revision in the key, a
    // later playback on the same channel counts as new.
    const QString key = QStringLiteral("%1:%2:%3:%4").arg(*client).arg(*mode).arg(*channel).arg(*revision);
    if (!seenRetirements_.insert(key).second) continue;
    fresh.push_back({*client, int(*mode), int(*channel), *revision});
  }
  retirements_.insert(retirements_.end(), fresh.begin(), fresh.end());
  if (fresh.empty()) return;
  const std::weak_ptr<bool> alive = alive_;
  // Delivery waits for the event loop, by which time registerOwner() has set registered_. The
  // timer is not tied to an object, so the token has to guard this.
  QTimer::singleShot(0, [this, alive, fresh] {
    if (alive.expired()) return;
    // Runs over a copy because a listener may add or cancel listeners while it is called. The
    // count() check skips one that an earlier listener of this round cancelled.
    const auto listeners = retirementListeners_;
    for (const auto &[id, listener] : listeners)
      if (retirementListeners_.count(id)) listener(fresh);
  });
}

// Ids are not reused within a bridge. Batches delivered before this call have to be read from
// retirements().
int DeckPlayer::listenRetirements(RetirementListener listener) {
  const int id = nextRetirementListener_++;
  retirementListeners_[id] = std::move(listener);
  return id;
}

void DeckPlayer::cancelRetirements(int id) { retirementListeners_.erase(id); }

// ---- intents --------------------------------------------------------------------------------

std::optional<DeckPlayer::_PlaybackIntentState> DeckPlayer::newestIntent(int64_t client, int channel) const {
  // Channel -1 matches both ways: asking for -1 considers every entry, and an entry under -1
  // counts for every channel. With id 10 under -1 and id 12 under 2, asking for channel 3 finds
  // 10, and asking for 2 or -1 finds 12. Mode 0 is the one rememberIntent() writes.
  const auto byClient = intents_.find(client);
  if (byClient == intents_.end()) return std::nullopt;
  const auto byMode = byClient->second.find(0);
  if (byMode == byClient->second.end()) return std::nullopt;
  std::optional<_PlaybackIntentState> newest;
  const auto consider = [&newest](const _PlaybackIntentState &state) {
    if (!newest || state.operationId > newest->operationId) newest = state;
  };
  for (const auto &[entryChannel, state] : byMode->second)
    if (entryChannel == -1 || channel == -1 || entryChannel == channel) consider(state);
  return newest;
}

// Refuses handles and ids below 1 and anything older than the newest matching intent. On equal ids
// the stop wins: a start cannot replace a stop with the same id, but a stop replaces such a start.
bool DeckPlayer::rememberIntent(int64_t client, int64_t operationId, bool start, int channel) {
  if (client < 1 || operationId < 1) return false;
  if (const auto newest = newestIntent(client, channel)) {
    if (newest->operationId > operationId) return false;
    if (newest->operationId == operationId && !newest->start && start) return false;
  }
  intents_[client][0][channel] = {operationId, start};
  return true;
}

// ---- calls ----------------------------------------------------------------------------------

QCoro::Task<std::optional<bool>> DeckPlayer::updateUserInfo(QVariantMap info) {
  // The gate counts none as closed, so this returns false or none, never true.
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  const std::optional<bool> answer = co_await _platform().updateUserInfo(info);
  co_return answer;
}

QCoro::Task<bool> DeckPlayer::updateCurrMode(int mode) {
  if (!gateOpen()) co_return false;
  const std::optional<bool> answer = co_await _platform().updateCurrMode(mode);
  co_return answer.value_or(false);
}

QCoro::Task<bool> DeckPlayer::setLayoutType(int mode, int type) {
  if (!gateOpen()) co_return false;
  const bool answer = co_await _platform().setLayoutType(mode, type);
  co_return answer;
}

QCoro::Task<int64_t> DeckPlayer::renderRegisterScene2(int mode, int type) {
  if (!gateOpen()) co_return -1;
  const std::optional<int64_t> answer = co_await _platform().renderRegisterScene2(mode, type);
  co_return answer.value_or(-2);
}

QCoro::Task<std::optional<bool>> DeckPlayer::unRenderRegisterScene(int64_t textureId) {
  const std::optional<bool> answer = co_await _platform().unRenderRegisterScene(textureId);
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::releaseScenes() {
  const std::optional<bool> answer = co_await _platform().releaseScenes();
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::updateDeviceInfo(int64_t client, QVariantMap info) {
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  const std::optional<bool> answer = co_await _platform().updateDeviceInfo(client, info);
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::livePlay(int64_t client, QList<int> positions) {
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  // No await stands between taking the id and remembering it, so intents are recorded in the order
  // of their ids.
  const int64_t operationId = nextOperationId();
  if (!rememberIntent(client, operationId, true, -1)) co_return false;
  const std::optional<bool> answer = co_await _platform().livePlay(client, positions, operationId);
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::quitLivePlay(int64_t client) {
  const int64_t operationId = nextOperationId();
  // A refused intent still stops: a stop is never held back.
  rememberIntent(client, operationId, false, -1);
  const std::optional<bool> answer = co_await _platform().quitLivePlay(client, operationId);
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::releaseVideoSourceAtPosition(int mode, int position) {
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  const std::optional<bool> answer = co_await _platform().releaseVideoSourceAtPosition(mode, position);
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::switchAudio(int64_t client, int mode, bool on) {
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  const std::weak_ptr<bool> alive = alive_;
  const std::optional<bool> answer = co_await _platform().switchAudio(client, mode, on);
  // Only a confirmed switch is remembered. After false, none or a failure, audioOn() goes on
  // reporting the earlier value. Modes other than 0 to 2 are sent but not kept.
  if (answer == true && !alive.expired()) {
    if (mode == 0)
      liveAudio_[client] = on;
    else if (mode == 1)
      localAudio_[client] = on;
    else if (mode == 2)
      cloudAudio_[client] = on;
  }
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::switchInputAudio(int64_t client, bool on) {
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  const std::weak_ptr<bool> alive = alive_;
  const std::optional<bool> answer = co_await _platform().switchInputAudio(client, on);
  if (answer == true && !alive.expired()) talk_[client] = on;
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::snapshot(int64_t client, int mode, QString path) {
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  const std::optional<bool> answer = co_await _platform().snapshot(client, mode, path);
  co_return answer;
}

QCoro::Task<std::optional<bool>> DeckPlayer::switchRecordLive(int64_t client, bool on, int seconds) {
  if (!gateOpen()) co_return std::optional<bool>(ready_);
  const std::optional<bool> answer = co_await _platform().switchRecordLive(client, on, seconds);
  co_return answer;
}

QCoro::Task<bool> DeckPlayer::switchPosition(int mode, int from, int to) {
  if (!gateOpen()) co_return false;
  const bool answer = co_await _platform().switchPosition(mode, from, to);
  co_return answer;
}

QCoro::Task<std::optional<QVariantMap>> DeckPlayer::swapPlaybackSlots(int mode, int from, int to) {
  if (!gateOpen()) co_return std::nullopt;
  const std::optional<QVariantMap> answer = co_await _platform().swapPlaybackSlots(mode, from, to);
  co_return answer;
}

QCoro::Task<std::optional<QVariantMap>> DeckPlayer::queryPlaybackState(int64_t client, int mode) {
  if (!gateOpen()) co_return std::nullopt;
  const std::optional<QVariantMap> answer = co_await _platform().queryPlaybackState(client, mode);
  co_return answer;
}

std::unique_ptr<DeckPlayerSubscription> DeckPlayer::liveEvents(DeckPlayerPlatform::EventListener onEvent,
                                                               DeckPlayerPlatform::ErrorListener onError) {
  // Not gated, so a listener can be in place before initialOBS is called.
  return _platform().liveEvents(std::move(onEvent), std::move(onError));
}

std::optional<bool> DeckPlayer::audioOn(int64_t client, int mode) const {
  // The same choice of map by mode as in switchAudio(); the two have to change together. None
  // means another mode or a client without a confirmed switch.
  const std::map<int64_t, bool> *flags = mode == 0   ? &liveAudio_
                                         : mode == 1 ? &localAudio_
                                         : mode == 2 ? &cloudAudio_
                                                     : nullptr;
  if (!flags) return std::nullopt;
  const auto it = flags->find(client);
  return it == flags->end() ? std::nullopt : std::optional<bool>(it->second);
}

std::optional<bool> DeckPlayer::talkOn(int64_t client) const {
  const auto it = talk_.find(client);
  return it == talk_.end() ? std::nullopt : std::optional<bool>(it->second);
}

// Covers each map keyed by client. A new one has to be added here and in clientsKept(), or a later
// client with the same handle would inherit its entry.
void DeckPlayer::forgetClient(int64_t client) {
  intents_.erase(client);
  liveAudio_.erase(client);
  localAudio_.erase(client);
  cloudAudio_.erase(client);
  talk_.erase(client);
}

// The set counts a client once however many maps hold it: sound kept for client 5 and intents for
// 5 and 6 give 2.
size_t DeckPlayer::clientsKept() const {
  std::set<int64_t> clients;
  for (const auto *flags : {&liveAudio_, &localAudio_, &cloudAudio_, &talk_})
    for (const auto &[client, on] : *flags) clients.insert(client);
  for (const auto &[client, modes] : intents_) clients.insert(client);
  return clients.size();
}
