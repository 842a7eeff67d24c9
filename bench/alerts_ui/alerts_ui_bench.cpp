// alerts_ui_bench [--alerts N] [--notifications K]
// The alerts panel fed by an in-process feed that holds N alerts (200 by default) and brings one
// new alert per poll. Measures, on the UI thread:
//  - per feed notification: the poll, the panel's rebuild and one paint of the panel;
//  - while scrolling the whole list in 40-pixel steps: each step with its paint, the longest one;
// and the same two for a reference: a QListWidget of the same rows (one text line each), cleared
// and filled again per notification. Prints both and their ratio; asserts nothing.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/alerts/alert_feed.h"
#include "app/alerts/alerts_panel.h"
#include "app/ui/lazy_list.h"
#include "app/ui/theme.h"
#include "run_task.h"

namespace {

const char* const kLabels[] = {"person", "vehicle", "animal", "doorbell", "package", "baby_cry", "camera_offline"};

struct Feeder {
  QList<VavivizAlert> alerts;
  int next = 0;
  QDateTime start = QDateTime::currentDateTime();

  VavivizAlert make() {
    const int n = next++;
    return VavivizAlert(QStringLiteral("bench-%1").arg(n), QString::fromLatin1(kLabels[n % 7]),
                        QStringLiteral("TWK%1").arg(n % 16, 4, 10, QChar('0')), start.addSecs(n * 90 - 86400 * 2),
                        std::nullopt, std::nullopt);
  }
  void fill(int count) {
    for (int i = 0; i < count; ++i) alerts.prepend(make());
  }
  void bringOne(int keep) {
    alerts.prepend(make());
    while (alerts.size() > keep) alerts.removeLast();
  }
};

struct Stats {
  double median = 0, p95 = 0, longest = 0;
};

Stats statsOf(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.median = ms[ms.size() / 2];
  s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  s.longest = ms.back();
  return s;
}

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// Scrolls from top to bottom in 40-pixel steps, each step painted at once.
std::vector<double> scrollThrough(QAbstractScrollArea* area) {
  std::vector<double> steps;
  QScrollBar* bar = area->verticalScrollBar();
  bar->setValue(0);
  QApplication::processEvents();
  for (int value = 40; value <= bar->maximum() + 39; value += 40) {
    QElapsedTimer timer;
    timer.start();
    bar->setValue(std::min(value, bar->maximum()));
    QApplication::processEvents();
    area->viewport()->repaint();
    steps.push_back(msSince(timer));
  }
  return steps;
}

void print(const char* what, const Stats& panel, const Stats& reference) {
  std::printf(
      "%-28s panel median %7.2f ms  p95 %7.2f  longest %7.2f | reference median %7.2f  longest %7.2f"
      " | ratio (median) %.2f\n",
      what, panel.median, panel.p95, panel.longest, reference.median, reference.longest,
      reference.median > 0 ? panel.median / reference.median : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  int notifications = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--alerts") == 0)
      count = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--notifications") == 0)
      notifications = std::max(1, std::atoi(argv[++i]));
  }
  QApplication app(argc, argv);
  ui::installTheme(&app);

  Feeder feeder;
  feeder.fill(count);
  AlertFeed feed(
      [&feeder]() -> QCoro::Task<QList<VavivizAlert>> {
        QList<VavivizAlert> copy = feeder.alerts;
        co_return copy;
      },
      {});
  NameOf names = [](const QString& key) -> std::optional<QString> { return QStringLiteral("Camera ") + key.right(2); };
  AlertsPanel panel(&feed, names, {}, {});
  panel.resize(AlertsPanel::kWidth, 900);
  panel.show();
  runTask(feed.poll());  // primes: every alert is there from the start

  QListWidget reference;
  reference.resize(AlertsPanel::kWidth, 900);
  reference.show();
  auto refill = [&] {
    reference.clear();
    for (const VavivizAlert& a : feeder.alerts)
      reference.addItem(a.rawLabel() + QStringLiteral("  ") + a.cameraKey() + QStringLiteral("  ") +
                        a.time().toString(QStringLiteral("HH:mm")));
  };
  refill();
  QApplication::processEvents();

  std::vector<double> rebuilds, refills;
  for (int i = 0; i < notifications; ++i) {
    feeder.bringOne(count);
    QElapsedTimer timer;
    timer.start();
    runTask(feed.poll());
    QApplication::processEvents();
    panel.repaint();
    rebuilds.push_back(msSince(timer));

    timer.restart();
    refill();
    QApplication::processEvents();
    reference.repaint();
    refills.push_back(msSince(timer));
  }

  std::printf("alerts %d, notifications %d, panel %dx%d, rows built now %d of %d\n", count, notifications,
              panel.width(), panel.height(), panel.list()->builtRows(), panel.list()->count());
  print("rebuild per notification", statsOf(rebuilds), statsOf(refills));
  print("scroll step (40 px)", statsOf(scrollThrough(panel.list())), statsOf(scrollThrough(&reference)));
  std::printf("rows built while scrolling the panel: %d\n", panel.list()->buildsSoFar());
  feed.dispose();
  return 0;
}
