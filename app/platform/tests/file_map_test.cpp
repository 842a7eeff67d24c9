/*
 * Checks the stores that keep text values in a JSON file: what a write leaves on disk, what a read
 * gives back and how stores on one file affect each other. The tests look at both sides, the
 * values through a store and the raw bytes through `fileBytes`, and use `putFile` to change the
 * file without the store knowing. Stores open on the same file share one map, so seeing the file
 * afresh takes a reload or a store made after the others are gone.
 */
#include "app/platform/file_map.h"
#include "app/platform/folders.h"

#include "station_folders.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The "<missing>" text keeps an absent file apart from an empty one in the comparisons.
QByteArray fileBytes(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Makes the folder first, since no store may have written there yet. A failed ASSERT leaves only
// this helper, not the calling test. The file closes on return, so the next step can read the
// bytes.
void putFile(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

class FileMapTest : public ::testing::Test {
 protected:
  // Made anew for each test, and destroyed after the stores that the test body holds.
  ScopedStationFolders folders;
  QString prefsPath() const { return folders.appData() + "/Tarnwick Vaviviz/prefs.json"; }
};

TEST_F(FileMapTest, WritesCompactUtf8InInsertionOrder) {
  {
    _FileMap prefs = prefsStore();
    EXPECT_EQ(prefs.path(), prefsPath());
    prefs.write("twk_vaviviz_site", "s2");
    prefs.write("twk_vaviviz_layout", "4");
    prefs.write("name", "Café \"Nord\"\n\\");
    prefs.write("twk_vaviviz_site", "s1");  // keeps its place
    EXPECT_EQ(prefs.read("twk_vaviviz_site"), QString("s1"));
    EXPECT_EQ(prefs.read("missing"), std::nullopt);
  }
  EXPECT_EQ(fileBytes(prefsPath()),
            QByteArray(R"({"twk_vaviviz_site":"s1","twk_vaviviz_layout":"4","name":"Café \"Nord\"\n\\"})"));
  EXPECT_FALSE(QFile::exists(prefsPath() + ".tmp"));

  // A later process reads the file in its own order and keeps it.
  _FileMap again = prefsStore();
  again.write("twk_vaviviz_tour", "30");
  EXPECT_EQ(
      fileBytes(prefsPath()),
      QByteArray(
          R"({"twk_vaviviz_site":"s1","twk_vaviviz_layout":"4","name":"Café \"Nord\"\n\\","twk_vaviviz_tour":"30"})"));
}

TEST_F(FileMapTest, UnchangedValuesDoNotTouchTheFile) {
  _FileMap prefs = prefsStore();
  prefs.write("k", "v");
  // Behind the store's back: any save would overwrite this.
  putFile(prefsPath(), "sentinel");
  // Neither this nor the next call changes the map, so no save follows. Removing "k" does change
  // it, and the whole map, now empty, replaces the sentinel.
  prefs.write("k", "v");
  prefs.remove("absent");
  EXPECT_EQ(fileBytes(prefsPath()), QByteArray("sentinel"));
  prefs.remove("k");
  EXPECT_EQ(fileBytes(prefsPath()), QByteArray("{}"));
}

TEST_F(FileMapTest, StoresOfOneFileShareTheirMap) {
  _FileMap wall = prefsStore();
  _FileMap alerts = prefsStore();
  wall.read("anything");  // loaded before the other store writes
  alerts.write("twk_vaviviz_alerts_muted", "1");
  // With a map of its own, `wall` would save just the layout here and lose the other store's
  // value.
  wall.write("twk_vaviviz_layout", "9");
  EXPECT_EQ(fileBytes(prefsPath()), QByteArray(R"({"twk_vaviviz_alerts_muted":"1","twk_vaviviz_layout":"9"})"));
  EXPECT_EQ(wall.read("twk_vaviviz_alerts_muted"), QString("1"));

  _FileMap screen = prefsStore("prefs_screen.json");
  EXPECT_EQ(screen.read("twk_vaviviz_layout"), std::nullopt);
}

// Another process replaced the file: only a reload shows it, to every store of the file here.
TEST_F(FileMapTest, ReloadReadsWhatAnotherProcessWrote) {
  _FileMap first = prefsStore();
  _FileMap second = prefsStore();
  first.write("k", "mine");
  putFile(prefsPath(), R"({"k":"theirs","x":"1"})");
  EXPECT_EQ(second.read("k"), QString("mine"));
  second.reload();
  EXPECT_EQ(first.read("k"), QString("theirs"));
  EXPECT_EQ(first.read("x"), QString("1"));
  // Gone or unusable now: the map empties too.
  putFile(prefsPath(), "not json");
  first.reload();
  EXPECT_EQ(second.read("k"), std::nullopt);
}

TEST_F(FileMapTest, OnlyTextEntriesAreRead) {
  // "a" comes twice: the checks below fix its place at the front, ahead of "b", and leave open
  // which of its two values is kept.
  putFile(prefsPath(), R"({"a":"1","n":2,"o":{"x":"y"},"b":"2","a":"3"})");
  _FileMap prefs = prefsStore();
  EXPECT_EQ(prefs.read("n"), std::nullopt);
  EXPECT_EQ(prefs.read("o"), std::nullopt);
  EXPECT_EQ(prefs.read("b"), QString("2"));
  prefs.write("c", "4");
  const QByteArray saved = fileBytes(prefsPath());
  EXPECT_TRUE(saved.startsWith(R"({"a":)")) << saved.constData();
  EXPECT_TRUE(saved.endsWith(R"("b":"2","c":"4"})")) << saved.constData();
}

TEST_F(FileMapTest, UnusableFilesReadAsEmpty) {
  // The last entry holds a complete pair but no closing brace, and still nothing is read from it.
  // The one before it has the right form, but its value is not valid UTF-8.
  const QList<QByteArray> files = {"", "not json", "[\"a\"]", "\"text\"", "{\"a\":\"\xff\xfe\"}", "{\"a\":\"1\""};
  for (const QByteArray &bytes : files) {
    putFile(prefsPath(), bytes);
    _FileMap prefs = prefsStore();
    EXPECT_EQ(prefs.read("a"), std::nullopt) << bytes.constData();
  }
}

TEST_F(FileMapTest, StrayTmpFileIsReplaced) {
  putFile(prefsPath() + ".tmp", "half written");
  _FileMap prefs = prefsStore();
  prefs.write("k", "v");
  EXPECT_EQ(fileBytes(prefsPath()), QByteArray(R"({"k":"v"})"));
  EXPECT_FALSE(QFile::exists(prefsPath() + ".tmp"));
}

TEST_F(FileMapTest, AFailedSaveKeepsTheValueInMemory) {
  _FileMap prefs = prefsStore();
  // Loads the map while the path is still free, so that the save is the step that meets the
  // folder.
  prefs.read("k");
  // A folder where the file should be: the rename fails.
  QDir().mkpath(prefsPath());
  prefs.write("k", "v");
  EXPECT_EQ(prefs.read("k"), QString("v"));
  EXPECT_TRUE(QFileInfo(prefsPath()).isDir());
}

}  // namespace
