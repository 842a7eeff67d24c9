/*
 * Runs a device's listener bus and looks after its folder on disk. Requests go into one queue, and
 * a single zero-delay timer hands that queue to process(), which works through it until it is
 * empty or the bus is closed. The folder half builds a path from the device id and remembers
 * whether this object made the folder, which decides whether it may be deleted later.
 */
#include "zsdk/basis_device.h"

#include <QDir>
#include <QStandardPaths>
#include <QTimer>

BasisDevice::BasisDevice(QString deviceId) : deviceId_(std::move(deviceId)) {}

BasisDevice::~BasisDevice() = default;

void BasisDevice::removeListener(ListenerId id) {
  enqueue({Request::kRemove, Entry{std::type_index(typeid(void)), id, nullptr}, {}});
}

void BasisDevice::cleanListener() {
  closed_ = true;
  listeners_.clear();
  requests_.clear();
}

void BasisDevice::enqueue(Request request) {
  if (closed_) return;
  requests_.push_back(std::move(request));
  // Three requests in a row start one timer, since scheduled_ stays set until process() runs. The
  // timer is bound to this object and does not fire once the device is gone.
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] { process(); });
}

void BasisDevice::process() {
  scheduled_ = false;
  while (!requests_.empty() && !closed_) {
    Request request = std::move(requests_.front());
    requests_.pop_front();
    switch (request.type) {
      case Request::kAdd:
        listeners_.push_back(std::move(request.entry));
        break;
      case Request::kRemove:
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
          if (it->id == request.entry.id) {
            listeners_.erase(it);
            break;
          }
        break;
      case Request::kAction: {
        // The list only changes through requests, which wait their turn behind this one.
        const std::vector<Entry> listeners = listeners_;
        // A listener may call cleanListener(), which empties the member list; the copy keeps this
        // loop valid.
        for (const Entry &entry : listeners)
          if (entry.kind == request.entry.kind) request.action(entry.listener.get());
        break;
      }
    }
  }
}

QString BasisDevice::safeFolderName(const QString &deviceId) {
  QString name;
  for (const QChar c : deviceId) {
    const bool safe =
        (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_');
    name += safe ? c : QLatin1Char('_');
  }
  // An empty name would make the device's path the root folder of all devices.
  return name.isEmpty() ? QString::fromUtf8("_") : name;
}

QString BasisDevice::deviceFoldersRoot() {
  QString documents;
  if (!qEnvironmentVariableIsEmpty("USERPROFILE"))
    documents = QDir::cleanPath(qEnvironmentVariable("USERPROFILE")) + QString::fromUtf8("/Documents");
  else
    documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (documents.isEmpty()) documents = QDir::homePath() + QString::fromUtf8("/Documents");
  return documents + QString::fromUtf8("/Tarnwick Vaviviz/devices");
}

QString BasisDevice::getDeviceDirectory() {
  const QString folder = deviceFoldersRoot() + QLatin1Char('/') + safeFolderName(deviceId_);
  QDir dir(folder);
  // A folder found here is not recorded, so deleteOwnDeviceDirectory() leaves it alone.
  if (dir.exists()) return folder;
  if (!QDir().mkpath(folder)) return {};
  createdFolder_ = folder;
  return folder;
}

void BasisDevice::deleteOwnDeviceDirectory() {
  if (createdFolder_.isEmpty()) return;
  QDir(createdFolder_).removeRecursively();
  createdFolder_.clear();
}
