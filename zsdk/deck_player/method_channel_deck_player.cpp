/*
 * Turns player calls into messages on a method channel and the replies back into typed answers.
 * Arguments are packed by position, as a map or as a single value and go out through send();
 * call() throws for a failed reply, and boolCall() also checks the answer's type. toVariant() and
 * toEncodable() translate between Qt values and the channel's encoding. Live events arrive on a
 * separate event channel, for as long as the caller keeps the returned subscription. The end of
 * the code holds the process-wide platform object and swaps it.
 */
#include "zsdk/deck_player/method_channel_deck_player.h"

#include "zsdk/async/completer.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

#include <QTimer>

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodReply;

// These names and the method names below go over the wire as they stand, so they have to match the
// plugin's letter for letter.
const char *const kChannel = "deck_player";
const char *const kLiveEventChannel = "app_live_player_eChannel";
// Spelled as the plugin expects it.
const char *const kLiveListenArgument = "create_live_palyer_event";
// Method names are named values: a temporary inside a co_await expression trips GCC 12.
const std::string kInitialOBS = "initialOBS";
const std::string kLivePlay = "livePlay";
const std::string kQueryPlaybackState = "queryPlaybackState";
const std::string kQuitLivePlay = "quitLivePlay";
const std::string kReleaseScenes = "releaseScenes";
const std::string kReleaseVideoSourceAtPosition = "releaseVideoSourceAtPosition";
const std::string kRenderRegisterScene2 = "renderRegisterScene2";
const std::string kReplacePlaybackOwner = "replacePlaybackOwner";
const std::string kSetLayoutType = "setLayoutType";
const std::string kSnapshot = "snapshot";
const std::string kSwapPlaybackSlots = "swapPlaybackSlots";
const std::string kUnRenderRegisterScene = "unRenderRegisterScene";
const std::string kSwitchAudio = "switchAudio";
const std::string kSwitchInputAudio = "switchInputAudio";
const std::string kSwitchPosition = "switchPosition";
const std::string kSwitchRecordLive = "switchRecordLive";
const std::string kUpdateCurrMode = "updateCurrMode";
const std::string kUpdateDeviceInfo = "updateDeviceInfo";
const std::string kUpdateUserInfo = "updateUserInfo";

// Handles go out as 64-bit integers and _int() values as 32-bit ones. The encoding keeps the two
// types apart, so the width chosen here is part of the message format.
EncodableValue _client(int64_t handle) { return EncodableValue(handle); }
EncodableValue _int(int value) { return EncodableValue(int32_t(value)); }
EncodableValue _text(const QString &text) { return EncodableValue(text.toStdString()); }

// Declared as not returning, so that callers may use the answer after their type check without
// another branch.
[[noreturn]] void _badAnswer(const std::string &method, const EncodableValue &value) {
  throw DeckPlayerError("badAnswer", method + " answered " + value.toDebugString());
}

// Null is a valid answer and becomes none. Any other type throws, even the number 1 or the text
// "true".
std::optional<bool> _optionalBool(const std::string &method, const EncodableValue &value) {
  if (value.isNull()) return std::nullopt;
  if (const bool *b = value.getIf<bool>()) return *b;
  _badAnswer(method, value);
}

// Unlike the bool answers, an answer of the wrong type gives none here and not a failure.
std::optional<QVariantMap> _map(const EncodableValue &value) {
  if (!value.is<EncodableMap>()) return std::nullopt;
  return MethodChannelDeckPlayer::toVariant(value).toMap();
}

// Pure ownership: destroying this object destroys the toolkit's subscription with it.
class _LiveSubscription : public DeckPlayerSubscription {
 public:
  explicit _LiveSubscription(std::unique_ptr<toolkit::EventSubscription> events) : events_(std::move(events)) {}

 private:
  std::unique_ptr<toolkit::EventSubscription> events_;
};

