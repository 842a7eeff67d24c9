/*
 * Makes the camera's coded tone frames and turns received talk records into a WAV file. For
 * sending, a 1 kHz sine goes either through the ADPCM coder here or through FFmpeg's AAC encoder,
 * depending on the type. For receiving, talkWavAdd decodes each record and appends the samples; it
 * does nothing until talkWavOpen has succeeded. Both talk functions share one process-wide state
 * under its mutex. ADPCM coder and decoder use the same tables and the same update of predictor
 * and index, which is what keeps the two sides in step.
 */
#include "camera_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Step sizes looked up by AdpcmState::index, which has to stay within 0 to 88; clampIndex sees to
// that after each code.
const int kSteps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
                        25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
                        88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
                        307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
                        1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
                        3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
                        12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Looked up by the low three bits of a code: magnitudes 0 to 3 move to a smaller step, 4 to 7 to a
// larger one.
const int kIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

int clampIndex(int index) { return index < 0 ? 0 : index > 88 ? 88 : index; }

int toneRate(int type) { return type == 13 ? 16000 : 8000; }

// n is the running sample number, so the phase continues across frames. One period takes 8 samples
// at 8000 Hz and 16 at 16000 Hz.
int16_t toneSample(int64_t n, int rate) { return int16_t(12000 * std::sin(2 * M_PI * 1000.0 * double(n) / rate)); }

// One 4-bit code of the variant, the state advanced.
int adpcmCode(int x, AdpcmState &s) {
  // From a fresh state the step is 7. A sample of 10 gives magnitude 40 / 7 = 5, delta 35 / 4 + 7
  // / 8 = 8, predictor 8 and index 4, and the code is 5.
  int step = kSteps[s.index];
  int diff = x - s.predictor;
  int sign = diff < 0 ? 8 : 0;
  int magnitude = (std::abs(diff) * 4) / step;
  if (magnitude > 7) magnitude = 7;
  // Computed from the quantised magnitude and not from diff, exactly as adpcmSample does it. A
  // change to one of them must be made in the other, or the predictors drift apart.
  int delta = (step * magnitude) / 4 + step / 8;
  // The cast wraps where one might expect saturation: 32760 + 20 becomes -32756.
  s.predictor = int16_t(uint16_t(sign ? s.predictor - delta : s.predictor + delta));
  s.index = int16_t(clampIndex(s.index + kIndexAdjust[magnitude]));
  return magnitude | sign;
}

// Mirrors the state update of adpcmCode. From a fresh state, code 5 gives 8 and code 13, the same
// with the sign bit, gives -8; both leave index 4.
int16_t adpcmSample(int code, AdpcmState &s) {
  int step = kSteps[s.index];
  int delta = ((code & 7) * step) / 4 + step / 8;
  s.predictor = int16_t(uint16_t((code & 8) ? s.predictor - delta : s.predictor + delta));
  s.index = int16_t(clampIndex(s.index + kIndexAdjust[code & 7]));
  return s.predictor;
}

// Going through uint16_t keeps a negative predictor from spreading its sign into the index half:
// predictor -2 with index 5 gives 0x0005FFFE.
uint32_t stateWord(const AdpcmState &s) { return uint32_t(uint16_t(s.predictor)) | uint32_t(uint16_t(s.index)) << 16; }

std::string adtsHeader(int rate, size_t payload) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  // The header stores the rate's position in the table, 11 for 8000 and 8 for 16000; an unlisted
  // rate is labelled as 8000.
  int index = 11;
  for (int i = 0; i < 13; ++i)
    if (rates[i] == rate) index = i;
  // The length includes the 7 header bytes and is spread over bytes 3 to 5 as 2, 8 and 3 bits. A
  // payload of 100 gives 107: 0 in byte 3, 13 in byte 4 and 3 in the top bits of byte 5.
  size_t length = payload + 7;
  std::string h(7, '\0');
  h[0] = char(0xFF);
  h[1] = char(0xF1);                     // MPEG-4, no CRC
  h[2] = char((1 << 6) | (index << 2));  // AAC-LC, one channel
  h[3] = char((1 << 6) | ((length >> 11) & 3));
  h[4] = char((length >> 3) & 0xFF);
  h[5] = char(((length & 7) << 5) | 0x1F);
  h[6] = char(0xFC);
  return h;
}

