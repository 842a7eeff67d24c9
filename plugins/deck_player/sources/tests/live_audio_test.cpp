// camera_sim's sound forms through the live source and the station's coders: every live audio
// type decodes to the camera's 1 kHz tone, the ADPCM request switches the stream to the variant,
// and the talk records the station codes reach the camera's WAV file as the same tone.
#include "app_voice_coder.h"
#include "live_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

using live::Camera;

namespace {

// The strongest frequency (50 Hz steps) of 16-bit mono samples.
int strongestFrequency(const std::vector<int16_t> &samples, int rate) {
  int best = 0;
  double bestPower = -1;
  for (int f = 100; f < rate / 2; f += 50) {
    double re = 0, im = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      re += samples[i] * std::cos(2 * M_PI * f * double(i) / rate);
      im += samples[i] * std::sin(2 * M_PI * f * double(i) / rate);
    }
    if (re * re + im * im > bestPower) {
      bestPower = re * re + im * im;
      best = f;
    }
  }
  return best;
}

struct Heard {
  std::set<int> types;
  int rate = 0;
  std::vector<int16_t> pcm;
};

// Reads audio records until `seconds` of sound were decoded with the coder of their type.
Heard listen(app_source *source, double seconds) {
  Heard heard;
  app_source_frame a = {}, v = {};
  app_voice_coder *coder = nullptr;
  std::vector<uint8_t> out(1 << 16);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20) &&
         (heard.rate == 0 || double(heard.pcm.size()) < seconds * heard.rate)) {
    app_source_video_read_live(source, &v);
    if (app_source_voice_read_live(source, &a) <= 0) continue;
    heard.types.insert(a.head.type);
    if (!coder) {
      coder = app_voice_coder_create_for_codec(a.head.type, 1);
      if (!coder) break;
      heard.rate = app_voice_coder_sample_rate(coder);
    }
    int n = app_voice_coder_process(coder, &a.head, a.data, int(a.head.len), out.data(), int(out.size()));
    const auto *samples = reinterpret_cast<const int16_t *>(out.data());
    heard.pcm.insert(heard.pcm.end(), samples, samples + (n > 0 ? n / 2 : 0));
  }
  app_voice_coder_destroy(coder);
  app_source_frame_free(&a);
  app_source_frame_free(&v);
  return heard;
}

struct LiveAudio : ::testing::Test {
  fixture::LogCapture log;
};

TEST_F(LiveAudio, EveryAudioTypeDecodesToTheCameraTone) {
  struct Case {
    const char *option;
    const char *request;
    int type, rate;
  } cases[] = {
      {"7", "audiostream.cgi?streamid=7&", 7, 8000},
      {"6", "audiostream.cgi?streamid=7&", 6, 8000},
      {"9", "audiostream.cgi?streamid=7&", 9, 8000},
      {"10", "audiostream.cgi?streamid=7&", 10, 8000},
      {"13", "audiostream.cgi?streamid=7&", 13, 16000},
      // The station's ADPCM request switches the camera to the variant whatever it streams.
      {"7", "audiostream.cgi?streamid=1&adpcm_ver=1&", 6, 8000},
  };
  for (const Case &c : cases) {
    Camera camera;
    ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Direct, {"--audio-type", c.option}));
    PeerClient *client = camera.connect();
    ASSERT_NE(client, nullptr);
    live::Source live(client);
    app_source_start_live(live.source);
    ASSERT_TRUE(camera.request(client, "livestream.cgi?streamid=10&substream=4&"));
    ASSERT_TRUE(camera.request(client, c.request));
    Heard heard = listen(live.source, 1.0);
    EXPECT_EQ(heard.types, std::set<int>{c.type}) << c.option << " " << c.request;
    EXPECT_EQ(heard.rate, c.rate) << c.option;
    ASSERT_GE(heard.pcm.size(), size_t(c.rate / 2)) << c.option << " " << c.request;
    // The first 200 ms hold the coders' start-up.
    std::vector<int16_t> settled(heard.pcm.begin() + c.rate / 5, heard.pcm.end());
    EXPECT_EQ(strongestFrequency(settled, c.rate), 1000) << c.option << " " << c.request;
  }
}

TEST_F(LiveAudio, TalkRecordsReachTheCameraWavAsTheTone) {
  struct Case {
    int coderType;
    uint8_t codec;
    int frameBytes;
  } cases[] = {{APP_VOICE_ALAW_ENCODER, 7, 1280}, {APP_VOICE_ADPCM_ENCODER, 0, 1024}};
  for (const Case &c : cases) {
    std::string wav = fixture::tempPath("talk_wav");
    Camera camera;
    ASSERT_NO_FATAL_FAILURE(camera.start(Camera::Form::Engine, {"--talk-wav", wav}));
    PeerClient *client = camera.connect();
    ASSERT_NE(client, nullptr);
    live::Source live(client);
    app_source_start_live(live.source);
    // The talk frame as the station builds it: type 8, stream 1, the codec in byte 27.
    app_voice_coder *coder = app_voice_coder_create(c.coderType, 8000);
    ASSERT_NE(coder, nullptr);
    app_source_frame talk = {};
    ASSERT_TRUE(app_source_frame_reserve(&talk, 4096));
    talk.head.start_code = APP_SOURCE_START_CODE;
    talk.head.type = 8;
    talk.head.streamid = 1;
    talk.head.reserved27 = c.codec;
    std::vector<int16_t> tone(size_t(c.frameBytes / 2));
    const int frames = 25;
    int64_t n = 0;
    for (int f = 0; f < frames; ++f) {
      for (auto &s : tone) s = int16_t(10000 * std::sin(2 * M_PI * 1000.0 * double(n++) / 8000));
      talk.head.len = uint32_t(app_voice_coder_process(coder, &talk.head, reinterpret_cast<uint8_t *>(tone.data()),
                                                       c.frameBytes, talk.data, int(talk.capacity)));
      ASSERT_GT(talk.head.len, 0u);
      ASSERT_GT(app_source_send_frame(live.source, 3, &talk), 0);
      // The queue holds 256 KiB: sent one after the other, none is dropped.
    }
    app_voice_coder_destroy(coder);
    app_source_frame_free(&talk);
    ASSERT_TRUE(live::waitFor([&] { return camera.events("talk").size() == size_t(frames); }, 20000));
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(wav.c_str());
    ASSERT_GE(bytes.size(), 44u);
    uint32_t dataBytes = 0;
    std::memcpy(&dataBytes, bytes.data() + 40, 4);
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    EXPECT_EQ(dataBytes, uint32_t(frames * c.frameBytes)) << int(c.codec);
    ASSERT_EQ(bytes.size(), 44u + dataBytes);
    std::vector<int16_t> pcm(dataBytes / 2);
    std::memcpy(pcm.data(), bytes.data() + 44, dataBytes);
    EXPECT_EQ(strongestFrequency(pcm, 8000), 1000) << int(c.codec);
    // The camera's decoding follows the coded tone closely, not just its pitch.
    double error = 0, power = 0;
    for (size_t i = 400; i < pcm.size(); ++i) {
      double want = 10000 * std::sin(2 * M_PI * 1000.0 * double(i) / 8000);
      error += (pcm[i] - want) * (pcm[i] - want);
      power += want * want;
    }
    EXPECT_LT(error / power, 0.05) << int(c.codec);
  }
}

}  // namespace
