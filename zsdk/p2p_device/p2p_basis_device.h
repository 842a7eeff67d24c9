#pragma once
// The P2P layer of a device: the client id (a virtual id resolved through the vendor's lookup),
// the P2P service parameter and the P2P client handle, made right after construction. UI thread.
#include "zsdk/basis_device.h"
#include "zsdk/camera_enums.h"
#include "zsdk/async/completer.h"

#include <QMap>

#include <optional>

#include <qcoro/qcorotask.h>

class P2PBasisDevice : public BasisDevice, public std::enable_shared_from_this<P2PBasisDevice> {
 public:
  P2PBasisDevice(QString deviceId, QString password);
  ~P2PBasisDevice() override;

  const QString &password() const { return password_; }
  bool isVirtualId() const { return isVirtualId_; }
  static bool matchesVirtualId(const QString &deviceId);

  QCoro::Task<QString> getClientId();
  // 0 when no client could be made.
  QCoro::Task<int64_t> getClientPtr();
  QCoro::Task<std::optional<QString>> getServiceParam();
  // The cached handle, 0 when none (no waiting).
  int64_t cachedClientPtr() const { return clientPtr_.value_or(0); }

 protected:
  // Keeps the device alive across a coroutine's awaits.
  std::shared_ptr<P2PBasisDevice> keep() { return shared_from_this(); }
  // Closes the handle queue and answers the handle once a waiter being served is done (0 when
  // none was made). Handles asked for after this answer 0.
  QCoro::Task<int64_t> settledClientPtr();

 private:
  QCoro::Task<> _createClientPtr();
  QCoro::Task<std::optional<QString>> _requestServiceParam();

  QString password_;
  bool isVirtualId_ = false;
  std::optional<QString> clientId_;
  std::optional<int64_t> clientPtr_;
  std::optional<zsdk::Completer<bool>> handleQueueTail_;
  bool handleQueueClosed_ = false;
  std::optional<QString> serviceParam_;
  QMap<QString, QString> serviceParamTable_;
};
