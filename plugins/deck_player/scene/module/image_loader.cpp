/*
 * Turns a picture file into BGRA pixels plus an I420 copy and remembers the result by path. A load
 * first takes the file's size and modification time, then asks the cache, and decodes only when no
 * entry matches both. Decoding lets the file's first bytes choose the demuxer, takes one video
 * frame through FFmpeg and converts it twice. One mutex guards the cache's list, map and byte
 * count, and it is not held during a decode.
 */
#include "image_loader.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "sws_range.h"

namespace ppcs {
namespace {

size_t BytesOf(const BgraImage& image) { return image.pixels.size() + image.i420.size(); }

// Pictures by path, the most recently used first. The station sets a picture per position and
// callers name pictures of their own (snapshots, covers): kept for good, every picture ever shown
// would stay for the life of the process.
class PictureCache {
 public:
  std::shared_ptr<const BgraImage> Find(const std::string& path, off_t size, int64_t mtimeNs) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    // Size and time must both match. A stale entry is dropped here, so its bytes stop counting
    // even if the new decode fails.
    if (it->second.size != size || it->second.mtimeNs != mtimeNs) {
      Drop(it);  // changed on disk
      return nullptr;
    }
    // Splicing moves the list node without invalidating iterators, so the stored place stays
    // right.
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.image;
  }

  void Keep(const std::string& path, off_t size, int64_t mtimeNs, std::shared_ptr<const BgraImage> image) {
    const size_t bytes = BytesOf(*image);
    std::lock_guard lock(mutex_);
    // Two threads may decode the same path at once; the later one replaces the entry, so a path is
    // never listed or counted twice.
    if (auto it = entries_.find(path); it != entries_.end()) Drop(it);
    // At 1920x1080 a picture takes 8294400 + 3110400 = 11404800 bytes. Two fit in the 33554432
    // allowed; a third would make 34214400, so the oldest goes first. This early return also
    // ensures that an emptied cache has room.
    if (bytes > kImageCacheBytes) return;
    while (!order_.empty() && bytes_ + bytes > kImageCacheBytes) Drop(entries_.find(order_.back()));
    order_.push_front(path);
    entries_.emplace(path, Entry{size, mtimeNs, std::move(image), order_.begin()});
    bytes_ += bytes;
  }

  size_t Clear() {
    std::lock_guard lock(mutex_);
    const size_t held = bytes_;
    entries_.clear();
    order_.clear();
    bytes_ = 0;
    return held;
  }

 private:
  struct Entry {
    off_t size = 0;
    int64_t mtimeNs = 0;
    std::shared_ptr<const BgraImage> image;
    std::list<std::string>::iterator place;
  };
  // Needs the mutex held. The map entry goes last, because the byte count and the list position
  // are both read from it.
  void Drop(std::unordered_map<std::string, Entry>::iterator it) {
    bytes_ -= BytesOf(*it->second.image);
    order_.erase(it->second.place);
    entries_.erase(it);
  }

