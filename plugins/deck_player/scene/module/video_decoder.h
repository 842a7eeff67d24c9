#pragma once
// One FFmpeg video decoder (H.264, HEVC or MJPEG by FFmpeg codec id). Not thread-safe: the owning
// source serialises calls.
#include <cstddef>
#include <cstdint>
#include <functional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ppcs {

class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Opens (or keeps) a decoder for the FFmpeg codec id; false when there is none.
  bool Open(int codecId);
  int codecId() const { return codecId_; }
  // Sends one access unit and hands every finished picture to `onFrame`. Negative when the
  // decoder refused the data.
  int Decode(const uint8_t* data, size_t length, const std::function<void(const AVFrame*)>& onFrame);
  // Forgets buffered pictures and references (a new stream follows).
  void Flush();
  void Close();

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int codecId_ = 0;
};

}  // namespace ppcs
