/*
 * Converts between 16-bit PCM and AAC with FFmpeg, and writes and measures ADTS headers. The
 * process function either collects PCM until the encoder's frame is full, decodes its input as one
 * raw frame, or walks through a run of ADTS frames. Output that does not fit the caller's buffer
 * is dropped and its size added to `cut`. The codec context, frame and packet are reused by every
 * call, so calls on one object must not overlap.
 */
#include "app_voice_aac.h"

#include "app_aac_adts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The position is the MPEG-4 sampling-frequency index that goes into the headers: 48000 is 3,
// 16000 is 8, 8000 is 11. The order must not change.
const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// Full scale 1.0 becomes 32768 and is clamped to 32767; -1.0 fits as -32768. NaN and the limits
// are handled before the cast, which would be undefined for them.
int16_t toS16(float v) {
  float s = v * 32768.0f;
  if (s != s) return 0;  // NaN from a damaged frame
  return int16_t(s > 32767.f ? 32767 : s < -32768.f ? -32768 : s);
}

}  // namespace

int app_aac_rate_index(int rate) {
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

// The length field has 13 bits and counts the header, so a payload is at most 8184 bytes. For
// 16000 Hz, one channel and 100 bytes the index is 8 and the length 107, giving FF F1 60 40 0D 7F
// FC.
int app_aac_adts_header(uint8_t out[7], int rate, int channels, int payload) {
  int index = app_aac_rate_index(rate);
  int length = payload + 7;
  if (index < 0 || channels < 1 || channels > 7 || payload < 0 || length > 0x1FFF) return -1;
  const int profile = 1;  // AAC-LC: object type 2, minus one
  out[0] = 0xFF;
  out[1] = 0xF1;
  out[2] = uint8_t((profile << 6) | (index << 2) | (channels >> 2));
  out[3] = uint8_t(((channels & 3) << 6) | (length >> 11));
  out[4] = uint8_t((length >> 3) & 0xFF);
  out[5] = uint8_t(((length & 7) << 5) | 0x1F);
  out[6] = 0xFC;
  return 7;
}

// The mask F6 checks the sync bits and the zero layer but ignores the MPEG version and CRC bits,
// so F1 and F9 both pass. The length may exceed `size`; the caller compares.
int app_aac_adts_frame_length(const uint8_t *d, int size) {
  if (size < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0) return 0;
  int length = ((d[3] & 3) << 11) | (d[4] << 3) | (d[5] >> 5);
  return length >= 7 ? length : 0;
}

struct app_voice_aac {
  bool encoder;
  bool adts;
  int rate;
  AVCodecContext *ctx;
  AVFrame *frame;
  AVPacket *packet;
  std::vector<int16_t> pending;  // encoder: samples not yet in a frame
  int channels = 1;              // decoder: of the last frame
};

// Stays 1 until a decoded frame has been written out.
int app_voice_aac_channels(const app_voice_aac *a) { return a ? a->channels : 1; }

app_voice_aac *app_voice_aac_create(bool encoder, bool adts, int rate) {
  if (app_aac_rate_index(rate) < 0) return nullptr;
  auto *a = new app_voice_aac{encoder, adts, rate, nullptr, av_frame_alloc(), av_packet_alloc(), {}};
  const AVCodec *codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_AAC) : avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (codec) a->ctx = avcodec_alloc_context3(codec);
  // The three allocations are checked together; on failure the destroy function frees whichever
  // succeeded.
  bool ok = a->ctx && a->frame && a->packet;
  if (ok) {
    a->ctx->sample_rate = rate;
    av_channel_layout_default(&a->ctx->ch_layout, 1);
    if (encoder) {
      a->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
      a->ctx->bit_rate = rate;  // the cameras' rates as bit rates: 8000 or 16000 bit/s
      a->ctx->profile = FF_PROFILE_AAC_LOW;
    } else if (!adts) {
      // AudioSpecificConfig: AAC-LC, the rate's index, one channel.
      int index = app_aac_rate_index(rate);
      // Raw frames carry no header, so the decoder must learn rate and channels from here. The
      // context owns this memory and frees it, hence FFmpeg's allocator.
      a->ctx->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
      // The index is split over both bytes: 16000 Hz (8) gives 14 08, 8000 Hz (11) gives 15 88.
      a->ctx->extradata[0] = uint8_t((2 << 3) | (index >> 1));
      a->ctx->extradata[1] = uint8_t(((index & 1) << 7) | (1 << 3));
      a->ctx->extradata_size = 2;
    }
    ok = avcodec_open2(a->ctx, codec, nullptr) == 0;
  }
  if (!ok) {
    app_voice_aac_destroy(a);
    return nullptr;
  }
  return a;
}

void app_voice_aac_destroy(app_voice_aac *a) {
  if (!a) return;
  avcodec_free_context(&a->ctx);
  av_frame_free(&a->frame);
  av_packet_free(&a->packet);
  delete a;
}

