/*
 * Checks where the station keeps its files and which cloud address it accepts. Both depend on
 * environment variables, so the tests change them through `ScopedEnv`, on top of the temporary
 * folders of `ScopedStationFolders`. Scopes end in reverse order, which gives back the earlier
 * values one layer at a time.
 */
#include "app/platform/cloud_origin.h"
#include "app/platform/file_map.h"
#include "app/platform/folders.h"

#include "station_folders.h"

#include <QDateTime>
#include <QDir>

#include <gtest/gtest.h>

namespace {

// Sets or unsets environment variables for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is not the same as setting it to empty text. The name
  // is kept as a pointer and used again in the destructor, so it must outlive the object; the
  // callers here pass literals.
  ScopedEnv(const char *name, const char *value) : _name(name) {
    // `_old` stays empty when the variable was not set, so the destructor unsets it again instead
    // of leaving it set to nothing.
    if (qEnvironmentVariableIsSet(name)) _old = qgetenv(name);
    if (value)
      qputenv(name, value);
    else
      qunsetenv(name);
  }
  ~ScopedEnv() {
    if (_old)
      qputenv(_name, *_old);
    else
      qunsetenv(_name);
  }

 private:
  const char *_name;
  std::optional<QByteArray> _old;
};

TEST(Folders, EnvironmentFirstThenXdg) {
  ScopedStationFolders folders;
  EXPECT_EQ(appDataFolder(), folders.appData());
  EXPECT_EQ(localAppDataFolder(), folders.localAppData());
  EXPECT_EQ(storeFolder(), folders.appData() + "/Tarnwick Vaviviz");
  EXPECT_EQ(documentsFolder(), folders.userProfile() + "/Documents/Tarnwick Vaviviz");

  // These three stay unset to the end of the test, so the blocks below see the XDG variables and
  // the home folder decide.
  ScopedEnv noAppData("APPDATA", nullptr);
  ScopedEnv noLocal("LOCALAPPDATA", nullptr);
  ScopedEnv noProfile("USERPROFILE", nullptr);
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config");
    ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(appDataFolder(), "/xdg/config");
    EXPECT_EQ(localAppDataFolder(), "/xdg/data");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    // A relative path does not count as set: the answer is the default under the home folder.
    ScopedEnv data("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(appDataFolder(), QDir::homePath() + "/.config");
    EXPECT_EQ(localAppDataFolder(), QDir::homePath() + "/.local/share");
    EXPECT_EQ(userProfileFolder(), QDir::homePath());
    EXPECT_TRUE(documentsFolder().endsWith("/Tarnwick Vaviviz"));
    EXPECT_NE(storeFolder(), QDir::tempPath() + "/Tarnwick Vaviviz");
  }
}

TEST(Folders, FileStamp) {
  // Seconds are cut, not rounded: 09:07:59 gives 09.07.
  EXPECT_EQ(fileStamp(QDateTime(QDate(2026, 1, 5), QTime(9, 7, 59))), "2026-01-05 09.07");
  EXPECT_EQ(fileStamp(QDateTime(QDate(2025, 12, 31), QTime(23, 0))), "2025-12-31 23.00");
}

TEST(CloudOrigin, OnlyHttpsOrLoopbackHttp) {
  const std::vector<std::pair<const char *, const char *>> cases = {
      {"https://api.example.test", "https://api.example.test"},
      {"https://api.example.test/", "https://api.example.test"},
      {"  HTTPS://API.example.test:8443  ", "https://api.example.test:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.9.0.1", "http://127.9.0.1"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://api.example.test", ""},
      {"http://10.0.0.1", ""},
      {"ftp://api.example.test", ""},
      {"https://api.example.test/v2", ""},
      {"https://user:pw@api.example.test", ""},
      {"https://api.example.test?x=1", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto &[given, wanted] : cases) EXPECT_EQ(acceptableOrigin(given), QString(wanted)) << given;
}

TEST(CloudOrigin, EnvironmentBeforeSettingsFile) {
  ScopedStationFolders folders;
  {
    ScopedEnv none("TWK_VAVIVIZ_API_ORIGIN", nullptr);
    EXPECT_EQ(cloudOrigin(), "");
    _FileMap settings("settings.json");
    settings.write("twk_vaviviz_api_origin", "https://cloud.example.test");
    EXPECT_EQ(cloudOrigin(), "https://cloud.example.test");
  }
  ScopedEnv set("TWK_VAVIVIZ_API_ORIGIN", "http://127.0.0.1:1234");
  EXPECT_EQ(cloudOrigin(), "http://127.0.0.1:1234");
  // The settings file still holds a usable https address, yet the answer is empty: a refused
  // environment value does not fall back to the file.
  ScopedEnv unsafe("TWK_VAVIVIZ_API_ORIGIN", "http://cloud.example.test");
  EXPECT_EQ(cloudOrigin(), "");
}

}  // namespace