// Without a messenger: the stream fails once, from the event loop.
class _MissingSubscription : public DeckPlayerSubscription {
 public:
  explicit _MissingSubscription(DeckPlayerPlatform::ErrorListener onError) : alive_(std::make_shared<bool>(true)) {
    // The timer may fire after the caller dropped this object. The weak pointer then no longer
    // locks, and the listener is not called. Capturing the shared pointer itself would keep it
    // alive and defeat the check.
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, [alive, onError = std::move(onError)] {
      // The same code and text as send() gives without a messenger, so a missing plugin looks
      // alike on both channels.
      if (alive.lock() && onError) onError(DeckPlayerError("-1", "the media plugin is not reachable"));
    });
  }

 private:
  std::shared_ptr<bool> alive_;
};

}  // namespace

// Picks the branch for the stored type at compile time and calls itself for the items of lists and
// maps. Null becomes an invalid QVariant, and the two integer widths stay distinct.
QVariant MethodChannelDeckPlayer::toVariant(const EncodableValue &value) {
  return std::visit(
      [](const auto &v) -> QVariant {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return QVariant();
        } else if constexpr (std::is_same_v<T, bool>) {
          return QVariant(v);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return QVariant(int(v));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // int64_t is long on 64-bit Linux, which Qt treats as a type of its own. The cast makes
          // the result a LongLong on every platform.
          return QVariant(qlonglong(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return QVariant(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return QVariant(QString::fromStdString(v));
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          // The length is passed along, so zero bytes inside the data do not end it.
          return QVariant(QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size())));
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          QVariantList list;
          for (const auto &item : v) list.append(toVariant(item));
          return list;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          QVariantMap map;
          // QVariantMap has text keys only, so entries with another kind of key are left out. The
          // word template is needed because the type of key depends on the lambda's parameter.
          for (const auto &[key, item] : v)
            if (const auto *name = key.template getIf<std::string>())
              map.insert(QString::fromStdString(*name), toVariant(item));
          return map;
        } else {
          // Typed number lists.
          QVariantList list;
          // The 64-bit items need the same cast as a single integer; the other item types are
          // appended as they are.
          for (const auto &item : v) {
            if constexpr (std::is_same_v<typename T::value_type, int64_t>)
              list.append(qlonglong(item));
            else
              list.append(item);
          }
          return list;
        }
      },
      static_cast<const toolkit::EncodableVariant &>(value));
}

