/*
 * Frames pass from the render thread to the encode thread through a single slot, pendingFrame_,
 * guarded by lock_ together with the pacer and the two flags. The render thread asks
 * ShouldSubmitFrame first and copies pixels with SubmitFrame only when a frame is due. EncodeLoop
 * takes the slot, opens the Codec on its first frame, converts to I420 and calls back with the
 * lock released. Once stopped_ is set, by the destructor or by a failed Open, both render-side
 * calls turn frames away.
 */
#include "page_share_h264_encoder.h"

#include <util/base.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace deck_player {

// Made by the encode thread for its first frame and used by it alone.
struct PageShareH264Encoder::Codec {
  AVCodecContext* context = nullptr;
  AVFrame* picture = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  int sourceWidth = 0, sourceHeight = 0;
  int outWidth = 0, outHeight = 0;
  // Presentation time in units of 1/fps, one step per encoded frame. The real capture time
  // bypasses the encoder and goes straight to the callback.
  int64_t counter = 0;

  // Each of these calls accepts null, so a Codec whose Open gave up half-way is released here too.
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&context);
    sws_freeContext(scaler);
  }

  // Sets up the scaler and its target picture, plus the H.264 encoder in packet mode. On false,
  // whatever was already allocated stays in the members for the destructor.
  bool Open(int srcW, int srcH, int width, int height, int fps, int bitrate, bool packetMode) {
    sourceWidth = srcW;
    sourceHeight = srcH;
    // I420 chroma has half the width and height, so odd sizes are rounded down: 641 x 361 becomes
    // 640 x 360. Callbacks report these sizes, not the requested ones.
    outWidth = width & ~1;
    outHeight = height & ~1;
    if (packetMode) {
      const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
      if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
      if (!codec) {
        blog(LOG_ERROR, "[PageShare] H.264 encoder is unavailable");
        return false;
      }
      context = avcodec_alloc_context3(codec);
      if (!context) return false;
      context->width = outWidth;
      context->height = outHeight;
      context->pix_fmt = AV_PIX_FMT_YUV420P;
      context->time_base = AVRational{1, fps};
      context->framerate = AVRational{fps, 1};
      context->bit_rate = bitrate;
      // A key frame at least every two seconds' worth of frames: 30 frames at 15 a second.
      context->gop_size = std::max(1, 2 * fps);
      // Without B-frames, and with one thread and zerolatency below, a frame's packet comes out
      // right after the frame goes in. EncodeLoop relies on this when it pairs the packet with
      // that frame's timestamp.
      context->max_b_frames = 0;
      context->thread_count = 1;
      context->profile = FF_PROFILE_H264_BASELINE;
      // Results ignored: an encoder without these options simply lacks them.
      av_opt_set(context->priv_data, "preset", "ultrafast", 0);
      av_opt_set(context->priv_data, "tune", "zerolatency", 0);
      av_opt_set(context->priv_data, "profile", "baseline", 0);
      // Repeated headers put the parameter sets before every key frame, so a decoder can start at
      // any of them. With scenecut off, scene changes add no extra key frames.
      av_opt_set(context->priv_data, "x264-params", "repeat-headers=1:annexb=1:scenecut=0", 0);
      const int err = avcodec_open2(context, codec, nullptr);
      if (err < 0) {
        blog(LOG_ERROR, "[PageShare] failed to open H.264 encoder: %d", err);
        return false;
      }
      packet = av_packet_alloc();
      if (!packet) return false;
    }
    picture = av_frame_alloc();
    if (!picture) return false;
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = outWidth;
    picture->height = outHeight;
    // Alignment may pad the rows, so linesize can exceed the width; ConvertToI420 therefore copies
    // row by row.
    if (av_frame_get_buffer(picture, 32) < 0) return false;
    scaler = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_RGBA, outWidth, outHeight, AV_PIX_FMT_YUV420P,
                            SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    return scaler != nullptr;
  }

  // The frame scaled into `picture`, and a tight I420 copy of it; empty when it cannot be.
  std::vector<uint8_t> ConvertToI420(const Frame& frame) {
    // The scaler is built for one source size and would read past a smaller frame's pixels.
    // EncodeLoop skips the frame when the result is empty.
    if (frame.width != sourceWidth || frame.height != sourceHeight) return {};
    // The encoder may still hold a reference to the last picture's buffer; this gives the picture
    // a new one in that case instead of overwriting it.
    if (av_frame_make_writable(picture) < 0) return {};
    const uint8_t* src[1] = {frame.pixels.data()};
    const int srcStride[1] = {frame.width * 4};
    sws_scale(scaler, src, srcStride, 0, frame.height, picture->data, picture->linesize);
    // A full-size Y plane and two quarter-size chroma planes: 160 x 90 gives 14400 + 2 x 3600 =
    // 21600 bytes.
    std::vector<uint8_t> out(size_t(outWidth) * outHeight * 3 / 2);
    uint8_t* at = out.data();
    for (int y = 0; y < outHeight; ++y, at += outWidth)
      memcpy(at, picture->data[0] + ptrdiff_t(y) * picture->linesize[0], size_t(outWidth));
    for (int plane = 1; plane <= 2; ++plane)
      for (int y = 0; y < outHeight / 2; ++y, at += outWidth / 2)
        memcpy(at, picture->data[plane] + ptrdiff_t(y) * picture->linesize[plane], size_t(outWidth / 2));
    return out;
  }
};

PageShareH264Encoder::PageShareH264Encoder(std::string sessionId, int width, int height, int framesPerSecond,
                                           int bitrate, PageShareFrameCallback packetCallback,
                                           PageShareI420FrameCallback frameCallback)
    : sessionId_(std::move(sessionId)),
      width_(width),
      height_(height),
      framesPerSecond_(framesPerSecond),
      bitrate_(bitrate),
      packetCallback_(std::move(packetCallback)),
      frameCallback_(std::move(frameCallback)),
      pacer_(framesPerSecond) {
  // Started in the body, when every member the loop uses has been constructed.
  thread_ = std::thread([this] { EncodeLoop(); });
}

