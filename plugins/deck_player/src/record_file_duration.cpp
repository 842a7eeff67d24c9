#include "record_file_duration.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <filesystem>

#include "device/file_attributes.h"

namespace deck_player {
namespace {

constexpr uint32_t kMagic = 0xA815AA55;
constexpr size_t kHeaderBytes = 32;
constexpr unsigned char kExtendedHeader = 0xFD;

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool IsVideoFrame(unsigned char type) { return type == 0 || type == 1 || type == 16 || type == 17; }

bool HasRecordingExtension(const std::string& path) {
  if (path.size() < 3) return false;
  const char* tail = path.data() + path.size() - 3;
  return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'z' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'r';
}

}  // namespace

std::optional<int> UpdateRecordFileDuration(const std::string& path) {
  if (!HasRecordingExtension(path)) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::exists(path, error) || error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;

  std::optional<uint32_t> first, last;
  unsigned char header[kHeaderBytes];
  while (in.good()) {
    in.read(reinterpret_cast<char*>(header), kHeaderBytes);
    if (in.gcount() < std::streamsize(kHeaderBytes)) break;
    if (Le32(header) != kMagic) {
      // Not a record: look for the next header one byte further on.
      in.clear();
      in.seekg(-std::streamoff(kHeaderBytes - 1), std::ios::cur);
      continue;
    }
    if (IsVideoFrame(header[4])) {
      const uint32_t time = Le32(header + 8);
      if (!last || time > *last) last = time;
      if (!first) first = time;
    }
    std::streamoff skip = Le32(header + 16);
    if (header[22] == kExtendedHeader) skip += 8;
    in.seekg(skip, std::ios::cur);
  }
  if (!first || !last || *last < *first) return std::nullopt;

  const int seconds = std::max<int>(1, int((uint64_t(*last) - *first + 999) / 1000));
  FileAttributes::SetAttribute(path, "duration", std::to_string(seconds));
  return seconds;
}

}  // namespace deck_player
