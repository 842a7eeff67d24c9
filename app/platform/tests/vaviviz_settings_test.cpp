/*
 * Checks the two start-up settings against real files: a preference in the station's store and an
 * autostart entry under a temporary config folder. The fixture points XDG_CONFIG_HOME at that
 * folder before a test body runs and puts the old value back afterwards, so the user's own
 * autostart folder stays out of it. Tests either write a file and load it, or switch a setting and
 * read the file back. A signal spy counts how often listeners were told.
 */
#include "app/platform/file_map.h"
#include "app/platform/startup_entry.h"
#include "app/platform/vaviviz_settings.h"

#include "run_task.h"
#include "station_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The stores and the desktop's config folder of one test.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    // A variable that was set but empty is kept as an empty value, distinct from one that was not
    // set; the destructor has to tell the two apart.
    _savedConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME") ? std::optional<QByteArray>(qgetenv("XDG_CONFIG_HOME"))
                                                                : std::nullopt;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
  }
  ~SettingsTest() override {
    if (_savedConfig)
      qputenv("XDG_CONFIG_HOME", *_savedConfig);
    else
      qunsetenv("XDG_CONFIG_HOME");
  }

  QString entryPath() const { return config.path() + "/autostart/tarnwick-vaviviz.desktop"; }

  QByteArray entry() const {
    QFile file(entryPath());
    // The marker keeps a missing file from looking like an empty entry when a comparison fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  void putEntry(const QByteArray &text) {
    // Opening a file for writing does not create its folder, and the config folder starts out
    // empty.
    QDir().mkpath(QFileInfo(entryPath()).absolutePath());
    QFile file(entryPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

  static QByteArray program() { return QCoreApplication::applicationFilePath().toUtf8(); }

  ScopedStationFolders folders;
  QTemporaryDir config;

 private:
  std::optional<QByteArray> _savedConfig;
};

TEST_F(SettingsTest, SwitchingOnWritesTheAutostartEntry) {
  VavivizSettings settings;
  QSignalSpy changed(&settings, &VavivizSettings::changed);
  runTask(settings.load());
  EXPECT_FALSE(settings.startWithWindows());
  EXPECT_FALSE(settings.startInWallMode());
  EXPECT_EQ(changed.count(), 1);

  EXPECT_TRUE(runTask(settings.setStartWithWindows(true)));
  EXPECT_TRUE(settings.startWithWindows());
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(StartupEntry::path(), entryPath());
  EXPECT_EQ(entry(), "[Desktop Entry]\nType=Application\nName=Tarnwick Vaviviz\nExec=\"" + program() + "\"\n");

  EXPECT_TRUE(runTask(settings.setStartWithWindows(false)));
  EXPECT_FALSE(settings.startWithWindows());
  EXPECT_FALSE(QFile::exists(entryPath()));
  // Off again with no entry left: the answer is false and the switch stays off.
  EXPECT_FALSE(runTask(settings.setStartWithWindows(false)));
  EXPECT_FALSE(settings.startWithWindows());
  // One signal from load() and one from each of the three switches, the last included although it
  // changed nothing: 1 + 3 = 4.
  EXPECT_EQ(changed.count(), 4);
}

TEST_F(SettingsTest, TheEntryMustNameThisProgram) {
  VavivizSettings settings;
  putEntry("[Desktop Entry]\nType=Application\nExec=\"/opt/other copy/station\"\n");
  runTask(settings.load());
  EXPECT_FALSE(settings.startWithWindows());
  EXPECT_TRUE(runTask(settings.setStartWithWindows(true)));
  EXPECT_TRUE(entry().contains("Exec=\"" + program() + "\""));
  EXPECT_FALSE(entry().contains("other copy"));

  // Letter case aside, the same program reads on.
  putEntry("[Desktop Entry]\nExec=\"" + program().toUpper() + "\" --minimised\n");
  runTask(settings.load());
  EXPECT_TRUE(settings.startWithWindows());

  // A hidden entry is a deleted one; so is one outside the entry group.
  putEntry("[Desktop Entry]\nExec=\"" + program() + "\"\nHidden=true\n");
  runTask(settings.load());
  EXPECT_FALSE(settings.startWithWindows());
  putEntry("[Other Group]\nExec=\"" + program() + "\"\n");
  runTask(settings.load());
  EXPECT_FALSE(settings.startWithWindows());
}

TEST_F(SettingsTest, ExecQuotesAndEscapesThePath) {
  EXPECT_EQ(StartupEntry::execValue("/opt/Tarnwick Vaviviz/station"), "\"/opt/Tarnwick Vaviviz/station\"");
  // Each special character is escaped twice, once for the quoted argument and once for the entry
  // file's string value: a quote becomes \" and then \\", a backslash becomes two and then four. A
  // percent sign is doubled because a single one starts a field code.
  EXPECT_EQ(StartupEntry::execValue("/a\"b`c$d\\e%f"), "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\"");
}

TEST_F(SettingsTest, WallModeIsAPreference) {
  prefsStore().write("twk_vaviviz_start_wall", "1");
  VavivizSettings settings;
  runTask(settings.load());
  EXPECT_TRUE(settings.startInWallMode());

  QSignalSpy changed(&settings, &VavivizSettings::changed);
  runTask(settings.setStartInWallMode(false));
  EXPECT_FALSE(settings.startInWallMode());
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(prefsStore().read("twk_vaviviz_start_wall"), QString("0"));

  // Only the exact text 1 means on; other texts read as off.
  prefsStore().write("twk_vaviviz_start_wall", "yes");
  runTask(settings.load());
  EXPECT_FALSE(settings.startInWallMode());
}

TEST_F(SettingsTest, AfterDisposeNobodyIsTold) {
  VavivizSettings settings;
  QSignalSpy changed(&settings, &VavivizSettings::changed);
  putEntry("[Desktop Entry]\nExec=\"" + program() + "\"\n");
  // The spy is attached before dispose(), so a signal from the load or the switch below would be
  // counted, while the flag itself must still follow the entry.
  settings.dispose();
  runTask(settings.load());
  EXPECT_TRUE(settings.startWithWindows());
  EXPECT_TRUE(runTask(settings.setStartWithWindows(true)));
  EXPECT_EQ(changed.count(), 0);
}

}  // namespace
