// The voice coders: G.711 against FFmpeg's decoders, the ADPCM variant, the type tables and the
// decoders' noise suppression.
#include "app_aac_adts.h"
#include "app_voice_coder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Coder {
  app_voice_coder *c;
  explicit Coder(app_voice_coder *coder) : c(coder) {}
  ~Coder() { app_voice_coder_destroy(c); }
  int run(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, app_source_frame_head *head = nullptr) {
    out.assign(in.size() * 4 + 65536, 0);  // an AAC unit of a few bytes decodes to 2048
    int n = app_voice_coder_process(c, head, in.data(), int(in.size()), out.data(), int(out.size()));
    out.resize(size_t(n > 0 ? n : 0));
    return n;
  }
};

std::vector<uint8_t> pcmBytes(const std::vector<int16_t> &samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<int16_t> samplesOf(const std::vector<uint8_t> &bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// FFmpeg's decoding of all 256 codes.
std::vector<int16_t> ffmpegDecode(AVCodecID id) {
  const AVCodec *codec = avcodec_find_decoder(id);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket *packet = av_packet_alloc();
  av_new_packet(packet, 256);
  for (int i = 0; i < 256; ++i) packet->data[i] = uint8_t(i);
  AVFrame *frame = av_frame_alloc();
  std::vector<int16_t> out;
  EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
  while (avcodec_receive_frame(ctx, frame) == 0) {
    auto *s = reinterpret_cast<int16_t *>(frame->data[0]);
    out.insert(out.end(), s, s + frame->nb_samples);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return out;
}

TEST(VoiceCoder, G711MatchesFfmpegAndRoundTrips) {
  struct Law {
    int decoder, encoder;
    AVCodecID ffmpeg;
  } laws[] = {{APP_VOICE_ALAW_DECODER, APP_VOICE_ALAW_ENCODER, AV_CODEC_ID_PCM_ALAW},
              {APP_VOICE_ULAW_DECODER, APP_VOICE_ULAW_ENCODER, AV_CODEC_ID_PCM_MULAW}};
  for (const Law &law : laws) {
    Coder decoder(app_voice_coder_create(law.decoder, 44100));  // no suppressor at this rate
    Coder encoder(app_voice_coder_create(law.encoder, 8000));
    ASSERT_NE(decoder.c, nullptr);
    std::vector<uint8_t> codes(256), pcm, back;
    for (int i = 0; i < 256; ++i) codes[size_t(i)] = uint8_t(i);
    ASSERT_EQ(decoder.run(codes, pcm), 512);
    EXPECT_EQ(samplesOf(pcm), ffmpegDecode(law.ffmpeg));
    ASSERT_EQ(encoder.run(pcm, back), 256);
    for (int i = 0; i < 256; ++i) {
      uint8_t expect = (law.encoder == APP_VOICE_ULAW_ENCODER && i == 0x7F) ? 0xFF : uint8_t(i);
      EXPECT_EQ(back[size_t(i)], expect) << law.encoder << " code " << i;
    }
  }
  // Saturation.
  Coder alaw(app_voice_coder_create(APP_VOICE_ALAW_ENCODER, 8000)),
      ulaw(app_voice_coder_create(APP_VOICE_ULAW_ENCODER, 8000));
  std::vector<uint8_t> out;
  alaw.run(pcmBytes({32767, -32768}), out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0x2A}));
  ulaw.run(pcmBytes({32767, -32768}), out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x00}));
}

TEST(VoiceCoder, SuppressedDecodersAnswerWholeBlocks) {
  Coder decoder(app_voice_coder_create(APP_VOICE_ALAW_DECODER, 8000));
  std::vector<uint8_t> out;
  EXPECT_EQ(decoder.run(std::vector<uint8_t>(80, 0xD5), out), 160);
  EXPECT_EQ(decoder.run(std::vector<uint8_t>(40, 0xD5), out), 0);
  EXPECT_EQ(decoder.run(std::vector<uint8_t>(40, 0xD5), out), 160);
  // More than the ring holds at once goes through whole: 4000 codes are 8000 bytes, 50 blocks.
  EXPECT_EQ(decoder.run(std::vector<uint8_t>(4000, 0xD5), out), 8000);
  Coder wide(app_voice_coder_create(APP_VOICE_ULAW_DECODER, 16000));
  EXPECT_EQ(wide.run(std::vector<uint8_t>(100, 0xFF), out), 0);
  EXPECT_EQ(wide.run(std::vector<uint8_t>(100, 0xFF), out), 320);
}

