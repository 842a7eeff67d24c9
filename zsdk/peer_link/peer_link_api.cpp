/*
 * Turns typed calls into messages for the P2P plugin, and the plugin's two event streams into
 * callbacks. An awaited call checks its arguments, builds a positional list, goes through call()
 * and unpacks the reply into a value or an error. Events are checked for shape, then handed to the
 * listener stored under their handle. One instance holds the messenger, the subscriptions and the
 * listener maps; attach() has to supply the messenger and empties both maps, so listeners are set
 * after it.
 */
#include "zsdk/peer_link/peer_link_api.h"

#include "zsdk/async/completer.h"
#include "toolkit/event_channel.h"
#include "toolkit/method_channel.h"

namespace {

using toolkit::EncodableList;
using toolkit::EncodableValue;
using toolkit::MethodReply;

const char *const kChannel = "peer_link_channel";
const char *const kConnectChannel = "peer_link_event_channel/connect";
const char *const kCommandChannel = "peer_link_event_channel/command";
// Arguments are built before each co_await: a braced list inside a co_await expression trips
// GCC 12 ("array used as initializer").
const std::string kClientCreate = "client_create";
const std::string kClientSetvuid = "client_setvuid";
const std::string kClientConnect = "client_connect";
const std::string kClientLogin = "client_login";
const std::string kClientWriteCig = "client_write_cig";
const std::string kClientDisconnect = "client_disconnect";

// Handles always travel as 64-bit integers: the plugin refuses 32-bit ones.
EncodableValue _handle(int64_t handle) { return EncodableValue(handle); }
EncodableValue _text(const QString &text) { return EncodableValue(text.toStdString()); }

// The value stays T{}, such as false or 0, so callers must look at failed() before they use it.
template <typename T>
PeerLinkAnswer<T> _failed(const MethodReply &reply) {
  PeerLinkAnswer<T> answer;
  answer.error = PeerLinkError{reply.errorCode, reply.errorMessage};
  return answer;
}

// An absent or non-bool success is false; a not-implemented reply counts as an error.
std::optional<bool> _bool(const MethodReply &reply) {
  // The callers test _isError first, so for them this is always a success and their
  // value_or(false) is only a fallback.
  if (reply.kind != MethodReply::Kind::success) return std::nullopt;
  const bool *value = reply.value.getIf<bool>();
  return value && *value;
}

// Both integer widths are accepted and widened, so it does not matter which one the plugin sent;
// any other type gives no value.
std::optional<int64_t> _integer(const EncodableValue &value) {
  if (value.is<int32_t>() || value.is<int64_t>()) return value.toInt64();
  return std::nullopt;
}

bool _isError(const MethodReply &reply) { return reply.kind != MethodReply::Kind::success; }

// Gives a not-implemented reply a code and a message for _failed to copy; a real error passes
// through unchanged.
MethodReply _errorOf(const MethodReply &reply) {
  if (reply.kind == MethodReply::Kind::notImplemented) {
    MethodReply error;
    error.kind = MethodReply::Kind::error;
    error.errorCode = "notImplemented";
    error.errorMessage = "the P2P plugin does not answer this method";
    return error;
  }
  return reply;
}

}  // namespace

PeerLinkApi &PeerLinkApi::getInstance() {
  static PeerLinkApi instance;
  return instance;
}

void PeerLinkApi::attach(toolkit::BinaryMessenger *messenger) {
  PeerLinkApi &self = getInstance();
  // The old subscriptions end first, while messenger_ still names the messenger they were made on
  // and before the listeners go.
  self.connectEvents_.reset();
  self.commandEvents_.reset();
  // Listeners do not survive a new attachment, not even one with the same messenger: their owners
  // must set them again.
  self.connectListeners_.clear();
  self.commandListeners_.clear();
  self.messenger_ = messenger;
  if (!messenger) return;
  toolkit::EventSubscription::Callbacks onConnect;
  onConnect.onEvent = [](const EncodableValue &event) { getInstance().onConnectEvent(event); };
  self.connectEvents_ =
      std::make_unique<toolkit::EventSubscription>(messenger, kConnectChannel, onConnect, EncodableValue("connect"));
  toolkit::EventSubscription::Callbacks onCommand;
  onCommand.onEvent = [](const EncodableValue &event) { getInstance().onCommandEvent(event); };
  self.commandEvents_ =
      std::make_unique<toolkit::EventSubscription>(messenger, kCommandChannel, onCommand, EncodableValue("command"));
}

QCoro::Task<MethodReply> PeerLinkApi::call(std::string method, EncodableValue arguments) {
  // The missing messenger is reported as an ordinary error reply, so the typed calls need only one
  // error path.
  if (!messenger_) {
    MethodReply reply;
    reply.kind = MethodReply::Kind::error;
    reply.errorCode = "-1";
    reply.errorMessage = "the P2P plugin is not reachable";
    co_return reply;
  }
  // Replies are delivered from the event loop: the caller goes on inside the delivery.
  zsdk::Completer<MethodReply> done;
  // The channel is a temporary that ends with this statement, so the reply handler must own what
  // it needs. It holds a copy of the completer, and completing that copy resumes the co_await
  // below. There is no time limit here: the caller stays suspended until the plugin replies.
  toolkit::MethodChannel(messenger_, kChannel)
      .invokeMethod(method, arguments,
                    std::make_unique<toolkit::MethodResultFunctions>(
                        [done](const MethodReply &reply) mutable { done.completeNow(reply); }));
  co_return co_await done;
}

