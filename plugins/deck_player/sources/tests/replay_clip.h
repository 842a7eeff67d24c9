#pragma once
// Recordings made by camera_sim --make-clip, read back record by record with the station's own
// record reader, for the replay render tests and benchmark.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_source_frame.h"

namespace deck_player::replay_double {

// The records of a camera_sim recording, in file order.
struct Clip {
  std::vector<std::unique_ptr<app_source_frame>> frames;
  ~Clip() {
    for (auto& f : frames) app_source_frame_free(f.get());
  }
  const app_source_frame* operator[](size_t i) const { return frames.at(i).get(); }
};

// `camera_sim` from the build folder; `fps` frames a second for `seconds`.
inline std::unique_ptr<Clip> MakeClip(const std::string& codec, const std::string& size, int seconds, int fps = 15) {
  char pattern[] = "/tmp/replay-session-clip.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return nullptr;
  const std::string path = std::string(dir) + "/clip.zr";
  const std::string command = std::string(TVV_BUILD_DIR) + "/camera_sim --make-clip " + path + " --video-codec " +
                              codec + " --size " + size + " --fps " + std::to_string(fps) + " --seconds " +
                              std::to_string(seconds) + " > /dev/null 2>&1";
  auto clip = std::make_unique<Clip>();
  if (std::system(command.c_str()) == 0) {
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      std::fseek(file, 0, SEEK_END);
      const long bytes = std::ftell(file);
      std::fseek(file, 0, SEEK_SET);
      app_source_record_input input{
          [](void* f, void* buffer, size_t n) { return std::fread(buffer, 1, n, static_cast<FILE*>(f)); },
          [](void* f) {
            FILE* file = static_cast<FILE*>(f);
            const long at = std::ftell(file);
            std::fseek(file, 0, SEEK_END);
            const long end = std::ftell(file);
            std::fseek(file, at, SEEK_SET);
            return uint64_t(end - at);
          },
          file};
      uint64_t consumed = 0;
      for (;;) {
        auto frame = std::make_unique<app_source_frame>();
        *frame = app_source_frame{};
        if (app_source_record_read(&input, frame.get(), &consumed) != 1) {
          app_source_frame_free(frame.get());
          break;
        }
        clip->frames.push_back(std::move(frame));
      }
      std::fclose(file);
      if (consumed != uint64_t(bytes)) clip->frames.clear();  // a cut or garbled file
    }
  }
  std::filesystem::remove_all(dir);
  return clip;
}

}  // namespace deck_player::replay_double
