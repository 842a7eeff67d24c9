// deck_cloud_bench: cloud replay through the playback device, in this process with the
// compositor, against fake_cloud serving clips from FOLDER. Prints, asserts nothing. Same run:
//   (a) CloudReplay of a 1280x720 MP4 to "CloudRecordPlayOK" (ROUNDS times, each into an empty
//       cache) beside `ffmpeg -an -i URL -frames:v 1 -f null -` opening the same URL to its first
//       decoded frame (without -an ffmpeg goes on through the whole sound track), and beside
//       FFmpeg's libraries doing the same in this process (no program start-up, which on a busy
//       machine dwarfs the rest); medians and their ratios;
//   (b) a cloud cache request of a large MP4 (MB megabytes, default 200) to
//       "CacheRecordSourceFinished" beside `curl` fetching the same URL to /dev/null and to a file
//       beside the cache (the cache has to reach the disk too), ROUNDS times in turn; medians in
//       MB/s and their ratios.
// Clips are made with the ffmpeg program on first use and kept in FOLDER.
//   deck_cloud_bench [--folder DIR] [--rounds N] [--mb MB]
#include <QApplication>

#include <obs.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "deck_harness.h"
#include "device/qel_device.h"
#include "scene/video_layout_manager.h"

namespace fs = std::filesystem;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

double Timed(const std::string& command) {
  const double start = Now();
  return Run(command) ? Now() - start : -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// fake_cloud --files FOLDER on a free loopback port.
struct Cloud {
  pid_t pid = -1;
  int port = 0;
  bool Start(const std::string& folder) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execl(TVV_BUILD_DIR "/fake_cloud", "fake_cloud", "--port", "0", "--files", folder.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    const std::string head = "listening on http://127.0.0.1:";
    if (line.rfind(head, 0) != 0) return false;
    port = std::atoi(line.c_str() + head.size());
    return port > 0;
  }
  ~Cloud() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/files/" + name;
  }
};

// FFmpeg's libraries in this process: open the URL and decode up to its first video picture.
double LibraryFirstPicture(const std::string& url) {
  const double start = Now();
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, url.c_str(), nullptr, nullptr) < 0) return -1;
  double took = -1;
  const AVCodec* codec = nullptr;
  const int index = avformat_find_stream_info(format, nullptr) < 0
                        ? -1
                        : av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* decoder = index >= 0 ? avcodec_alloc_context3(codec) : nullptr;
  if (decoder && avcodec_parameters_to_context(decoder, format->streams[index]->codecpar) >= 0 &&
      avcodec_open2(decoder, codec, nullptr) >= 0) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (took < 0 && av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0 &&
          avcodec_receive_frame(decoder, frame) >= 0)
        took = Now() - start;
      av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return took;
}

struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  void Add(const std::string& event) {
    std::lock_guard lock(mutex);
    seen.push_back(event);
    changed.notify_all();
  }
  bool WaitFor(const std::string& event, int seconds) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds),
                            [&] { return std::find(seen.begin(), seen.end(), event) != seen.end(); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::string folder = "/tmp/deck_cloud_bench";
  int rounds = 5, mb = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--folder") folder = argv[i + 1];
    if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (arg == "--mb") mb = std::atoi(argv[i + 1]);
  }
  fs::create_directories(folder + "/files");
  const std::string files = folder + "/files";
  const std::string clip = "20240105_101500.mp4", large = "20240105_200000.mp4";
  if (!fs::exists(files + "/" + clip) &&
      !Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=16000 -t 10 -c:v libx264 -preset ultrafast -c:a aac "
           "-ac 1 -movflags faststart " +
           files + "/" + clip)) {
    std::fprintf(stderr, "could not make %s\n", clip.c_str());
    return 1;
  }
  if (!fs::exists(files + "/" + large)) {
    // Lossless noise grows fast: about `mb` megabytes.
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i 'nullsrc=size=640x360:rate=25,geq=random(1)*255:128:128' "
        "-fs " +
        std::to_string(mb) +
        "M -t 600 -c:v libx264 -preset ultrafast -qp 0 "
        "-movflags faststart " +
        files + "/" + large;
    if (!Run(command)) {
      std::fprintf(stderr, "could not make %s\n", large.c_str());
      return 1;
    }
  }
  Cloud cloud;
  if (!cloud.Start(files)) {
    std::fprintf(stderr, "fake_cloud did not start\n");
    return 1;
  }
  deck_harness::Wall wall;
  if (!wall.Start(1)) {
    std::fprintf(stderr, "the compositor did not start\n");
    return 1;
  }
  setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
  deck_player::VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "bench"}});
  const std::string user = deck_player::VideoLayoutManager::GetInstance()->UserFolder();

  // (a) start to the first shown picture.
  std::vector<double> device, ffmpeg, library;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(user + "/RecordCloudPlayVideos");
    auto d = std::make_shared<deck_player::QelDevice>(9000 + round);
    d->UpdateDeviceInfo({{"id", "BENCHCAM"}});
    auto waiter = std::make_shared<Waiter>();
    const double start = Now();
    const int result = d->CloudReplay(
        1, 0, clip, {cloud.Url(clip)}, "",
        [waiter](const std::string& event, int64_t, int64_t, int32_t, int32_t) {
          waiter->Add(event);
          return 0;
        },
        uint64_t(round + 1));
    double took = -1;
    while (result == 0 && Now() - start < 30) {
      app.processEvents();
      if (waiter->WaitFor("CloudRecordPlayOK", 0)) {
        took = Now() - start;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d->QuitCloudPlay(false, 0);
    if (took > 0) device.push_back(took);
    const double f = Timed("ffmpeg -v error -an -sn -dn -i " + cloud.Url(clip) + " -frames:v 1 -f null - 2>/dev/null");
    if (f > 0) ffmpeg.push_back(f);
    const double l = LibraryFirstPicture(cloud.Url(clip));
    if (l > 0) library.push_back(l);
  }
  const double dm = Median(device), fm = Median(ffmpeg), lm = Median(library);
  std::printf(
      "start to first picture: device %.1f ms (%zu of %d); ffmpeg program %.1f ms, ratio "
      "%.2f; FFmpeg libraries in process %.1f ms, ratio %.2f\n",
      dm * 1000, device.size(), rounds, fm * 1000, fm > 0 ? dm / fm : -1.0, lm * 1000, lm > 0 ? dm / lm : -1.0);

  // (b) cache fill rate, in turn with curl.
  const double bytes = double(fs::file_size(files + "/" + large));
  const std::string copy = user + "/curl-copy.mp4";
  std::vector<double> fills, nulls, toFile;
  for (int round = 0; round < std::max(rounds, 1); ++round) {
    fs::remove_all(user + "/RecordCloudPlayVideos");
    auto d = std::make_shared<deck_player::QelDevice>(9900 + round);
    d->UpdateDeviceInfo({{"id", "BENCHCAM"}});
    auto waiter = std::make_shared<Waiter>();
    const double start = Now();
    const bool submitted = d->CacheRecordSource(
        1, 0, 0, large + "," + cloud.Url(large), true, "",
        [waiter](const std::string& event, const std::string&, int32_t, int32_t) { waiter->Add(event); });
    if (submitted && waiter->WaitFor("CacheRecordSourceFinished", 600)) fills.push_back(Now() - start);
    d.reset();
    const double n = Timed("curl -s -o /dev/null " + cloud.Url(large));
    if (n > 0) nulls.push_back(n);
    const double f = Timed("curl -s -o " + copy + " " + cloud.Url(large));
    if (f > 0) toFile.push_back(f);
    fs::remove(copy);
  }
  auto rate = [&](const std::vector<double>& times) {
    const double t = Median(times);
    return t > 0 ? bytes / t / 1e6 : -1;
  };
  const double deviceRate = rate(fills), nullRate = rate(nulls), fileRate = rate(toFile);
  std::printf(
      "cache fill of %.0f MB (%zu of %d): device %.1f MB/s; curl to /dev/null %.1f MB/s, "
      "ratio %.2f; curl to a file %.1f MB/s, ratio %.2f\n",
      bytes / 1e6, fills.size(), std::max(rounds, 1), deviceRate, nullRate, nullRate > 0 ? deviceRate / nullRate : -1.0,
      fileRate, fileRate > 0 ? deviceRate / fileRate : -1.0);
  std::fflush(stdout);
  _exit(0);  // libobs keeps threads running until the process ends
}
