// wall_switch_bench [--runs N]
// The wall screen over 64 cameras of an in-process-started fake cloud, with an engine that takes
// every command at once (the stand-in engine). Measures the UI thread's CPU time of a switch from
// layout "1" to "64": the model's update with its 64 assignments, the tiles and one paint of the
// window; and, as the reference in the same run, making, laying out and painting 64 plain labels in
// a grid. Prints the median of N runs of each (5 by default) and their ratio; asserts nothing.
#include <QApplication>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/api/api_client.h"
#include "app/api/cameras.h"
#include "app/api/session.h"
#include "app/platform/file_map.h"
#include "app/shell/stand_ins.h"
#include "app/ui/theme.h"
#include "app/video/wall_video.h"
#include "app/wall/wall_controller.h"
#include "app/wall/wall_layouts.h"
#include "app/wall/wall_screen.h"
#include "fake_cloud_process.h"
#include "run_task.h"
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

void settle(WallController& wall) {
  QCoreApplication::processEvents();
  if (!QTest::qWaitFor([&] { return !wall.busy(); }, 30000)) std::fprintf(stderr, "the wall did not settle\n");
  QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::installTheme(&app);
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));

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
  auto* screen = new WallScreen({&session, &wall, &video, nullptr, false, nullptr, nullptr}, &window);
  screen->setGeometry(window.rect());
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the window was not shown\n");
  runTask(wall.load());
  settle(wall);
  // The passwords are read once; the runs then measure the station's own work.
  runTask(wall.chooseLayout(layoutById("64")));
  settle(wall);

  std::vector<double> wallMs, labelMs;
  for (int r = 0; r < runs; ++r) {
    runTask(wall.chooseLayout(layoutById("1")));
    settle(wall);
    window.repaint();
    const double start = threadCpuMs();
    runTask(wall.chooseLayout(layoutById("64")));
    settle(wall);
    window.repaint();
    wallMs.push_back(threadCpuMs() - start);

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
  const double w = median(wallMs), l = median(labelMs);
  std::printf("switch 1 -> 64 (64 cameras), UI-thread CPU, median of %d: wall %.2f ms | 64 labels %.2f ms | "
              "ratio %.2f\n",
              runs, w, l, l > 0 ? w / l : 0.0);
  return 0;
}