QCoro::Task<PeerLinkAnswer<std::optional<int64_t>>> PeerLinkApi::clientCreate(QString clientId) {
  // The list is positional; the second item is sent as an explicit null.
  const EncodableValue arguments = EncodableList{_text(clientId), EncodableValue()};
  const MethodReply reply = co_await call(kClientCreate, arguments);
  if (_isError(reply)) co_return _failed<std::optional<int64_t>>(_errorOf(reply));
  // A success without an integer is not an error: the value is then empty. The caller has three
  // outcomes to handle: a handle, no handle, or an error.
  co_return PeerLinkAnswer<std::optional<int64_t>>{_integer(reply.value), std::nullopt};
}

QCoro::Task<PeerLinkAnswer<bool>> PeerLinkApi::clientSetVuid(int64_t handle, QString vuid) {
  // Refused here without asking the plugin. The answer has no error set, so it looks the same as a
  // plugin that replied false.
  if (handle == 0 || vuid.isEmpty()) co_return PeerLinkAnswer<bool>{false, std::nullopt};
  const EncodableValue arguments = EncodableList{_handle(handle), _text(vuid)};
  const MethodReply reply = co_await call(kClientSetvuid, arguments);
  if (_isError(reply)) co_return _failed<bool>(_errorOf(reply));
  co_return PeerLinkAnswer<bool>{_bool(reply).value_or(false), std::nullopt};
}

QCoro::Task<PeerLinkAnswer<ClientConnectState>> PeerLinkApi::clientConnect(int64_t handle, QString serviceParam,
                                                                           int connectType) {
  if (handle == 0)
    co_return PeerLinkAnswer<ClientConnectState>{ClientConnectState::CONNECT_STATUS_INVALID_CLIENT, std::nullopt};
  // The order and the integer widths are part of the message: the handle goes as 64 bits, the last
  // two numbers as 32 bits.
  const EncodableValue arguments = EncodableList{_handle(handle), EncodableValue(true), _text(serviceParam),
                                                 EncodableValue(int32_t(connectType)), EncodableValue(int32_t(0))};
  const MethodReply reply = co_await call(kClientConnect, arguments);
  if (_isError(reply)) co_return _failed<ClientConnectState>(_errorOf(reply));
  // A success without an integer is read as state 0.
  co_return PeerLinkAnswer<ClientConnectState>{clientConnectStateOf(_integer(reply.value).value_or(0)), std::nullopt};
}

QCoro::Task<PeerLinkAnswer<int64_t>> PeerLinkApi::clientCheckTimeout(int64_t handle, QString serviceParam) {
  if (handle == 0) co_return PeerLinkAnswer<int64_t>{0, std::nullopt};
  const EncodableValue arguments = EncodableList{_handle(handle), EncodableValue(true), _text(serviceParam),
                                                 EncodableValue(int32_t(121)), EncodableValue(int32_t(0))};
  // The same plugin method as in clientConnect, but with type 121 the integer is a duration, so it
  // is returned as it is and not mapped to a connect state.
  const MethodReply reply = co_await call(kClientConnect, arguments);
  if (_isError(reply)) co_return _failed<int64_t>(_errorOf(reply));
  co_return PeerLinkAnswer<int64_t>{_integer(reply.value).value_or(0), std::nullopt};
}

QCoro::Task<PeerLinkAnswer<bool>> PeerLinkApi::clientLogin(int64_t handle, QString user, QString password) {
  if (handle == 0 || user.isEmpty() || password.isEmpty()) co_return PeerLinkAnswer<bool>{false, std::nullopt};
  const EncodableValue arguments = EncodableList{_handle(handle), _text(user), _text(password)};
  const MethodReply reply = co_await call(kClientLogin, arguments);
  if (_isError(reply)) co_return _failed<bool>(_errorOf(reply));
  co_return PeerLinkAnswer<bool>{_bool(reply).value_or(false), std::nullopt};
}

QCoro::Task<PeerLinkAnswer<bool>> PeerLinkApi::clientWriteCgi(int64_t handle, QString cgi, int timeoutMs) {
  if (handle == 0 || cgi.isEmpty()) co_return PeerLinkAnswer<bool>{false, std::nullopt};
  const EncodableValue arguments = EncodableList{_handle(handle), _text(cgi), EncodableValue(int32_t(timeoutMs))};
  // The reply only tells how the write went; what the device answers arrives separately, through
  // onCommandEvent.
  const MethodReply reply = co_await call(kClientWriteCig, arguments);
  if (_isError(reply)) co_return _failed<bool>(_errorOf(reply));
  co_return PeerLinkAnswer<bool>{_bool(reply).value_or(false), std::nullopt};
}

