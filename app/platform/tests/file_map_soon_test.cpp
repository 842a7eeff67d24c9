// A value written "soon" is read at once by every store object on the file and reaches the file
// after the event that wrote it; the event loop and `flush` save it.
#include "app/platform/file_map.h"
#include "app/platform/file_map_probe.h"
#include "app/platform/folders.h"

#include "station_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace {

QByteArray fileBytes(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Holds the file thread on its first save of one file until some caller waits for the file thread:
// that caller meets a save being written.
class HeldSave {
 public:
  explicit HeldSave(const QString &path) {
    auto gate = _gate;
    setFileThreadProbe(
        [gate, file = QFile::encodeName(path).toStdString()](FileThreadStep step, const std::string &of) {
          if (step == FileThreadStep::waiting) return gate->open();
          if (of == file && !std::exchange(gate->taken, true)) {
            gate->held.set_value();
            gate->opened.wait();
          }
        });
  }
  ~HeldSave() {
    _gate->open();
    setFileThreadProbe({});
  }
  HeldSave(const HeldSave &) = delete;
  HeldSave &operator=(const HeldSave &) = delete;

  // Returns once the file thread holds the save.
  void awaitHeld() { _held.wait(); }
  void open() { _gate->open(); }

 private:
  struct Gate {
    bool taken = false;  // file thread only
    std::promise<void> held, opening;
    std::shared_future<void> opened = opening.get_future().share();
    std::once_flag once;
    void open() {
      std::call_once(once, [this] { opening.set_value(); });
    }
  };
  std::shared_ptr<Gate> _gate = std::make_shared<Gate>();
  std::future<void> _held = _gate->held.get_future();
};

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
  awaitQueuedSaves();
  EXPECT_EQ(fileBytes(path), all);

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

// Whatever the store does while one of its saves is being written and a newer one is queued, the
// file ends as the store says: nothing older lands after it.
TEST(FileMapSoon, ASaveBeingWrittenNeverLandsOverWhatTheStoreDidMeanwhile) {
  using Prefs = std::optional<_FileMap>;
  struct Case {
    const char *what;
    std::function<void(Prefs &)> act;
    QByteArray file;
  };
  const QByteArray two = R"({"twk_vaviviz_layout":"2"})";
  const Case cases[] = {
      {"write", [](Prefs &prefs) { prefs->write("twk_vaviviz_site", "s1"); },
       R"({"twk_vaviviz_layout":"2","twk_vaviviz_site":"s1"})"},
      {"remove", [](Prefs &prefs) { prefs->remove("twk_vaviviz_layout"); }, "{}"},
      {"flush",
       [&](Prefs &prefs) {
         prefs->flush();
         EXPECT_EQ(fileBytes(prefs->path()), two);
       },
       two},
      // The save being written lands; the queued one goes with the rest held only in memory.
      {"reload",
       [](Prefs &prefs) {
         prefs->reload();
         EXPECT_EQ(prefs->read("twk_vaviviz_layout"), QString("1"));
       },
       R"({"twk_vaviviz_layout":"1"})"},
      {"a store made after the last one went",
       [](Prefs &prefs) {
         prefs.reset();
         EXPECT_EQ(prefsStore().read("twk_vaviviz_layout"), QString("2"));
       },
       two},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScopedStationFolders folders;
    Prefs prefs = prefsStore();
    const QString path = prefs->path();
    HeldSave held(path);
    prefs->writeSoon("twk_vaviviz_layout", "1");
    QCoreApplication::sendPostedEvents();
    held.awaitHeld();
    prefs->writeSoon("twk_vaviviz_layout", "2");
    QCoreApplication::sendPostedEvents();
    c.act(prefs);
    held.open();
    awaitQueuedSaves();
    EXPECT_EQ(fileBytes(path), c.file);
  }
}

TEST(FileMapSoon, AFailedSaveOnTheFileThreadLeavesTheValuesToTheNextSave) {
  ScopedStationFolders folders;
  _FileMap prefs = prefsStore();
  const QString path = prefs.path();
  prefs.read("twk_vaviviz_layout");
  // A folder where the file should be: the rename fails.
  QDir().mkpath(path);
  prefs.writeSoon("twk_vaviviz_layout", "9");
  QCoreApplication::sendPostedEvents();
  awaitQueuedSaves();
  EXPECT_TRUE(QFileInfo(path).isDir());
  EXPECT_FALSE(QFile::exists(path + ".tmp"));
  EXPECT_EQ(prefs.read("twk_vaviviz_layout"), QString("9"));
  QDir().rmdir(path);
  prefs.write("twk_vaviviz_site", "s1");
  EXPECT_EQ(fileBytes(path), QByteArray(R"({"twk_vaviviz_layout":"9","twk_vaviviz_site":"s1"})"));
}

// A process that ends normally (main returns) with a save still on the file thread waits for it.
TEST(FileMapSoon, ANormalExitWaitsForTheQueuedSave) {
  ScopedStationFolders folders;
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {"--save-at-exit-child"});
  ASSERT_TRUE(child.waitForFinished(30000));
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
  EXPECT_EQ(fileBytes(prefsStore().path()), QByteArray(R"({"twk_vaviviz_layout":"9"})"));
}

}  // namespace

// The child of the test above: the file thread holds its save until the exit waits for it.
int saveAtExitChild() {
  HeldSave *held = new HeldSave(prefsStore().path());  // never ends: the probe outlives main
  _FileMap prefs = prefsStore();
  prefs.writeSoon("twk_vaviviz_layout", "9");
  QCoreApplication::sendPostedEvents();
  held->awaitHeld();
  return 0;
}