TEST(VoiceCoder, SuppressionLowersWhiteNoise) {
  Coder encoder(app_voice_coder_create(APP_VOICE_ALAW_ENCODER, 8000));
  Coder decoder(app_voice_coder_create(APP_VOICE_ALAW_DECODER, 8000));
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 1500);
  std::vector<int16_t> samples(8000 * 3);
  for (auto &s : samples) s = int16_t(noise(random));
  std::vector<uint8_t> codes, pcm;
  encoder.run(pcmBytes(samples), codes);
  decoder.run(codes, pcm);
  auto rms = [](const std::vector<int16_t> &v, size_t from) {
    double sum = 0;
    for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(v.size() - from));
  };
  auto out = samplesOf(pcm);
  ASSERT_GT(out.size(), 16000u);
  EXPECT_LT(rms(out, 8000), rms(samples, 8000) / 3) << "the last two seconds";
}

TEST(VoiceCoder, AdpcmVariant) {
  Coder encoder(app_voice_coder_create(APP_VOICE_ADPCM_ENCODER, 8000));
  app_source_frame_head head = {};
  std::vector<int16_t> samples(1024);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 8000));
  std::vector<uint8_t> coded;
  ASSERT_EQ(encoder.run(pcmBytes(samples), coded, &head), 512);
  EXPECT_NE(head.reserved30, 0u);

  // Worked by hand: index 0 (step 7), predictor 0. Sample 100: c = 400/7 -> 7, delta = 49/4 + 0
  // = 12, predictor 12, index 8 (step 16). Sample -100: diff -112, c = 448/16 -> 7, sign 8,
  // delta = 112/4 + 2 = 30, predictor -18, index 16. One byte: 0x7F.
  Coder fresh(app_voice_coder_create(APP_VOICE_ADPCM_ENCODER, 8000));
  app_source_frame_head h = {};
  ASSERT_EQ(fresh.run(pcmBytes({100, -100}), coded, &h), 1);
  EXPECT_EQ(coded[0], 0x7F);
  EXPECT_EQ(int16_t(h.frame_rate), -18);
  EXPECT_EQ(h.reserved30, 16u);

  // The decoder follows: the same two samples come out, state taken from the header.
  Coder decoder(app_voice_coder_create(APP_VOICE_ADPCM_DECODER, 8000));
  app_source_frame_head start = {};  // index 0, predictor 0: matches a fresh decoder
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> eighty(80, 0x7F);
  ASSERT_EQ(decoder.run(eighty, pcm, &start), 320);  // 320 bytes of PCM: two 160-byte blocks

  // A decoder whose index matches bytes 30-31 ignores the predictor in 28-29.
  Coder keep(app_voice_coder_create(APP_VOICE_ADPCM_DECODER, 8000));
  app_source_frame_head other = {};
  other.frame_rate = 5000;
  std::vector<uint8_t> a, b;
  keep.run(std::vector<uint8_t>(40, 0x11), a, &other);
  Coder plain(app_voice_coder_create(APP_VOICE_ADPCM_DECODER, 8000));
  app_source_frame_head zero = {};
  plain.run(std::vector<uint8_t>(40, 0x11), b, &zero);
  EXPECT_EQ(a, b);

  // A full-scale square wave wraps the predictor past 32767 instead of holding it there.
  Coder square(app_voice_coder_create(APP_VOICE_ADPCM_ENCODER, 8000));
  app_source_frame_head sq = {};
  std::vector<int16_t> wave;
  for (int i = 0; i < 400; ++i) wave.push_back((i / 50) % 2 ? -32768 : 32767);
  bool wrapped = false;
  for (size_t i = 0; i < wave.size(); i += 2) {
    int16_t before = int16_t(sq.frame_rate);
    square.run(pcmBytes({wave[i], wave[i + 1]}), coded, &sq);
    int16_t after = int16_t(sq.frame_rate);
    wrapped = wrapped || (before > 16000 && after < -16000) || (before < -16000 && after > 16000);
  }
  EXPECT_TRUE(wrapped);
}

// The payloads of the frame records in a file of the voice fuzz target's seeds.
std::vector<std::vector<uint8_t>> seedRecords(const std::string &name) {
  std::ifstream in(TVV_SOURCE_DIR "/plugins/deck_player/coding/fuzz/corpus/voice_records/" + name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + 32 <= bytes.size();) {
    uint32_t len;
    std::memcpy(&len, bytes.data() + at + 16, 4);
    if (at + 32 + len > bytes.size()) break;
    out.emplace_back(bytes.begin() + long(at + 32), bytes.begin() + long(at + 32 + len));
    at += 32 + len;
  }
  return out;
}

