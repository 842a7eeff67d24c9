// recordings_ui_bench [--opens N] [--seconds S] [--play-seconds P]
// 1. Clip start: the Recordings page's clip grid against a fake cloud whose clips are real MP4
//    files; a click on a tile opens the clip player; the time from the click to the first frame
//    the player's view swaps in, median of N opens (20). Reference: a bare player and view opening
//    the same address, the same number of times.
// 2. A day timeline of 64 cameras with 200 clips each, scrolled and hovered for S seconds (10):
//    the longest gap of a 1 ms event-loop probe, and the most UI-thread CPU time spent inside one
//    gap (on a loaded machine the longest gap is mostly time off the core). Reference: a
//    QListWidget of 64 rows scrolled the same way. Also the timeline's build and first paint, and
//    a picture of it in artifacts/ beside the program.
// 3. One clip playing (1280x720 at 15 fps, as the cameras record) in the clip player filling a
//    1280x720 and a 1920x1080 window, for P seconds (8): the CPU time per second of the UI thread,
//    where the picture is drawn in software, beside that of the player's own threads, which read
//    and decode it. Prints; asserts nothing.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/api/api_client.h"
#include "app/api/session.h"
#include "app/platform/file_map.h"
#include "app/recordings/clip_player.h"
#include "app/recordings/day_timeline.h"
#include "app/recordings/recordings_page.h"
#include "app/ui/hover_row.h"
#include "app/ui/theme.h"
#include "app/ui/video_player.h"
#include "app/ui/video_view.h"
#include "fake_cloud_process.h"
#include "run_task.h"
#include "station_folders.h"

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Waits for the first frame `view` paints; the time since `clock` started, or -1.
double firstFrame(ui::VideoView* view, ui::VideoPlayer* player, const QElapsedTimer& clock) {
  double at = -1;
  bool started = false;
  auto a = QObject::connect(player, &ui::VideoPlayer::durationChanged, [&](double d) { started = started || d > 0; });
  auto b = QObject::connect(view, &ui::VideoView::framePainted, [&] {
    if (started && at < 0) at = double(clock.nsecsElapsed()) / 1e6;
  });
  (void)QTest::qWaitFor([&] { return at >= 0; }, 20000);
  QObject::disconnect(a);
  QObject::disconnect(b);
  return at;
}

// Runs what is posted: layouts, shows and the deletion of replaced widgets.
void settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CPU time in ms so far of the UI thread and of the player's threads (libmpv names its threads
// "mpv/..."), from /proc.
struct PlayCpu {
  double ui = 0;
  double player = 0;
};
PlayCpu playCpu() {
  PlayCpu out;
  const double msPerTick = 1000.0 / double(sysconf(_SC_CLK_TCK));
  const QString self = QString::number(getpid());
  for (const QString& tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream file(("/proc/self/task/" + tid + "/stat").toStdString());
    std::string line;
    std::getline(file, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 0; i < 13 && rest >> field; ++i) {
      if (i == 11) user = std::atof(field.c_str());
      if (i == 12) system = std::atof(field.c_str());
    }
    const double ms = (user + system) * msPerTick;
    if (tid == self)
      out.ui += ms;
    else if (name.rfind("mpv", 0) == 0)
      out.player += ms;
  }
  return out;
}

struct Stall {
  double wall = 0;  // the longest gap
  double cpu = 0;   // the most UI-thread CPU time spent inside one gap: the thread's own work,
                    // without the time a loaded machine keeps it off a core
  int over16 = 0;   // gaps longer than 16 ms
};

