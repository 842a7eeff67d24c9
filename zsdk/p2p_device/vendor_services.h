#pragma once
// The device vendor's two HTTP services: the virtual-id lookup and the P2P init-string service.
// Both answer by value: no client id or no parameter on any failure.
#include <QString>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

namespace VendorServices {

// GET `lookupUrl`?vuid=ID: the answer's "uid" when the status is 200 and "supplier" and
// "cluster" are texts.
QCoro::Task<std::optional<QString>> requestClientId(QUrl lookupUrl, QString deviceId);
// POST `origin`/getInitstring {"uid": [prefix]}: the first element of a non-empty JSON array.
QCoro::Task<std::optional<QString>> requestInitString(QUrl origin, QString prefix);

}  // namespace VendorServices