namespace {

// Counts bytes left out, up to the largest int (a long record of tiny frames may cut more).
void addCut(int *cut, int bytes) { *cut = bytes > INT_MAX - *cut ? INT_MAX : *cut + bytes; }

// Takes packets until the encoder has no more, even when one does not fit, so that later frames
// are not held up. A dropped packet counts with its header.
int drainPackets(app_voice_aac *a, uint8_t *out, int room, int *cut) {
  int written = 0;
  while (avcodec_receive_packet(a->ctx, a->packet) == 0) {
    int header = a->adts ? 7 : 0;
    int size = a->packet->size;
    if (size > room - written - header) {
      addCut(cut, size + header);
    } else if (!a->adts || app_aac_adts_header(out + written, a->rate, 1, size) == 7) {
      written += header;
      std::memcpy(out + written, a->packet->data, size_t(size));
      written += size;
    }
    av_packet_unref(a->packet);
  }
  return written;
}

// Joins the input to the samples left from the last call. With 1024-sample frames, 500 pending and
// 1200 new samples make one frame and leave 676.
int encode(app_voice_aac *a, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut) {
  size_t had = a->pending.size();
  a->pending.resize(had + size_t(bytes / 2));
  std::memcpy(a->pending.data() + had, in, size_t(bytes / 2) * 2);
  int frameSize = a->ctx->frame_size > 0 ? a->ctx->frame_size : 1024;
  int written = 0;
  size_t used = 0;
  while (a->pending.size() - used >= size_t(frameSize)) {
    // Each frame gets a fresh buffer, as the encoder may still hold a reference to the previous
    // one.
    av_frame_unref(a->frame);
    a->frame->format = AV_SAMPLE_FMT_FLTP;
    a->frame->nb_samples = frameSize;
    a->frame->sample_rate = a->rate;
    av_channel_layout_default(&a->frame->ch_layout, 1);
    if (av_frame_get_buffer(a->frame, 0) < 0) break;
    auto *plane = reinterpret_cast<float *>(a->frame->data[0]);
    for (int i = 0; i < frameSize; ++i) plane[i] = float(a->pending[used + size_t(i)]) / 32768.0f;
    // Counted as used before sending, so a frame the encoder refuses is dropped and not sent again
    // with the next call.
    used += size_t(frameSize);
    if (avcodec_send_frame(a->ctx, a->frame) < 0) {
      std::printf("error: aac encode fail\n");
      break;
    }
    written += drainPackets(a, out + written, room - written, cut);
  }
  // Removed once after the loop, so the remaining samples are moved only once per call.
  a->pending.erase(a->pending.begin(), a->pending.begin() + long(used));
  return written;
}

// Channels of a decoded frame that the converter takes: planar or packed float, 1 to 8.
constexpr int kMaxChannels = 8;

// Decodes one packet and writes each frame it yields as interleaved 16-bit samples; 1024 mono
// samples make 2048 bytes. A refused packet yields 0 bytes.
int decodeOne(app_voice_aac *a, const uint8_t *data, int size, uint8_t *out, int room, int *cut) {
  if (av_new_packet(a->packet, size) < 0) return 0;
  std::memcpy(a->packet->data, data, size_t(size));
  int rc = avcodec_send_packet(a->ctx, a->packet);
  av_packet_unref(a->packet);
  if (rc < 0) {
    std::printf("aacDecoder_Fill error:%d\n", rc);
    return 0;
  }
  int written = 0;
  while (avcodec_receive_frame(a->ctx, a->frame) == 0) {
    const AVFrame *f = a->frame;
    int channels = f->ch_layout.nb_channels;
    bool planar = f->format == AV_SAMPLE_FMT_FLTP;
    if (channels < 1 || channels > kMaxChannels || f->nb_samples < 0 || (!planar && f->format != AV_SAMPLE_FMT_FLT)) {
      av_frame_unref(a->frame);
      continue;  // refused: not a voice frame this converter takes
    }
    int bytes = f->nb_samples * channels * 2;
    if (bytes > room - written) {
      addCut(cut, bytes);
      av_frame_unref(a->frame);
      continue;
    }
    // Set only for frames that are written, so it describes the PCM the caller receives.
    a->channels = channels;
    auto *dst = reinterpret_cast<int16_t *>(out + written);
    for (int i = 0; i < f->nb_samples; ++i)
      for (int c = 0; c < channels; ++c) {
        // Planar frames have one array per channel; packed ones hold sample i of channel c at i *
        // channels + c.
        const float *sample = planar ? reinterpret_cast<const float *>(f->extended_data[c]) + i
                                     : reinterpret_cast<const float *>(f->extended_data[0]) + i * channels + c;
        dst[i * channels + c] = toS16(*sample);
      }
    written += bytes;
    av_frame_unref(a->frame);
  }
  return written;
}

}  // namespace

// `cut` is added to and never reset, so the caller sets its starting value.
int app_voice_aac_process(app_voice_aac *a, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut) {
  int ignored = 0;
  if (!cut) cut = &ignored;
  if (!a || bytes <= 0 || !in || !out || room <= 0) return 0;
  if (a->encoder) return encode(a, in, bytes, out, room, cut);
  if (!a->adts) return decodeOne(a, in, bytes, out, room, cut);
  int written = 0, at = 0;
  while (at < bytes) {
    int length = app_aac_adts_frame_length(in + at, bytes - at);
    // Stops at the first bytes that are no ADTS frame or at a frame that runs past the input; this
    // rest is not kept for the next call.
    if (length == 0 || at + length > bytes) break;
    // The header is passed along, since the decoder reads rate and channels from it. Frames after
    // the output is full are still decoded, and counted in `cut`.
    written += decodeOne(a, in + at, length, out + written, room - written, cut);
    at += length;
  }
  return written;
}