TEST(VoiceCoder, EveryDecodeStaysInsideItsBuffer) {
  // Records that decode to more than the 64000 bytes the live and replay paths give: each
  // decoder writes up to the buffer, says how much it cut, and touches nothing behind it.
  constexpr size_t kBuffer = 64000, kGuard = 4096;
  std::vector<uint8_t> adpcm(20000, 0x35);
  struct Case {
    const char *what;
    int audioType, rate;
    std::vector<uint8_t> record;
  } cases[] = {
      {"A-law, 5 s", 7, 8000, seedRecords("alaw_oversized").at(0)},
      {"A-law 16 kHz", 12, 16000, std::vector<uint8_t>(33000, 0xD5)},
      {"mu-law 16 kHz", 15, 16000, std::vector<uint8_t>(40000, 0xFF)},
      {"ADPCM", 6, 8000, adpcm},
      {"ADTS AAC, 48 frames", 10, 8000, seedRecords("aac_adts_oversized").at(0)},
      {"ADTS AAC at 44.1 kHz (no suppressor)", 10, 44100, seedRecords("aac_adts_oversized").at(0)},
  };
  for (const Case &c : cases) {
    Coder decoder(app_voice_coder_create_for_codec_rate(c.audioType, c.rate, 1));
    ASSERT_NE(decoder.c, nullptr) << c.what;
    std::vector<uint8_t> out(kBuffer + kGuard, 0xA5);
    app_source_frame_head head = {};
    // Twice: the second call starts with what the suppressor held back from the first.
    for (int pass = 0; pass < 2; ++pass) {
      int n =
          app_voice_coder_process(decoder.c, &head, c.record.data(), int(c.record.size()), out.data(), int(kBuffer));
      EXPECT_GT(n, int(kBuffer) / 2) << c.what;
      EXPECT_LE(n, int(kBuffer)) << c.what;
      EXPECT_GT(app_voice_coder_last_cut(decoder.c), 0) << c.what;
      EXPECT_EQ(std::count(out.begin() + long(kBuffer), out.end(), 0xA5), long(kGuard))
          << c.what << ": written past the buffer";
    }
    // A record that fits is whole, with nothing cut.
    std::vector<uint8_t> small(c.record.begin(), c.record.begin() + long(std::min<size_t>(c.record.size(), 200)));
    if (c.audioType == 10) small = seedRecords("aac_adts_8k").at(0);
    app_voice_coder_process(decoder.c, &head, small.data(), int(small.size()), out.data(), int(kBuffer));
    EXPECT_EQ(app_voice_coder_last_cut(decoder.c), 0) << c.what;
  }
  // The encoders too stop at the buffer they are given.
  std::vector<uint8_t> tone(8000, 0x10);
  for (int type :
       {APP_VOICE_ALAW_ENCODER, APP_VOICE_ADPCM_ENCODER, APP_VOICE_AAC_ADTS_ENCODER, APP_VOICE_ULAW_ENCODER}) {
    Coder encoder(app_voice_coder_create(type, 8000));
    std::vector<uint8_t> out(64 + kGuard, 0xA5);
    app_source_frame_head head = {};
    int n = app_voice_coder_process(encoder.c, &head, tone.data(), int(tone.size()), out.data(), 64);
    EXPECT_LE(n, 64) << type;
    EXPECT_EQ(std::count(out.begin() + 64, out.end(), 0xA5), long(kGuard)) << type;
  }
}

TEST(VoiceCoder, AnAacFrameOfMoreThanEightChannelsIsRefused) {
  // A program config element that declares 16 channels: no sound, and no read past the frame's
  // eight channel planes.
  auto records = seedRecords("aac_adts_16_channels");
  ASSERT_FALSE(records.empty());
  for (int rate : {8000, 44100}) {
    Coder decoder(app_voice_coder_create_for_codec_rate(10, rate, 1));
    std::vector<uint8_t> out(64000);
    for (auto &record : records)
      EXPECT_EQ(
          app_voice_coder_process(decoder.c, nullptr, record.data(), int(record.size()), out.data(), int(out.size())),
          0);
    // The decoder still takes a mono stream after them.
    int heard = 0;
    for (auto &record : seedRecords("aac_adts_8k"))
      heard +=
          app_voice_coder_process(decoder.c, nullptr, record.data(), int(record.size()), out.data(), int(out.size()));
    if (rate == 8000) {
      EXPECT_GT(heard, 0);
    }
  }
}

