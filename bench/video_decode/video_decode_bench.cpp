// Prints, for H.264 and H.265, the decode CPU per stream-second of N copies (64 by default) of a
// 640x360 30 fps clip from camera_sim --make-clip, each decoded by a slot of its own through
// app_video_decoder_decode on threads spread over the cores, next to `ffmpeg -threads 1` decoding
// the same raw stream alone (CPU from the child's rusage, its start-up taken off), and their ratio.
// Asserts nothing.
//   build/video_decode_bench [STREAMS] [SECONDS]
#include "app_source_file.h"
#include "app_video_decoder.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

struct Frame {
  app_source_frame_head head;
  std::vector<uint8_t> payload;
};

double cpuSeconds(const rusage &ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpuSeconds(ru);
}

// Runs a program to its end; its CPU seconds, or -1 when it failed.
double runChild(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpuSeconds(ru);
}

std::vector<Frame> loadVideo(const std::string &path) {
  std::vector<Frame> frames;
  app_source_file *parser = app_source_file_create(path.c_str());
  if (!parser) return frames;
  for (;;) {
    app_source_frame *f = nullptr;
    int r = app_source_file_load(parser, nullptr, nullptr, &f);
    if (r < 0) break;
    if (r > 0 && f && app_source_frame_kind(f) == APP_SOURCE_KIND_VIDEO)
      frames.push_back({f->head, std::vector<uint8_t>(f->data, f->data + f->head.len)});
  }
  app_source_file_destroy(parser);
  return frames;
}

// Decodes every frame of `streams` copies, a slot per copy, the copies spread over the threads.
double decodeCopies(const std::vector<Frame> &frames, int streams, long &pictures) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<long> counts(threads, 0);
  double before = selfCpu();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<app_video_decoder *> slots;
      for (int s = int(t); s < streams; s += int(threads)) slots.push_back(app_video_decoder_create());
      auto picture = std::make_unique<app_video_picture>();
      for (const Frame &f : frames)
        for (app_video_decoder *slot : slots) {
          *picture = {};
          if (app_video_decoder_decode(slot, &f.head, f.payload.data(), int(f.payload.size()), picture.get()))
            ++counts[t];
        }
      for (app_video_decoder *slot : slots) app_video_decoder_destroy(slot);
    });
  for (auto &w : workers) w.join();
  pictures = 0;
  for (long c : counts) pictures += c;
  return selfCpu() - before;
}

}  // namespace

int main(int argc, char **argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 64;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (streams < 1 || seconds < 1) return std::fprintf(stderr, "usage: video_decode_bench [STREAMS] [SECONDS]\n"), 2;
  char folder[] = "/tmp/video_decode_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string camera = TVV_BUILD_DIR "/camera_sim";
  std::printf("%d streams of 640x360 at 30 fps, %d s each, %u threads\n", streams, seconds,
              std::thread::hardware_concurrency());
  std::printf("%-6s %14s %14s %8s\n", "codec", "slots cpu/s", "ffmpeg cpu/s", "ratio");
  struct Codec {
    const char *name, *format;
  } codecs[] = {{"h264", "h264"}, {"h265", "hevc"}};
  for (const Codec &c : codecs) {
    std::string clip = std::string(folder) + "/clip.zr", raw = std::string(folder) + "/clip.raw";
    if (runChild({camera, "--make-clip", clip, "--video-codec", c.name, "--size", "640x360", "--fps", "30", "--seconds",
                  std::to_string(seconds)}) < 0) {
      std::fprintf(stderr, "camera_sim could not make the %s clip\n", c.name);
      continue;
    }
    std::vector<Frame> frames = loadVideo(clip);
    std::FILE *out = std::fopen(raw.c_str(), "wb");
    for (const Frame &f : frames) std::fwrite(f.payload.data(), 1, f.payload.size(), out);
    std::fclose(out);
    long pictures = 0;
    double ours = decodeCopies(frames, streams, pictures) / (double(streams) * seconds);
    // ffmpeg's start-up (libraries, probing) is not decoding: a run that stops after the first
    // picture measures it, and it is taken off.
    std::vector<std::string> ffmpeg = {"ffmpeg", "-v", "error", "-threads", "1", "-f", c.format, "-i", raw};
    std::vector<std::string> whole = ffmpeg, first = ffmpeg;
    for (const char *a : {"-f", "null", "-"}) whole.push_back(a);
    for (const char *a : {"-frames:v", "1", "-f", "null", "-"}) first.push_back(a);
    double wholeCpu = runChild(whole), startCpu = runChild(first);
    double theirs = (wholeCpu - startCpu) / (seconds - 1.0 / 30);
    std::printf("%-6s %14.5f %14.5f %8.2f   (%ld pictures of %zu; ffmpeg start-up %.3f s of %.3f s)\n", c.name, ours,
                theirs, theirs > 0 ? ours / theirs : 0.0, pictures, frames.size() * size_t(streams), startCpu,
                wholeCpu);
    std::remove(clip.c_str());
    std::remove(raw.c_str());
  }
  rmdir(folder);
  return 0;
}
