#include "record_file_duration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/file_attributes.h"

namespace deck_player {
namespace {

constexpr uint32_t kMagic = 0xA815AA55;
constexpr unsigned char kMagicBytes[4] = {0x55, 0xAA, 0x15, 0xA8};
constexpr size_t kHeaderBytes = 32;
constexpr unsigned char kExtendedHeader = 0xFD;
// Garbage between records is searched a block at a time, not a byte per read.
constexpr size_t kBlockBytes = 1 << 20;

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

// A window of the file, refilled from wherever the scan stands.
class BlockReader {
 public:
  explicit BlockReader(int fd) : fd_(fd), block_(kBlockBytes) {}

  // The offset of the next record header at or after `at`, or -1 when none is left.
  int64_t NextHeader(int64_t at) {
    for (;;) {
      if (!Covers(at, 4) && !Load(at)) return -1;
      const unsigned char* from = block_.data() + (at - start_);
      const unsigned char* end = block_.data() + length_;
      for (const unsigned char* p = from; p + 4 <= end;) {
        p = static_cast<const unsigned char*>(std::memchr(p, kMagicBytes[0], size_t(end - p)));
        if (!p || p + 4 > end) break;
        if (std::memcmp(p, kMagicBytes, 4) == 0) return start_ + (p - block_.data());
        ++p;
      }
      // The last three bytes may begin a header that the next block completes.
      const int64_t next = start_ + int64_t(length_) - 3;
      if (length_ < block_.size()) return -1;  // the end of the file
      at = std::max(next, at + 1);
    }
  }

  // The 32 header bytes at `at`; false when the file ends before them.
  bool Header(int64_t at, unsigned char* out) {
    if (!Covers(at, kHeaderBytes) && !Load(at)) return false;
    if (!Covers(at, kHeaderBytes)) return false;
    std::memcpy(out, block_.data() + (at - start_), kHeaderBytes);
    return true;
  }

 private:
  bool Covers(int64_t at, size_t n) const { return at >= start_ && at + int64_t(n) <= start_ + int64_t(length_); }
  bool Load(int64_t at) {
    size_t got = 0;
    while (got < block_.size()) {
      const ssize_t r = ::pread(fd_, block_.data() + got, block_.size() - got, off_t(at + int64_t(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    start_ = at;
    length_ = got;
    return got > 0;
  }

  int fd_;
  std::vector<unsigned char> block_;
  int64_t start_ = 0;
  size_t length_ = 0;
};

}  // namespace

std::optional<int> UpdateRecordFileDuration(const std::string& path) {
  if (!HasRecordingExtension(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;

  std::optional<uint32_t> first, last;
  {
    BlockReader reader(fd);
    unsigned char header[kHeaderBytes];
    for (int64_t at = reader.NextHeader(0); at >= 0 && reader.Header(at, header); at = reader.NextHeader(at)) {
      if (Le32(header) != kMagic) break;
      if (IsVideoFrame(header[4])) {
        const uint32_t time = Le32(header + 8);
        if (!last || time > *last) last = time;
        if (!first) first = time;
      }
      int64_t skip = Le32(header + 16);
      if (header[22] == kExtendedHeader) skip += 8;
      at += int64_t(kHeaderBytes) + skip;
    }
  }
  ::close(fd);
  if (!first || !last || *last < *first) return std::nullopt;

  const int seconds = std::max<int>(1, int((uint64_t(*last) - *first + 999) / 1000));
  FileAttributes::SetAttribute(path, "duration", std::to_string(seconds));
  return seconds;
}

}  // namespace deck_player