TEST(VoiceCoder, TypeTables) {
  struct Case {
    int audioType, direction, rate, coderType, expectRate;
  } cases[] = {{6, 0, 0, 2, 8000},   {6, 1, 0, 3, 8000},  {7, 0, 0, 0, 8000},  {7, 1, 0, 1, 8000},
               {12, 1, 0, 1, 16000}, {14, 0, 0, 8, 8000}, {15, 1, 0, 9, 16000}};
  for (auto &c : cases) {
    Coder coder(app_voice_coder_create_for_codec(c.audioType, c.direction));
    ASSERT_NE(coder.c, nullptr) << c.audioType;
    EXPECT_EQ(app_voice_coder_type(coder.c), c.coderType) << c.audioType;
    EXPECT_EQ(app_voice_coder_sample_rate(coder.c), c.expectRate) << c.audioType;
  }
  for (int type : {8, 11, 0, 99})
    for (int direction : {0, 1}) EXPECT_EQ(app_voice_coder_create_for_codec(type, direction), nullptr) << type;
  EXPECT_EQ(app_voice_coder_create(10, 8000), nullptr);
  EXPECT_EQ(app_voice_coder_create(-1, 8000), nullptr);
  EXPECT_EQ(app_voice_coder_process(nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
  const int factors[][2] = {{6, 4},  {7, 2},     {8, 1},  {9, 2048}, {10, 2048},
                            {12, 2}, {13, 2048}, {14, 2}, {15, 2},   {11, 0}};
  for (auto &f : factors) EXPECT_EQ(app_voice_coder_pcm_factor(f[0]), f[1]) << f[0];
}

}  // namespace

namespace {

// The strongest frequency of a signal, by a plain DFT over 1 Hz... steps of 50 Hz up to 4 kHz.
double strongest(const std::vector<int16_t> &s, int rate) {
  double best = 0, bestPower = -1;
  for (int f = 50; f <= 3950; f += 50) {
    double re = 0, im = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      re += s[i] * std::cos(2 * M_PI * f * double(i) / rate);
      im += s[i] * std::sin(2 * M_PI * f * double(i) / rate);
    }
    double power = re * re + im * im;
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

TEST(VoiceCoder, AacRoundTripsKeepTheTone) {
  struct Case {
    int audioType, rate;
  } cases[] = {{9, 8000}, {13, 16000}, {10, 8000}, {10, 16000}};
  for (auto &c : cases) {
    Coder encoder(app_voice_coder_create_for_codec_rate(c.audioType, c.rate, 0));
    Coder decoder(app_voice_coder_create_for_codec_rate(c.audioType, c.rate, 1));
    ASSERT_NE(encoder.c, nullptr) << c.audioType;
    ASSERT_NE(decoder.c, nullptr) << c.audioType;
    std::vector<int16_t> decoded;
    int64_t n = 0;
    bool raw = c.audioType != 10;
    // 600 samples a call: the encoder keeps what does not fill a frame for the next call.
    for (int call = 0; call < 60; ++call) {
      std::vector<int16_t> tone(600);
      for (auto &t : tone) t = int16_t(10000 * std::sin(2 * M_PI * 1000.0 * double(n++) / c.rate));
      std::vector<uint8_t> coded, pcm;
      encoder.run(pcmBytes(tone), coded);
      if (coded.empty()) continue;
      if (raw) {
        // Raw access units: one per decode call (600 samples finish at most one frame).
        decoder.run(coded, pcm);
      } else {
        ASSERT_EQ(coded[0], 0xFF);
        decoder.run(coded, pcm);
      }
      auto samples = samplesOf(pcm);
      decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
    ASSERT_GT(decoded.size(), size_t(c.rate)) << c.audioType;
    std::vector<int16_t> tail(decoded.end() - c.rate / 2, decoded.end());
    EXPECT_EQ(strongest(tail, c.rate), 1000.0) << c.audioType << " at " << c.rate;
  }
  uint8_t header[7];
  EXPECT_EQ(app_aac_adts_header(header, 8000, 1, 100), 7);
  EXPECT_EQ(app_aac_adts_frame_length(header, 7), 107);
  EXPECT_EQ(header[2], 0x6C);  // LC, index 11, one channel
  EXPECT_EQ(app_aac_adts_header(header, 12345, 1, 100), -1);
}

}  // namespace
