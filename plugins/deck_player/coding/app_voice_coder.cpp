// The coder object, the audio-type tables, G.711 and the cameras' ADPCM variant.
#include "app_voice_coder.h"

#include "app_noise_suppressor.h"
#include "app_voice_aac.h"

#include <zr_log/zr_log.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstring>

#include <vector>

namespace {

const int16_t kStepTable[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const int kIndexAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

int segment(int value, const int *ends) {
  for (int i = 0; i < 8; ++i)
    if (value <= ends[i]) return i;
  return 8;
}

uint8_t linearToAlaw(int16_t sample) {
  static const int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int pcm = sample >> 3;
  int mask = 0xD5;
  if (pcm < 0) {
    mask = 0x55;
    pcm = -pcm - 1;
  }
  int seg = segment(pcm, ends);
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  int value = seg << 4;
  value |= seg < 2 ? (pcm >> 1) & 0x0F : (pcm >> seg) & 0x0F;
  return uint8_t(value ^ mask);
}

int16_t alawToLinear(uint8_t code) {
  int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  int seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else
    t = (t + 0x108) << (seg - 1);
  return int16_t((a & 0x80) ? t : -t);
}

uint8_t linearToUlaw(int16_t sample) {
  static const int ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int pcm = sample >> 2;
  int mask = 0xFF;
  if (pcm < 0) {
    pcm = -pcm;
    mask = 0x7F;
  }
  if (pcm > 8159) pcm = 8159;
  pcm += 132 >> 2;
  int seg = segment(pcm, ends);
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  return uint8_t(((seg << 4) | ((pcm >> (seg + 1)) & 0x0F)) ^ mask);
}

int16_t ulawToLinear(uint8_t code) {
  int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + 132;
  t <<= (u & 0x70) >> 4;
  return int16_t((u & 0x80) ? (132 - t) : (t - 132));
}

struct G711Encoder {
  uint8_t table[65536];
};

struct G711Decoder {
  int16_t table[256];
  app_noise_suppressor *ns;
  std::vector<uint8_t> scratch;
};

struct AdpcmState {
  int16_t index;
  int16_t predictor;
  app_noise_suppressor *ns;  // decoder only
  std::vector<uint8_t> scratch;
};

// Each coder writes at most `room` bytes and adds what did not fit to `*cut`.
int encodeG711(void *state, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut) {
  auto *s = static_cast<G711Encoder *>(state);
  int samples = std::min(bytes / 2, room);
  *cut += bytes / 2 - samples;
  for (int i = 0; i < samples; ++i) {
    int16_t v;
    memcpy(&v, in + 2 * i, 2);
    out[i] = s->table[uint16_t(v)];
  }
  return samples;
}

// PCM bytes the output can take from a decoder whose suppressor already holds some.
int pcmRoom(const app_noise_suppressor *ns, int room) {
  size_t held = app_noise_suppressor_held(ns);
  return size_t(room) > held ? room - int(held) : 0;
}

int decodeG711(void *state, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut) {
  auto *s = static_cast<G711Decoder *>(state);
  int codes = std::min(bytes, pcmRoom(s->ns, room) / 2);
  *cut += (bytes - codes) * 2;
  uint8_t *pcm = out;
  if (s->ns) {
    s->scratch.resize(size_t(codes) * 2);
    pcm = s->scratch.data();
  }
  for (int i = 0; i < codes; ++i) memcpy(pcm + 2 * i, &s->table[in[i]], 2);
  if (!s->ns) return codes * 2;
  return int(app_noise_suppressor_run(s->ns, pcm, size_t(codes) * 2, out, size_t(room)));
}

// One code of the variant: delta by multiplication, a predictor that wraps at 16 bits.
int16_t adpcmStep(AdpcmState *s, int code) {
  int step = kStepTable[s->index];
  int delta = ((code & 7) * step) / 4 + step / 8;
  s->predictor = int16_t(uint16_t((code & 8) ? s->predictor - delta : s->predictor + delta));
  int index = s->index + kIndexAdjust[code & 7];
  s->index = int16_t(index < 0 ? 0 : index > 88 ? 88 : index);
  return s->predictor;
}

int encodeAdpcm(void *state, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut) {
  auto *s = static_cast<AdpcmState *>(state);
  int samples = std::min(bytes / 2, room * 2) & ~1;
  *cut += (bytes / 2 - samples) / 2;
  for (int i = 0; i < samples; ++i) {
    int16_t x;
    memcpy(&x, in + 2 * i, 2);
    int step = kStepTable[s->index];
    int diff = int(x) - int(s->predictor);
    int sign = diff < 0 ? 8 : 0;
    int magnitude = (abs(diff) * 4) / step;
    if (magnitude > 7) magnitude = 7;
    adpcmStep(s, magnitude | sign);
    int code = magnitude | sign;
    if (i % 2 == 0)
      out[i / 2] = uint8_t(code << 4);
    else
      out[i / 2] |= uint8_t(code);
  }
  return samples / 2;
}

int decodeAdpcm(void *state, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut) {
  auto *s = static_cast<AdpcmState *>(state);
  if (!s->ns) return 0;
  int codes = std::min(bytes, pcmRoom(s->ns, room) / 4);
  *cut += (bytes - codes) * 4;
  s->scratch.resize(size_t(codes) * 4);
  auto *pcm = reinterpret_cast<int16_t *>(s->scratch.data());
  for (int i = 0; i < codes; ++i) {
    pcm[2 * i] = adpcmStep(s, in[i] >> 4);
    pcm[2 * i + 1] = adpcmStep(s, in[i] & 0x0F);
  }
  return int(app_noise_suppressor_run(s->ns, s->scratch.data(), size_t(codes) * 4, out, size_t(room)));
}

struct AacState {
  app_voice_aac *aac;
  app_noise_suppressor *ns;  // decoders at 8000 or 16000 Hz, for mono streams
  std::vector<uint8_t> scratch;
};

int processAac(void *state, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut) {
  auto *s = static_cast<AacState *>(state);
  if (!s->ns) return app_voice_aac_process(s->aac, in, bytes, out, room, cut);
  int pcm = pcmRoom(s->ns, room);
  s->scratch.resize(size_t(pcm) + 1);
  int decoded = app_voice_aac_process(s->aac, in, bytes, s->scratch.data(), pcm, cut);
  if (decoded <= 0) return 0;
  if (app_voice_aac_channels(s->aac) != 1) {
    std::memcpy(out, s->scratch.data(), size_t(decoded));
    return decoded;
  }
  return int(app_noise_suppressor_run(s->ns, s->scratch.data(), size_t(decoded), out, size_t(room)));
}

void destroyAac(void *state) {
  auto *s = static_cast<AacState *>(state);
  app_voice_aac_destroy(s->aac);
  app_noise_suppressor_destroy(s->ns);
  delete s;
}

void destroyG711Encoder(void *state) { delete static_cast<G711Encoder *>(state); }
void destroyG711Decoder(void *state) {
  auto *s = static_cast<G711Decoder *>(state);
  app_noise_suppressor_destroy(s->ns);
  delete s;
}
void destroyAdpcm(void *state) {
  auto *s = static_cast<AdpcmState *>(state);
  app_noise_suppressor_destroy(s->ns);
  delete s;
}

}  // namespace

struct app_voice_coder {
  void *state;
  int32_t type;
  uint32_t sample_rate;
  int last_cut;
  int (*process)(void *state, const uint8_t *in, int bytes, uint8_t *out, int room, int *cut);
  void (*destroy)(void *state);
};

app_voice_coder *app_voice_coder_create(int type, int sampleRate) {
  zr_log_printf(zr_log_get_module("deck_player", "legacy"), ZR_LOG_LEVEL_DEBUG, "Play", "app_voice_coder", __LINE__,
                "app_voice_coder_create", "app_voice_coder_create sampleRate %d", sampleRate);
  auto *coder = new (std::nothrow) app_voice_coder{};
  if (!coder) return nullptr;
  coder->type = type;
  coder->sample_rate = uint32_t(sampleRate);
  switch (type) {
    case APP_VOICE_ALAW_ENCODER:
    case APP_VOICE_ULAW_ENCODER: {
      auto *s = new (std::nothrow) G711Encoder;
      if (!s) break;
      for (int v = 0; v < 65536; ++v)
        s->table[v] = type == APP_VOICE_ALAW_ENCODER ? linearToAlaw(int16_t(v)) : linearToUlaw(int16_t(v));
      coder->state = s;
      coder->process = encodeG711;
      coder->destroy = destroyG711Encoder;
      break;
    }
    case APP_VOICE_ALAW_DECODER:
    case APP_VOICE_ULAW_DECODER: {
      auto *s = new (std::nothrow) G711Decoder{};
      if (!s) break;
      for (int c = 0; c < 256; ++c)
        s->table[c] = type == APP_VOICE_ALAW_DECODER ? alawToLinear(uint8_t(c)) : ulawToLinear(uint8_t(c));
      s->ns = app_noise_suppressor_create(sampleRate, 3);
      coder->state = s;
      coder->process = decodeG711;
      coder->destroy = destroyG711Decoder;
      break;
    }
    case APP_VOICE_ADPCM_ENCODER:
    case APP_VOICE_ADPCM_DECODER: {
      auto *s = new (std::nothrow) AdpcmState{};
      if (!s) break;
      if (type == APP_VOICE_ADPCM_DECODER) {
        s->ns = app_noise_suppressor_create(8000, 2);
        if (!s->ns) {
          delete s;
          break;
        }
      }
      coder->state = s;
      coder->process = type == APP_VOICE_ADPCM_ENCODER ? encodeAdpcm : decodeAdpcm;
      coder->destroy = destroyAdpcm;
      break;
    }
    case APP_VOICE_AAC_ENCODER:
    case APP_VOICE_AAC_DECODER:
    case APP_VOICE_AAC_ADTS_ENCODER:
    case APP_VOICE_AAC_ADTS_DECODER: {
      bool encoder = type == APP_VOICE_AAC_ENCODER || type == APP_VOICE_AAC_ADTS_ENCODER;
      bool adts = type >= APP_VOICE_AAC_ADTS_ENCODER;
      app_voice_aac *aac = app_voice_aac_create(encoder, adts, sampleRate);
      if (!aac) break;
      auto *s = new (std::nothrow) AacState{aac, nullptr, {}};
      if (!s) {
        app_voice_aac_destroy(aac);
        break;
      }
      if (!encoder) s->ns = app_noise_suppressor_create(sampleRate, 3);
      coder->state = s;
      coder->process = processAac;
      coder->destroy = destroyAac;
      break;
    }
    default:
      break;
  }
  if (!coder->state) {
    delete coder;
    return nullptr;
  }
  return coder;
}

void app_voice_coder_destroy(app_voice_coder *coder) {
  if (!coder) return;
  if (coder->destroy) coder->destroy(coder->state);
  delete coder;
}

int app_voice_coder_process(app_voice_coder *coder, app_source_frame_head *head, const uint8_t *input, int bytes,
                            uint8_t *output, int output_bytes) {
  if (coder) coder->last_cut = 0;
  if (!coder || !coder->process || !output || output_bytes <= 0 || bytes < 0 || (bytes > 0 && !input)) return 0;
  if (coder->type == APP_VOICE_ADPCM_DECODER && head) {
    auto *s = static_cast<AdpcmState *>(coder->state);
    if (int16_t(head->reserved30) != s->index) {
      int index = int16_t(head->reserved30);
      s->index = int16_t(index < 0 ? 0 : index > 88 ? 88 : index);
      s->predictor = int16_t(head->frame_rate);
    }
  }
  int result = coder->process(coder->state, input, bytes, output, output_bytes, &coder->last_cut);
  if (coder->type == APP_VOICE_ADPCM_ENCODER && head) {
    auto *s = static_cast<AdpcmState *>(coder->state);
    head->frame_rate = uint16_t(s->predictor);
    head->reserved30 = uint16_t(s->index);
  }
  return result;
}

int app_voice_coder_last_cut(const app_voice_coder *coder) { return coder ? coder->last_cut : 0; }

int app_voice_coder_sample_rate(const app_voice_coder *coder) { return coder ? int(coder->sample_rate) : 0; }

int app_voice_coder_type(const app_voice_coder *coder) { return coder ? coder->type : -1; }

app_voice_coder *app_voice_coder_create_for_codec_rate(int audioType, int sampleRate, int direction) {
  int dir = direction ? 1 : 0;
  switch (audioType) {
    case 6:
      return app_voice_coder_create(APP_VOICE_ADPCM_ENCODER + dir, 8000);
    case 7:
      return app_voice_coder_create(APP_VOICE_ALAW_ENCODER + dir, 8000);
    case 9:
      return app_voice_coder_create(APP_VOICE_AAC_ENCODER + dir, sampleRate > 0 ? sampleRate : 8000);
    case 10:
      return app_voice_coder_create(APP_VOICE_AAC_ADTS_ENCODER + dir, sampleRate > 0 ? sampleRate : 8000);
    case 12:
      return app_voice_coder_create(APP_VOICE_ALAW_ENCODER + dir, 16000);
    case 13:
      return app_voice_coder_create(APP_VOICE_AAC_ENCODER + dir, sampleRate > 0 ? sampleRate : 16000);
    case 14:
      return app_voice_coder_create(APP_VOICE_ULAW_ENCODER + dir, 8000);
    case 15:
      return app_voice_coder_create(APP_VOICE_ULAW_ENCODER + dir, 16000);
    default:
      return nullptr;
  }
}

app_voice_coder *app_voice_coder_create_for_codec(int audioType, int direction) {
  int rate = (audioType == 12 || audioType == 13 || audioType == 15) ? 16000 : 8000;
  return app_voice_coder_create_for_codec_rate(audioType, rate, direction);
}

int app_voice_coder_pcm_factor(int type) {
  switch (type) {
    case 6:
      return 4;
    case 7:
    case 12:
    case 14:
    case 15:
      return 2;
    case 8:
      return 1;
    case 9:
    case 10:
    case 13:
      return 2048;
    default:
      return 0;
  }
}
