/*
 * Checks that the session store reaches the disk sealed, and that content which cannot be opened
 * reads as no values. Two files take part: session.bin with the sealed map and user.key with the
 * 32-byte key that opens it. The last tests call `protectForUser` and `unprotectForUser` directly,
 * without a store in between.
 */
#include "app/platform/file_map.h"
#include "app/platform/user_protection.h"

#include "station_folders.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class SecureStoreTest : public ::testing::Test {
 protected:
  ScopedStationFolders folders;
  QString sessionPath() const { return folders.appData() + "/Tarnwick Vaviviz/session.bin"; }
  QString keyPath() const { return folders.localAppData() + "/Tarnwick Vaviviz/user.key"; }

  // Gives the permission bits alone, or -1 when the file cannot be examined, which equals no real
  // mode.
  static int mode(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : -1;
  }
  static QByteArray bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // The store ends with this method and its map goes with it, so a store made later has to read
  // and open the file.
  void writeSession() {
    _FileMap store = secureStore();
    store.write("twk_vaviviz_access", "access-token-text");
    store.write("twk_vaviviz_refresh", "refresh-token-text");
  }
};

TEST_F(SecureStoreTest, TokensAreSealedInOwnerOnlyFiles) {
  writeSession();
  const QByteArray sealed = bytes(sessionPath());
  ASSERT_FALSE(sealed.isEmpty());
  // Both tokens end in this text, so one search covers the two; the next line does the same for
  // the names.
  EXPECT_FALSE(sealed.contains("token-text"));
  EXPECT_FALSE(sealed.contains("twk_vaviviz"));
  EXPECT_EQ(mode(sessionPath()), 0600);
  EXPECT_EQ(mode(keyPath()), 0600);
  EXPECT_EQ(bytes(keyPath()).size(), 32);

  _FileMap later = secureStore();  // a fresh map, read from the file
  EXPECT_EQ(later.read("twk_vaviviz_access"), QString("access-token-text"));
  EXPECT_EQ(later.read("twk_vaviviz_refresh"), QString("refresh-token-text"));
}

TEST_F(SecureStoreTest, DamagedOrForeignFilesReadAsEmpty) {
  writeSession();
  const QByteArray good = bytes(sessionPath());
  // Replaces the session file, closes it so the bytes are written out, then asks a new store for
  // one of the tokens.
  const auto readsEmpty = [&](const QByteArray &content) {
    QFile file(sessionPath());
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    _FileMap store = secureStore();
    return !store.read("twk_vaviviz_access").has_value();
  };
  QByteArray flipped = good;
  // Changes a single bit in the middle of the sealed bytes, enough to make the whole content
  // unreadable.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  EXPECT_TRUE(readsEmpty(flipped));
  EXPECT_TRUE(readsEmpty(good.left(good.size() - 1)));
  EXPECT_TRUE(readsEmpty("short"));
  // Well-formed JSON that was never sealed is not accepted as a session.
  EXPECT_TRUE(readsEmpty(R"({"twk_vaviviz_access":"plain"})"));
  // The untouched bytes still open, so the refusals above came from the content and not from a
  // lost key.
  EXPECT_FALSE(readsEmpty(good));

  // Another user's key (here: a new one) cannot open it.
  QFile::remove(keyPath());
  EXPECT_TRUE(readsEmpty(good));
}

TEST(UserProtection, RoundTripAndFreshNonces) {
  ScopedStationFolders folders;
  const QByteArray first = protectForUser("same");
  const QByteArray second = protectForUser("same");
  // Equal text must not give equal sealed bytes.
  EXPECT_NE(first, second);
  EXPECT_EQ(unprotectForUser(first), QByteArray("same"));
  EXPECT_EQ(unprotectForUser(protectForUser(QByteArray())), QByteArray());
}

TEST(UserProtection, DamagedKeyFileIsReplaced) {
  ScopedStationFolders folders;
  const QString keyPath = folders.localAppData() + "/Tarnwick Vaviviz/user.key";
  // The folders are fresh and nothing has been written yet, so the key's folder has to be made
  // first.
  QDir().mkpath(QFileInfo(keyPath).absolutePath());
  QFile key(keyPath);
  ASSERT_TRUE(key.open(QIODevice::WriteOnly));
  key.write("too short");
  key.close();
  const QByteArray sealed = protectForUser("data");
  EXPECT_EQ(unprotectForUser(sealed), QByteArray("data"));
  QFile check(keyPath);
  ASSERT_TRUE(check.open(QIODevice::ReadOnly));
  EXPECT_EQ(check.readAll().size(), 32);
}

}  // namespace
