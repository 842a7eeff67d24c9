/*
 * Runs the file log through one long test: choose a file, log through blog, read the file back and
 * compare. CountingHandler plays the output that was there before, and its two globals keep their
 * values through the whole test. The steps build on each other, since the expected line and call
 * counts carry over from one to the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <util/base.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scene/video_layout_manager.h"

namespace deck_player {
namespace {

namespace fs = std::filesystem;

int previousCalls = 0;
std::string previousText;
// The 64-byte buffer cuts previousText to at most 63 characters.
void CountingHandler(int, const char* format, va_list args, void*) {
  ++previousCalls;
  char text[64];
  vsnprintf(text, sizeof(text), format, args);
  previousText = text;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string TempRoot() {
  char pattern[] = "/tmp/compositor-log.XXXXXX";
  return mkdtemp(pattern);
}

TEST(CompositorLogFile, FilesSwitchAndTheLibraryOutputContinuesOnce) {
  // Set before the first ConfigureLogFile, so it is already in place when the file log starts.
  base_set_log_handler(CountingHandler, nullptr);
  const std::string root = TempRoot();
  const std::string first = root + "/new/dir/player.log";
  ASSERT_TRUE(VideoLayoutManager::ConfigureLogFile(first));
  auto lines = ReadLines(first);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" [INFO] [Player] 原生播放器日志文件已启用: "), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - first.size()), first);
  EXPECT_EQ(lines[0][4], '-');  // 2026-03-01 08:05:09.042
  EXPECT_EQ(lines[0][19], '.');

  blog(LOG_WARNING, "value %d", 42);
  blog(150, "odd level");
  EXPECT_EQ(previousCalls, 2);  // the library's own output runs once per line, with its arguments
  EXPECT_EQ(previousText, "odd level");
  lines = ReadLines(first);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(" [WARNING] [Player] value 42"), std::string::npos);
  EXPECT_NE(lines[2].find(" [INFO] [Player] odd level"), std::string::npos);

  const std::string second = root + "/second.log";
  ASSERT_TRUE(VideoLayoutManager::ConfigureLogFile(second));
  blog(LOG_ERROR, "to the second");
  blog(LOG_DEBUG, "debug line");
  EXPECT_EQ(ReadLines(first).size(), 3u);
  lines = ReadLines(second);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(" [ERROR] [Player] to the second"), std::string::npos);
  EXPECT_NE(lines[2].find(" [DEBUG] [Player] debug line"), std::string::npos);
  // Two more lines raise the count from 2 to 4; a switch that chained the handler twice would give
  // more.
  EXPECT_EQ(previousCalls, 4);

  // A long message is cut at 16 KiB, not dropped.
  const std::string longText(20000, 'x');
  blog(LOG_INFO, "%s", longText.c_str());
  lines = ReadLines(second);
  ASSERT_EQ(lines.size(), 4u);
  // Adding 9 steps over "[Player] " itself, so only the message is measured: 16383 is 16 KiB less
  // one byte.
  const size_t tag = lines[3].find("[Player] ") + 9;
  EXPECT_EQ(lines[3].size() - tag, 16383u);

  // Refused calls leave the active file in use.
  EXPECT_FALSE(VideoLayoutManager::ConfigureLogFile(""));
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  EXPECT_FALSE(VideoLayoutManager::ConfigureLogFile(root + "/bad\xff\xfe.log"));
  // second.log is a regular file here, so it cannot serve as a directory.
  EXPECT_FALSE(VideoLayoutManager::ConfigureLogFile(root + "/second.log/inside.log"));
  blog(LOG_INFO, "still here");
  lines = ReadLines(second);
  EXPECT_NE(lines.back().find("still here"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace deck_player
