#include "app/platform/file_map.h"

#include "app/platform/file_map_probe.h"
#include "app/platform/folders.h"
#include "app/platform/text_map_json.h"
#include "app/platform/user_protection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cerrno>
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
  if (!QFileInfo::exists(folder)) QDir().mkpath(folder);
}

// The file's name for the system calls.
std::string _systemName(const QString &path) { return QFile::encodeName(path).toStdString(); }

bool _writeAndReplace(const std::string &path, const QByteArray &bytes, _FileMap::Access access);

// Saves files off the UI thread, and puts saved files on the disk after them. Waiting for the disk
// inside an event held the UI up to hundreds of ms under disk load; on a file system that discards
// freed blocks even the rename over the old file waits for the disk. The rename has already made
// the new file the one every reader sees when the flush to disk starts; ext4 (auto_da_alloc)
// writes a renamed-over file's data before the rename.
class _DiskWriter {
  struct Save {
    std::string path;
    QByteArray bytes;
    _FileMap::Access access;
  };

  static auto _of(const std::string &path) {
    return [&path](const Save &s) { return s.path == path; };
  }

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
  void save(const std::string &path, QByteArray bytes, _FileMap::Access access) {
    {
      std::lock_guard lock(_mutex);
      auto same = std::find_if(_saves.begin(), _saves.end(), _of(path));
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
  void settle(const std::string &path) {
    std::unique_lock lock(_mutex);
    std::erase_if(_saves, _of(path));
    _await(lock, path, [&] { return _writing != path; });
  }

  // Waits until the file's queued save and one being written have landed.
  void land(const std::string &path) {
    std::unique_lock lock(_mutex);
    _await(lock, path, [&] { return _writing != path && std::none_of(_saves.cbegin(), _saves.cend(), _of(path)); });
  }

  // A save of the file queued or being written.
  bool pending(const std::string &path) {
    std::lock_guard lock(_mutex);
    return _writing == path || std::any_of(_saves.cbegin(), _saves.cend(), _of(path));
  }

  void syncLater(const std::string &path) {
    {
      std::lock_guard lock(_mutex);
      if (std::find(_syncs.cbegin(), _syncs.cend(), path) == _syncs.cend()) _syncs.push_back(path);
    }
    _wake.notify_all();
  }

  // Waits until every queued save has landed.
  void drain() {
    std::unique_lock lock(_mutex);
    _await(lock, {}, [&] { return _saves.empty() && _writing.empty(); });
  }

  void setProbe(FileThreadProbe probe) {
    std::lock_guard lock(_mutex);
    _probe = std::move(probe);
  }

 private:
  _DiskWriter() {
    std::thread([this] { _run(); }).detach();
  }

  template <typename Landed>
  void _await(std::unique_lock<std::mutex> &lock, const std::string &path, Landed landed) {
    if (landed()) return;
    if (_probe) _probe(FileThreadStep::waiting, path);
    _done.wait(lock, landed);
  }

  void _run() {
    for (;;) {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [&] { return !_saves.empty() || !_syncs.empty(); });
      if (!_saves.empty()) {  // saves before flushes to disk
        Save save = std::move(_saves.front());
        _saves.pop_front();
        _writing = save.path;
        const auto probe = _probe;
        lock.unlock();
        if (probe) probe(FileThreadStep::writing, save.path);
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
  std::string _writing;  // the file being written now
  std::deque<std::string> _syncs;
  FileThreadProbe _probe;  // kept here: the writer outlives the statics
};

// Writes "<path>.tmp" and renames it over the file: a crash leaves the old or the new file. Plain
// system calls: the file thread runs it up to the process's exit, after the library's statics.
bool _writeAndReplace(const std::string &path, const QByteArray &bytes, _FileMap::Access access) {
  const std::string tmpPath = path + ".tmp";
  ::unlink(tmpPath.c_str());  // a stray one may carry other permissions
  const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        access == _FileMap::Access::ownerOnly ? 0600 : 0644);
  if (fd < 0) return false;
  const char *at = bytes.constData();
  size_t left = size_t(bytes.size());
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      at += n;
      left -= size_t(n);
    }
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmpPath.c_str(), path.c_str()) != 0) {
    ::unlink(tmpPath.c_str());
    return false;
  }
  _DiskWriter::get().syncLater(path);
  return true;
}