  std::mutex mutex_;
  std::list<std::string> order_;  // paths, most recently used first
  std::unordered_map<std::string, Entry> entries_;
  // The sum of BytesOf over the entries; Keep, Drop and Clear change it together with them.
  size_t bytes_ = 0;
};

PictureCache& Cache() {
  static PictureCache cache;
  return cache;
}

std::shared_ptr<const BgraImage> Decode(const std::string& path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), PictureFormatOf(path), nullptr) < 0) return nullptr;
  std::shared_ptr<BgraImage> out;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Runs once; a break at any step leads to the shared cleanup below, whose free calls accept
  // pointers that are still null.
  do {
    if (avformat_find_stream_info(fmt, nullptr) < 0) break;
    int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) break;
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
    if (!codec) break;
    ctx = avcodec_alloc_context3(codec);
    if (!ctx || avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar) < 0) break;
    if (avcodec_open2(ctx, codec, nullptr) < 0) break;
    bool got = false;
    // A decoder may need several packets before it gives a frame, so a failed receive just reads
    // on. Packets of other streams are skipped.
    while (!got && av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == stream && avcodec_send_packet(ctx, pkt) >= 0)
        got = avcodec_receive_frame(ctx, frame) >= 0;
      av_packet_unref(pkt);
    }
    // A null packet starts draining: a decoder that holds its frame back until the end of input
    // gives it now.
    if (!got && avcodec_send_packet(ctx, nullptr) >= 0) got = avcodec_receive_frame(ctx, frame) >= 0;
    if (!got || frame->width <= 0 || frame->height <= 0) break;
    const AVPixelFormat format = SwsPlainFormat(AVPixelFormat(frame->format));
    SwsContext* sws = sws_getContext(frame->width, frame->height, format, frame->width, frame->height, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) break;
    if (SwsFullRange(frame)) SwsTakeFullRange(sws);
    auto image = std::make_shared<BgraImage>();
    image->width = uint32_t(frame->width);
    image->height = uint32_t(frame->height);
    image->pixels.resize(size_t(frame->width) * frame->height * 4);
    uint8_t* dst[4] = {image->pixels.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {frame->width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    sws_freeContext(sws);
    // An I420 copy: a camera position shows its pictures in the format of its video, so libobs
    // never switches the source between RGB and YUV textures while frames arrive.
    SwsContext* toYuv = sws_getContext(frame->width, frame->height, AV_PIX_FMT_BGRA, frame->width, frame->height,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!toYuv) break;
    // Chroma sizes round up for odd pictures: 5x3 has a 15-byte Y plane and two 3x2 chroma planes,
    // so the offsets are 0, 15 and 21 and the buffer is 27 bytes.
    const uint32_t cw = (image->width + 1) / 2, ch = (image->height + 1) / 2;
    image->strides[0] = image->width;
    image->strides[1] = image->strides[2] = cw;
    image->offsets[1] = size_t(image->width) * image->height;
    image->offsets[2] = image->offsets[1] + size_t(cw) * ch;
    image->i420.resize(image->offsets[2] + size_t(cw) * ch);
    uint8_t* yuv[4] = {image->i420.data(), image->i420.data() + image->offsets[1],
                       image->i420.data() + image->offsets[2], nullptr};
    int yuvStride[4] = {int(image->strides[0]), int(cw), int(cw), 0};
    const uint8_t* bgra[4] = {image->pixels.data(), nullptr, nullptr, nullptr};
    sws_scale(toYuv, bgra, dstStride, 0, frame->height, yuv, yuvStride);
    sws_freeContext(toYuv);
    // Set only after both conversions, so a returned picture has its I420 copy as well.
    out = std::move(image);
  } while (false);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return out;
}

}  // namespace

const AVInputFormat* PictureFormatOf(const std::string& path) {
  unsigned char head[16] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // The length check keeps a short file from matching on the zeros that fill the rest of the
  // buffer.
  const auto starts = [&](const char* magic, size_t size) {
    return got >= size && std::memcmp(head, magic, size) == 0;
  };
  // For the netpbm kinds the digit decides: "P6" and a newline gives ppm_pipe, "P5" and a space
  // pgm_pipe, while "P7" stays null.
  const char* name = nullptr;
  if (starts("\x89PNG\r\n\x1a\n", 8))
    name = "png_pipe";
  else if (starts("\xff\xd8\xff", 3))
    name = "jpeg_pipe";
  else if (starts("BM", 2) && got >= 14)
    name = "bmp_pipe";
  else if (got >= 3 && head[0] == 'P' && (head[2] == '\n' || head[2] == ' ' || head[2] == '\r' || head[2] == '\t'))
    name = head[1] == '3' || head[1] == '6'   ? "ppm_pipe"
           : head[1] == '2' || head[1] == '5' ? "pgm_pipe"
           : head[1] == '1' || head[1] == '4' ? "pbm_pipe"
                                              : nullptr;
  // Null is also the answer when FFmpeg has no demuxer of that name; avformat_open_input then
  // probes the file itself.
  return name ? av_find_input_format(name) : nullptr;
}

size_t ForgetPictures() { return Cache().Clear(); }

std::shared_ptr<const BgraImage> LoadImageBgra(const std::string& path) {
  if (path.empty()) return nullptr;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // Nanoseconds tell apart two writes within one second: 2 s and 5 ns becomes 2000000005.
  const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (auto image = Cache().Find(path, st.st_size, mtimeNs)) return image;
  // The file's stamp was taken before decoding. If the file changes meanwhile, the entry carries
  // the old stamp and the next load decodes again.
  auto image = Decode(path);
  if (!image) return nullptr;
  Cache().Keep(path, st.st_size, mtimeNs, image);
  return image;
}

}  // namespace ppcs
