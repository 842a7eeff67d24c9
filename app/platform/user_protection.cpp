/*
 * Seals bytes with AES-256-GCM under a key kept in a file, and opens them again. Sealed data is
 * the nonce, then the ciphertext, then the tag, so 100 plain bytes become 12 + 100 + 16 = 128.
 * Sealing may create the key; opening only reads it. A failure while sealing throws, while one
 * during opening gives nothing, whatever the cause.
 */
#include "app/platform/user_protection.h"

#include "app/platform/folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// These sizes fix the layout of the stored data and of the key file: changing one makes what was
// written before unreadable.
constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

QString _keyPath() { return localAppDataFolder() + QStringLiteral("/Tarnwick Vaviviz/user.key"); }

struct CipherFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::optional<QByteArray> _readKey(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte more than a key is asked for, so a longer file shows up as 33 bytes and is refused
  // instead of being cut to 32.
  QByteArray key = file.read(kKeyBytes + 1);
  if (key.size() != kKeyBytes) return std::nullopt;
  return key;
}

bool _writeNewFile(const QByteArray &path, const QByteArray &bytes) {
  // O_EXCL refuses an existing name, and the mode limits access to the owner from the moment the
  // file exists.
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.constData());
  return ok;
}

// The key, made on first use. Several station processes may start together: the new key is
// written completely under a private name and then linked into place, so every process ends up
// with the same one.
QByteArray _keyForWriting() {
  const QString path = _keyPath();
  if (auto key = _readKey(path)) return *key;
  QDir().mkpath(QFileInfo(path).absolutePath());
  QByteArray fresh(kKeyBytes, Qt::Uninitialized);
  if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), kKeyBytes) != 1)
    throw std::runtime_error("no random key");
  const QByteArray target = QFile::encodeName(path);
  const QByteArray tmp = target + "." + QByteArray::number(::getpid()) + ".tmp";
  ::unlink(tmp.constData());
  if (!_writeNewFile(tmp, fresh)) throw std::runtime_error("key file not writable");
  // link() fails when the target exists, where rename() would replace it: the first process to get
  // here sets the key and a later one reads it below.
  if (::link(tmp.constData(), target.constData()) == 0) {
    ::unlink(tmp.constData());
    return fresh;
  }
  if (errno == EEXIST) {
    if (auto theirs = _readKey(path)) {
      ::unlink(tmp.constData());
      return *theirs;
    }
  }
  // A damaged key file protects nothing any more: replace it.
  if (std::rename(tmp.constData(), target.constData()) != 0) {
    ::unlink(tmp.constData());
    throw std::runtime_error("key file not writable");
  }
  return fresh;
}

auto *_bytes(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }
auto *_bytes(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }

}  // namespace

QByteArray protectForUser(const QByteArray &plain) {
  const QByteArray key = _keyForWriting();
  QByteArray out(kNonceBytes + plain.size() + kTagBytes, Qt::Uninitialized);
  // GCM must not meet the same nonce twice under one key, so each call draws a new one. It is
  // stored in front because opening needs it.
  if (RAND_bytes(_bytes(out), kNonceBytes) != 1) throw std::runtime_error("no random nonce");
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  // The tag exists only after the final step, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, _bytes(key), _bytes(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), _bytes(out) + kNonceBytes, &written, _bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), _bytes(out) + kNonceBytes + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, _bytes(out) + kNonceBytes + plain.size()) != 1)
    throw std::runtime_error("protection failed");
  return out;
}

std::optional<QByteArray> unprotectForUser(const QByteArray &sealed) {
  // Exactly 28 bytes is the sealed form of empty data and passes.
  if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::optional<QByteArray> key = _readKey(_keyPath());
  if (!key) return std::nullopt;
  const qsizetype length = sealed.size() - kNonceBytes - kTagBytes;
  QByteArray plain(length, Qt::Uninitialized);
  QByteArray tag = sealed.right(kTagBytes);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  // The final step compares the tag, so the tag must be set before it. Until then the decrypted
  // bytes are unverified, and they are dropped if the check fails.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, _bytes(*key), _bytes(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), _bytes(plain), &written, _bytes(sealed) + kNonceBytes, static_cast<int>(length)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, _bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), _bytes(plain) + written, &last) != 1)
    return std::nullopt;
  return plain;
}
