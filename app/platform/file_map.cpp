#include "app/platform/file_map.h"

#include "app/platform/folders.h"
#include "app/platform/text_map_json.h"
#include "app/platform/user_protection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

struct _FileMap::Shared {
  QString path;
  TextEntries entries;
  bool saveQueued = false;  // by `writeSoon`, not yet done
};

namespace {

// One map per file in this process, alive while some store object uses it.
QHash<QString, std::weak_ptr<_FileMap::Shared>> &_registry() {
  static QHash<QString, std::weak_ptr<_FileMap::Shared>> maps;
  return maps;
}

void _ensureFolder(const QString &filePath) {
  const QString folder = QFileInfo(filePath).absolutePath();
  if (!QFileInfo::exists(folder))
    QDir().mkpath(folder);
}

// Puts saved files on the disk off the UI thread. The rename has already made the new file the
// one every reader sees; waiting for the disk inside a click held the UI up to hundreds of ms
// under disk load. ext4 (auto_da_alloc) writes a renamed-over file's data before the rename.
class _DiskSync {
public:
  static void later(const QString &path) {
    static _DiskSync *const sync = new _DiskSync;  // lives to the end: its thread may be inside fsync
    sync->_add(QFile::encodeName(path).toStdString());
  }

private:
  _DiskSync() { std::thread([this] { _run(); }).detach(); }
  void _add(std::string path) {
    {
      std::lock_guard lock(_mutex);
      for (const auto &p : _pending)
        if (p == path)
          return;
      _pending.push_back(std::move(path));
    }
    _wake.notify_one();
  }
  void _run() {
    for (;;) {
      std::string path;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [&] { return !_pending.empty(); });
        path = std::move(_pending.front());
        _pending.pop_front();
      }
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::string> _pending;
};

bool _writeAndReplace(const QString &path, const QByteArray &bytes, _FileMap::Access access) {
  const QString tmpPath = path + QStringLiteral(".tmp");
  QFile::remove(tmpPath);  // a stray one may carry other permissions
  QFile tmp(tmpPath);
  const auto permissions =
      access == _FileMap::Access::ownerOnly
          ? QFileDevice::ReadOwner | QFileDevice::WriteOwner
          : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                QFileDevice::ReadOther;
  if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate, permissions))
    return false;
  if (tmp.write(bytes) != bytes.size() || !tmp.flush()) {
    tmp.close();
    QFile::remove(tmpPath);
    return false;
  }
  tmp.close();
  // rename(2) replaces the old file in one step: a crash leaves the old or the new file.
  if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(path).constData()) !=
      0) {
    QFile::remove(tmpPath);
    return false;
  }
  _DiskSync::later(path);
  return true;
}

// The file's entries; empty when it is missing or unusable.
TextEntries _readEntries(const QString &filePath, const _FileMap::Unprotect &unprotect) {
  QFile file(filePath);
  if (!file.open(QIODevice::ReadOnly))
    return {};
  std::optional<QByteArray> bytes = file.readAll();
  if (unprotect)
    bytes = unprotect(*bytes);
  return bytes ? decodeTextMap(*bytes) : TextEntries();
}

}  // namespace

_FileMap::_FileMap(QString name, Protect protect, Unprotect unprotect, Access access)
    : _name(std::move(name)), _protect(std::move(protect)), _unprotect(std::move(unprotect)),
      _access(access) {}

_FileMap::~_FileMap() = default;
_FileMap::_FileMap(_FileMap &&) noexcept = default;
_FileMap &_FileMap::operator=(_FileMap &&) noexcept = default;

QString _FileMap::path() const { return storeFolder() + QLatin1Char('/') + _name; }

_FileMap::Shared &_FileMap::_load() {
  if (_shared)
    return *_shared;
  const QString filePath = path();
  _ensureFolder(filePath);
  auto &registry = _registry();
  if (auto alive = registry.value(filePath).lock()) {
    _shared = std::move(alive);
    return *_shared;
  }
  _shared = std::make_shared<Shared>();
  _shared->path = filePath;
  _shared->entries = _readEntries(filePath, _unprotect);
  registry.insert(filePath, _shared);
  return *_shared;
}

void _FileMap::reload() {
  Shared &shared = _load();
  shared.entries = _readEntries(shared.path, _unprotect);
  shared.saveQueued = false;
}

void _FileMap::_save(Shared &shared) {
  shared.saveQueued = false;
  try {
    QByteArray bytes = encodeTextMap(shared.entries);
    if (_protect)
      bytes = _protect(bytes);
    _ensureFolder(shared.path);
    _writeAndReplace(shared.path, bytes, _access);
  } catch (...) {
    // The values stay in memory; a later save writes them.
  }
}

std::optional<QString> _FileMap::read(const QString &key) {
  for (const auto &[k, v] : _load().entries) {
    if (k == key)
      return v;
  }
  return std::nullopt;
}

bool _FileMap::_set(Shared &shared, const QString &key, const QString &value) {
  for (auto &entry : shared.entries) {
    if (entry.first == key) {
      if (entry.second == value)
        return false;
      entry.second = value;
      return true;
    }
  }
  shared.entries.append({key, value});
  return true;
}

void _FileMap::write(const QString &key, const QString &value) {
  Shared &shared = _load();
  if (_set(shared, key, value))
    _save(shared);
}

void _FileMap::writeSoon(const QString &key, const QString &value) {
  Shared &shared = _load();
  if (!_set(shared, key, value) || shared.saveQueued)
    return;
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) {
    _save(shared);
    return;
  }
  shared.saveQueued = true;
  // A copy of this object saves: the caller's may be gone by then.
  auto saver = std::make_shared<_FileMap>(_name, _protect, _unprotect, _access);
  saver->_shared = _shared;
  QMetaObject::invokeMethod(
      app,
      [saver] {
        if (saver->_shared->saveQueued)
          saver->_save(*saver->_shared);
      },
      Qt::QueuedConnection);
}

void _FileMap::flush() {
  if (_shared && _shared->saveQueued)
    _save(*_shared);
}

void _FileMap::remove(const QString &key) {
  Shared &shared = _load();
  for (qsizetype i = 0; i < shared.entries.size(); ++i) {
    if (shared.entries[i].first == key) {
      shared.entries.removeAt(i);
      _save(shared);
      return;
    }
  }
}

_FileMap secureStore() {
  return _FileMap(QStringLiteral("session.bin"), &protectForUser, &unprotectForUser,
                  _FileMap::Access::ownerOnly);
}

_FileMap prefsStore(const QString &name) { return _FileMap(name); }
