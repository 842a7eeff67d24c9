// wall_switch_bench [--runs N] [--to LAYOUT] [--detail] [--shots DIR]
// The wall screen over 64 cameras of an in-process-started fake cloud, with an engine that takes
// every command at once (the stand-in engine). Measures the UI thread's CPU time of a switch from
// layout "1" to "64": the model's update with its 64 assignments, the tiles and one paint of the
// window; and, as the reference in the same run, making, laying out and painting 64 plain labels in
// a grid. Prints the median of N runs of each (5 by default) and their ratio; asserts nothing.
// --to switches to another layout than "64" (the figures then are that switch's).
// --detail adds where the switches' CPU went: the switch call itself, the event dispatches after it
// by event and receiver, and paint events by widget class (each widget's own paint).
// "cold" is the same switch on a wall screen made anew on layout "1" (no tile made yet).
// "rail in and out" switches between "64" and "16" (one page and four): the longest dispatch until
// the wall is still again, the camera rail's slide included.
// --shots saves, after the first switch each way, the window as the X server shows it beside a
// fresh rendering of it, and says whether the two are the same (a stale or missed repaint shows).
#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMetaEnum>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/platform/file_map.h"
#include "app/ui/theme.h"
#include "app/video/wall_video.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_layouts.h"
#include "app/wall/wall_screen.h"
#include "app/wall/wall_view.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "stand_ins.h"
#include "station_folders.h"

namespace {

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

QJsonObject seed(int cameras) {
  QJsonArray devices;
  for (int i = 1; i <= cameras; ++i)
    devices.append(QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                               {"serial", QStringLiteral("CAM%1").arg(i, 2, 10, QLatin1Char('0'))},
                               {"name", QStringLiteral("Camera %1").arg(i)},
                               {"site", "s1"},
                               {"online", true},
                               {"password", QStringLiteral("pw%1").arg(i)}});
  return QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "pw"}}}},
                     {"sites", QJsonArray{QJsonObject{{"id", "s1"}, {"name", "Alpha"}}}},
                     {"devices", devices}};
}

std::string demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : name;
  std::free(plain);
  return out;
}

struct Cost {
  double ms = 0, longest = 0;
  int count = 0;
};

// CPU time of top-level event dispatches by event and receiver class, and of paint events by
// widget class, while `measuring`.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (!measuring) return QApplication::notify(receiver, event);
    const bool top = depth_ == 0, paint = event->type() == QEvent::Paint;
    if (!top && !paint) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    const char* type = QMetaEnum::fromType<QEvent::Type>().valueToKey(event->type());
    const std::string what = std::string(type ? type : "?") + " to " + receiver->metaObject()->className();
    // The C++ class: most of the wall's own widgets have no meta-object of their own.
    const std::string widget = demangled(typeid(*receiver).name());
    const double start = threadCpuMs();
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    const double ms = threadCpuMs() - start;
    if (top) add(dispatches[what], ms);
    if (top && ms > longest) {
      longest = ms;
      longestWhat = what;
    }
    if (paint) add(paints[widget], ms);
    return handled;
  }
  static void add(Cost& c, double ms) {
    c.ms += ms;
    c.longest = std::max(c.longest, ms);
    ++c.count;
  }
  static void print(const char* title, const std::map<std::string, Cost>& costs, int runs) {
    std::vector<std::pair<std::string, Cost>> sorted(costs.begin(), costs.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    std::printf("  %s, per switch:\n", title);
    for (size_t i = 0; i < sorted.size() && i < 12; ++i)
      std::printf("    %-48s %7.2f ms in %6.1f, longest %6.2f ms\n", sorted[i].first.c_str(),
                  sorted[i].second.ms / runs, double(sorted[i].second.count) / runs, sorted[i].second.longest);
  }
  bool measuring = false;
  std::map<std::string, Cost> dispatches, paints;
  double longest = 0;  // the longest top-level dispatch while measuring
  std::string longestWhat;

 private:
  int depth_ = 0;
};

