/*
 * Decodes one H.264 key frame, paints the tint into its pixels and encodes it again as a single
 * intra picture. The result is spliced at NAL level: parameter sets come from the input, slices
 * from the new encoding. Each step that fails ends the work with false, and the FFmpeg objects are
 * freed on every path.
 */
#include "key_retint.h"

#include "natural_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <vector>

namespace {

struct Nal {
  size_t from, to;  // start code included
  int type;
};

// The NAL units of an Annex B access unit.
std::vector<Nal> splitNals(const std::string &bytes) {
  std::vector<Nal> nals;
  size_t i = 0;
  auto startCode = [&](size_t at) {
    return at + 3 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1;
  };
  while (i < bytes.size() && !startCode(i)) ++i;
  while (i < bytes.size()) {
    // A zero before the three-byte start code counts as part of it. For 00 00 00 01 67, i is 1,
    // begin 0 and header 4, giving type 0x67 & 0x1F = 7.
    size_t begin = i > 0 && bytes[i - 1] == 0 ? i - 1 : i, header = i + 3, next = header;
    while (next < bytes.size() && !startCode(next)) ++next;
    size_t end = next < bytes.size() && bytes[next - 1] == 0 ? next - 1 : next;
    if (header < bytes.size()) nals.push_back({begin, end, bytes[header] & 0x1F});
    i = next;
  }
  return nals;
}

// Types 1 to 5 carry coded slice data; 5 is an IDR slice.
bool isPicture(int type) { return type >= 1 && type <= 5; }

struct Owned {
  AVCodecContext *ctx = nullptr;
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  ~Owned() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

bool decodeKey(const std::string &bytes, AVFrame *into) {
  Owned d;
  d.ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  d.ctx->thread_count = 1;
  if (avcodec_open2(d.ctx, nullptr, nullptr) < 0) return false;
  // The decoder may read past the end of its input, so it needs zeroed padding there.
  std::vector<uint8_t> padded(bytes.begin(), bytes.end());
  padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  d.packet->data = padded.data();
  d.packet->size = int(bytes.size());
  // The null packet starts draining, so the decoder hands out its only picture instead of waiting
  // for more input.
  bool ok = avcodec_send_packet(d.ctx, d.packet) >= 0 && avcodec_send_packet(d.ctx, nullptr) >= 0 &&
            avcodec_receive_frame(d.ctx, into) >= 0;
  // The packet only borrowed this memory, and padded is destroyed before d.
  d.packet->data = nullptr;
  return ok;
}

}  // namespace

bool retintKey(const AccessUnit &base, VideoSize size, int fps, const PictureStyle &style, AccessUnit &out,
               std::string &error) {
  Owned e;
  if (!decodeKey(base.bytes, e.frame) || e.frame->width != size.width || e.frame->height != size.height ||
      av_frame_make_writable(e.frame) < 0) {
    error = "the untinted key frame does not decode";
    return false;
  }
  // Rounded down to an even row: a height of 1442 gives 720 rows above and 722 below.
  int half = style.stitched ? (size.height / 2) & ~1 : size.height;
  applyTint(e.frame, 0, half, tintOf(style.colour));
  if (style.stitched) applyTint(e.frame, half, size.height - half, tintOf(style.lower));
  e.ctx = openVideoEncoder(VideoCodec::H264, size, fps, style, base.qp >= 0 ? base.qp : 28, error);
  if (!e.ctx) return false;
  e.frame->pts = 0;
  e.frame->pict_type = AV_PICTURE_TYPE_I;
  std::string coded;
  if (avcodec_send_frame(e.ctx, e.frame) >= 0 && avcodec_send_frame(e.ctx, nullptr) >= 0)
    while (avcodec_receive_packet(e.ctx, e.packet) >= 0) {
      coded.append(reinterpret_cast<const char *>(e.packet->data), size_t(e.packet->size));
      av_packet_unref(e.packet);
    }
  // The base's parameter sets (the loop's other pictures were coded against them), then the
  // new picture's slices.
  out = AccessUnit{};
  for (const Nal &nal : splitNals(base.bytes))
    if (isPicture(nal.type))
      break;
    else if (nal.type == 7 || nal.type == 8)
      out.bytes += base.bytes.substr(nal.from, nal.to - nal.from);
  // Marks where the slices begin; if nothing is added after it, the encoder produced no picture.
  size_t parameterSets = out.bytes.size();
  for (const Nal &nal : splitNals(coded))
    if (isPicture(nal.type)) out.bytes += coded.substr(nal.from, nal.to - nal.from);
  if (out.bytes.size() == parameterSets) {
    error = "the tinted key frame was not coded";
    return false;
  }
  out.key = true;
  out.qp = base.qp;
  return true;
}
