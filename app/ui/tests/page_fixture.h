#pragma once
// What the page tests share: a signed-in client of a fake cloud of their own, folders of their
// own, the texts a widget shows, clicks, and screenshots into build/artifacts.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/platform/file_map.h"
#include "app/ui/bar_button.h"
#include "app/ui/charts.h"
#include "app/ui/chip.h"
#include "app/ui/hover_row.h"
#include "app/ui/text_line.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "station_folders.h"

namespace page_test {

inline QJsonObject account() { return QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}; }

// Every text a widget and its visible children show, in child order.
inline QStringList texts(const QWidget* root) {
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(const_cast<QWidget*>(root)) && w != root) continue;
    if (auto* t = qobject_cast<QLabel*>(w))
      out << t->text();
    else if (auto* l = dynamic_cast<ui::TextLine*>(w))
      out << l->text();
    else if (auto* c = dynamic_cast<ui::Chip*>(w))
      out << c->text();
    else if (auto* tile = dynamic_cast<ui::StatTile*>(w))
      out << tile->label() << tile->value() << tile->note();
    else if (auto* b = qobject_cast<ui::BarButton*>(w); b && !b->label().isEmpty())
      out << b->label();
  }
  // As read: a no-break space is a space.
  for (QString& text : out) text.replace(QChar::Nbsp, QLatin1Char(' '));
  return out;
}

// The visible widgets of a type below `root` (by dynamic type: several kit widgets carry no
// Q_OBJECT, so findChildren cannot tell them apart).
template <class T>
QList<T*> all(const QWidget* root) {
  QList<T*> out;
  for (QWidget* w : root->findChildren<QWidget*>())
    if (auto* t = dynamic_cast<T*>(w); t && w->isVisibleTo(const_cast<QWidget*>(root))) out << t;
  return out;
}

inline bool shows(const QWidget* root, const QString& text) { return texts(root).contains(text); }

inline ui::BarButton* button(const QWidget* root, const QString& labelOrTip) {
  for (auto* b : root->findChildren<ui::BarButton*>())
    if (b->isVisibleTo(const_cast<QWidget*>(root)) && (b->label() == labelOrTip || b->toolTip() == labelOrTip))
      return b;
  return nullptr;
}

inline void click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
}

// The clickable row that holds a text.
inline ui::HoverRow* rowWith(const QWidget* root, const QString& text) {
  for (auto* r : root->findChildren<ui::HoverRow*>())
    if (r->isVisibleTo(const_cast<QWidget*>(root)) && texts(r).contains(text)) return r;
  return nullptr;
}

// The vertical scroll bar of the first scroller on screen under `root` (a rebuilt page hides the
// one it discards); none when no scroller is shown.
inline QScrollBar* shownScrollBar(const QWidget* root) {
  for (auto* area : root->findChildren<QScrollArea*>())
    if (area->isVisibleTo(const_cast<QWidget*>(root))) return area->verticalScrollBar();
  return nullptr;
}

// Scrolls the page's body to its end, runs `rebuilding` (a save, a note), and expects the body to
// come back at the same place.
template <class Rebuild>
void expectPlaceKept(QWidget* page, Rebuild rebuilding) {
  QCoreApplication::processEvents();
  QScrollBar* bar = shownScrollBar(page);
  ASSERT_NE(bar, nullptr);
  ASSERT_GT(bar->maximum(), 40) << "the body must be taller than its view";
  bar->setValue(bar->maximum());
  const int place = bar->value();
  rebuilding();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        QScrollBar* now = shownScrollBar(page);
        return now && now->value() == place;
      },
      5000))
      << "wanted " << place;
}

inline void shoot(QWidget* w, const QString& name) {
  QTest::qWait(300);
  const QString dir = QStringLiteral(TVV_BUILD_DIR "/artifacts");
  QDir().mkpath(dir);
  w->grab().save(dir + '/' + name);
}

// A recording `xdg-open` first on PATH (or, with `present` false, none at all) for the life of
// this object: what the station asked to open is read back with `opened()`. It ends with
// `exitCode`: 3 is xdg-open's answer when no program on the desktop takes the path. A `held`
// opener, like one on a busy PC, ends only after `release()` (or with this object).
class FakeOpener {
 public:
  explicit FakeOpener(bool present = true, int exitCode = 0, bool held = false) : saved_(qgetenv("PATH")) {
    log_ = dir_.path() + "/opened.log";
    gate_ = dir_.path() + "/release";
    if (present) {
      QFile script(dir_.path() + "/xdg-open");
      script.open(QIODevice::WriteOnly);
      // It also ends once the folder is gone, so that no opener outlives its test.
      const QString hold =
          held ? QStringLiteral("while [ ! -e '%1' ] && [ -d '%2' ]; do sleep 0.05; done\n").arg(gate_, dir_.path())
               : QString();
      script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n%3exit %2\n")
                       .arg(log_)
                       .arg(exitCode)
                       .arg(hold)
                       .toUtf8());
      script.close();
      script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      qputenv("PATH", QFile::encodeName(dir_.path()) + ":" + saved_);
    } else {
      qputenv("PATH", QFile::encodeName(dir_.path()));
    }
  }
  ~FakeOpener() {
    release();
    qputenv("PATH", saved_);
  }
  void release() const {
    QFile gate(gate_);
    gate.open(QIODevice::WriteOnly);
  }
  QStringList opened() const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  bool waitFor(int count) const {
    return QTest::qWaitFor([&] { return opened().size() >= count; }, 10000);
  }

 private:
  QTemporaryDir dir_;
  QByteArray saved_;
  QString log_;
  QString gate_;
};

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The files in the station's documents folder.
inline QStringList documents(const ScopedStationFolders& folders) {
  return QDir(folders.userProfile() + "/Documents/Tarnwick Vaviviz").entryList(QDir::Files, QDir::Name);
}

// A signed-in client of a fake cloud started with `seed` (an account is added when it has none).
class CloudTest : public ::testing::Test {
 protected:
  explicit CloudTest(QJsonObject seed = {}) : cloud_(withAccount(std::move(seed))) {}
  void SetUp() override {
    runTask(session.restore());
    runTask(session.signIn("op@example.test", "secret"));
    ASSERT_EQ(session.phase(), SessionPhase::signedIn);
  }
  static QJsonObject withAccount(QJsonObject seed) {
    if (!seed.contains("accounts")) seed["accounts"] = QJsonArray{account()};
    return seed;
  }

  ScopedStationFolders folders;
  FakeCloudProcess cloud_;
  FakeCloudProcess& cloud = cloud_;
  ApiClient client{secureStore(), cloud_.origin()};
  Session session{&client};
};

}  // namespace page_test
