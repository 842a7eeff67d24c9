#pragma once
// Shared helpers of the recording, commit and attribute tests: a disk-backed temporary folder,
// the compositing library's log lines, a user folder of its own and recording files read back.
#include <obs.h>
#include <stdarg.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <gtest/gtest.h>
#include <vector>

#include "app_source_frame.h"
#include "scene/video_layout_manager.h"

namespace deck_player::testing_support {

// Attributes need a file system that keeps "user." values: tmpfs may refuse them, so the
// folder is made under the build tree when the system's temporary folder is a tmpfs.
inline std::string DiskTempDir(const char* tag) {
  std::string base = std::filesystem::temp_directory_path().string();
  struct statfs fs {};
  if (statfs(base.c_str(), &fs) == 0 && fs.f_type == 0x01021994 /* tmpfs */) base = std::string(TVV_BUILD_DIR) + "/tmp";
  std::filesystem::create_directories(base);
  std::string pattern = base + "/" + tag + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data());
}

// Every line of the compositing library's log call, with its level.
class LogLines {
 public:
  LogLines() { base_set_log_handler(&LogLines::OnLine, this); }
  ~LogLines() { base_set_log_handler(nullptr, nullptr); }
  int Count(int level, const std::string& needle) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [l, text] : lines_) n += l == level && text.find(needle) != std::string::npos;
    return n;
  }
  std::string Find(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (auto& [l, text] : lines_)
      if (text.find(needle) != std::string::npos) return text;
    return {};
  }

 private:
  static void OnLine(int level, const char* format, va_list args, void* context) {
    auto* self = static_cast<LogLines*>(context);
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(level, text);
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// A record read back from a file.
struct Record {
  app_source_frame_head head{};
  bool hasTime = false;
  std::vector<uint8_t> payload;
};

inline std::vector<Record> ReadRecords(const std::string& path) {
  std::vector<Record> out;
  std::ifstream in(path, std::ios::binary);
  for (;;) {
    uint8_t bytes[APP_SOURCE_HEAD_SIZE];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) break;
    Record r;
    app_source_head_decode(bytes, &r.head);
    if (r.head.time_flag == APP_SOURCE_TIME_FLAG_STORED) {
      r.hasTime = true;
      in.ignore(APP_SOURCE_TIME_SIZE);
    }
    r.payload.resize(r.head.len);
    if (r.head.len && !in.read(reinterpret_cast<char*>(r.payload.data()), r.head.len)) break;
    out.push_back(std::move(r));
  }
  return out;
}

inline uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : uint64_t(size);
}

// A frame of `type` with `len` payload bytes of `fill`; the caller frees it.
inline app_source_frame MakeFrame(int type, uint32_t len, uint8_t fill) {
  app_source_frame f{};
  f.head.start_code = APP_SOURCE_START_CODE;
  f.head.type = uint8_t(type);
  f.head.len = len;
  app_source_frame_reserve(&f, len);
  std::memset(f.data, fill, len);
  return f;
}

// Every file under `folder`, sorted.
inline std::vector<std::string> FilesUnder(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.push_back(it->path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// A user folder of its own on disk; the one in use before is given back afterwards.
class UserFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = DiskTempDir("live-recording");
    hadConfig_ = getenv("XDG_CONFIG_HOME") != nullptr;
    if (hadConfig_) oldConfig_ = getenv("XDG_CONFIG_HOME");
    oldUser_ = VideoLayoutManager::GetInstance()->GetUserInfo("id", "");
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", "rec"}});
    user_ = VideoLayoutManager::GetInstance()->UserFolder();
    ASSERT_EQ(user_.rfind(root_, 0), 0u) << user_;
  }
  void TearDown() override {
    if (hadConfig_)
      setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    if (!oldUser_.empty()) VideoLayoutManager::GetInstance()->UpdateUserInfo({{"id", oldUser_}});
    std::filesystem::remove_all(root_);
  }
  std::string root_, user_, oldConfig_, oldUser_;
  bool hadConfig_ = false;
};

}  // namespace deck_player::testing_support
