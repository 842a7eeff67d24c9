/*
 * Fills three values on demand and caches them: the client id, the client handle and the service
 * parameter. The id comes first, as the other two are derived from it. Handle creation is
 * serialized by a chain of completers, because it spans several awaits and two callers could
 * otherwise each make a client. A step that yields no value leaves its cache unset, so a later
 * call tries again.
 */
#include "zsdk/p2p_device/p2p_basis_device.h"

#include "zsdk/p2p_device/vendor_services.h"
#include "zsdk/peer_link/peer_link_api.h"
#include "zsdk/zr_log/zr_log.h"
#include "zsdk/zsdk_settings.h"

#include <QRegularExpression>

P2PBasisDevice::P2PBasisDevice(QString deviceId, QString password)
    : BasisDevice(deviceId), password_(std::move(password)), serviceParamTable_(ZsdkSettings::serviceParams()) {
  isVirtualId_ = matchesVirtualId(deviceId);
  // The handle is made right away, without anyone asking; the device must be owned by a
  // shared_ptr first, so the first waiter is queued from the event loop.
  QTimer::singleShot(0, this, [this] {
    // The device is passed as a parameter, not captured: a coroutine's parameters live in its
    // frame, while the lambda object is gone after this statement.
    if (auto self = weak_from_this().lock())
      [](std::shared_ptr<P2PBasisDevice> self) -> QCoro::Task<> { co_await self->getClientPtr(); }(self);
  });
}

P2PBasisDevice::~P2PBasisDevice() = default;

bool P2PBasisDevice::matchesVirtualId(const QString &deviceId) {
  // ABC1234567X matches; ABC123456X has one digit too few and ABC1234567 does not end in a letter.
  static const QRegularExpression pattern(QString::fromUtf8("^[a-zA-Z]{1,}[0-9]{7,}.*[a-zA-Z]$"));
  return pattern.match(deviceId).hasMatch();
}

// QCoro's co_return moves from a non-const lvalue: cached members go out as copies.
QCoro::Task<QString> P2PBasisDevice::getClientId() {
  auto self = keep();
  if (clientId_) co_return QString(*clientId_);
  if (!isVirtualId_) {
    clientId_ = deviceId();
    co_return QString(*clientId_);
  }
  const QUrl lookupUrl = ZsdkSettings::vuidLookupUrl();
  const QString id = deviceId();
  const std::optional<QString> looked = co_await VendorServices::requestClientId(lookupUrl, id);
  // A failed lookup is not kept: the next call asks again.
  if (!looked) co_return QString();
  clientId_ = *looked;
  co_return QString(*clientId_);
}

QCoro::Task<int64_t> P2PBasisDevice::getClientPtr() {
  auto self = keep();
  if (clientPtr_) co_return *clientPtr_;
  if (handleQueueClosed_) co_return 0;
  // One waiter at a time, in the order they came.
  std::optional<zsdk::Completer<bool>> previous = handleQueueTail_;
  zsdk::Completer<bool> mine;
  // Nothing is awaited between reading the old tail and setting the new one, so the chain cannot
  // fork. With callers A, B and C, B waits for A's completer and C for B's.
  handleQueueTail_ = mine;
  if (previous) co_await *previous;
  // Checked again after the wait: an earlier waiter may have made the handle, or settledClientPtr
  // may have closed the queue.
  if (!clientPtr_ && !handleQueueClosed_) co_await _createClientPtr();
  // Completed even when no handle was made, or the next waiter and settledClientPtr would wait
  // forever.
  mine.complete(true);
  co_return clientPtr_.value_or(0);
}

// To be called by the waiter whose turn it is in getClientPtr.
QCoro::Task<> P2PBasisDevice::_createClientPtr() {
  const QString clientId = co_await getClientId();
  if (clientId.isEmpty()) co_return;
  PeerLinkApi &api = PeerLinkApi::getInstance();
  const PeerLinkAnswer<std::optional<int64_t>> created = co_await api.clientCreate(clientId);
  if (created.failed() || !created.value) co_return;  // absent: the next waiter tries again
  // Set before the next await, so other callers can already get the handle while the vuid is being
  // set. A refusal there is logged and the handle kept.
  clientPtr_ = *created.value;
  if (*clientPtr_ != 0) {
    const PeerLinkAnswer<bool> set = co_await api.clientSetVuid(*clientPtr_, deviceId());
    if (set.failed() || !set.value)
      ZRLog::file(QString::fromUtf8("id:") + deviceId() + QString::fromUtf8(" client_setvuid refused"));
  }
}

QCoro::Task<std::optional<QString>> P2PBasisDevice::getServiceParam() {
  auto self = keep();
  if (serviceParam_) co_return std::optional<QString>(serviceParam_);
  const std::optional<QString> found = co_await _requestServiceParam();
  if (found) serviceParam_ = found;
  co_return found;
}

QCoro::Task<std::optional<QString>> P2PBasisDevice::_requestServiceParam() {
  const QString clientId = co_await getClientId();
  // Also stops the empty id of a failed lookup. For ABCD123456 the prefix is ABCD, sought in the
  // settings table before the network is asked.
  if (clientId.size() < 8) co_return std::nullopt;
  const QString prefix = clientId.left(4);
  if (auto it = serviceParamTable_.constFind(prefix); it != serviceParamTable_.constEnd()) co_return *it;
  const QUrl origin = ZsdkSettings::initStringOrigin();
  const std::optional<QString> answered = co_await VendorServices::requestInitString(origin, prefix);
  co_return answered;
}

QCoro::Task<int64_t> P2PBasisDevice::settledClientPtr() {
  auto self = keep();
  // Closed before waiting, so queued waiters skip creation while one already creating finishes.
  // The tail completes last, so awaiting it covers the whole queue.
  handleQueueClosed_ = true;
  if (!clientPtr_ && handleQueueTail_) co_await *handleQueueTail_;
  co_return clientPtr_.value_or(0);
}
