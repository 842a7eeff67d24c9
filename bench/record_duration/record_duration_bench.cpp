// Measures UpdateRecordFileDuration on a recording whose two records sit at either end of random
// bytes, against reading the same file start to end in 1 MiB blocks, alternately in the same run
// (best of three each) so that both meet the same page cache and load. Prints both and the ratio;
// asserts nothing. The file is kept for the next run (delete it to make a new one).
//   build/record_duration_bench [MEGABYTES] [FOLDER]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record_file_duration.h"

namespace {

std::string Record(uint8_t type, uint32_t timeMs) {
  std::string out(32 + 40, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  put32(0, 0xA815AA55);
  out[4] = char(type);
  put32(8, timeMs);
  put32(16, 40);
  return out;
}

bool Make(const std::string& path, uint64_t megabytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << Record(0, 1000);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t m = 0; m < megabytes && out; ++m) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
  }
  out << Record(1, 61000);
  return bool(out);
}

double ReadAll(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += uint64_t(n);
  close(fd);
  if (total == 0) std::fprintf(stderr, "empty file\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Scan(const std::string& path, int* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = deck_player::UpdateRecordFileDuration(path);
  *seconds = result ? *result : -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string folder = argc > 2 ? argv[2] : TVV_BUILD_DIR "/bench_files";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/garbage_" + std::to_string(megabytes) + "mb.zr";
  if (!std::filesystem::exists(path) && !Make(path, megabytes)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  double scanBest = 1e9, readBest = 1e9;
  int seconds = -1;
  for (int round = 0; round < 3; ++round) {
    readBest = std::min(readBest, ReadAll(path));
    scanBest = std::min(scanBest, Scan(path, &seconds));
  }
  std::printf("{\"megabytes\":%llu,\"duration\":%d,\"scan_s\":%.3f,\"read_s\":%.3f,\"ratio\":%.2f}\n",
              (unsigned long long)megabytes, seconds, scanBest, readBest, scanBest / readBest);
  return seconds == 60 ? 0 : 1;
}
