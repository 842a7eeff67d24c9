#pragma once
// PageShareH264Encoder: turns the frames of one rendered wall page into a page-share stream. The
// render thread offers RGBA frames (paced by ShouldSubmitFrame against a schedule of due times); a thread of its own keeps only
// the newest unprocessed frame, scales it to the share's size in I420 and then either encodes it
// with libx264 into Annex B access units (packet mode) or hands the tight I420 buffer on (frame
// mode). Callbacks run on the encode thread; destroy the encoder from elsewhere.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_pacer.h"
#include "page_share_callbacks.h"

namespace deck_player {

class PageShareH264Encoder {
 public:
  // Packet mode when packetCallback is set, else frame mode. Starts the encode thread.
  PageShareH264Encoder(std::string sessionId, int width, int height, int framesPerSecond, int bitrate,
                       PageShareFrameCallback packetCallback, PageShareI420FrameCallback frameCallback);
  ~PageShareH264Encoder();
  PageShareH264Encoder(const PageShareH264Encoder&) = delete;
  PageShareH264Encoder& operator=(const PageShareH264Encoder&) = delete;

  // Render thread. Rows of `stride` bytes, of which the first width x 4 are kept.
  void SubmitFrame(const uint8_t* pixels, int width, int height, int stride, int64_t timestampUs);
  // Whether a frame is due at nowNs (steady clock, the render pass's start): framesPerSecond a
  // second where the render loop allows. A true answer takes the frame's place in the schedule.
  bool ShouldSubmitFrame(int64_t nowNs);

  const std::string& sessionId() const { return sessionId_; }

  // A buffer of NAL units with 4-byte big-endian lengths rewritten with start codes; a buffer that
  // already holds a start code stays as it is; empty when the lengths do not add up.
  static std::vector<uint8_t> ToAnnexB(std::vector<uint8_t> buffer);

 private:
  struct Frame {
    std::vector<uint8_t> pixels;  // rows of exactly 4 x width bytes
    int width = 0, height = 0, stride = 0;
    int64_t timestampUs = 0;
  };
  struct Codec;
  void EncodeLoop();

  const std::string sessionId_;
  const int width_, height_, framesPerSecond_, bitrate_;
  PageShareFrameCallback packetCallback_;
  PageShareI420FrameCallback frameCallback_;

  std::mutex lock_;
  std::condition_variable wake_;
  Frame pendingFrame_;
  FramePacer pacer_;
  bool pending_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace deck_player
