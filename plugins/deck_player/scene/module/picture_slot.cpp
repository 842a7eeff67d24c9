/*
 * Copies a source's newest picture into a slot and hands it on by swapping buffers. Put checks the
 * planes, packs them into one block and raises the waiting flag; Take swaps that block out and
 * lowers it. Both work under the slot's mutex, and a second Put before a Take overwrites the
 * first.
 */
#include "picture_slot.h"

#include <cstring>
#include <utility>

namespace ppcs {
namespace {

// Bytes of one row and number of rows of plane `p` of a picture; false past its last plane (or
// for a format the sources never hand over).
bool PlaneShape(const obs_source_frame2& f, int p, size_t* rowBytes, uint32_t* rows) {
  // Rounded up for odd sizes: a 5-pixel-wide NV12 picture has 3 UV pairs, so 6 bytes a chroma row.
  const uint32_t w = f.width, h = f.height, halfW = (w + 1) / 2, halfH = (h + 1) / 2;
  switch (f.format) {
    case VIDEO_FORMAT_I420:
      if (p > 2) return false;
      *rowBytes = p == 0 ? w : halfW;
      *rows = p == 0 ? h : halfH;
      return true;
    case VIDEO_FORMAT_NV12:
      if (p > 1) return false;
      *rowBytes = p == 0 ? w : size_t(halfW) * 2;
      *rows = p == 0 ? h : halfH;
      return true;
    case VIDEO_FORMAT_I422:
      if (p > 2) return false;
      *rowBytes = p == 0 ? w : halfW;
      *rows = h;
      return true;
    case VIDEO_FORMAT_I444:
      if (p > 2) return false;
      *rowBytes = w;
      *rows = h;
      return true;
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_RGBA:
      if (p > 0) return false;
      *rowBytes = size_t(w) * 4;
      *rows = h;
      return true;
    default:
      return false;
  }
}

}  // namespace

void PictureSlot::Put(const obs_source_frame2* frame) {
  std::lock_guard lock(mutex_);
  if (!frame) {
    next_.kind = Kind::kClear;
    waiting_.store(true, std::memory_order_release);
    return;
  }
  size_t rowBytes = 0, total = 0;
  uint32_t rows = 0;
  int planes = 0;
  // All planes are checked before the slot is touched, so a rejected frame leaves a waiting
  // picture as it was.
  for (; planes < MAX_AV_PLANES && PlaneShape(*frame, planes, &rowBytes, &rows); ++planes) {
    if (!frame->data[planes] || frame->linesize[planes] < rowBytes) return;
    total += rowBytes * rows;
  }
  if (planes == 0) return;
  next_.bytes.resize(total);
  next_.frame = *frame;
  uint8_t* at = next_.bytes.data();
  for (int p = 0; p < planes; ++p) {
    PlaneShape(*frame, p, &rowBytes, &rows);
    next_.frame.data[p] = at;
    // Rows are stored without padding, so the stride becomes the row length, whatever the input's
    // was.
    next_.frame.linesize[p] = uint32_t(rowBytes);
    for (uint32_t y = 0; y < rows; ++y, at += rowBytes)
      std::memcpy(at, frame->data[p] + size_t(y) * frame->linesize[p], rowBytes);
  }
  next_.kind = Kind::kPicture;
  waiting_.store(true, std::memory_order_release);
}

bool PictureSlot::Take(Picture* out) {
  std::lock_guard lock(mutex_);
  if (next_.kind == Kind::kNone) return false;
  // The vectors swap their buffers without moving the bytes, so the plane pointers stay valid in
  // `out`.
  std::swap(*out, next_);
  next_.kind = Kind::kNone;
  waiting_.store(false, std::memory_order_release);
  return true;
}

}  // namespace ppcs
