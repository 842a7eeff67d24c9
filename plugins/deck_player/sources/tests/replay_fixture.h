#pragma once
// Replays of a recording made by camera_sim --make-clip: the clip's records, sources over a
// camera client, and draining a source's store until its load ends.
#include "app_source.h"
#include "live_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace replay {

struct Record {
  int type;
  uint32_t frameNo;
  uint32_t len;
  int timeFlag;
  uint32_t timestamp;
  std::string payload;
  bool video() const { return app_source_type_kind(type) == APP_SOURCE_KIND_VIDEO; }
};

inline uint32_t get32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every record of a recording file, in order (a clean file: no garbage between records).
inline std::vector<Record> records(const std::string &path) {
  std::string bytes = readFile(path);
  std::vector<Record> out;
  size_t at = 0;
  while (at + 32 <= bytes.size() && get32(bytes, at) == APP_SOURCE_START_CODE) {
    int flag = uint8_t(bytes[at + 22]);
    size_t head = flag == 0xFD ? 40 : 32;
    uint32_t len = get32(bytes, at + 16);
    if (at + head + len > bytes.size()) break;
    out.push_back(
        {uint8_t(bytes[at + 4]), get32(bytes, at + 12), len, flag, get32(bytes, at + 8), bytes.substr(at + head, len)});
    at += head + len;
  }
  return out;
}

inline std::vector<Record> videoOf(const std::vector<Record> &all) {
  std::vector<Record> out;
  for (auto &r : all)
    if (r.video()) out.push_back(r);
  return out;
}

// A clip of camera_sim --make-clip in /tmp (removed with the object).
struct Clip {
  std::string path;
  explicit Clip(const std::string &options) : path(fixture::tempPath("replay_clip")) {
    std::string command = live::kCameraExe + " --make-clip " + path + " " + options + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  ~Clip() { std::remove(path.c_str()); }
  uint64_t size() const { return uint64_t(readFile(path).size()); }
};

// A source over a client, destroyed with the object.
struct Source {
  uint64_t handle;
  uint64_t cardSize = 0;
  int checkHead = 0;
  app_source *source = nullptr;
  Source(PeerClient *client, int kind, const char *name = nullptr, uint64_t size = 0, int check = 1)
      : handle(uint64_t(reinterpret_cast<uintptr_t>(client))), cardSize(size), checkHead(check) {
    void *args[] = {&handle, &cardSize, &checkHead};
    source = app_source_create(kind, args, kind == APP_SOURCE_KIND_CARD ? 3 : 1, name);
  }
  ~Source() { app_source_destroy(source); }
  app_source_status status() const {
    app_source_status s = {};
    app_source_info(source, &s);
    return s;
  }
};

inline bool loadEnded(app_source *source) {
  app_source_status s = {};
  app_source_info(source, &s);
  return s.load_state == APP_SOURCE_INPUT_ENDED || s.load_state == APP_SOURCE_FAILED;
}

// Video records read from the store until `stop` answers true after a read round, the load has
// ended and the store is exhausted, or `timeoutMs` passed.
template <typename Stop>
std::vector<Record> drain(app_source *source, Stop stop, int timeoutMs = 20000) {
  std::vector<Record> out;
  app_source_frame f = {};
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
    bool ended = loadEnded(source);
    int64_t r = app_source_video_read(source, &f);
    if (r > 0) {
      out.push_back({f.head.type, f.head.frame_no, f.head.len, f.head.time_flag, f.head.timestamp,
                     std::string(reinterpret_cast<char *>(f.data), f.head.len)});
      continue;
    }
    if (stop(out) || (ended && r < 0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app_source_frame_free(&f);
  return out;
}

inline std::vector<Record> drain(app_source *source, int timeoutMs = 20000) {
  return drain(
      source, [](const std::vector<Record> &) { return false; }, timeoutMs);
}

// How many connections of `device` the camera's commands reach now.
inline size_t streamers(live::Camera &camera, const std::string &device) {
  auto count = [&](const char *event) {
    size_t n = 0;
    for (const auto &e : camera.events(event)) n += e.value("device", "") == device;
    return n;
  };
  // The ends first: each one read belongs to a streamer the second read sees.
  const size_t gone = count("streamer_gone");
  return count("streamer") - gone;
}

// One command on the camera's standard input, answered by its "command" log line: the streams
// the command reached. A connection the camera has not taken in yet has no stream: the command
// goes once the camera has one for the command's device.
inline int command(live::Camera &camera, const std::string &line) {
  std::string verb, device;
  std::istringstream(line) >> verb >> device;
  if (!live::waitFor([&] { return streamers(camera, device) > 0; }, 20000)) return 0;
  const size_t before = camera.events("command").size();
  if (!camera.command(line)) return -1;
  int streams = -1;
  live::waitFor([&] {
    auto events = camera.events("command");
    if (events.size() <= before) return false;
    streams = events.back().value("streams", -1);
    return true;
  });
  return streams;
}

// Waits until the camera logged `event` at least `count` times.
inline bool waitEvents(live::Camera &camera, const std::string &event, size_t count, int timeoutMs = 20000) {
  return live::waitFor([&] { return camera.events(event).size() >= count; }, timeoutMs);
}

// The same pictures in the same order.
inline void expectSameVideo(const std::vector<Record> &got, const std::vector<Record> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].frameNo, want[i].frameNo) << i;
    EXPECT_TRUE(got[i].payload == want[i].payload) << i;
  }
}

}  // namespace replay
