#pragma once
// Still pictures (PNG, JPEG) decoded on the CPU to BGRA, cached by path. No graphics context is
// needed, so sources may load them on any thread, under any lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVInputFormat;

namespace ppcs {

struct BgraImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * 4 bytes a row
  // The same picture as 8-bit I420, BT.601 limited range (planes Y, U, V; strides below).
  std::vector<uint8_t> i420;
  uint32_t strides[3] = {};
  size_t offsets[3] = {};
};

// What the cache keeps at most, in pixel bytes (BGRA and I420): the pictures used least recently
// go first. A picture larger than this is decoded for its caller and not kept. Pictures callers
// still hold stay alive whatever the cache lets go.
inline constexpr size_t kImageCacheBytes = 32u << 20;

// The picture at `path`, or null when it cannot be read or decoded. A file changed on disk
// (size or modification time) is decoded again.
std::shared_ptr<const BgraImage> LoadImageBgra(const std::string& path);

// The demuxer for the picture at `path` by its first bytes (PNG, JPEG, BMP, PPM/PGM/PBM), or null
// for another kind. Named, the file is read by that one: otherwise every demuxer FFmpeg has
// probes it, which costs time and brings the code of each into memory.
const AVInputFormat* PictureFormatOf(const std::string& path);

// Lets go of every kept picture (pictures callers still hold stay alive with them) and answers the
// pixel bytes the cache held.
size_t ForgetPictures();

}  // namespace ppcs
