// The FFmpeg source over clips made at run time with FFmpeg's libraries: camera records from
// standard media, several inputs, codec mapping, multi-lens recordings, and (against fake_cloud on
// loopback) remote inputs with their MP4 cache and certificate checks.
#include "app_source.h"
#include "cloud_fixture.h"
#include "media_clips.h"
#include "source_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The payload is copied out of the frame, so a Record stays valid after the frame it came from is
// read into again or freed. frameRate holds pictures per second for video and the sample rate for
// audio.
struct Record {
  int type, channel, version, frameRate, reserved30;
  std::vector<uint8_t> payload;
};

// status is the last snapshot drain took. After a time-out it can still say loading, so a test
// that needs a complete load has to check load_state as well as the counts.
struct Records {
  std::vector<Record> video, audio;
  app_source_status status = {};
};

Record toRecord(const app_source_frame &f) {
  return {f.head.type,       int(f.head.channel), f.head.version,
          f.head.frame_rate, f.head.reserved30,   std::vector<uint8_t>(f.data, f.data + f.head.len)};
}

// Failure counts as an end too, so drain returns soon after a failed load instead of using up its
// deadline. It does not tell success from failure.
bool ended(const app_source_status &s) {
  return s.load_state == APP_SOURCE_INPUT_ENDED || s.load_state == APP_SOURCE_FAILED;
}

