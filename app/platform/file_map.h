#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// A small text-to-text store kept whole in one file of the store folder: compact UTF-8 JSON,
// keys in the order they were first added, written through "<name>.tmp" and a rename. All store
// objects on the same file in this process share one map, so one object's save never drops a key
// another object added. Read and write failures are silent: the store then reads as empty or
// keeps its values in memory. UI thread only.
class _FileMap {
 public:
  // Applied to the file's bytes before writing; may throw to abandon the save.
  using Protect = std::function<QByteArray(const QByteArray &)>;
  // Applied after reading; nothing means the file holds no usable content.
  using Unprotect = std::function<std::optional<QByteArray>(const QByteArray &)>;

  enum class Access { shared, ownerOnly };

  explicit _FileMap(QString name, Protect protect = {}, Unprotect unprotect = {}, Access access = Access::shared);
  ~_FileMap();
  _FileMap(_FileMap &&) noexcept;
  _FileMap &operator=(_FileMap &&) noexcept;
  _FileMap(const _FileMap &) = delete;
  _FileMap &operator=(const _FileMap &) = delete;

  const QString &name() const { return _name; }
  // The file's full path now (the store folder follows the environment).
  QString path() const;

  std::optional<QString> read(const QString &key);
  // Saves the whole map unless the key already holds `value`.
  void write(const QString &key, const QString &value);
  // As `write`, but the file is saved after the event loop's next turn (once for every value set
  // until then), by a thread of its own, not inside the caller's event: every store object on the
  // file reads the value at once. Without an application object it saves now.
  void writeSoon(const QString &key, const QString &value);
  // Saves now what `writeSoon` left for later, if anything, and the file is written on return.
  void flush();
  // The store's `delete`: saves only when a value was removed.
  void remove(const QString &key);
  // Reads the file again into the map shared by this process: another process may have replaced
  // it. What this process held only in memory is dropped.
  void reload();

  struct Shared;

 private:
  Shared &_load();
  // Saves the map now, on this thread; or, not `here`, hands it to the thread that writes files.
  void _save(Shared &shared, bool here = true);
  // Sets the entry; false when it already held `value`.
  static bool _set(Shared &shared, const QString &key, const QString &value);

  QString _name;
  Protect _protect;
  Unprotect _unprotect;
  Access _access;
  std::shared_ptr<Shared> _shared;
};

// "session.bin", protected for the current user (AES-256-GCM under a per-user key); owner-only
// file permissions. A file that cannot be unprotected reads as empty.
_FileMap secureStore();

// A plain preferences file, "prefs.json" unless named.
_FileMap prefsStore(const QString &name = QStringLiteral("prefs.json"));