// Gives either `count` frames or, with error set, none. The caller must pass error empty, since
// any text in it at the end clears the result.
std::vector<std::string> encodeAac(int type, int count, std::string &error) {
  std::vector<std::string> out;
  int rate = toneRate(type);
  const AVCodec *codec = avcodec_find_encoder_by_name("aac");
  AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) {
    error = "no AAC encoder";
    return out;
  }
  ctx->sample_rate = rate;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->bit_rate = 32000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  AVFrame *frame = av_frame_alloc();
  AVPacket *packet = av_packet_alloc();
  if (avcodec_open2(ctx, codec, nullptr) < 0 || !frame || !packet) {
    error = "cannot open the AAC encoder";
  } else {
    int64_t n = 0;
    auto drain = [&] {
      while (avcodec_receive_packet(ctx, packet) == 0) {
        std::string bytes(reinterpret_cast<const char *>(packet->data), size_t(packet->size));
        out.push_back(type == 10 ? adtsHeader(rate, bytes.size()) + bytes : bytes);
        av_packet_unref(packet);
      }
    };
    // The encoder holds one frame back: feed until `count` frames came out.
    for (int i = 0; int(out.size()) < count && i < count + 8; ++i) {
      // Drops the previous buffer, which the encoder may still refer to, and resets the fields, so
      // format, size and layout have to be set again each time.
      av_frame_unref(frame);
      frame->format = AV_SAMPLE_FMT_FLTP;
      frame->nb_samples = 1024;
      frame->sample_rate = rate;
      av_channel_layout_default(&frame->ch_layout, 1);
      if (av_frame_get_buffer(frame, 0) < 0) break;
      auto *plane = reinterpret_cast<float *>(frame->data[0]);
      for (int s = 0; s < 1024; ++s, ++n) plane[s] = float(toneSample(n, rate)) / 32768.0f;
      // n has already moved past this frame, so the subtraction gives its first sample: 0, 1024,
      // 2048 and so on.
      frame->pts = n - 1024;
      if (avcodec_send_frame(ctx, frame) < 0) break;
      drain();
    }
    if (int(out.size()) < count) error = "AAC encoding failed";
    out.resize(std::min<size_t>(out.size(), size_t(count)));
  }
  // Reached on success and on failure alike; these calls accept null pointers, so a failed
  // allocation above needs no branch of its own.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  if (!error.empty()) out.clear();
  return out;
}

}  // namespace

bool cameraAudioType(int type) { return type == 6 || type == 9 || type == 10 || type == 13; }

// 1024 samples last 128 ms at 8000 Hz and 64 ms at 16000 Hz; an ADPCM frame of 320 samples lasts
// 40 ms.
int audioFrameMs(int type) {
  if (type == 9 || type == 10) return 128;
  if (type == 13) return 64;
  return 40;
}

// Packs two samples into a byte, so 320 samples give 160 bytes; an odd last sample is left out.
// The state stays advanced for the next call.
std::string adpcmEncode(const int16_t *samples, size_t count, AdpcmState &state) {
  std::string out(count / 2, '\0');
  for (size_t i = 0; i + 1 < count; i += 2) {
    int high = adpcmCode(samples[i], state);
    int low = adpcmCode(samples[i + 1], state);
    out[i / 2] = char((high << 4) | low);
  }
  return out;
}

void adpcmDecode(const uint8_t *codes, size_t bytes, AdpcmState &state, std::vector<int16_t> &out) {
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(adpcmSample(codes[i] >> 4, state));
    out.push_back(adpcmSample(codes[i] & 15, state));
  }
}

std::vector<std::string> encodeCameraAudio(int type, int count, std::string &error, std::vector<uint32_t> *states) {
  if (states) states->clear();
  if (!cameraAudioType(type)) {
    error = "unsupported audio type";
    return {};
  }
  if (type != 6) return encodeAac(type, count, error);
  std::vector<std::string> out;
  AdpcmState state;
  std::vector<int16_t> pcm(320);  // 40 ms at 8 kHz
  int64_t n = 0;
  for (int i = 0; i < count; ++i) {
    for (auto &sample : pcm) sample = toneSample(n++, 8000);
    // Has to come before adpcmEncode, which advances the state; the first word is therefore 0.
    if (states) states->push_back(stateWord(state));
    out.push_back(adpcmEncode(pcm.data(), pcm.size(), state));
  }
  return out;
}

