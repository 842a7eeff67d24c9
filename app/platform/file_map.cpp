#include "app/platform/file_map.h"

#include "app/platform/folders.h"
#include "app/platform/text_map_json.h"
#include "app/platform/user_protection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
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

bool _writeAndReplace(const QString &path, const QByteArray &bytes, _FileMap::Access access);

// Saves files off the UI thread, and puts saved files on the disk after them. Waiting for the disk
// inside an event held the UI up to hundreds of ms under disk load; on a file system that discards
// freed blocks even the rename over the old file waits for the disk. The rename has already made
// the new file the one every reader sees when the flush to disk starts; ext4 (auto_da_alloc)
// writes a renamed-over file's data before the rename.
class _DiskWriter {
public:
  static _DiskWriter &get() {
    // Lives to the end: its thread may be inside fsync. A normal exit waits for the saves queued.
    static _DiskWriter *const writer = [] {
      auto *made = new _DiskWriter;
      std::atexit([] { get().drain(); });
      return made;
    }();
    return *writer;
  }

  // Queues a save; one of the same file still queued takes these bytes instead.
  void save(const QString &path, QByteArray bytes, _FileMap::Access access) {
    {
      std::lock_guard lock(_mutex);
      auto same = std::find_if(_saves.begin(), _saves.end(), [&](const Save &s) { return s.path == path; });
      if (same != _saves.end()) {
        same->bytes = std::move(bytes);
        same->access = access;
      } else {
        _saves.push_back({path, std::move(bytes), access});
      }
    }
    _wake.notify_all();
  }

  // Drops the file's queued save and waits for one being written: the caller then writes newer
  // bytes itself, or reads the file.
  void settle(const QString &path) {
    std::unique_lock lock(_mutex);
    std::erase_if(_saves, [&](const Save &s) { return s.path == path; });
    _done.wait(lock, [&] { return _writing != path; });
  }

  // A save of the file queued or being written.
  bool pending(const QString &path) {
    std::lock_guard lock(_mutex);
    return _writing == path ||
           std::any_of(_saves.cbegin(), _saves.cend(), [&](const Save &s) { return s.path == path; });
  }

  void syncLater(const QString &path) {
    {
      std::lock_guard lock(_mutex);
      const std::string name = QFile::encodeName(path).toStdString();
      if (std::find(_syncs.cbegin(), _syncs.cend(), name) == _syncs.cend())
        _syncs.push_back(name);
    }
    _wake.notify_all();
  }

private:
  struct Save {
    QString path;
    QByteArray bytes;
    _FileMap::Access access;
  };

  _DiskWriter() { std::thread([this] { _run(); }).detach(); }

  void drain() {
    std::unique_lock lock(_mutex);
    _done.wait(lock, [&] { return _saves.empty() && _writing.isEmpty(); });
  }

  void _run() {
    for (;;) {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [&] { return !_saves.empty() || !_syncs.empty(); });
      if (!_saves.empty()) {  // saves before flushes to disk
        Save save = std::move(_saves.front());
        _saves.pop_front();
        _writing = save.path;
        lock.unlock();
        _writeAndReplace(save.path, save.bytes, save.access);
        lock.lock();
        _writing.clear();
        lock.unlock();
        _done.notify_all();
        continue;
      }
      const std::string path = std::move(_syncs.front());
      _syncs.pop_front();
      lock.unlock();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake, _done;
  std::deque<Save> _saves;
  QString _writing;  // the file being written now
  std::deque<std::string> _syncs;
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
  _DiskWriter::get().syncLater(path);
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
  _DiskWriter::get().settle(shared.path);
  shared.entries = _readEntries(shared.path, _unprotect);
  shared.saveQueued = false;
}

void _FileMap::_save(Shared &shared, bool here) {
  shared.saveQueued = false;
  try {
    QByteArray bytes = encodeTextMap(shared.entries);
    if (_protect)
      bytes = _protect(bytes);
    _ensureFolder(shared.path);
    if (!here)
      return _DiskWriter::get().save(shared.path, std::move(bytes), _access);
    // An older save of the file still queued or being written must not land after this one.
    _DiskWriter::get().settle(shared.path);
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
          saver->_save(*saver->_shared, false);
      },
      Qt::QueuedConnection);
}

void _FileMap::flush() {
  if (_shared && (_shared->saveQueued || _DiskWriter::get().pending(_shared->path)))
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