QCoro::Task<PeerLinkAnswer<bool>> PeerLinkApi::clientDisconnect(int64_t handle) {
  if (handle == 0) co_return PeerLinkAnswer<bool>{false, std::nullopt};
  const EncodableValue arguments = EncodableList{_handle(handle)};
  // The handle's listeners stay registered after a disconnect; clientDestroy is what removes them.
  const MethodReply reply = co_await call(kClientDisconnect, arguments);
  if (_isError(reply)) co_return _failed<bool>(_errorOf(reply));
  co_return PeerLinkAnswer<bool>{_bool(reply).value_or(false), std::nullopt};
}

void PeerLinkApi::clientConnectBreak(int64_t handle) {
  // This does not go through call(), so it checks the messenger itself. No result handler is
  // passed: the caller learns nothing of a failure.
  if (handle == 0 || !messenger_) return;
  toolkit::MethodChannel(messenger_, kChannel).invokeMethod("client_connect_break", EncodableList{_handle(handle)});
}

void PeerLinkApi::clientDestroy(int64_t handle) {
  if (handle == 0) return;
  removeConnectListener(handle);
  removeCommandListener(handle);
  // Only the message needs a messenger; the listeners above are dropped even when detached.
  if (messenger_)
    toolkit::MethodChannel(messenger_, kChannel).invokeMethod("client_destroy", EncodableList{_handle(handle)});
}

void PeerLinkApi::setConnectListener(int64_t handle, ConnectListener listener) {
  // A second listener for the same handle replaces the first. Use the remove method to stop: an
  // empty std::function stored here would throw when an event calls it.
  if (handle != 0) connectListeners_[handle] = std::move(listener);
}

void PeerLinkApi::setCommandListener(int64_t handle, CommandListener listener) {
  if (handle != 0) commandListeners_[handle] = std::move(listener);
}

void PeerLinkApi::removeConnectListener(int64_t handle) { connectListeners_.erase(handle); }
void PeerLinkApi::removeCommandListener(int64_t handle) { commandListeners_.erase(handle); }

void PeerLinkApi::onConnectEvent(const EncodableValue &event) {
  const EncodableList *list = event.getIf<EncodableList>();
  // Expected shape: [handle, state]. Further items are ignored, and an event of another shape is
  // dropped silently.
  if (!list || list->size() < 2) return;
  const std::optional<int64_t> handle = _integer((*list)[0]);
  const std::optional<int64_t> state = _integer((*list)[1]);
  if (!handle || !state) return;
  auto it = connectListeners_.find(*handle);
  // No listener is normal, for example when an event arrives after clientDestroy.
  if (it == connectListeners_.end()) return;
  // A copy: the listener may replace or remove itself.
  ConnectListener listener = it->second;
  listener(clientConnectStateOf(*state));
}

void PeerLinkApi::onCommandEvent(const EncodableValue &event) {
  const EncodableList *list = event.getIf<EncodableList>();
  // Expected shape: [handle, reply number, bytes].
  if (!list || list->size() < 3) return;
  const std::optional<int64_t> handle = _integer((*list)[0]);
  const std::optional<int64_t> number = _integer((*list)[1]);
  const auto *bytes = (*list)[2].getIf<std::vector<uint8_t>>();
  if (!handle || !number || !bytes) return;
  auto it = commandListeners_.find(*handle);
  if (it == commandListeners_.end()) return;
  // Copied for the same reason as in onConnectEvent.
  CommandListener listener = it->second;
  const QByteArray data(reinterpret_cast<const char *>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  listener(static_cast<int>(*number), replyText(static_cast<int>(*number), data));
}

// The header is little-endian: bytes 0-1 hold the number, 2-5 the text length, 6-21 zeros. For
// reply 24594 (0x6012) with 30 bytes of data it starts 12 60 08 00 00 00, and the last 8 bytes are
// returned.
QByteArray PeerLinkApi::replyText(int replyNumber, const QByteArray &data) {
  constexpr qsizetype kHeader = 22;
  if (data.size() < kHeader) return data;
  // The cast to uint8_t comes first: where char is signed, a byte from 0x80 up would otherwise
  // fill the upper bits and spoil the number.
  const auto byte = [&data](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  const uint32_t number = byte(0) | byte(1) << 8;
  const uint32_t length = byte(2) | byte(3) << 8 | byte(4) << 16 | byte(5) << 24;
  // Number, exact length and zeros must all agree, or the data is taken as plain text and returned
  // whole. Only the low 16 bits of the number are in the header, hence the mask.
  if (number != static_cast<uint32_t>(replyNumber & 0xFFFF) || length != static_cast<uint32_t>(data.size() - kHeader))
    return data;
  for (int i = 6; i < kHeader; ++i)
    if (data[i] != 0) return data;
  return data.mid(kHeader);
}
