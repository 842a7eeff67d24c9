// A value written "soon" is read at once by every store object on the file and reaches the file
// after the event that wrote it; the event loop and `flush` save it.
#include "app/platform/file_map.h"
#include "app/platform/folders.h"

#include "station_folders.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

namespace {

QByteArray fileBytes(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(FileMapSoon, ReadAtOnceSavedOnceAfterTheEventOrWhenFlushed) {
  ScopedStationFolders folders;
  const QString path = prefsStore().path();
  {
    _FileMap prefs = prefsStore();
    prefs.write("twk_vaviviz_site", "s1");
    prefs.writeSoon("twk_vaviviz_layout", "9");
    prefs.writeSoon("twk_vaviviz_layout", "16");
    prefs.writeSoon("twk_vaviviz_order", "CAM02,CAM01");
    EXPECT_EQ(prefsStore().read("twk_vaviviz_layout"), QString("16"));
    EXPECT_EQ(fileBytes(path), QByteArray(R"({"twk_vaviviz_site":"s1"})"));
  }
  // The writer is gone; the save still comes, with every value written until then.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(fileBytes(path),
            QByteArray(R"({"twk_vaviviz_site":"s1","twk_vaviviz_layout":"16","twk_vaviviz_order":"CAM02,CAM01"})"));

  _FileMap prefs = prefsStore();
  prefs.writeSoon("twk_vaviviz_layout", "4");
  prefs.flush();
  EXPECT_EQ(fileBytes(path),
            QByteArray(R"({"twk_vaviviz_site":"s1","twk_vaviviz_layout":"4","twk_vaviviz_order":"CAM02,CAM01"})"));
  // Another process replaced the file: the queued save, already done, writes nothing over it.
  QFile replaced(path);
  ASSERT_TRUE(replaced.open(QIODevice::WriteOnly | QIODevice::Truncate));
  replaced.write(R"({"twk_vaviviz_site":"s2"})");
  replaced.close();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(fileBytes(path), QByteArray(R"({"twk_vaviviz_site":"s2"})"));
}

}  // namespace