PageShareH264Encoder::~PageShareH264Encoder() {
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    pending_ = false;
  }
  wake_.notify_all();
  // Waits for the frame in hand, its callback included. On the encode thread itself this would be
  // a thread joining itself.
  if (thread_.joinable()) thread_.join();
}

bool PageShareH264Encoder::ShouldSubmitFrame(int64_t nowNs) {
  std::lock_guard lock(lock_);
  // The stop test comes first, so a stopped encoder takes no place in the schedule.
  return !stopped_ && pacer_.Take(nowNs);
}

void PageShareH264Encoder::SubmitFrame(const uint8_t* pixels, int width, int height, int stride, int64_t timestampUs) {
  // The 64-bit product keeps a huge width from overflowing and slipping past the check.
  if (!pixels || width <= 0 || height <= 0 || int64_t(stride) < int64_t(width) * 4) return;
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.timestampUs = timestampUs;
  const size_t row = size_t(width) * 4;
  frame.pixels.resize(row * size_t(height));
  // Copied before the lock is taken, so the encode thread is not held up. The caller's pixels need
  // to stay valid only during this call.
  for (int y = 0; y < height; ++y)
    memcpy(frame.pixels.data() + row * size_t(y), pixels + size_t(stride) * size_t(y), row);
  {
    std::lock_guard lock(lock_);
    if (stopped_) return;
    pendingFrame_ = std::move(frame);  // an older frame still waiting is never processed
    pending_ = true;
  }
  wake_.notify_one();
}

std::vector<uint8_t> PageShareH264Encoder::ToAnnexB(std::vector<uint8_t> buffer) {
  const size_t n = buffer.size();
  // Looks for 00 00 01 or 00 00 00 01 at any position, not only at the front.
  for (size_t p = 2; p + 1 < n; ++p)
    if (buffer[p - 2] == 0 && buffer[p - 1] == 0 && (buffer[p] == 1 || (buffer[p] == 0 && buffer[p + 1] == 1)))
      return buffer;
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  size_t at = 0;
  while (at < n) {
    if (n - at < 4) return {};
    // For example 00 00 00 02 09 10 has length 2 and becomes 00 00 00 01 09 10. Prefix and start
    // code are both 4 bytes, so the size does not change.
    const uint32_t length = uint32_t(buffer[at]) << 24 | uint32_t(buffer[at + 1]) << 16 |
                            uint32_t(buffer[at + 2]) << 8 | uint32_t(buffer[at + 3]);
    at += 4;
    // Comparing with the bytes left, rather than adding to `at`, cannot overflow. One bad length
    // empties the whole result, so no partial unit gets out.
    if (length == 0 || length > n - at) return {};
    const uint8_t startCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), buffer.begin() + ptrdiff_t(at), buffer.begin() + ptrdiff_t(at + length));
    at += length;
  }
  return out;
}

void PageShareH264Encoder::EncodeLoop() {
  std::unique_ptr<Codec> codec;
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || pending_; });
    // Tested before the frame is taken: a frame still waiting at the stop is dropped.
    if (stopped_) break;
    Frame frame = std::move(pendingFrame_);
    pendingFrame_ = Frame{};
    pending_ = false;
    // Scaling, encoding and callbacks run unlocked, so the render thread can go on pacing and
    // submitting.
    lock.unlock();

    // Opened only now because the source size is first known from a frame.
    if (!codec) {
      codec = std::make_unique<Codec>();
      if (!codec->Open(frame.width, frame.height, width_, height_, framesPerSecond_, bitrate_, bool(packetCallback_))) {
        blog(LOG_ERROR, "[PageShare] encoder initialization failed for session %s", sessionId_.c_str());
        // The code after the loop expects the lock to be held, on this way out as well.
        lock.lock();
        break;
      }
    }
    std::vector<uint8_t> i420 = codec->ConvertToI420(frame);
    if (!i420.empty()) {
      if (frameCallback_) {
        frameCallback_(sessionId_, std::move(i420), frame.timestampUs, codec->outWidth, codec->outHeight);
      } else if (codec->context) {
        codec->picture->pts = codec->counter++;
        int err = avcodec_send_frame(codec->context, codec->picture);
        if (err < 0) {
          blog(LOG_WARNING, "[PageShare] failed to submit H.264 frame: %d", err);
        } else {
          std::vector<uint8_t> bytes;
          bool keyFrame = false;
          // One frame may yield no packet or several; they are drained until the encoder wants
          // more input and joined into one access unit.
          for (;;) {
            err = avcodec_receive_packet(codec->context, codec->packet);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) break;
            if (err < 0) {
              blog(LOG_WARNING, "[PageShare] failed to receive H.264 packet: %d", err);
              // A unit missing some of its packets is not sent.
              bytes.clear();
              break;
            }
            bytes.insert(bytes.end(), codec->packet->data, codec->packet->data + codec->packet->size);
            keyFrame = keyFrame || (codec->packet->flags & AV_PKT_FLAG_KEY);
            av_packet_unref(codec->packet);
          }
          bytes = ToAnnexB(std::move(bytes));
          if (!bytes.empty() && packetCallback_)
            packetCallback_(sessionId_, std::move(bytes), frame.timestampUs, keyFrame, codec->outWidth,
                            codec->outHeight);
        }
      }
    }
    lock.lock();
  }
  stopped_ = true;
  pending_ = false;
  lock.unlock();
  // Freed here, on the thread that made it.
  codec.reset();
}

}  // namespace deck_player