// Builds the words once per type, 25 frames of 40 ms for the one second. The reference stays valid
// after the lock is released because a filled slot is not changed again.
const std::vector<uint32_t> &audioLoopStates(int type) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<std::vector<uint32_t>>> loops;
  std::lock_guard<std::mutex> lock(mutex);
  auto &slot = loops[type];
  if (!slot) {
    slot = std::make_unique<std::vector<uint32_t>>();
    std::string error;
    if (type == 6) encodeCameraAudio(type, 25, error, slot.get());
  }
  return *slot;
}

namespace {

// The mutex guards all the other fields. Both decoder states live here because they continue from
// one talk record to the next.
struct TalkWav {
  std::mutex mutex;
  std::FILE *file = nullptr;
  uint32_t dataBytes = 0;
  AdpcmState adpcm;
  AVCodecContext *alaw = nullptr;
  AVPacket *packet = nullptr;
  AVFrame *frame = nullptr;
};

TalkWav &talk() {
  static TalkWav wav;
  return wav;
}

void putLe(std::string &out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// Rewrites the 44-byte header in place: 640 data bytes give sizes 676 and 640. It then seeks back
// to the end, so that the next samples are appended, and flushes for readers of the growing file.
void writeWavHeader(TalkWav &w) {
  std::string h = "RIFF";
  putLe(h, 36 + w.dataBytes, 4);
  h += "WAVEfmt ";
  putLe(h, 16, 4);
  putLe(h, 1, 2);
  putLe(h, 1, 2);
  putLe(h, 8000, 4);
  putLe(h, 16000, 4);
  putLe(h, 2, 2);
  putLe(h, 16, 2);
  h += "data";
  putLe(h, w.dataBytes, 4);
  std::fseek(w.file, 0, SEEK_SET);
  std::fwrite(h.data(), 1, h.size(), w.file);
  std::fseek(w.file, 0, SEEK_END);
  std::fflush(w.file);
}

void decodeAlaw(TalkWav &w, const uint8_t *data, size_t size, std::vector<int16_t> &out) {
  if (!w.alaw) {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PCM_ALAW);
    w.alaw = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!w.alaw) return;
    w.alaw->sample_rate = 8000;
    av_channel_layout_default(&w.alaw->ch_layout, 1);
    if (avcodec_open2(w.alaw, codec, nullptr) < 0) {
      // Sets the pointer back to null, so the next A-law record tries to open the decoder again.
      avcodec_free_context(&w.alaw);
      return;
    }
    w.packet = av_packet_alloc();
    w.frame = av_frame_alloc();
  }
  // FFmpeg decoders need padding behind the input, which the record does not have; hence the copy
  // into a packet of its own.
  if (av_new_packet(w.packet, int(size)) < 0) return;
  std::memcpy(w.packet->data, data, size);
  if (avcodec_send_packet(w.alaw, w.packet) == 0)
    while (avcodec_receive_frame(w.alaw, w.frame) == 0) {
      auto *pcm = reinterpret_cast<const int16_t *>(w.frame->data[0]);
      out.insert(out.end(), pcm, pcm + w.frame->nb_samples);
      av_frame_unref(w.frame);
    }
  av_packet_unref(w.packet);
}

}  // namespace

bool talkWavOpen(const std::string &path) {
  TalkWav &w = talk();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.file = std::fopen(path.c_str(), "w+b");
  if (!w.file) return false;
  writeWavHeader(w);
  return true;
}

void talkWavAdd(const uint8_t *record, size_t size) {
  TalkWav &w = talk();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!w.file || size < 32) return;
  uint8_t codec = record[27];
  std::vector<int16_t> pcm;
  // The station's talk stream is one continuous coder run: its ADPCM state carries over from
  // record to record (the header's state words are its end state, not a starting point).
  if (codec == 7)
    decodeAlaw(w, record + 32, size - 32, pcm);
  else if (codec == 0)
    adpcmDecode(record + 32, size - 32, w.adpcm, pcm);
  // A record with another codec or without payload adds nothing and leaves the header as it is.
  if (pcm.empty()) return;
  std::fwrite(pcm.data(), 2, pcm.size(), w.file);
  w.dataBytes += uint32_t(pcm.size() * 2);
  writeWavHeader(w);
}
