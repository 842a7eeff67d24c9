/*
 * Builds recordings in memory and gives them to the code under test as real files. A Rec is
 * encoded by bytes() into head and payload, the strings are joined into a clip, and TempFile
 * writes the clip to disk for as long as the object lives. LogCapture stands apart: it takes over
 * the log sink, so a test can count lines written by other threads.
 */
#pragma once
// Small fixtures of the source tests: records built in memory and written to files, and the
// FILE-level log lines of the media units.
#include "app_source_frame.h"

#include <zr_log/zr_log.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace fixture {

// The defaults make a type 0 record of channel 0 with 16 payload bytes, so a test sets only the
// fields it is about.
struct Rec {
  uint8_t type = 0;
  uint32_t frameNo = 0;
  uint32_t len = 16;
  uint8_t version = 0;
  uint8_t channel = 0;
  uint8_t timeFlag = 0;
  uint32_t timestamp = 0;
  uint16_t timestampMs = 0;
  uint16_t frameRate = 15;
  uint8_t resolution = 0;
  int64_t timeMs = 0;
  uint8_t fill = 0xAB;
};

inline std::string bytes(const Rec &r) {
  app_source_frame f = {};
  f.head.start_code = APP_SOURCE_START_CODE;
  f.head.type = r.type;
  f.head.frame_no = r.frameNo;
  f.head.len = r.len;
  f.head.version = r.version;
  f.head.channel = r.channel;
  f.head.time_flag = r.timeFlag;
  f.head.timestamp = r.timestamp;
  f.head.timestamp_ms = r.timestampMs;
  f.head.frame_rate = r.frameRate;
  f.head.resolution = r.resolution;
  f.time_ms = r.timeMs;
  uint8_t head[40];
  // The encoder says how much of the buffer it used, and only that much is written. With the
  // default 16 payload bytes the tests read back 56, so 40 of head.
  size_t n = app_source_frame_encode_head(&f, head);
  std::string out(reinterpret_cast<char *>(head), n);
  out.append(r.len, char(r.fill));
  return out;
}

inline std::string tempPath(const char *stem) {
  std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkstemp replaces the X's in place, so it needs a writable, null-terminated array. It also
  // creates the file, which reserves the name.
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd >= 0) close(fd);
  return name.data();
}

// A file that is removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string &contents, const char *stem = "source_test") : path(tempPath(stem)) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// N channel-0 video records at `fps`, a key frame every `gop` frames.
inline std::string videoClip(int frames, int fps, int gop, uint32_t len = 64) {
  std::string out;
  for (int i = 0; i < frames; ++i) {
    Rec r;
    r.type = i % gop == 0 ? 0 : 1;
    r.frameNo = uint32_t(i);
    r.frameRate = uint16_t(fps);
    r.len = len;
    out += bytes(r);
  }
  return out;
}

class LogCapture {
 public:
  LogCapture() {
    zr_print_set_level(5);
    zr_print_set_file(this, &LogCapture::onLine);
  }
  // Unhooks the sink before the members go, as onLine would otherwise write into a dead object.
  ~LogCapture() { zr_print_set_file(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string &needle) {
    int n = 0;
    // Counts lines that contain the text, not occurrences: each comparison adds 0 or 1.
    for (auto &line : lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void onLine(void *context, const char *line) {
    auto *self = static_cast<LogCapture *>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace fixture