// The window as on screen beside a fresh rendering; whether they are the same.
void shoot(QWidget& window, const QString& dir, const QString& name) {
  if (dir.isEmpty()) return;
  QCoreApplication::processEvents();
  const QImage onScreen = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  const QImage rendered = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  onScreen.save(dir + '/' + name + "_screen.png");
  rendered.save(dir + '/' + name + "_render.png");
  // Pulsing dots and the clock may differ by their moment; a stale tile differs by a whole cell.
  int differ = 0;
  QRect where;
  for (int y = 0; y < std::min(onScreen.height(), rendered.height()); ++y)
    for (int x = 0; x < std::min(onScreen.width(), rendered.width()); ++x)
      if (onScreen.pixel(x, y) != rendered.pixel(x, y)) {
        ++differ;
        where |= QRect(x, y, 1, 1);
      }
  std::printf("  %s: %d pixels differ between the screen and a fresh rendering, within (%d,%d %dx%d)\n",
              qPrintable(name), differ, where.x(), where.y(), where.width(), where.height());
}

void settle(WallController& wall) {
  QCoreApplication::processEvents();
  if (!QTest::qWaitFor([&] { return !wall.busy(); }, 30000)) std::fprintf(stderr, "the wall did not settle\n");
  QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  TimedApplication app(argc, argv);
  ui::installTheme(&app);
  int runs = 5;
  bool detail = false;
  QString shots;
  QString to = QStringLiteral("64");
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--shots") && i + 1 < argc) shots = QString::fromLocal8Bit(argv[i + 1]);
    if (!std::strcmp(argv[i], "--to") && i + 1 < argc) to = QString::fromLocal8Bit(argv[i + 1]);
    if (!std::strcmp(argv[i], "--detail")) detail = true;
  }

  ScopedStationFolders folders;
  FakeCloudProcess cloud(seed(64));
  ApiClient client(secureStore(), cloud.origin());
  Session session(&client);
  runTask(session.signIn("op@example.test", "pw"));
  CamerasRepository repository(&client);
  WallVideo video(64, false, 1.0, standin::quietEngine());
  WallController wall(QString(), 64, 0, std::nullopt, std::nullopt, prefsStore(QStringLiteral("bench.json")),
                      &repository, &video);
  runTask(video.start());
  QWidget window;
  window.resize(1920, 1080);
  const auto makeScreen = [&] {
    auto* screen = new WallScreen({&session, &wall, &video, nullptr, false, nullptr, nullptr}, &window);
    screen->setGeometry(window.rect());
    screen->show();
    return screen;
  };
  WallScreen* screen = makeScreen();
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the window was not shown\n");
  runTask(wall.load());
  settle(wall);
  // The passwords are read once; the runs then measure the station's own work.
  runTask(wall.chooseLayout(layoutById(to)));
  settle(wall);

  std::vector<double> wallMs, labelMs;
  double callMs = 0, repaintMs = 0;
  for (int r = 0; r < runs; ++r) {
    runTask(wall.chooseLayout(layoutById("1")));
    settle(wall);
    window.repaint();
    if (r == 0 && !shots.isEmpty()) {
      shoot(window, shots, QStringLiteral("wall_switch_1"));
      QTest::qWait(700);  // the spinner has turned on screen by then
      shoot(window, shots, QStringLiteral("wall_switch_1_turned"));
    }
    app.measuring = detail;
    const double start = threadCpuMs();
    runTask(wall.chooseLayout(layoutById(to)));
    const double called = threadCpuMs();
    settle(wall);
    const double settled = threadCpuMs();
    window.repaint();
    wallMs.push_back(threadCpuMs() - start);
    app.measuring = false;
    callMs += called - start;
    repaintMs += wallMs.back() - (settled - start);
    if (r == 0) shoot(window, shots, QStringLiteral("wall_switch_") + to);

    QWidget grid;
    grid.resize(1920, 1080);
    grid.show();
    QCoreApplication::processEvents();
    const double begin = threadCpuMs();
    auto* layout = new QGridLayout(&grid);
    for (int i = 0; i < 64; ++i) layout->addWidget(new QLabel(QStringLiteral("Camera %1").arg(i + 1)), i / 8, i % 8);
    layout->activate();
    grid.repaint();
    labelMs.push_back(threadCpuMs() - begin);
  }
  std::vector<double> coldMs;
  for (int r = 0; r < runs; ++r) {
    runTask(wall.chooseLayout(layoutById("1")));
    settle(wall);
    delete screen;
    screen = makeScreen();
    settle(wall);
    window.repaint();
    const double start = threadCpuMs();
    runTask(wall.chooseLayout(layoutById(to)));
    settle(wall);
    window.repaint();
    coldMs.push_back(threadCpuMs() - start);
  }
  // What a model notice costs the view, with the repaint it causes, when nothing it shows
  // changed (another camera's rates, say).
  double rebuildMs = 0;
  if (WallView* view = screen->wallView()) {
    window.repaint();
    const double start = threadCpuMs();
    for (int i = 0; i < 50; ++i) {
      view->rebuild();
      QCoreApplication::sendPostedEvents(&window, QEvent::UpdateRequest);
    }
    rebuildMs = (threadCpuMs() - start) / 50;
  }
  // Switches that bring the camera rail in and out ("16" has four pages of the 64 cameras, "64"
  // one): the longest dispatch from the switch until the wall is still, the rail's slide included.
  std::vector<double> slideLongest, slideMs;
  std::string slideWhat;
  const auto savedDispatches = app.dispatches, savedPaints = app.paints;
  app.dispatches.clear();
  app.paints.clear();
  for (int r = 0; r < runs; ++r)
    for (const char* layout : {"16", "64"}) {
      runTask(wall.chooseLayout(layoutById(layout == std::string("16") ? "64" : "16")));
      settle(wall);
      QTest::qWait(400);
      app.longest = 0;
      app.measuring = true;
      const double start = threadCpuMs();
      runTask(wall.chooseLayout(layoutById(layout)));
      QTest::qWait(400);
      slideMs.push_back(threadCpuMs() - start);
      app.measuring = false;
      slideLongest.push_back(app.longest);
      if (app.longest >= *std::max_element(slideLongest.begin(), slideLongest.end())) slideWhat = app.longestWhat;
    }
  const auto slideDispatches = app.dispatches, slidePaints = app.paints;
  app.dispatches = savedDispatches;
  app.paints = savedPaints;
  // The wall at rest after the switch: its pulsing dots and spinners, per second.
  double restMs = 0;
  const auto switchDispatches = app.dispatches, switchPaints = app.paints;
  app.dispatches.clear();
  app.paints.clear();
  {
    app.measuring = detail;
    QEventLoop loop;  // as the station's own loop runs
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    const double start = threadCpuMs();
    loop.exec();
    restMs = (threadCpuMs() - start) / 2;
    app.measuring = false;
  }
  const double w = median(wallMs), l = median(labelMs), c = median(coldMs);
  std::printf(
      "switch 1 -> %s (64 cameras), UI-thread CPU, median of %d: wall %.2f ms | 64 labels %.2f ms | "
      "ratio %.2f | cold %.2f ms, ratio %.2f | an unchanged rebuild and its repaint %.3f ms | at rest %.1f ms/s\n",
      qPrintable(to), runs, w, l, l > 0 ? w / l : 0.0, c, l > 0 ? c / l : 0.0, rebuildMs, restMs);
  std::printf(
      "rail in and out (\"64\" <-> \"16\"), to the wall at rest: longest dispatch median %.2f ms, most %.2f ms "
      "(%s); UI-thread CPU median %.2f ms per switch\n",
      median(slideLongest), *std::max_element(slideLongest.begin(), slideLongest.end()), slideWhat.c_str(),
      median(slideMs));
  if (detail) {
    std::printf("  the switch call %.2f ms, the final repaint %.2f ms, per switch (means)\n", callMs / runs,
                repaintMs / runs);
    TimedApplication::print("top-level dispatches", switchDispatches, runs);
    TimedApplication::print("paint events by widget class", switchPaints, runs);
    TimedApplication::print("rail in and out, top-level dispatches", slideDispatches, 2 * runs);
    TimedApplication::print("rail in and out, paint events by widget class", slidePaints, 2 * runs);
    TimedApplication::print("at rest, top-level dispatches per second", app.dispatches, 2);
    TimedApplication::print("at rest, paint events by widget class per second", app.paints, 2);
  }
  return 0;
}