// Everything the started source stores, until its load ends (generous deadline).
Records drain(app_source *source) {
  // Pictures are read until the load has ended and the source has nothing left, then the sound is
  // read in one go. A single frame f serves each read, which is why toRecord must copy the
  // payload.
  Records out;
  app_source_frame f = {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    app_source_info(source, &out.status);
    // The status is taken before the read on purpose. If the load ends between the two calls, done
    // is still false and the loop goes round again, so a picture stored at the last moment is not
    // missed. Only an end seen first and a negative read after it finish the loop.
    bool done = ended(out.status);
    int64_t r = app_source_video_read(source, &f);
    if (r > 0) {
      out.video.push_back(toRecord(f));
      continue;
    }
    if (done && r < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // This loop has no deadline and ends on a negative result. On the first pass f may still hold
  // the last picture, which the kind test rejects.
  while (app_source_voice_read(source, &f) >= 0) {
    if (app_source_frame_kind(&f) == APP_SOURCE_KIND_AUDIO && f.head.len) out.audio.push_back(toRecord(f));
    // Clearing the length keeps a read that succeeds without delivering a frame from recording the
    // previous sound frame a second time.
    f.head.len = 0;
  }
  app_source_info(source, &out.status);
  app_source_frame_free(&f);
  return out;
}

app_source *ffmpegSource(const std::vector<std::string> &inputs, const std::string &cache = "",
                         int kind = APP_SOURCE_KIND_FFMPEG) {
  // The pointers lead into the caller's strings, and callers often pass a temporary list. They are
  // therefore good for the create call alone, not for the life of the source.
  std::vector<void *> args;
  for (auto &i : inputs) args.push_back(const_cast<char *>(i.c_str()));
  return app_source_create(kind, args.data(), int(args.size()), cache.empty() ? nullptr : cache.c_str());
}

// What `f` writes to the standard streams (the source's progress lines; log lines at ERROR level).
template <typename F>
std::string captureOutput(F f) {
  // GoogleTest allows one capture per stream at a time, so f must not call captureOutput again. A
  // fatal assertion inside f would leave just the lambda, so callers store results in outer
  // variables and assert on them afterwards.
  zr_print_set_level(ZR_LOG_LEVEL_ERROR);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  // The capture works on the file descriptors, so text still waiting in the C library's buffers
  // has to be pushed out before the captured output is collected.
  fflush(stdout);
  fflush(stderr);
  // Standard output comes first and standard error after it, whatever order they were written in.
  // Search the result for text, but do not draw conclusions from the order of lines across the two
  // streams.
  std::string out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  // This sets a fixed level and does not restore the one that was in force before the call.
  zr_print_set_level(5);
  return out;
}

// Accepts the four-byte start code with at least one byte behind it. The three-byte form 00 00 01
// is not accepted.
bool annexB(const std::vector<uint8_t> &p) { return p.size() > 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// GoogleTest builds a new fixture for each test, so every test has its own folder and can use a
// file name such as a.mp4 again without meeting another test's clip.
struct FfmpegSource : ::testing::Test {
  fixture::LogCapture log;
  cloud::Folder folder;

  // A clip that cannot be made is reported here without stopping the test, and the path is
  // returned all the same. A later failure to open the source may then be just the consequence.
  std::string clip(const char *name, const clips::Spec &spec) {
    std::string path = folder.at(name);
    std::string error = clips::make(path, spec);
    EXPECT_EQ(error, "") << name;
    return path;
  }
};

TEST_F(FfmpegSource, ClipBecomesCameraRecords) {
  clips::Spec spec;
  spec.frames = 30;
  spec.audio = AV_CODEC_ID_AAC;
  std::string path = clip("a.mp4", spec);
  app_source *source = ffmpegSource({path});
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(app_source_kind(source), APP_SOURCE_KIND_FFMPEG);
  EXPECT_EQ(app_source_video_track_count(source), 1);
  app_source_start(source);
  Records r = drain(source);
  EXPECT_EQ(r.status.load_state, APP_SOURCE_INPUT_ENDED);
  EXPECT_EQ(r.status.progress, 100u);
  EXPECT_EQ(r.status.duration, 2u) << "30 pictures at 15 per second";
  // The clip has key pictures at 0 and 15, the same two that the type check in the loop below
  // expects.
  EXPECT_EQ(r.status.key_frames[0], 2u);
  ASSERT_EQ(r.video.size(), 30u);
  for (size_t i = 0; i < r.video.size(); ++i) {
    const Record &v = r.video[i];
    EXPECT_EQ(v.type, i % 15 == 0 ? APP_SOURCE_TYPE_H264_KEY : APP_SOURCE_TYPE_H264) << i;
    EXPECT_EQ(v.version, 0x83);
    EXPECT_EQ(v.channel, 0);
    EXPECT_EQ(v.frameRate, 15);
    EXPECT_TRUE(annexB(v.payload)) << "start codes, not length prefixes: " << i;
  }
  ASSERT_FALSE(r.audio.empty());
  for (const Record &a : r.audio) {
    // Raw AAC gets an ADTS header: sampling index 8 (16 kHz), frame length = packet + 7.
    ASSERT_GE(a.payload.size(), 8u);
    EXPECT_EQ(a.type, APP_SOURCE_TYPE_AAC_ADTS);
    // An ADTS header starts with twelve set bits: the whole first byte and the upper half of the
    // second.
    EXPECT_EQ(a.payload[0], 0xFF);
    EXPECT_EQ(a.payload[1] & 0xF0, 0xF0);
    EXPECT_EQ((a.payload[2] >> 2) & 0xF, 8);
    // The 13-bit frame length is spread over three bytes: two bits, then eight, then three. A
    // 256-byte packet gives 263 with its header, so byte 4 is 32 and the top three bits of byte 5
    // are 7: 32 * 8 + 7 = 263.
    int length = ((a.payload[3] & 3) << 11) | (a.payload[4] << 3) | (a.payload[5] >> 5);
    EXPECT_EQ(size_t(length), a.payload.size());
    EXPECT_EQ(a.frameRate, 16000);
    EXPECT_EQ(a.reserved30, 1) << "channel count";
  }
  app_source_destroy(source);
}

TEST_F(FfmpegSource, KindFiveReadsTheSameButIgnoresTheKindSixCalls) {
  std::string path = clip("a.mp4", clips::Spec());
  app_source *source = ffmpegSource({path}, "", APP_SOURCE_KIND_FFMPEG_LEGACY);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(app_source_kind(source), APP_SOURCE_KIND_FFMPEG_LEGACY);
  // The legacy kind reports no video tracks although it delivers pictures, as the drain below
  // shows, so a track count of 0 does not mean that there is no video.
  EXPECT_EQ(app_source_video_track_count(source), 0);
  EXPECT_EQ(app_source_set_interleaved_count(source, 2), -1);
  // Unlike its two neighbours, this call reports success although the source was created without a
  // cache.
  EXPECT_EQ(app_source_close_cache(source), 0);
  EXPECT_EQ(app_source_save_as(source, std::tmpfile()), -1);
  app_source_start(source);
  // The refused calls above must leave the source usable: it still delivers the whole default
  // clip.
  EXPECT_EQ(drain(source).video.size(), 30u);
  app_source_destroy(source);
}

TEST_F(FfmpegSource, InputsOfDifferentLengthsAndABadLocalPath) {
  clips::Spec shortSpec, longSpec;
  shortSpec.frames = 10;
  longSpec.frames = 40;
  std::string a = clip("short.mp4", shortSpec), b = clip("long.mkv", longSpec);
  // The missing file stands in the middle so that the test shows how tracks are numbered. The
  // third argument becomes track 1, because the input that did not open takes no number.
  app_source *source = ffmpegSource({a, folder.at("missing.mp4"), b});
  ASSERT_NE(source, nullptr) << "a local input that does not open is skipped";
  EXPECT_EQ(app_source_video_track_count(source), 2);
  app_source_start(source);
  Records r = drain(source);
  EXPECT_EQ(r.status.load_state, APP_SOURCE_INPUT_ENDED);
  int first = 0, second = 0;
  for (const Record &v : r.video) {
    // With two inputs the first one's pictures carry version 0, not the 0x83 that a single input
    // gives. The second input has version 0x84 and channel 1.
    if (v.version == 0 && v.channel == 0)
      ++first;
    else if (v.version == 0x84 && v.channel == 1)
      ++second;
    else
      ADD_FAILURE() << "version " << v.version << " channel " << v.channel;
  }
  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 40) << "the longer input is read to its end after the shorter one ended";
  ASSERT_EQ(r.video.size(), 50u);
  EXPECT_EQ(r.video[0].version, 0) << "inputs are read in turn";
  EXPECT_EQ(r.video[1].version, 0x84);
  // The inputs take turns for ten pairs, then the remaining 30 pictures come from the longer one,
  // so the last record must be its own.
  EXPECT_EQ(r.video.back().version, 0x84);
  app_source_destroy(source);

  // A bad local input is skipped, but when nothing is left after skipping, creation fails as a
  // whole.
  std::string out = captureOutput([&] { EXPECT_EQ(ffmpegSource({folder.at("missing.mp4")}), nullptr); });
  EXPECT_NE(out.find("ffmpeg input open failed sourceKind=local"), std::string::npos) << out;
  EXPECT_NE(out.find("app ffmpeg create no valid stream"), std::string::npos) << out;
  // This file is intact and differs from a usable input just by having no video, so the refusal is
  // not about opening it.
  std::string audioOnly = folder.at("voice.mp4");
  clips::Spec voice;
  voice.video = AV_CODEC_ID_NONE;
  voice.audio = AV_CODEC_ID_AAC;
  ASSERT_EQ(clips::make(audioOnly, voice), "");
  EXPECT_EQ(ffmpegSource({audioOnly}), nullptr) << "no video, no source";
}

TEST_F(FfmpegSource, CodecsMapToCameraTypes) {
  struct Case {
    const char *file;
    AVCodecID video, audio;
    int rate;
    int key, other, audioType;
  };
  // The type depends on the container as well as on codec and rate. AAC at 16 kHz becomes
  // APP_SOURCE_TYPE_AAC_16K here, where the stream brings its own ADTS headers, while the MP4 clip
  // of ClipBecomesCameraRecords has the same rate and becomes APP_SOURCE_TYPE_AAC_ADTS. MJPEG has
  // one type for both columns because each picture stands alone.
  const Case cases[] = {
      {"mjpeg.mkv", AV_CODEC_ID_MJPEG, AV_CODEC_ID_PCM_S16LE, 8000, 3, 3, APP_SOURCE_TYPE_PCM},
      {"hevc.mkv", AV_CODEC_ID_HEVC, AV_CODEC_ID_PCM_ALAW, 8000, 16, 17, APP_SOURCE_TYPE_ALAW},
      {"alaw16.mkv", AV_CODEC_ID_H264, AV_CODEC_ID_PCM_ALAW, 16000, 0, 1, APP_SOURCE_TYPE_ALAW_16K},
      {"ulaw.mkv", AV_CODEC_ID_H264, AV_CODEC_ID_PCM_MULAW, 8000, 0, 1, APP_SOURCE_TYPE_ULAW},
      {"ulaw16.mkv", AV_CODEC_ID_H264, AV_CODEC_ID_PCM_MULAW, 16000, 0, 1, APP_SOURCE_TYPE_ULAW_16K},
      {"mp2.mkv", AV_CODEC_ID_H264, AV_CODEC_ID_MP2, 16000, 0, 1, APP_SOURCE_TYPE_ADPCM},
      // MPEG-TS carries AAC with its ADTS headers: kept as they are.
      {"adts16.ts", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 16000, 0, 1, APP_SOURCE_TYPE_AAC_16K},
      {"adts8.ts", AV_CODEC_ID_H264, AV_CODEC_ID_AAC, 8000, 0, 1, APP_SOURCE_TYPE_AAC_ADTS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    clips::Spec spec;
    spec.video = c.video;
    spec.audio = c.audio;
    spec.rate = c.rate;
    spec.frames = 16;
    std::string path = clip(c.file, spec);
    app_source *source = ffmpegSource({path});
    ASSERT_NE(source, nullptr);
    app_source_start(source);
    Records r = drain(source);
    ASSERT_EQ(r.video.size(), 16u);
    EXPECT_EQ(r.video[0].type, c.key);
    EXPECT_EQ(r.video[1].type, c.other);
    if (c.video == AV_CODEC_ID_HEVC) {
      // Matroska stores HEVC units with length prefixes, so a start code here shows that the
      // source converted them.
      EXPECT_TRUE(annexB(r.video[0].payload));
    }
    ASSERT_FALSE(r.audio.empty());
    EXPECT_EQ(r.audio[0].type, c.audioType);
    EXPECT_EQ(r.audio[0].frameRate, c.rate);
    if (c.audio == AV_CODEC_ID_AAC) {
      ASSERT_GE(r.audio[0].payload.size(), 7u);
      int length = ((r.audio[0].payload[3] & 3) << 11) | (r.audio[0].payload[4] << 3) | (r.audio[0].payload[5] >> 5);
      EXPECT_EQ(size_t(length), r.audio[0].payload.size()) << "one ADTS header, not two";
    }
    app_source_destroy(source);
  }
}

// ---- multi-lens recordings ----

std::vector<uint8_t> cameraHead(uint8_t type, uint32_t len, uint8_t version, uint8_t channel, uint16_t rate) {
  // The frame starts zeroed, so header fields that are not set below are encoded as zeros and not
  // as leftover memory.
  app_source_frame f = {};
  f.head.type = type;
  f.head.len = len;
  f.head.version = version;
  f.head.channel = channel;
  f.head.frame_rate = rate;
  // The array must hold at least APP_SOURCE_HEAD_SIZE bytes, since that many are copied out of it.
  uint8_t bytes[40];
  app_source_frame_encode_head(&f, bytes);
  return std::vector<uint8_t>(bytes, bytes + APP_SOURCE_HEAD_SIZE);
}

// The first argument is taken by value, so appending changes a copy and leaves the caller's packet
// as it was.
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(FfmpegSource, TwoLensesWithoutHeadersAlternateStartingWithOne) {
  clips::Spec spec;
  spec.frames = 12;
  std::string path = clip("lenses.mp4", spec);
  app_source *source = ffmpegSource({path});
  ASSERT_NE(source, nullptr);
  // The lens count is set between create and start, as in the other tests that use several lenses.
  EXPECT_EQ(app_source_set_interleaved_count(source, 2), 0);
  app_source_start(source);
  Records r = drain(source);
  ASSERT_EQ(r.video.size(), 12u);
  for (size_t i = 0; i < r.video.size(); ++i) {
    // Without headers the position alone decides: picture 0 goes to channel 1 with version 0x84,
    // picture 1 to channel 0 with 0x83, and so on.
    int channel = i % 2 == 0 ? 1 : 0;
    EXPECT_EQ(r.video[i].channel, channel) << i;
    EXPECT_EQ(r.video[i].version, 0x83 + channel) << i;
    // The shared rate is an integer division: 15 / 2 gives 7.
    EXPECT_EQ(r.video[i].frameRate, 7) << "15 per second shared by two lenses";
  }
  app_source_destroy(source);
}

TEST_F(FfmpegSource, EmbeddedHeadersRouteByVersionAndChannel) {
  clips::Spec spec;
  spec.frames = 8;
  std::string plain = clip("plain.mp4", spec);
  // The reference: the same packets read without headers.
  app_source *reference = ffmpegSource({plain});
  app_source_start(reference);
  Records expected = drain(reference);
  app_source_destroy(reference);
  ASSERT_EQ(expected.video.size(), 8u);

  // Every packet carries its lens header: (0x84, 1) and (0x83, 0) in turn, type 17 on lens 1.
  std::string headed = folder.at("headed.mp4");
  ASSERT_EQ(clips::remux(plain, headed,
                         [](int i, const std::vector<uint8_t> &p) {
                           bool one = i % 2 == 0;
                           // The types are chosen to disagree with the clip. Its pictures are
                           // H.264, yet lens 1 claims 17, the type HEVC has in the codec table
                           // above, and packet 1 claims to be a key picture. A record with these
                           // types can have got them from the header alone.
                           return join(cameraHead(one ? 17 : (i == 1 ? 0 : 1), uint32_t(p.size()), one ? 0x84 : 0x83,
                                                  one ? 1 : 0, 0),
                                       p);
                         }),
            "");
  app_source *source = ffmpegSource({headed});
  ASSERT_NE(source, nullptr);
  app_source_set_interleaved_count(source, 2);
  app_source_start(source);
  Records r = drain(source);
  ASSERT_EQ(r.video.size(), 8u);
  for (size_t i = 0; i < r.video.size(); ++i) {
    bool one = i % 2 == 0;
    EXPECT_EQ(r.video[i].channel, one ? 1 : 0) << i;
    EXPECT_EQ(r.video[i].version, one ? 0x84 : 0x83) << i;
    EXPECT_EQ(r.video[i].type, one ? 17 : (i == 1 ? 0 : 1)) << "the header's type: " << i;
    EXPECT_EQ(r.video[i].payload, expected.video[i].payload) << "the header is stripped: " << i;
  }
  app_source_destroy(source);
}

TEST_F(FfmpegSource, AHeaderInsideAPacketNamesTheNextOne) {
  clips::Spec spec;
  spec.frames = 4;
  std::string plain = clip("plain.mp4", spec);
  app_source *reference = ffmpegSource({plain});
  app_source_start(reference);
  Records expected = drain(reference);
  app_source_destroy(reference);
  ASSERT_EQ(expected.video.size(), 4u);

  // Packet 1 ends with the header of packet 2 (lens (0x85, 2)) and stray bytes; packet 2 is followed
  // by stray bytes that are cut off by that header's length.
  std::vector<size_t> originalSize(4);
  // This first pass changes no packet and just notes the sizes. The edit below needs the size of
  // packet 2 while it is still handling packet 1.
  ASSERT_EQ(clips::remux(plain, folder.at("sizes.mp4"),
                         [&](int i, const std::vector<uint8_t> &p) {
                           originalSize[size_t(i)] = p.size();
                           return p;
                         }),
            "");
  std::string edited = folder.at("edited.mp4");
  ASSERT_EQ(clips::remux(plain, edited,
                         [&](int i, const std::vector<uint8_t> &p) {
                           // Packet 1 keeps its own data and gains a header that describes packet
                           // 2, then filler. The length in that header is the original size of
                           // packet 2, so the reader can tell its data from the 300 bytes added
                           // behind it.
                           if (i == 1)
                             return join(join(p, cameraHead(1, uint32_t(originalSize[2]), 0x85, 2, 5)),
                                         std::vector<uint8_t>(968, 0x22));
                           if (i == 2) return join(p, std::vector<uint8_t>(300, 0x11));
                           return p;
                         }),
            "");
  app_source *source = ffmpegSource({edited});
  ASSERT_NE(source, nullptr);
  app_source_set_interleaved_count(source, 3);
  app_source_start(source);
  Records r = drain(source);
  EXPECT_EQ(r.status.load_state, APP_SOURCE_INPUT_ENDED);
  // The header in the middle of packet 1 must not produce a record of its own: four packets in,
  // four pictures out.
  ASSERT_EQ(r.video.size(), 4u);
  EXPECT_EQ(r.video[1].payload, expected.video[1].payload) << "keeps what stands before the header";
  EXPECT_EQ(r.video[1].channel, 0) << "a packet that reveals the next header takes route 0";
  EXPECT_EQ(r.video[1].frameRate, 5) << "the revealed header's rate";
  EXPECT_EQ(r.video[2].payload, expected.video[2].payload) << "cut to the header's length";
  // The route follows the order in which header pairs appear, not the channel they name. The
  // header says channel 2, but as the first pair seen it gets route 1, and the record's version is
  // 0x83 + 1 = 0x84 instead of the header's 0x85.
  EXPECT_EQ(r.video[2].channel, 1) << "(0x85, 2) is the first pair: route 1";
  EXPECT_EQ(r.video[2].version, 0x84);
  app_source_destroy(source);
}

// ---- remote inputs and the MP4 cache (fake_cloud on loopback) ----

// Top-level MP4 boxes in file order.
std::vector<std::string> boxes(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  uint8_t head[8];
  while (in.read(reinterpret_cast<char *>(head), 8)) {
    uint64_t size = (uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    // The name is recorded before the body is skipped, so a last box that was cut short still
    // appears in the list. Skipping past the end of the file makes the next read fail, which ends
    // the loop.
    out.emplace_back(reinterpret_cast<char *>(head + 4), 4);
    // Size 1 announces a 64-bit size after the type. Both sizes include their own header, so 16
    // bytes are taken off here and 8 in the normal case: a 32-byte box leaves 24 to skip. Sizes 0
    // and 2 to 7 end the walk.
    if (size == 1) {
      uint8_t large[8];
      if (!in.read(reinterpret_cast<char *>(large), 8)) break;
      size = 0;
      for (uint8_t b : large) size = (size << 8) | b;
      in.seekg(std::streamoff(size) - 16, std::ios::cur);
    } else if (size >= 8) {
      in.seekg(std::streamoff(size) - 8, std::ios::cur);
    } else {
      break;
    }
  }
  return out;
}

// Returns the first match, which matters for a fragmented file, where moof and mdat repeat.
int indexOf(const std::vector<std::string> &list, const std::string &name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) return int(i);
  return -1;
}

// ffprobe's JSON answer about a file's streams (frames counted).
nlohmann::json probe(const std::string &path) {
  // The path stands between single quotes for the shell, so it must not contain one. The packets
  // are counted by reading the file, and ffprobe gives the count as a string, which is why the
  // tests compare with "30" and not with 30.
  std::string command = "ffprobe -v error -count_packets -show_streams -of json '" + path + "' 2>/dev/null";
  std::string text;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    pclose(p);
  }
  // Parsing without exceptions gives a discarded value when ffprobe fails or prints nothing
  // usable. That value contains no "streams", so callers check for the key before they index.
  return nlohmann::json::parse(text, nullptr, false);
}

// The condition is called again and again, so its side effects count: a condition that reads a
// picture takes it out of the source.
template <typename F>
bool waitFor(F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The server is a member of the derived fixture and the folder of the base, so the server is
// stopped before the folder it serves is removed.
struct RemoteFfmpeg : FfmpegSource {
  test_certs::Files certs;
  cloud::Cloud server;
  std::string clipPath;

  void SetUp() override {
    ASSERT_TRUE(test_certs::make(folder.path, certs));
    // The variable applies to the whole process, so TearDown must remove it. GoogleTest runs
    // TearDown even when SetUp stops at a failed assertion.
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    ASSERT_TRUE(server.start(folder.path, certs.serverCert, certs.serverKey));
    clips::Spec spec;
    spec.frames = 30;
    spec.audio = AV_CODEC_ID_AAC;
    // With the index in front, a reader can deliver pictures from the first part of the file. The
    // tests that stall the server after two thirds of the bytes depend on this.
    spec.faststart = true;
    clipPath = clip("c.mp4", spec);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
};

TEST_F(RemoteFfmpeg, TheCacheIsFragmentedWhileNamedPartAndFaststartOtherwise) {
  struct Case {
    const char *cache;
    bool fragmented;
  };
  // Both cases read the same clip and differ just in the cache's name, so the ending .part is what
  // decides the layout.
  for (const Case &c : {Case{"out.mp4.part", true}, Case{"out.mp4", false}}) {
    SCOPED_TRACE(c.cache);
    std::string cache = folder.at(c.cache);
    app_source *source = ffmpegSource({server.http("c.mp4")}, cache);
    ASSERT_NE(source, nullptr);
    Records r;
    std::string out = captureOutput([&] {
      app_source_start(source);
      r = drain(source);
    });
    EXPECT_EQ(r.status.load_state, APP_SOURCE_INPUT_ENDED);
    EXPECT_EQ(r.video.size(), 30u);
    EXPECT_FALSE(r.audio.empty());
    EXPECT_NE(out.find("开始保存到文件: " + cache + ", 标准视频轨:0"), std::string::npos) << out;
    EXPECT_NE(out.find("已保存到本地文件: " + cache), std::string::npos) << out;
    // The source is destroyed before the file is looked at, so the test also shows that destroying
    // it after a complete load leaves the cache in place.
    app_source_destroy(source);
    ASSERT_TRUE(fs::exists(cache)) << "a completed cache stays";
    std::vector<std::string> order = boxes(cache);
    int moov = indexOf(order, "moov"), mdat = indexOf(order, "mdat"), moof = indexOf(order, "moof");
    ASSERT_GE(moov, 0);
    ASSERT_GE(mdat, 0);
    EXPECT_LT(moov, mdat) << "the index before the media";
    EXPECT_EQ(moof >= 0, c.fragmented);
    nlohmann::json info = probe(cache);
    ASSERT_TRUE(info.contains("streams")) << info.dump();
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["nb_read_packets"], "30");
    EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  }
  // Local inputs write no cache, whatever the name.
  std::string unused = folder.at("local.mp4.part");
  app_source *local = ffmpegSource({clipPath}, unused);
  ASSERT_NE(local, nullptr);
  app_source_start(local);
  EXPECT_EQ(drain(local).video.size(), 30u);
  app_source_destroy(local);
  EXPECT_FALSE(fs::exists(unused));
}

TEST_F(RemoteFfmpeg, DestroyBeforeTheEndDeletesTheCacheWhileCloseCacheKeepsIt) {
  uintmax_t size = fs::file_size(clipPath);
  for (bool handOver : {false, true}) {
    SCOPED_TRACE(handOver ? "close_cache" : "destroy");
    ASSERT_TRUE(server.script("/files/c.mp4", {{{"file", clipPath}, {"stallAfterBytes", size * 2 / 3}}}));
    std::string cache = folder.at(handOver ? "kept.mp4.part" : "dropped.mp4.part");
    app_source *source = ffmpegSource({server.https("c.mp4")}, cache);
    ASSERT_NE(source, nullptr);
    bool some = false, made = false;
    std::string out = captureOutput([&] {
      app_source_start(source);
      app_source_frame f = {};
      // One picture must arrive before the interruption. It proves that the download was under
      // way, so the cache had something to hold.
      some = waitFor([&] { return app_source_video_read(source, &f) > 0; });
      app_source_frame_free(&f);
      // The body stalls: the loader waits in the demuxer until it is interrupted.
      app_source_interrupt(source);
      app_source_stop(source);
      // Checked after the stop and before the destroy: the file must exist at this point in both
      // cases, so that its absence later can be put down to the destroy.
      made = fs::exists(cache);
      if (handOver) {
        EXPECT_EQ(app_source_close_cache(source), 0);
      }
      app_source_destroy(source);
    });
    EXPECT_TRUE(some) << out;
    EXPECT_TRUE(made);
    // The hand-over is the one difference between the two rounds. Without it the unfinished file
    // is deleted and the message is printed; with it neither happens.
    EXPECT_EQ(fs::exists(cache), handOver) << out;
    EXPECT_EQ(out.find("文件下载中断,已删除: " + cache + " res=0") != std::string::npos, !handOver) << out;
    if (handOver) {
      std::vector<std::string> order = boxes(cache);
      EXPECT_EQ(indexOf(order, "ftyp"), 0) << "what was written so far, without a trailer";
      // The index stands second although the download was cut off, because the name ends in .part
      // and the file is therefore written in fragments. No finished trailer is needed to have it
      // there.
      EXPECT_EQ(indexOf(order, "moov"), 1);
    }
  }
}

// The cache is handed over (by a caller holding a lock of its own, as the cloud replay does)
// while the loader is blocked in the demuxer on a server that stopped sending: the blocked read is
// interrupted, not waited for through its time-out and reconnects, and what was written stays.
TEST_F(RemoteFfmpeg, HandingTheCacheOverInterruptsAReadBlockedOnAStalledServer) {
  uintmax_t size = fs::file_size(clipPath);
  // No file of this name is in the served folder, so the scripted reply is what answers, and the
  // requests counted below belong to this test's source.
  ASSERT_TRUE(server.script("/files/s.mp4", {{{"file", clipPath}, {"stallAfterBytes", size * 2 / 3}}}));
  auto gets = [&] {
    int n = 0;
    for (const auto &request : server.requests())
      n += request.value("method", "") == "GET" && request.value("path", "") == "/files/s.mp4";
    return n;
  };
  std::string cache = folder.at("stalled.mp4.part");
  app_source *source = ffmpegSource({server.http("s.mp4")}, cache);
  ASSERT_NE(source, nullptr);
  bool some = false, blocked = false, returned = false;
  int getsBefore = -1;
  std::string out = captureOutput([&] {
    app_source_start(source);
    app_source_frame f = {};
    some = waitFor([&] { return app_source_video_read(source, &f) > 0; });
    app_source_frame_free(&f);
    // No byte for over a second: the loader waits in a receive.
    blocked = waitFor([&] {
      app_source_status status{};
      // A rate of zero could also mean that the load is over, so the state must still be loading
      // for the reader to count as blocked.
      return app_source_info(source, &status) && status.rate == 0 && status.load_state == APP_SOURCE_LOADING;
    });
    // Counted once the reader is blocked and before the hand-over. A reconnect caused by waiting
    // would raise the number and show up in the comparison at the end.
    getsBefore = gets();
    // The hand-over runs on its own thread so that the test can measure whether it comes back by
    // itself. The interrupt must follow the measurement, or it would release a stuck call and hide
    // the fault.
    std::future<int> handedOver = std::async(std::launch::async, [source] { return app_source_close_cache(source); });
    returned = handedOver.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    app_source_interrupt(source);  // lets a hand-over still waiting go at last
    // The result is fetched before the stop and the destroy, so no other thread is still inside
    // the source when it goes away.
    EXPECT_EQ(handedOver.get(), 0);
    app_source_stop(source);
    app_source_destroy(source);
  });
  ASSERT_TRUE(some) << out;
  ASSERT_TRUE(blocked) << out;
  EXPECT_TRUE(returned) << "the hand-over waited for the demuxer's time-out";
  EXPECT_EQ(gets(), getsBefore) << "the blocked read was left to reconnect";
  ASSERT_TRUE(fs::exists(cache)) << out;
  EXPECT_EQ(indexOf(boxes(cache), "ftyp"), 0);
}

TEST_F(RemoteFfmpeg, ATwoLensRecordingIsCachedAsTwoTracksOnlyTheFirstDefault) {
  std::string cache = folder.at("lenses.mp4");
  app_source *source = ffmpegSource({server.http("c.mp4")}, cache);
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(app_source_set_interleaved_count(source, 2), 0);
  Records r;
  std::string out = captureOutput([&] {
    app_source_start(source);
    r = drain(source);
  });
  app_source_destroy(source);
  EXPECT_EQ(r.status.load_state, APP_SOURCE_INPUT_ENDED);
  EXPECT_NE(out.find("标准视频轨:2"), std::string::npos) << out;
  nlohmann::json info = probe(cache);
  ASSERT_TRUE(info.contains("streams")) << info.dump();
  // Two video tracks and the sound. The 30 pictures are dealt out in turn, which leaves 15 in each
  // video track.
  ASSERT_EQ(info["streams"].size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(info["streams"][i]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][i]["nb_read_packets"], "15") << "every other packet";
    EXPECT_EQ(info["streams"][i]["disposition"]["default"], i == 0 ? 1 : 0);
  }
  EXPECT_EQ(info["streams"][2]["codec_type"], "audio");
}

TEST_F(RemoteFfmpeg, HttpsChecksTheCertificateAndABadRemoteInputFailsCreation) {
  app_source *source = ffmpegSource({server.https("c.mp4")});
  ASSERT_NE(source, nullptr) << "trusted through the test CA";
  app_source_start(source);
  EXPECT_EQ(drain(source).video.size(), 30u);
  app_source_destroy(source);

  struct Case {
    const char *name;
    std::string cert, key;
  };
  for (const Case &c : {Case{"another CA", certs.otherCaCert, certs.otherCaKey},
                        Case{"another name", certs.wrongNameCert, certs.wrongNameKey}}) {
    SCOPED_TRACE(c.name);
    cloud::Cloud other;
    ASSERT_TRUE(other.start(folder.path, c.cert, c.key));
    // The first input is a good local file, so the refusal must come from the remote one at index
    // 1. A remote input that fails ends the whole creation, whereas a local one would be skipped.
    std::string out = captureOutput([&] { EXPECT_EQ(ffmpegSource({clipPath, other.https("c.mp4")}), nullptr); });
    EXPECT_NE(out.find("ffmpeg input open failed sourceKind=remote"), std::string::npos) << out;
    EXPECT_NE(out.find("app ffmpeg create remote stream failed, index:1"), std::string::npos) << out;
  }
  // Plain HTTP takes certificates out of the picture: a missing file on the server is enough to
  // fail the creation.
  std::string out = captureOutput([&] { EXPECT_EQ(ffmpegSource({server.http("missing.mp4")}), nullptr); });
  EXPECT_NE(out.find("app ffmpeg create remote stream failed, index:0"), std::string::npos) << out;
}

TEST_F(RemoteFfmpeg, ARemotePlaylistCannotReachLocalFiles) {
  clips::Spec spec;
  spec.frames = 15;
  spec.audio = AV_CODEC_ID_AAC;
  std::string segment = clip("seg.ts", spec);
  auto playlist = [&](const char *name, const std::string &uri) {
    // The stream is a temporary and closes at the end of the statement, so the playlist is
    // complete on disk when the lambda returns.
    std::ofstream(folder.at(name)) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                      "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n"
                                   << uri << "\n#EXT-X-ENDLIST\n";
  };
  playlist("local.m3u8", "seg.ts");
  playlist("remote.m3u8", "seg.ts");
  // The segment named here exists and plays through the other two playlists, so a refusal is due
  // to the file address and not to a missing or broken segment.
  playlist("sneaky.m3u8", "file://" + segment);
  // The local playlist has to come first. Both rounds use the same cache name, and the file left
  // by the remote round would make the check that a local input writes none fail.
  for (const std::string &input : {folder.at("local.m3u8"), server.http("remote.m3u8")}) {
    SCOPED_TRACE(input);
    std::string cache = folder.at("hls.mp4.part");
    app_source *source = ffmpegSource({input}, cache);
    ASSERT_NE(source, nullptr);
    app_source_start(source);
    Records r = drain(source);
    EXPECT_EQ(r.video.size(), 15u);
    EXPECT_FALSE(r.audio.empty());
    app_source_destroy(source);
    bool remote = input.rfind("http", 0) == 0;
    ASSERT_EQ(fs::exists(cache), remote) << "a remote playlist is cached";
    if (remote) {
      nlohmann::json info = probe(cache);
      ASSERT_TRUE(info.contains("streams")) << info.dump();
      ASSERT_EQ(info["streams"].size(), 2u);
      EXPECT_EQ(info["streams"][0]["nb_read_packets"], "15");
      EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
      // With -xerror ffmpeg stops with a non-zero exit code on a decoding error, so a result of 0
      // means the cache was decoded to its end and not merely opened.
      EXPECT_EQ(std::system(("ffmpeg -v error -xerror -i '" + cache + "' -f null - 2>/dev/null").c_str()), 0)
          << "the sound of a playlist's segments (ADTS) decodes from the cache";
    }
  }
  EXPECT_EQ(ffmpegSource({server.http("sneaky.m3u8")}), nullptr) << "no \"file\" for a playlist from the network";
}

}  // namespace
