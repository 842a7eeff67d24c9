// A value written "soon" is read at once by every store object on the file and reaches the file
// after the event that wrote it; the event loop and `flush` save it.
#include "app/platform/file_map.h"
#include "app/platform/folders.h"

#include "station_folders.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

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
  // The writer is gone; the save still comes, with every value written until then, from the
  // thread that writes files.
  QCoreApplication::sendPostedEvents();
  const QByteArray all = R"({"twk_vaviviz_site":"s1","twk_vaviviz_layout":"16","twk_vaviviz_order":"CAM02,CAM01"})";
  EXPECT_TRUE(QTest::qWaitFor([&] { return fileBytes(path) == all; }, 10000)) << fileBytes(path).toStdString();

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

// Saves handed to the file thread and saves made at once never land out of order: the file ends
// with the last values, whatever was still queued or being written.
TEST(FileMapSoon, QueuedSavesNeverLandOverNewerOnes) {
  ScopedStationFolders folders;
  const QString path = prefsStore().path();
  _FileMap prefs = prefsStore();
  int order = 0;  // none
  for (int i = 1; i <= 60; ++i) {
    prefs.writeSoon("twk_vaviviz_layout", QString::number(i));
    if (i % 2) QCoreApplication::sendPostedEvents();
    if (i % 7 == 0) {
      // Saved at once: the file holds every value set until now.
      prefs.write("twk_vaviviz_site", QString::number(i));
      QByteArray now = R"({"twk_vaviviz_layout":")" + QByteArray::number(i) + R"(","twk_vaviviz_site":")" +
                       QByteArray::number(i) + '"';
      if (order) now += R"(,"twk_vaviviz_order":")" + QByteArray::number(order) + '"';
      EXPECT_EQ(fileBytes(path), now + '}') << i;
    }
    if (i % 11 == 0) {
      prefs.remove("twk_vaviviz_order");
      order = 0;
    }
    if (i % 13 == 0) {
      prefs.writeSoon("twk_vaviviz_order", QString::number(i));
      order = i;
    }
  }
  QCoreApplication::sendPostedEvents();
  prefs.flush();
  const QByteArray last = R"({"twk_vaviviz_layout":"60","twk_vaviviz_site":"56"})";
  EXPECT_EQ(fileBytes(path), last);
  _FileMap other = prefsStore(QStringLiteral("prefs.json"));
  other.reload();
  EXPECT_EQ(other.read("twk_vaviviz_layout"), QString("60"));
  // Nothing still queued comes after the flush.
  QCoreApplication::sendPostedEvents();
  prefs.writeSoon("twk_vaviviz_site", "s9");
  prefs.flush();
  EXPECT_EQ(fileBytes(path), QByteArray(R"({"twk_vaviviz_layout":"60","twk_vaviviz_site":"s9"})"));
}

}  // namespace