// The file's entries; empty when it is missing or unusable.
TextEntries _readEntries(const QString &filePath, const _FileMap::Unprotect &unprotect) {
  QFile file(filePath);
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::optional<QByteArray> bytes = file.readAll();
  if (unprotect) bytes = unprotect(*bytes);
  return bytes ? decodeTextMap(*bytes) : TextEntries();
}

}  // namespace

_FileMap::_FileMap(QString name, Protect protect, Unprotect unprotect, Access access)
    : _name(std::move(name)), _protect(std::move(protect)), _unprotect(std::move(unprotect)), _access(access) {}

_FileMap::~_FileMap() = default;
_FileMap::_FileMap(_FileMap &&) noexcept = default;
_FileMap &_FileMap::operator=(_FileMap &&) noexcept = default;

QString _FileMap::path() const { return storeFolder() + QLatin1Char('/') + _name; }

_FileMap::Shared &_FileMap::_load() {
  if (_shared) return *_shared;
  const QString filePath = path();
  _ensureFolder(filePath);
  auto &registry = _registry();
  if (auto alive = registry.value(filePath).lock()) {
    _shared = std::move(alive);
    return *_shared;
  }
  _shared = std::make_shared<Shared>();
  _shared->path = filePath;
  // The file's last store may have gone with its save still on the file thread.
  _DiskWriter::get().land(_systemName(filePath));
  _shared->entries = _readEntries(filePath, _unprotect);
  registry.insert(filePath, _shared);
  return *_shared;
}

void _FileMap::reload() {
  Shared &shared = _load();
  _DiskWriter::get().settle(_systemName(shared.path));
  shared.entries = _readEntries(shared.path, _unprotect);
  shared.saveQueued = false;
}

void _FileMap::_save(Shared &shared, bool here) {
  shared.saveQueued = false;
  try {
    QByteArray bytes = encodeTextMap(shared.entries);
    if (_protect) bytes = _protect(bytes);
    _ensureFolder(shared.path);
    const std::string path = _systemName(shared.path);
    if (!here) return _DiskWriter::get().save(path, std::move(bytes), _access);
    // An older save of the file still queued or being written must not land after this one.
    _DiskWriter::get().settle(path);
    _writeAndReplace(path, bytes, _access);
  } catch (...) {
    // The values stay in memory; a later save writes them.
  }
}

std::optional<QString> _FileMap::read(const QString &key) {
  for (const auto &[k, v] : _load().entries) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool _FileMap::_set(Shared &shared, const QString &key, const QString &value) {
  for (auto &entry : shared.entries) {
    if (entry.first == key) {
      if (entry.second == value) return false;
      entry.second = value;
      return true;
    }
  }
  shared.entries.append({key, value});
  return true;
}

void _FileMap::write(const QString &key, const QString &value) {
  Shared &shared = _load();
  if (_set(shared, key, value)) _save(shared);
}

void _FileMap::writeSoon(const QString &key, const QString &value) {
  Shared &shared = _load();
  if (!_set(shared, key, value) || shared.saveQueued) return;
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
        if (saver->_shared->saveQueued) saver->_save(*saver->_shared, false);
      },
      Qt::QueuedConnection);
}

void _FileMap::flush() {
  if (_shared && (_shared->saveQueued || _DiskWriter::get().pending(_systemName(_shared->path)))) _save(*_shared);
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

void setFileThreadProbe(FileThreadProbe probe) { _DiskWriter::get().setProbe(std::move(probe)); }

void awaitQueuedSaves() { _DiskWriter::get().drain(); }

_FileMap secureStore() {
  return _FileMap(QStringLiteral("session.bin"), &protectForUser, &unprotectForUser, _FileMap::Access::ownerOnly);
}

_FileMap prefsStore(const QString &name) { return _FileMap(name); }