// The gaps between ticks of a 1 ms timer while `work` runs for `seconds`.
Stall longestStall(double seconds, const std::function<void(int)>& work) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  double lastCpu = threadCpuMs();
  Stall stall;
  QTimer probe;
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    const double cpu = threadCpuMs();
    const double gap = double(now - last) / 1e6;
    stall.wall = std::max(stall.wall, gap);
    stall.cpu = std::max(stall.cpu, cpu - lastCpu);
    stall.over16 += gap > 16;
    last = now;
    lastCpu = cpu;
  });
  QTimer step;
  int n = 0;
  step.setInterval(16);
  QObject::connect(&step, &QTimer::timeout, [&] { work(n++); });
  probe.start();
  step.start();
  (void)QTest::qWaitFor([&] { return clock.elapsed() >= qint64(seconds * 1000); }, int(seconds * 1000) + 5000);
  return stall;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::installTheme(&app);
  ui::initVideoKit();
  int opens = 20;
  double seconds = 10;
  double playSeconds = 8;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--opens"))
      opens = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--play-seconds"))
      playSeconds = std::atof(argv[++i]);
  }
  ScopedStationFolders folders;
  QTemporaryDir dir;
  const QString clip = dir.filePath("clip.mp4");
  QProcess::execute(
      "ffmpeg", {"-v",      "error", "-y",   "-f",        "lavfi",      "-i",       "testsrc2=size=1280x720:rate=25",
                 "-t",      "4",     "-c:v", "libx264",   "-preset",    "veryfast", "-pix_fmt",
                 "yuv420p", "-g",    "25",   "-movflags", "+faststart", clip});
  const QDate today = QDate::currentDate();
  QJsonArray events;
  for (int i = 0; i < 24; ++i)
    events.append(
        QJsonObject{{"type", "recording"},
                    {"id", QString("e%1").arg(i)},
                    {"vuid", "GATE1"},
                    {"occurred_at", QDateTime(today, QTime(0, 30)).addSecs(i * 1800).toUTC().toString(Qt::ISODate)},
                    {"video_key", "clips/c.mp4"}});
  FakeCloudProcess cloud(
      QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "op@example.test"}, {"password", "secret"}}}},
                  {"media", QJsonObject{{"clips/c.mp4", QJsonObject{{"contentType", "video/mp4"}, {"file", clip}}}}},
                  {"events", events}});
  ApiClient client(secureStore(), cloud.origin());
  Session session(&client);
  runTask(session.signIn("op@example.test", "secret"));
  const Camera gate = *Camera::fromJson(QJsonObject{{"id", "d1"}, {"serial_number", "GATE1"}, {"name", "Gate"}});

  // 1. Clip start from a grid tile.
  RecordingsMemory memory;
  memory.timeline = false;
  QWidget window;
  window.resize(1600, 900);
  std::unique_ptr<ClipPlayer> player;
  QElapsedTimer clock;
  RecordingsPage::Inputs in;
  in.memory = &memory;
  in.recordings = std::make_shared<RecordingsRepository>(&client);
  in.cameras = {gate};
  in.card = std::make_shared<SdCardRepository>(&client);
  in.onPlay = [&](const Recording& r, const QList<Recording>& list) {
    player = std::make_unique<ClipPlayer>(ClipPlayer::Inputs{{}, {}, r, list, "Gate", {}, {}}, &window);
    player->setGeometry(window.rect());
    player->show();
  };
  auto* page = new RecordingsPage(in, &window);
  page->setGeometry(window.rect());
  window.show();
  (void)QTest::qWaitFor([&] { return page->clips() && !page->quietReload(); }, 20000);
  std::vector<double> pageOpens, bareOpens;
  for (int i = 0; i < opens; ++i) {
    player.reset();
    QApplication::processEvents();
    QList<ui::HoverRow*> tiles = page->findChildren<ui::HoverRow*>(QRegularExpression("^tile:"));
    ui::HoverRow* tile = tiles.value(i % std::max<qsizetype>(1, tiles.size()));
    if (!tile) break;
    clock.start();
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    if (!player) break;
    pageOpens.push_back(firstFrame(player->picture()->findChild<ui::VideoView*>(), player->player(), clock));
  }
  player.reset();
  const QString address = cloud.origin() + "/v2/media?key=clips/c.mp4";
  for (int i = 0; i < opens; ++i) {
    clock.start();
    auto bare = std::make_unique<ui::VideoPlayer>();
    auto view = std::make_unique<ui::VideoView>(bare.get(), &window);
    view->setGeometry(24, 60, 1280, 720);
    view->show();
    bare->open(address);
    bareOpens.push_back(firstFrame(view.get(), bare.get(), clock));
    view.reset();
    bare->dispose();
  }
  const double p = median(pageOpens), r = median(bareOpens);
  std::printf("clip start, click on a tile to first frame: median %.1f ms over %zu opens (goal < 500 ms)\n", p,
              pageOpens.size());
  std::printf("  reference, a bare player and view:        median %.1f ms; ratio %.2f\n", r, r > 0 ? p / r : 0.0);
  delete page;

  // 2. A day timeline of 64 cameras with 200 clips each.
  QList<Recording> clips;
  for (int c = 0; c < 64; ++c)
    for (int k = 0; k < 200; ++k) {
      Recording rec;
      rec.id = QString("c%1-%2").arg(c).arg(k);
      rec.vuid = QString("CAM%1").arg(c, 2, 10, QChar('0'));
      rec.occurredAt = QDateTime(today, QTime(0, 0)).addSecs(k * 420 + c);
      rec.url = "https://cloud.test/" + rec.id;
      clips.append(rec);
    }
  std::sort(clips.begin(), clips.end(),
            [](const Recording& a, const Recording& b) { return a.occurredAt < b.occurredAt; });
  // A window of its own: once a GL view has been in a window, Qt composes all of that window's
  // repaints through GL (in software here), which would be measured instead of the rows.
  QWidget rowsWindow;
  rowsWindow.resize(1600, 900);
  rowsWindow.show();
  (void)QTest::qWaitForWindowExposed(&rowsWindow);
  QElapsedTimer built;
  built.start();
  const double cpu0 = threadCpuMs();
  const DayTimeline::Inputs timelineInputs{{},           today, clips,  [](const QString& s) { return s; },
                                           std::nullopt, {},    "Today"};
  DayTimeline timeline(timelineInputs, &rowsWindow);
  timeline.setGeometry(rowsWindow.rect());
  const double buildMs = double(built.nsecsElapsed()) / 1e6;
  const double buildCpu = threadCpuMs() - cpu0;
  timeline.show();
  timeline.repaint();
  const double firstPaintMs = double(built.nsecsElapsed()) / 1e6 - buildMs;
  const double firstPaintCpu = threadCpuMs() - cpu0 - buildCpu;
  QApplication::processEvents();
  auto* scroll = timeline.findChild<QScrollArea*>();
  const QStringList serials = [&] {
    QStringList out;
    for (const auto& row : DayTimeline::rows(clips)) out << row.serial;
    return out;
  }();
  {
    // A picture of the rows part-way down with the pointer on one of them, to compare by eye.
    scroll->verticalScrollBar()->setValue(10 * 46 + 13);
    QWidget* strip = timeline.strip(serials[12]);
    const QPoint at(strip->width() * 3 / 8, strip->height() / 2);
    QMouseEvent move(QEvent::MouseMove, QPointF(at), strip->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(strip, &move);
    const QString artifacts = QCoreApplication::applicationDirPath() + "/artifacts";
    QDir().mkpath(artifacts);
    timeline.grab().save(artifacts + "/recordings-timeline-64.png");
  }
  // A clip opening marks its row: the page hands the same clips with a new selection.
  std::vector<double> selections;
  const QList<DayTimeline::Row> rows = DayTimeline::rows(clips);
  for (int i = 0; i < 6; ++i) {
    DayTimeline::Inputs next = timelineInputs;
    next.selected = rows[11 + i % 3].clips[50 + i];  // rows in view
    QElapsedTimer took;
    took.start();
    timeline.setInputs(next);
    settle();
    timeline.repaint();
    selections.push_back(double(took.nsecsElapsed()) / 1e6);
  }
  timeline.setInputs(timelineInputs);
  settle();
  const Stall stall = longestStall(seconds, [&](int n) {
    QScrollBar* bar = scroll->verticalScrollBar();
    bar->setValue((n * 23) % (bar->maximum() + 1));
    QWidget* strip = timeline.strip(serials[n % serials.size()]);
    if (strip && strip->isVisible()) {
      const QPoint at(int((n * 37) % std::max(1, strip->width())), strip->height() / 2);
      QMouseEvent move(QEvent::MouseMove, QPointF(at), strip->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                       Qt::NoModifier);
      QApplication::sendEvent(strip, &move);
    }
  });
  timeline.hide();
  QListWidget list(&rowsWindow);
  for (const QString& s : serials) list.addItem(s + "  200 clips");
  list.setGeometry(rowsWindow.rect());
  list.show();
  const Stall reference = longestStall(seconds, [&](int n) {
    QScrollBar* bar = list.verticalScrollBar();
    bar->setValue((n * 3) % (bar->maximum() + 1));
    list.setCurrentRow(n % list.count());
  });
  std::printf(
      "day timeline, 64 cameras x 200 clips, %.0f s scrolled and hovered: longest stall %.1f ms (goal <= 16 ms)\n",
      seconds, stall.wall);
  std::printf("  reference, a list of the same rows:                             longest stall %.1f ms; ratio %.2f\n",
              reference.wall, reference.wall > 0 ? stall.wall / reference.wall : 0.0);
  std::printf(
      "  UI-thread CPU time inside the longest-working gap: timeline %.1f ms, list %.1f ms; gaps over 16 ms: "
      "timeline %d, list %d\n",
      stall.cpu, reference.cpu, stall.over16, reference.over16);
  std::printf(
      "  the timeline's build %.1f ms (CPU %.1f) and first paint %.1f ms (CPU %.1f), a new selection %.1f ms "
      "(median of %zu; before the probe)\n",
      buildMs, buildCpu, firstPaintMs, firstPaintCpu, median(selections), selections.size());

  // 3. One clip playing.
  const QString cameraClip = dir.filePath("camera.mp4");
  QProcess::execute("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=15", "-t",
                               QString::number(playSeconds + 20), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                               "yuv420p", "-g", "15", cameraClip});
  for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
    QWidget screen;
    screen.resize(size);
    Recording clip;
    clip.id = "camera";
    clip.url = cameraClip;
    clip.occurredAt = QDateTime::currentDateTime();
    auto playing = std::make_unique<ClipPlayer>(ClipPlayer::Inputs{{}, {}, clip, {clip}, "Gate", {}, {}}, &screen);
    playing->setGeometry(screen.rect());
    screen.show();
    if (!QTest::qWaitFor([&] { return playing->position() > 1; }, 20000)) {
      std::printf("one clip playing in a %dx%d window: it did not start\n", size.width(), size.height());
      continue;
    }
    const PlayCpu before = playCpu();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(int(playSeconds * 1000));
    const PlayCpu after = playCpu();
    const double s = double(wall.elapsed()) / 1000.0;
    const double ui = (after.ui - before.ui) / s, decode = (after.player - before.player) / s;
    const QSize picture = playing->picture()->size();
    std::printf(
        "one clip playing (1280x720, 15 fps) in a %dx%d window, picture %dx%d, %.0f s: UI thread (drawing) %.0f "
        "ms/s, player threads (reading, decoding) %.0f ms/s; ratio %.2f (goal <= 1)\n",
        size.width(), size.height(), picture.width(), picture.height(), s, ui, decode, decode > 0 ? ui / decode : 0.0);
  }
  return 0;
}