// The way back from toVariant(), though a round trip may change the type: a float returns as a
// double and an unsigned int as a qlonglong. Lists and maps are encoded item by item through this
// same method.
EncodableValue MethodChannelDeckPlayer::toEncodable(const QVariant &value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return EncodableValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
      return EncodableValue(int32_t(value.toInt()));
    // UInt needs 64 bits because 3000000000, for example, exceeds the int32_t limit of 2147483647.
    // The type decides the width, not the value: a qlonglong of 5 also goes out as 64 bits.
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return EncodableValue(int64_t(value.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
      return EncodableValue(value.toDouble());
    case QMetaType::QString:
      return EncodableValue(value.toString().toStdString());
    case QMetaType::QByteArray: {
      const QByteArray bytes = value.toByteArray();
      return EncodableValue(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    // toList() converts a QStringList as well, so one loop serves both.
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      EncodableList list;
      for (const QVariant &item : value.toList()) list.push_back(toEncodable(item));
      return EncodableValue(list);
    }
    case QMetaType::QVariantMap: {
      EncodableMap map;
      const QVariantMap source = value.toMap();
      for (auto it = source.cbegin(); it != source.cend(); ++it)
        map.emplace(EncodableValue(it.key().toStdString()), toEncodable(it.value()));
      return EncodableValue(map);
    }
    // Other types, such as a QUrl, go out as text when Qt can convert them. An invalid QVariant
    // and whatever has no text form become null.
    default:
      return value.isValid() && value.canConvert<QString>() ? EncodableValue(value.toString().toStdString())
                                                            : EncodableValue();
  }
}

// Gives the raw reply of whatever kind and leaves its meaning to the caller. A missing messenger
// becomes an error reply instead of an exception, so it passes through the same check as an error
// from the plugin.
QCoro::Task<MethodReply> MethodChannelDeckPlayer::send(std::string method, EncodableValue arguments) {
  if (!messenger_) {
    MethodReply reply;
    reply.kind = MethodReply::Kind::error;
    reply.errorCode = "-1";
    reply.errorMessage = "the media plugin is not reachable";
    co_return reply;
  }
  // Replies are delivered from the event loop: the caller goes on inside the delivery.
  zsdk::Completer<MethodReply> done;
  // The channel object is a temporary that ends with this statement. The reply finds its way back
  // through the copy of the completer held by the handler, which is mutable because completing
  // changes that copy.
  toolkit::MethodChannel(messenger_, kChannel)
      .invokeMethod(method, arguments,
                    std::make_unique<toolkit::MethodResultFunctions>(
                        [done](const MethodReply &reply) mutable { done.completeNow(reply); }));
  MethodReply reply = co_await done;
  co_return reply;
}

// Turns both kinds of failed reply into a DeckPlayerError, which reaches whoever awaits the task.
// A successful value is passed on unchecked, so its type is the caller's concern. The method name
// is copied into send(), not moved, because the message below still needs it.
QCoro::Task<EncodableValue> MethodChannelDeckPlayer::call(std::string method, EncodableValue arguments) {
  const MethodReply reply = co_await send(method, std::move(arguments));
  if (reply.kind == MethodReply::Kind::notImplemented)
    throw DeckPlayerError("notImplemented", "the media plugin does not answer " + method);
  if (reply.kind == MethodReply::Kind::error) throw DeckPlayerError(reply.errorCode, reply.errorMessage);
  EncodableValue value = reply.value;
  co_return value;
}

// Failures thrown by call() pass through; what is added is the type check, with none for a null
// answer.
QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::boolCall(std::string method, EncodableValue arguments) {
  const EncodableValue answer = co_await call(method, std::move(arguments));
  co_return _optionalBool(method, answer);
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::initialOBS(QString directory, double pixelRatio,
                                                                     int capacity) {
  // A list of seven places in which only the directory, the pixel ratio and the capacity vary.
  // Dropping one of the constants would shift the values behind it.
  const EncodableValue arguments = EncodableList{
      _text(directory), EncodableValue(pixelRatio), _text(""), _text(""), _int(capacity), _int(1), _int(1)};
  const std::optional<bool> answer = co_await boolCall(kInitialOBS, arguments);
  co_return answer;
}

QCoro::Task<std::optional<QVariantMap>> MethodChannelDeckPlayer::replacePlaybackOwner(QString ownerId) {
  // The id goes out as bare text, not as a list of one. It comes from the parameter; the id that
  // the other calls carry is set separately through setOwnerId().
  const EncodableValue arguments = _text(ownerId);
  const EncodableValue answer = co_await call(kReplacePlaybackOwner, arguments);
  co_return _map(answer);
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::updateUserInfo(QVariantMap info) {
  // The map is the whole argument, and an empty one goes out as an empty map, not as null.
  const EncodableValue arguments = toEncodable(info);
  const std::optional<bool> answer = co_await boolCall(kUpdateUserInfo, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::updateCurrMode(int mode) {
  const EncodableValue arguments = EncodableList{_int(mode)};
  const std::optional<bool> answer = co_await boolCall(kUpdateCurrMode, arguments);
  co_return answer;
}

QCoro::Task<bool> MethodChannelDeckPlayer::setLayoutType(int mode, int type) {
  const EncodableValue arguments = EncodableList{_int(mode), _int(type)};
  const EncodableValue answer = co_await call(kSetLayoutType, arguments);
  // Null is refused here too, unlike in boolCall(), as a plain bool has no room for none. Past
  // this line getIf() cannot give a null pointer.
  if (!answer.is<bool>()) _badAnswer(kSetLayoutType, answer);
  co_return *answer.getIf<bool>();
}

QCoro::Task<std::optional<int64_t>> MethodChannelDeckPlayer::renderRegisterScene2(int mode, int type) {
  const EncodableValue arguments = EncodableList{_int(mode), _int(type), _int(0), _int(0)};
  const EncodableValue answer = co_await call(kRenderRegisterScene2, arguments);
  if (answer.isNull()) co_return std::nullopt;
  // Both integer widths are accepted, because the encoding has a type for each, and are widened to
  // int64_t below. A bool, a double or a text throws.
  if (!answer.is<int32_t>() && !answer.is<int64_t>()) _badAnswer(kRenderRegisterScene2, answer);
  co_return answer.toInt64();
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::unRenderRegisterScene(int64_t textureId) {
  // Wrapped directly, so the id keeps its 64 bits; _int() would cut it to 32.
  const EncodableValue arguments = EncodableList{EncodableValue(textureId)};
  const std::optional<bool> answer = co_await boolCall(kUnRenderRegisterScene, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::releaseScenes() {
  // A default-made value is null, which stands for no arguments.
  const std::optional<bool> answer = co_await boolCall(kReleaseScenes, EncodableValue());
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::updateDeviceInfo(int64_t client, QVariantMap info) {
  EncodableValue arguments = toEncodable(info);
  // A QVariantMap is encoded as a map even when it is empty, so getIf() finds one here.
  // insert_or_assign lets the client parameter win over a "clientPtr" entry that the caller left
  // in info; emplace would keep the caller's.
  arguments.getIf<EncodableMap>()->insert_or_assign(EncodableValue("clientPtr"), _client(client));
  const std::optional<bool> answer = co_await boolCall(kUpdateDeviceInfo, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::livePlay(int64_t client, QList<int> positions,
                                                                   int64_t operationId) {
  // The positions go into a list of their own, so that their number does not move the places
  // behind it. Positions 0 and 3 give: client, [0, 3], -1, operation id, -1, owner id. No
  // positions give an empty inner list.
  EncodableList places;
  for (int position : positions) places.push_back(_int(position));
  const EncodableValue arguments = EncodableList{
      _client(client), EncodableValue(places), _int(-1), EncodableValue(operationId), _int(-1), _text(ownerId_)};
  const std::optional<bool> answer = co_await boolCall(kLivePlay, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::quitLivePlay(int64_t client, int64_t operationId) {
  // The operation id stands fourth and the owner id last, as in livePlay(), but the places between
  // differ in meaning and type: the fifth is a bool here and an integer there.
  const EncodableValue arguments = EncodableList{
      _client(client), _int(-1), _int(0), EncodableValue(operationId), EncodableValue(false), _text(ownerId_)};
  const std::optional<bool> answer = co_await boolCall(kQuitLivePlay, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::releaseVideoSourceAtPosition(int mode, int position) {
  // Carries the owner id but no client handle: mode and position alone name the target.
  const EncodableValue arguments = EncodableList{_int(mode), _int(position), _int(0), _text(""), _text(ownerId_)};
  const std::optional<bool> answer = co_await boolCall(kReleaseVideoSourceAtPosition, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::switchAudio(int64_t client, int mode, bool on) {
  // The owner id read here is the one set last by setOwnerId(), so switches sent after a new
  // registration began carry the new owner.
  const EncodableValue arguments =
      EncodableList{_client(client), _int(mode), EncodableValue(on), _int(-1), _text(ownerId_)};
  const std::optional<bool> answer = co_await boolCall(kSwitchAudio, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::switchInputAudio(int64_t client, bool on) {
  // Two places only: this call carries neither a mode nor the owner id.
  const EncodableValue arguments = EncodableList{_client(client), EncodableValue(on)};
  const std::optional<bool> answer = co_await boolCall(kSwitchInputAudio, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::snapshot(int64_t client, int mode, QString path) {
  // The client, the mode and the path vary, the rest is constant. 1.0 has to stay a floating-point
  // literal, because a plain 1 would be encoded as an integer.
  const EncodableValue arguments =
      EncodableList{_client(client), _int(mode), _int(0), _text(path), EncodableValue(1.0), EncodableValue(true)};
  const std::optional<bool> answer = co_await boolCall(kSnapshot, arguments);
  co_return answer;
}

QCoro::Task<std::optional<bool>> MethodChannelDeckPlayer::switchRecordLive(int64_t client, bool on, int seconds) {
  // The switch travels as the integer 1 or 0 here, not as a bool as in switchAudio().
  const EncodableValue arguments = EncodableList{_client(client), _int(on ? 1 : 0), _int(seconds)};
  const std::optional<bool> answer = co_await boolCall(kSwitchRecordLive, arguments);
  co_return answer;
}

QCoro::Task<bool> MethodChannelDeckPlayer::switchPosition(int mode, int from, int to) {
  const EncodableValue arguments = EncodableList{_int(mode), _int(from), _int(to)};
  const EncodableValue answer = co_await call(kSwitchPosition, arguments);
  // The same strict check as in setLayoutType(): null throws as well.
  if (!answer.is<bool>()) _badAnswer(kSwitchPosition, answer);
  co_return *answer.getIf<bool>();
}

QCoro::Task<std::optional<QVariantMap>> MethodChannelDeckPlayer::swapPlaybackSlots(int mode, int from, int to) {
  const EncodableValue arguments = EncodableList{_int(mode), _int(from), _int(to)};
  // Goes through send() because call() would throw for a method the plugin does not have, and that
  // case is to be answered with none.
  const MethodReply reply = co_await send(kSwapPlaybackSlots, arguments);
  // An older plugin without the method.
  if (reply.kind == MethodReply::Kind::notImplemented) co_return std::nullopt;
  if (reply.kind == MethodReply::Kind::error) throw DeckPlayerError(reply.errorCode, reply.errorMessage);
  // None therefore has two causes: the method is not there, or its answer was not a map.
  co_return _map(reply.value);
}

QCoro::Task<std::optional<QVariantMap>> MethodChannelDeckPlayer::queryPlaybackState(int64_t client, int mode) {
  const EncodableValue arguments = EncodableList{_client(client), _int(mode), _int(-1), _int(0)};
  const EncodableValue answer = co_await call(kQueryPlaybackState, arguments);
  // An answer that is not a map gives none, but a plugin without this method makes the task fail,
  // unlike in swapPlaybackSlots().
  co_return _map(answer);
}

std::unique_ptr<DeckPlayerSubscription> MethodChannelDeckPlayer::liveEvents(EventListener onEvent,
                                                                            ErrorListener onError) {
  // The caller gets a subscription object in either case, never null. Without a messenger the
  // failure arrives later through onError.
  if (!messenger_) return std::make_unique<_MissingSubscription>(std::move(onError));
  toolkit::EventSubscription::Callbacks callbacks;
  // Calling an empty std::function throws, so the listener is tested for each event. The same
  // holds for onError below.
  callbacks.onEvent = [onEvent = std::move(onEvent)](const EncodableValue &event) {
    if (onEvent) onEvent(toVariant(event));
  };
  // The error is handed over as a value because no task awaits the stream. Its third part, the
  // details, is dropped.
  callbacks.onError = [onError = std::move(onError)](const std::string &code, const std::string &message,
                                                     const EncodableValue &) {
    if (onError) onError(DeckPlayerError(code, message));
  };
  return std::make_unique<_LiveSubscription>(std::make_unique<toolkit::EventSubscription>(
      messenger_, kLiveEventChannel, std::move(callbacks), EncodableValue(kLiveListenArgument)));
}

namespace {
// Never holds null: it is filled on first use, and setInstance() turns null away, so instance()
// can dereference it unchecked. The function of the same name in deck_player.cpp is a separate
// one, as both sit in unnamed namespaces.
std::unique_ptr<DeckPlayerPlatform> &_platform() {
  static std::unique_ptr<DeckPlayerPlatform> platform = std::make_unique<MethodChannelDeckPlayer>();
  return platform;
}
}  // namespace

DeckPlayerPlatform &DeckPlayerPlatform::instance() { return *_platform(); }

// Takes ownership of the new platform and destroys the one in use, so references obtained from
// instance() before are no longer valid. Null leaves everything as it is.
void DeckPlayerPlatform::setInstance(std::unique_ptr<DeckPlayerPlatform> platform) {
  if (!platform) return;
  // Owner-scoped calls keep carrying the registered owner.
  if (platform->ownerId().isEmpty()) platform->setOwnerId(_platform()->ownerId());
  // Has to come last, since the owner id above is read from the platform that this assignment
  // destroys.
  _platform() = std::move(platform);
}
