// media_probe end to end: camera_sim's real stream through the P2P units into a recording file,
// the file's pictures decoded by ffmpeg, its duration and key frames read back; and the clips
// camera_sim --make-clip writes; cloud replays (net, ffmpeg) from fake_cloud over HTTPS.
#include "camera_sim_process.h"
#include "cloud_fixture.h"
#include "media_clips.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both paths, like the file names in the test folder, are spliced unquoted into shell command
// lines, so the build directory must hold no spaces or shell characters.
const std::string kProbe = TVV_BUILD_DIR "/media_probe";
const std::string kCamera = TVV_BUILD_DIR "/camera_sim";

// Runs a program; its JSON lines on standard output, and the exit status.
std::vector<Json> run(const std::string &command, int *status = nullptr) {
  // The command runs through popen's shell. If popen itself fails, the result is empty and *status
  // is left untouched, which is why callers start their status at -1.
  std::vector<Json> lines;
  std::FILE *out = popen((command + " 2>/dev/null").c_str(), "r");
  if (!out) return lines;
  char buffer[8192];
  // One JSON object must fit in one line of at most 8191 characters; a longer line would arrive in
  // pieces that are parsed separately.
  while (std::fgets(buffer, sizeof buffer, out)) {
    // With exceptions switched off, parse returns a discarded value for text that is not JSON, so
    // plain output between the JSON lines is skipped instead of ending the test.
    Json line = Json::parse(buffer, nullptr, false);
    if (!line.is_discarded()) lines.push_back(line);
  }
  int rc = pclose(out);
  // WEXITSTATUS has a meaning only after a normal exit; a shell ended by a signal gives -1, which
  // matches none of the statuses the tests expect.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return lines;
}

// Keeps the order of the output, so indexes into the result follow the stream. A line without
// "kind" reads as the empty default and is passed over.
std::vector<Json> ofKind(const std::vector<Json> &lines, const std::string &kind) {
  std::vector<Json> out;
  for (auto &l : lines)
    if (l.value("kind", "") == kind) out.push_back(l);
  return out;
}

// Returns the first line with that event, or a null Json. Indexing the null copy yields null
// again, so a missing event shows up as a failed comparison; a get<int>() on it throws instead.
Json event(const std::vector<Json> &lines, const std::string &name) {
  for (auto &l : lines)
    if (l.value("event", "") == name) return l;
  return Json();
}

struct MediaProbe : ::testing::Test {
  // mkdtemp overwrites the X's in place and so needs a writable array, not a string literal.
  // GoogleTest builds a new fixture for each test, so no two tests share a folder.
  fs::path folder = [] {
    char name[] = "/tmp/media_probe_test.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  // This also runs after a failed ASSERT, so logs and clips in the folder are gone once the test
  // ends; print what is needed in the failure message.
  void TearDown() override { fs::remove_all(folder); }
  std::string at(const char *name) const { return (folder / name).string(); }
};

TEST_F(MediaProbe, LiveStreamToARecordingFileThatDecodesAndSeeks) {
  CameraSimProcess camera;
  ASSERT_TRUE(camera.start(kCamera, "pw"));
  // The units read this file through the TWK_P2P_UNITS_CONFIG variable set on the probe's command
  // line, so it has to be written and closed before the probe starts.
  std::string units = at("units.conf");
  std::FILE *conf = std::fopen(units.c_str(), "w");
  std::fputs("direct_prefix = DSKT\nfallback_user = admin\n", conf);
  std::fclose(conf);
  int status = -1;
  auto lines = run("TWK_P2P_UNITS_CONFIG=" + units + " " + kProbe + " live --id DSKT-00000001-SIMUL --param " +
                       camera.address() + " --password pw --substream 2 --audio --frames 150 --zr " + at("out.zr") +
                       " --log " + at("probe.log"),
                   &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(event(lines, "connect")["interface"], 3);
  auto video = ofKind(lines, "video");
  auto audio = ofKind(lines, "audio");
  ASSERT_EQ(video.size(), 150u);
  EXPECT_EQ(video[0]["type"], 0);
  EXPECT_EQ(video[0]["resolution"], 2);
  // Each number must be exactly one above the previous, which catches lost, repeated and reordered
  // pictures alike.
  for (size_t i = 1; i < video.size(); ++i)
    ASSERT_EQ(video[i]["frame_no"].get<int>(), video[i - 1]["frame_no"].get<int>() + 1);
  // 150 pictures at 15 a second last 10 s, in which about 250 sound records fit; asking for more
  // than 150 leaves room for a late start of the sound.
  ASSERT_GT(audio.size(), 150u);  // 25 a second against 15
  for (auto &a : audio) {
    // 320 bytes for 40 ms is one byte for each sample at 8 kHz. The timestamp is the same 40 in
    // each record, so here it is a step and not a running clock.
    EXPECT_EQ(a["type"], 7);
    EXPECT_EQ(a["len"], 320);
    EXPECT_EQ(a["timestamp_ms"], 40);
  }
  for (auto &l : lines) {
    // Lines for events such as "connect" carry no "kind" and have no time flag to compare.
    if (l.contains("kind")) {
      ASSERT_EQ(l["time_flag"], 0xFD);
    }
  }
  EXPECT_TRUE(fs::exists(at("out.zr")));
  EXPECT_FALSE(fs::exists(at("out.zr.part")));

  auto dump = run(kProbe + " dump " + at("out.zr") + " --video-out " + at("v.h264"));
  EXPECT_EQ(ofKind(dump, "video").size(), 150u);
  EXPECT_EQ(ofKind(dump, "audio").size(), audio.size());
  // ffmpeg decodes every picture.
  auto frames =
      run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
          "-of json " +
          at("v.h264") + " | tr -d '\\n'");
  // ffprobe spreads its JSON over several lines, while run parses line by line; the tr in the
  // command joins them into one object.
  ASSERT_EQ(frames.size(), 1u);
  // ffprobe writes this count as a JSON string, so it is compared with "150" and not with a
  // number.
  EXPECT_EQ(frames[0]["streams"][0]["nb_read_frames"], "150");
  EXPECT_EQ(frames[0]["streams"][0]["width"], 1280);

  auto file = run(kProbe + " file " + at("out.zr") + " --seek 4 --read 1");
  // 150 pictures at 15 a second give the 10 s. The seek is asked for in seconds but answers in
  // milliseconds, 4 becoming 4000, and the one picture read after it has to be a key frame (type
  // 0).
  EXPECT_EQ(event(file, "info")["duration"], 10);
  EXPECT_EQ(event(file, "info")["key_frames"][0], 5);
  EXPECT_EQ(event(file, "seek")["result"], 4000);
  ASSERT_EQ(ofKind(file, "video").size(), 1u);
  EXPECT_EQ(ofKind(file, "video")[0]["type"], 0);
}

TEST_F(MediaProbe, ClipsOfEveryForm) {
  struct Case {
    // Each row gives the clip options and what the dump must count. Pictures are fps times seconds
    // times channels, and sound runs at 25 records a second: the fourth row has 10 * 2 * 2 = 40
    // pictures and 25 * 2 = 50 sound records, 90 together.
    std::string options;
    int records, video, audio;
    // firstType depends on the codec: the key frame that opens the clip is type 0 for h264, 16 for
    // h265 and 3 for jpeg. timeFlag is the expected flag byte, 0xFF when no --time-flag option is
    // given.
    int firstType, timeFlag, channels;
  } cases[] = {
      {"--video-codec h264 --size 320x180 --fps 10 --seconds 2", 20, 20, 0, 0, 0xFF, 1},
      {"--video-codec h265 --size 320x180 --fps 10 --seconds 3 --time-flag none", 30, 30, 0, 16, 0, 1},
      {"--video-codec jpeg --size 320x180 --fps 5 --seconds 2 --time-flag fd", 10, 10, 0, 3, 0xFD, 1},
      {"--video-codec h264 --size 320x180 --fps 10 --seconds 2 --channels 2 --audio-type 7", 90, 40, 50, 0, 0xFF, 2},
      {"--video-codec h264 --size 320x180 --fps 10 --seconds 2 --channels 2 --sensor", 40, 40, 0, 0, 0xFF, 2},
  };
  for (auto &c : cases) {
    // The same name is used in each round, so a clip is replaced by the next one; the status check
    // below keeps a failed round from reading the clip of the round before.
    std::string clip = at("clip.zr");
    int status = -1;
    run(kCamera + " --make-clip " + clip + " " + c.options, &status);
    ASSERT_EQ(status, 0) << c.options;
    auto dump = run(kProbe + " dump " + clip);
    EXPECT_EQ(event(dump, "end")["records"], c.records) << c.options;
    auto video = ofKind(dump, "video");
    EXPECT_EQ(int(video.size()), c.video) << c.options;
    EXPECT_EQ(int(ofKind(dump, "audio").size()), c.audio) << c.options;
    // The lines below index video[0], so an empty dump has to stop the test here.
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0]["type"], c.firstType) << c.options;
    EXPECT_EQ(video[0]["time_flag"], c.timeFlag) << c.options;
    // A set keeps each channel number once, so its size is the number of distinct channels,
    // whatever order their pictures are interleaved in.
    std::set<int> channels;
    for (auto &v : video) channels.insert(v["channel"].get<int>());
    EXPECT_EQ(int(channels.size()), c.channels) << c.options;
  }
  // The raw stream decodes; bad options are refused with a sentence.
  int status = -1;
  // With --annexb the output has no record headers, only the bare H.265 stream, so ffprobe has to
  // be told the format with -f hevc. 10 pictures a second for 2 s give the 20 it must decode.
  run(kCamera + " --make-clip " + at("raw.h265") + " --video-codec h265 --size 320x180 --fps 10 --seconds 2 --annexb",
      &status);
  ASSERT_EQ(status, 0);
  auto frames = run("ffprobe -v error -f hevc -count_frames -show_entries stream=nb_read_frames -of json " +
                    at("raw.h265") + " | tr -d '\\n'");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["streams"][0]["nb_read_frames"], "20");
  // An unknown codec must end with status 2 and leave no file under the output name.
  run(kCamera + " --make-clip " + at("bad.zr") + " --video-codec vp9 --size 320x180 --fps 10 --seconds 2", &status);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(fs::exists(at("bad.zr")));
}

TEST_F(MediaProbe, DecodedPicturesAndVoice) {
  struct Codec {
    // The name is camera_sim's word for the codec and the format is ffmpeg's; they differ for
    // H.265, which ffmpeg calls hevc.
    const char *name, *format;
  } codecs[] = {{"h264", "h264"}, {"h265", "hevc"}};
  for (auto &c : codecs) {
    std::string clip = at("c.zr");
    int status = -1;
    run(kCamera + " --make-clip " + clip + " --video-codec " + c.name +
            " --size 320x180 --fps 15 --seconds 2 --audio-type 7",
        &status);
    ASSERT_EQ(status, 0);
    // The same clip takes two routes: the probe decodes it and prints an MD5 for each picture, and
    // dump writes the bare stream to v.raw for ffmpeg to decode. The dump has to finish before
    // ffmpeg opens v.raw.
    auto decoded = run(kProbe + " decode " + clip);
    run(kProbe + " dump " + clip + " --video-out " + at("v.raw"));
    // ffmpeg's framemd5 of the same pictures: the last field of each frame line.
    std::FILE *out = popen(
        ("ffmpeg -v error -f " + std::string(c.format) + " -i " + at("v.raw") + " -f framemd5 - 2>/dev/null").c_str(),
        "r");
    std::vector<std::string> expected;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
      std::string text(line);
      // framemd5 begins with header lines marked '#'. fgets never returns an empty string, so
      // text[0] is there to read.
      if (text[0] == '#') continue;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      // Takes what follows the last space: "0, 30, 30, 1, 86400, abcd" gives "abcd". The trailing
      // newline and spaces have to be stripped first, or the last space would be the wrong one.
      expected.push_back(text.substr(text.rfind(' ') + 1));
    }
    pclose(out);
    std::vector<std::string> ours;
    for (auto &l : decoded)
      if (l.contains("md5")) ours.push_back(l["md5"]);
    // 15 pictures a second for 2 s. Without this count two empty lists would compare equal below
    // and the test would pass with nothing decoded.
    EXPECT_EQ(ours.size(), 30u) << c.name;
    EXPECT_EQ(ours, expected) << c.name;
  }
  int status = -1;
  // c.zr is still the clip of the last codec in the loop. Its 2 s of sound at 25 records a second
  // are the 50 frames expected here.
  auto voice = run(kProbe + " voice --decode " + at("c.zr") + " " + at("out.wav"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(event(voice, "end")["rate"], 8000);
  EXPECT_EQ(event(voice, "end")["frames"], 50);
  // The strongest frequency of the decoded sound is the camera's 1 kHz tone.
  std::FILE *wav = std::fopen(at("out.wav").c_str(), "rb");
  ASSERT_NE(wav, nullptr);
  // Room for one second at 8 kHz. The seek steps over the 44-byte WAV header, and the vector is
  // cut to what was really read so that unused zeros do not enter the sums.
  std::vector<int16_t> samples(8000);
  std::fseek(wav, 44, SEEK_SET);
  size_t n = std::fread(samples.data(), 2, samples.size(), wav);
  std::fclose(wav);
  ASSERT_GT(n, 4000u);
  samples.resize(n);
  int best = 0;
  double bestPower = -1;
  // Tries each frequency from 100 Hz in steps of 50 up to just below 4000, half the sample rate.
  // The samples are correlated with a cosine and a sine, and the squares added, so the phase of
  // the tone does not matter. 1000 lies on this grid; a tone between two steps would be reported
  // as a neighbour.
  for (int f = 100; f < 4000; f += 50) {
    double re = 0, im = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      re += samples[i] * std::cos(2 * M_PI * f * double(i) / 8000);
      im += samples[i] * std::sin(2 * M_PI * f * double(i) / 8000);
    }
    if (re * re + im * im > bestPower) {
      bestPower = re * re + im * im;
      best = f;
    }
  }
  EXPECT_EQ(best, 1000);
}

// The whole standard output of a command.
std::string capture(const std::string &command) {
  // Unlike run, this keeps the bytes as they come, including zeros and newlines, so it serves for
  // raw PCM as well as text. The exit status is dropped: a failed command shows only as short or
  // empty output.
  std::string out;
  std::FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

Json streamsOf(const std::string &file) {
  // Output that is not JSON, such as nothing at all for a missing file, becomes an empty object.
  // streamsOfType then returns no tracks and the tests fail on their track counts.
  Json info = Json::parse(capture("ffprobe -v error -show_streams -show_format -of json " + file), nullptr, false);
  return info.is_discarded() ? Json::object() : info;
}

std::vector<Json> streamsOfType(const Json &info, const std::string &type) {
  std::vector<Json> out;
  for (auto &s : info.value("streams", Json::array()))
    if (s.value("codec_type", "") == type) out.push_back(s);
  return out;
}

// ffprobe gives durations as strings in seconds. A stream without one counts as 0; text that is
// not a number makes stod throw.
double durationOf(const Json &stream) { return std::stod(stream.value("duration", "0")); }

std::string readFile(const std::string &path) {
  // A file that cannot be opened reads as an empty string, so a missing log or MP4 fails in the
  // check made on its contents.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &bytes) {
  // The stream is a temporary that is flushed and closed at the end of this statement, so a
  // program started next sees the whole file. An existing file is replaced.
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// The records of a recording file, each whole (header, time, payload).
std::vector<std::string> recordsOf(const std::string &bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  // Walks from header to header by computed size, with no marker to find the way back: one wrong
  // length would misplace each record after it. The loop stops when fewer than 32 bytes, a full
  // header, are left.
  while (at + 32 <= bytes.size()) {
    // char may be signed, so each byte goes through uint8_t; otherwise a byte of 0x80 or more
    // would spread ones over the higher bits of the length.
    auto u8 = [&](size_t i) { return uint8_t(bytes[at + i]); };
    uint32_t len = u8(16) | u8(17) << 8 | u8(18) << 16 | uint32_t(u8(19)) << 24;
    // Header of 32 bytes, 8 more when the flag byte at offset 22 is 0xFD, then the payload whose
    // little-endian length stands at offset 16. A payload of 320 bytes makes a record of 352
    // bytes, or 360 with the 0xFD flag.
    size_t size = 32 + (u8(22) == 0xFD ? 8 : 0) + len;
    // substr stops at the end of the data, so a record cut off there comes out shorter than its
    // size; zrRecords drops such a record instead.
    out.push_back(bytes.substr(at, size));
    at += size;
  }
  return out;
}

int typeOf(const std::string &record) { return uint8_t(record[4]); }
// The frame number is stored little-endian in bytes 12 to 15. Sound and pictures are counted
// separately, so it identifies a record only together with its type.
uint32_t frameNoOf(const std::string &record) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= uint32_t(uint8_t(record[12 + b])) << (8 * b);
  return v;
}
// Types 6 to 15 are sound. The picture types lie on both sides of that range: 0, 1 and 3 below it,
// 16 above.
bool isAudio(const std::string &record) { return typeOf(record) >= 6 && typeOf(record) <= 15; }

// The picture size an MP4's first video sample entry ("avc1"/"hvc1") declares.
std::pair<int, int> declaredSize(const std::string &mp4) {
  // The search for the codec tag starts at "stsd" because the same four letters can stand earlier
  // in the file, for instance among the brands in the opening ftyp box.
  size_t entries = mp4.find("stsd");
  for (const char *tag : {"avc1", "hvc1"}) {
    size_t at = entries == std::string::npos ? entries : mp4.find(tag, entries);
    if (at != std::string::npos && at + 32 <= mp4.size()) {
      auto u16 = [&](size_t i) { return int(uint8_t(mp4[i]) << 8 | uint8_t(mp4[i + 1])); };
      // Counted from the tag: 4 bytes of tag, 8 of the common sample entry fields and 16 reserved
      // bytes put the big-endian width at 28 and the height at 30. This is the size the container
      // states, which can differ from what a decoder finds.
      return {u16(at + 28), u16(at + 30)};
    }
  }
  // No sample entry found; no row of the tests expects 0x0, so the comparison fails.
  return {0, 0};
}

// The check is an EXPECT because an ASSERT needs a function returning void. A failure is therefore
// recorded, but the calling test goes on with the path it gets.
std::string makeClip(const MediaProbe &test, const std::string &name, const std::string &options) {
  std::string clip = test.at(name.c_str());
  int status = -1;
  run(kCamera + " --make-clip " + clip + " " + options, &status);
  EXPECT_EQ(status, 0) << options;
  return clip;
}

// One AAC frame at 16 kHz.
const double kAacFrame = 1024.0 / 16000.0;

TEST_F(MediaProbe, SaveMp4GivesTheTracksFfprobeReads) {
  std::string clip = makeClip(*this, "c.zr", "--video-codec h264 --size 640x360 --fps 30 --seconds 10 --audio-type 7");
  int status = -1;
  auto lines = run(kProbe + " save-mp4 " + clip + " " + at("out.mp4"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(event(lines, "end")["result"], 0);
  EXPECT_FALSE(fs::exists(at("out.mp4.part")));
  Json info = streamsOf(at("out.mp4"));
  auto video = streamsOfType(info, "video");
  auto audio = streamsOfType(info, "audio");
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(video[0]["codec_name"], "h264");
  EXPECT_EQ(video[0]["width"], 640);
  EXPECT_EQ(video[0]["height"], 360);
  // 30 pictures a second for 10 s; this count too is a string in ffprobe's output.
  EXPECT_EQ(video[0]["nb_frames"], "300");
  EXPECT_EQ(audio[0]["codec_name"], "aac");
  EXPECT_EQ(audio[0]["channels"], 1);
  EXPECT_EQ(audio[0]["sample_rate"], "16000");
  EXPECT_NEAR(durationOf(video[0]), 10.0, 0.01);
  // Sound can end only on an AAC frame boundary, so the two tracks may differ by up to one frame:
  // 1024 samples at 16 kHz, or 64 ms.
  EXPECT_NEAR(durationOf(audio[0]), durationOf(video[0]), kAacFrame);
  // The sound in the file is still the camera's tone: ffmpeg decodes it and finds 1 kHz.
  std::string pcm = capture("ffmpeg -v error -i " + at("out.mp4") + " -vn -f s16le -ac 1 -ar 16000 -");
  // At 16 kHz with 2 bytes a sample a second is 32000 bytes, so this asks for more than 2 s. The
  // copy below skips the first second and takes the next half, bytes 32000 to 48000, which this
  // check keeps inside the buffer.
  ASSERT_GT(pcm.size(), 64000u);
  std::vector<int16_t> samples(8000);
  std::memcpy(samples.data(), pcm.data() + 32000, samples.size() * 2);
  int best = 0;
  double bestPower = -1;
  for (int f = 200; f < 4000; f += 50) {
    double re = 0, im = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      re += samples[i] * std::cos(2 * M_PI * f * double(i) / 16000);
      im += samples[i] * std::sin(2 * M_PI * f * double(i) / 16000);
    }
    if (re * re + im * im > bestPower) {
      bestPower = re * re + im * im;
      best = f;
    }
  }
  EXPECT_EQ(best, 1000);
}

TEST_F(MediaProbe, SaveMp4ChannelsCodecsAndSizes) {
  struct Case {
    // The clip field goes to camera_sim and the options field to save-mp4. The first two rows use
    // the same two-channel clip: without an option both channels become tracks, with --channel 1
    // only one does.
    std::string clip, options;
    int videoTracks;
    std::string codec, tag;
    // ffprobe takes these from the coded pictures, while the declared pair below is read from the
    // sample entry by declaredSize. They part for 336x192, where the container says 1920x1080.
    int width, height;  // as ffprobe decodes them
    int declaredWidth, declaredHeight;
  } cases[] = {
      {"--video-codec h264 --size 320x180 --fps 15 --seconds 2 --channels 2 --audio-type 7", "", 2, "h264", "avc1", 320,
       180, 320, 180},
      {"--video-codec h264 --size 320x180 --fps 15 --seconds 2 --channels 2 --audio-type 7", "--channel 1", 1, "h264",
       "avc1", 320, 180, 320, 180},
      {"--video-codec h264 --size 1280x720 --fps 15 --seconds 1 --audio-type 7", "", 1, "h264", "avc1", 1280, 720, 1280,
       720},
      // A size without a resolution code is declared as 1920x1080.
      {"--video-codec h264 --size 336x192 --fps 15 --seconds 1 --audio-type 7", "", 1, "h264", "avc1", 336, 192, 1920,
       1080},
      {"--video-codec h265 --size 320x180 --fps 15 --seconds 2 --audio-type 12", "", 1, "hevc", "hvc1", 320, 180, 320,
       180},
      // Re-encoded at another size, for either codec.
      {"--video-codec h264 --size 640x360 --fps 15 --seconds 2 --audio-type 7", "--size 320x180", 1, "h264", "avc1",
       320, 180, 320, 180},
      {"--video-codec h265 --size 640x360 --fps 15 --seconds 2 --audio-type 7", "--size 320x180", 1, "hevc", "hvc1",
       320, 180, 320, 180},
  };
  for (const Case &c : cases) {
    std::string clip = makeClip(*this, "c.zr", c.clip);
    int status = -1;
    run(kProbe + " save-mp4 " + clip + " " + at("out.mp4") + " " + c.options, &status);
    ASSERT_EQ(status, 0) << c.clip << " " << c.options;
    Json info = streamsOf(at("out.mp4"));
    auto video = streamsOfType(info, "video");
    ASSERT_EQ(int(video.size()), c.videoTracks) << c.clip << " " << c.options;
    EXPECT_EQ(streamsOfType(info, "audio").size(), 1u) << c.clip;
    for (auto &v : video) {
      EXPECT_EQ(v["codec_name"], c.codec) << c.clip;
      EXPECT_EQ(v["codec_tag_string"], c.tag) << c.clip;
      EXPECT_EQ(v["width"], c.width) << c.clip;
      EXPECT_EQ(v["height"], c.height) << c.clip;
    }
    EXPECT_EQ(declaredSize(readFile(at("out.mp4"))), std::make_pair(c.declaredWidth, c.declaredHeight)) << c.clip;
    // ffmpeg decodes every picture of every track.
    std::string counted = capture(
        "ffprobe -v error -count_frames -select_streams v -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
        at("out.mp4"));
    // "--seconds " is 10 characters long and exactly one digit is taken after it, so each clip in
    // the table must last less than 10 s.
    std::string seconds = c.clip.substr(c.clip.find("--seconds ") + 10, 1);
    std::string expected;
    // ffprobe prints one count per track, each on its own line; two tracks of 2 s at 15 pictures a
    // second make "30\n30\n". The 15 is fixed here, so each row has to keep --fps 15.
    for (int t = 0; t < c.videoTracks; ++t) expected += std::to_string(15 * std::stoi(seconds)) + "\n";
    EXPECT_EQ(counted, expected) << c.clip << " " << c.options;
    // Removed so that the next row cannot pass on the file of this one.
    fs::remove(at("out.mp4"));
  }
}

TEST_F(MediaProbe, SaveMp4StartsAtTheKeyFrameAndFillsAudioGaps) {
  std::string clip = makeClip(*this, "c.zr", "--video-codec h264 --size 320x180 --fps 15 --seconds 10 --audio-type 7");
  std::vector<std::string> records = recordsOf(readFile(clip));
  // The cut below drops just record 0, which removes the key frame only if the recording really
  // opens with it.
  ASSERT_EQ(typeOf(records[0]), 0);
  // Without the first key frame the recording opens with type-1 frames; the next key frame is at
  // 2 s (picture 30).
  std::string late, gaps;
  for (size_t i = 1; i < records.size(); ++i) late += records[i];
  // Two seconds of sound missing in the middle (audio frames 100 to 149).
  for (auto &r : records)
    if (!isAudio(r) || frameNoOf(r) < 100 || frameNoOf(r) >= 150) gaps += r;
  writeFile(at("late.zr"), late);
  writeFile(at("gaps.zr"), gaps);
  // Both files come from 150 pictures in 10 s. late.zr loses the 30 before the second key frame,
  // leaving 120 in 8 s; gaps.zr loses only sound, so its pictures and its length stay whole.
  // gaps.zr has to come last, because the silence check after the loop reads the out.mp4 it leaves
  // behind.
  struct Case {
    const char *file;
    int frames;
    double seconds;
  } cases[] = {{"late.zr", 120, 8.0}, {"gaps.zr", 150, 10.0}};
  for (const Case &c : cases) {
    int status = -1;
    run(kProbe + " save-mp4 " + at(c.file) + " " + at("out.mp4"), &status);
    ASSERT_EQ(status, 0) << c.file;
    Json info = streamsOf(at("out.mp4"));
    auto video = streamsOfType(info, "video");
    auto audio = streamsOfType(info, "audio");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0]["nb_frames"], std::to_string(c.frames)) << c.file;
    EXPECT_NEAR(durationOf(video[0]), c.seconds, 0.01) << c.file;
    // For late.zr this shows that the sound before the first key frame is left out too, and for
    // gaps.zr that the missing 2 s are made up.
    EXPECT_NEAR(durationOf(audio[0]), durationOf(video[0]), kAacFrame) << c.file;
    EXPECT_EQ(capture("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of "
                      "csv=p=0 " +
                      at("out.mp4")),
              std::to_string(c.frames) + "\n")
        << c.file;
  }
  // The gap is silence in its place: the tone stops at 4 s and comes back at 6 s.
  std::string pcm = capture("ffmpeg -v error -i " + at("out.mp4") + " -vn -f s16le -ac 1 -ar 16000 -");
  // Root mean square of the samples between two times in seconds. The end is held to the data
  // there is, and a window wholly past it gives 0, which fails the checks that ask for sound.
  auto rms = [&](double from, double to) {
    double sum = 0;
    size_t first = size_t(from * 16000), last = std::min(size_t(to * 16000), pcm.size() / 2);
    for (size_t i = first; i < last; ++i) {
      int16_t v;
      std::memcpy(&v, pcm.data() + 2 * i, 2);
      sum += double(v) * v;
    }
    return last > first ? std::sqrt(sum / double(last - first)) : 0.0;
  };
  EXPECT_GT(rms(3.0, 3.8), 300.0);  // the suppressor takes much of a steady tone
  // Sound records 100 to 149 at 40 ms each span 4.0 to 6.0 s. The windows keep at least 0.2 s away
  // from both edges, so a slight shift from the AAC coding does not blur the result.
  EXPECT_LT(rms(4.3, 5.7), 100.0);
  EXPECT_GT(rms(6.3, 7.7), 300.0);
}

TEST_F(MediaProbe, SaveMp4CutsTheSilenceOfAClockJump) {
  // The sound record after a lost one stamped some 35 days later (a camera clock that jumped):
  // its gap would be about 96 GB of silence; it is cut to 5 s, and said so.
  std::string clip = makeClip(*this, "c.zr", "--video-codec h264 --size 320x180 --fps 15 --seconds 10 --audio-type 7");
  std::string jumped;
  for (auto &r : recordsOf(readFile(clip))) {
    // Record 100 is taken out so that there is a gap in front of record 101, the one record whose
    // stamp is changed.
    if (isAudio(r) && frameNoOf(r) == 100) continue;
    if (isAudio(r) && frameNoOf(r) == 101) {
      // The time stamp is little-endian in bytes 8 to 11. Adding 3,000,000,000 ms is about 34.7
      // days; at 16 kHz and 2 bytes a sample that would be 3,000,000 s * 32000 = 96 GB. The
      // unsigned sum may wrap at 32 bits without harm to the arithmetic.
      uint32_t stamp = 0;
      for (int b = 0; b < 4; ++b) stamp |= uint32_t(uint8_t(r[8 + b])) << (8 * b);
      stamp += 3000000000u;
      for (int b = 0; b < 4; ++b) r[8 + size_t(b)] = char((stamp >> (8 * b)) & 0xFF);
    }
    jumped += r;
  }
  writeFile(at("jumped.zr"), jumped);
  int status = -1;
  run(kProbe + " save-mp4 " + at("jumped.zr") + " " + at("out.mp4") + " --log " + at("log.txt"), &status);
  ASSERT_EQ(status, 0);
  Json info = streamsOf(at("out.mp4"));
  auto video = streamsOfType(info, "video");
  auto audio = streamsOfType(info, "audio");
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  // 10 s of sound less the lost 40 ms, plus the 5 s the gap was cut to.
  EXPECT_NEAR(durationOf(audio[0]), 14.96, 2 * kAacFrame);
  std::string log = readFile(at("log.txt"));
  // The searched text starts after the number of milliseconds, so the test does not depend on the
  // exact length of the gap.
  EXPECT_NE(log.find(" ms before sound record 101 cut to 5000 ms"), std::string::npos) << log;
}

TEST_F(MediaProbe, SaveMp4FailuresLeaveNothingBehind) {
  std::string clip = makeClip(*this, "c.zr", "--video-codec h264 --size 640x360 --fps 30 --seconds 4 --audio-type 7");
  // Each row has the command, the file that must not remain and the start of the log line; the
  // reason after the colon is left open. In the last row ulimit counts blocks of 512 bytes, 128 of
  // them being 64 KiB. Ignoring XFSZ, which stays ignored across exec, turns the limit into a
  // failed write; otherwise the signal would kill the probe before it could report or clean up.
  struct Case {
    std::string command, target, logLine;
  } cases[] = {
      {kProbe + " save-mp4 " + clip + " " + at("missing/out.mp4") + " --log " + at("log.txt"), at("missing/out.mp4"),
       "Could not open '" + at("missing/out.mp4") + "': "},
      {kProbe + " save-mp4 " + at("nothing.zr") + " " + at("out.mp4") + " --log " + at("log.txt"), at("out.mp4"),
       "Could not open '" + at("nothing.zr") + "'"},
      // The file system refuses to grow the file past 64 KiB half-way through the pass.
      {"sh -c \"trap '' XFSZ; ulimit -f 128; exec " + kProbe + " save-mp4 " + clip + " " + at("big.mp4") + " --log " +
           at("log.txt") + "\"",
       at("big.mp4"), "Could not write frame '" + at("big.mp4") + "': "},
  };
  for (const Case &c : cases) {
    // The log is removed so that a message from the row before cannot satisfy the searches below.
    fs::remove(at("log.txt"));
    int status = -1;
    auto lines = run(c.command, &status);
    EXPECT_EQ(status, 1) << c.command;
    EXPECT_EQ(event(lines, "end")["result"], -1) << c.command;
    EXPECT_FALSE(fs::exists(c.target)) << c.command;
    // The temporary name is checked as well as the final one, since a broken save could leave its
    // half-written data there.
    EXPECT_FALSE(fs::exists(c.target + ".part")) << c.command;
    std::string log = readFile(at("log.txt"));
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    EXPECT_NE(log.find(":[MP4]"), std::string::npos) << log;
  }
}

TEST_F(MediaProbe, VoiceEncodeAndDecodeKeepTheTone) {
  // A 1 kHz tone at 8 and 16 kHz as WAV files, through every camera audio type and back.
  for (int rate : {8000, 16000}) {
    std::string wav = "RIFF";
    // Appends the lowest n bytes of v, lowest first, which is the byte order of WAV fields and
    // samples.
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) wav.push_back(char((v >> (8 * i)) & 0xFF));
    };
    int samples = rate * 2;
    // The RIFF size counts what follows it: 36 bytes of headers plus 2 bytes a sample. At 8 kHz
    // the 2 s are 16000 samples, so 32000 + 36 = 32036.
    put(36 + uint32_t(samples) * 2, 4);
    wav += "WAVEfmt ";
    // The fmt fields in their fixed order: chunk size 16, PCM, one channel, sample rate, bytes a
    // second, bytes a sample frame, bits a sample. With the data chunk header they make the 44
    // bytes that readers here skip.
    put(16, 4), put(1, 2), put(1, 2), put(uint32_t(rate), 4), put(uint32_t(rate) * 2, 4), put(2, 2), put(16, 2);
    wav += "data";
    put(uint32_t(samples) * 2, 4);
    // The value goes through int16_t and uint16_t so that negative samples keep their 16-bit two's
    // complement form. The peak of 10000 stays well inside the 16-bit range.
    for (int i = 0; i < samples; ++i) put(uint16_t(int16_t(10000 * std::sin(2 * M_PI * 1000.0 * i / rate))), 2);
    writeFile(at(("tone" + std::to_string(rate) + ".wav").c_str()), wav);
  }
  struct Case {
    // The rate picks the WAV file to encode and is also used to read the decoded sound, so it has
    // to be the rate the type works at.
    int type, rate;
  } cases[] = {{6, 8000}, {7, 8000}, {9, 8000}, {10, 8000}, {12, 16000}, {13, 16000}, {14, 8000}, {15, 16000}};
  for (const Case &c : cases) {
    std::string in = at(("tone" + std::to_string(c.rate) + ".wav").c_str());
    int status = -1;
    auto encoded =
        run(kProbe + " voice --encode " + in + " --type " + std::to_string(c.type) + " " + at("v.zr"), &status);
    ASSERT_EQ(status, 0) << c.type;
    EXPECT_GT(event(encoded, "end")["frames"].get<int>(), 10) << c.type;
    auto decoded = run(kProbe + " voice --decode " + at("v.zr") + " " + at("back.wav"), &status);
    ASSERT_EQ(status, 0) << c.type;
    EXPECT_EQ(event(decoded, "end")["type"], c.type);
    std::string back = readFile(at("back.wav"));
    // More than 44 + rate bytes means more than rate / 2 samples. The erase below takes rate / 5
    // samples, the first 0.2 s, off the front, and this check guarantees that they exist.
    ASSERT_GT(back.size(), 44u + size_t(c.rate)) << c.type;  // at least half a second
    std::vector<int16_t> pcm((back.size() - 44) / 2);
    std::memcpy(pcm.data(), back.data() + 44, pcm.size() * 2);
    pcm.erase(pcm.begin(), pcm.begin() + c.rate / 5);
    int best = 0;
    double bestPower = -1;
    // The upper end follows the sample rate: 4000 Hz for the 8 kHz types and 8000 Hz for the 16
    // kHz ones.
    for (int f = 200; f < c.rate / 2; f += 50) {
      double re = 0, im = 0;
      for (size_t i = 0; i < pcm.size(); ++i) {
        re += pcm[i] * std::cos(2 * M_PI * f * double(i) / c.rate);
        im += pcm[i] * std::sin(2 * M_PI * f * double(i) / c.rate);
      }
      if (re * re + im * im > bestPower) {
        bestPower = re * re + im * im;
        best = f;
      }
    }
    EXPECT_EQ(best, 1000) << c.type;
  }
  int status = -1;
  // Type 8 is not in the table above: the encoder must refuse it with status 1 and create no file.
  run(kProbe + " voice --encode " + at("tone8000.wav") + " --type 8 " + at("none.zr"), &status);
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(fs::exists(at("none.zr")));
}

// A PulseAudio server of the test's own with a null sink ("wallnull"), reached through ALSA's pulse
// plugin: output runs in real time and the sink's monitor records what was played.
class PulseNullSink {
 public:
  explicit PulseNullSink(const fs::path &folder) : home_(folder / "pulse-home"), runtime_(folder / "pulse-run") {
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    // The runtime directory is opened to its owner alone, as XDG_RUNTIME_DIR is required to be.
    fs::permissions(runtime_, fs::perms::owner_all);
    // The .asoundrc sends ALSA's default device to PulseAudio. It takes effect for programs
    // started with env(), whose HOME is this folder, so the user's own sound setup is not touched.
    writeFile((home_ / ".asoundrc").string(), "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    // The variables are set in the child after the fork, so the test process keeps its own HOME
    // and runtime directory.
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // --daemonize=no keeps the server in this process, so pid_ stays the one to stop. -n skips
      // the default script, leaving just the modules loaded here, and the idle time of -1 keeps
      // the server up while no client is connected.
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
             "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=wallnull",
             "--load=module-always-sink", nullptr);
      // Reached only when execlp fails. _exit ends the child at once, without flushing stdio
      // buffers copied from the parent or carrying on with the tests as a second process.
      _exit(127);
    }
  }
  ~PulseNullSink() {
    // The test matters: after a failed fork pid_ is -1, and kill(-1, ...) would signal every
    // process the user may signal. Waiting for the server also means it is gone before TearDown
    // removes its folders.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The environment that reaches this server.
  std::string env() const { return "HOME=" + home_.string() + " XDG_RUNTIME_DIR=" + runtime_.string() + " "; }
  bool ready() const {
    // Asks up to 1000 times with 20 ms between, so at least 20 s pass before giving up. The server
    // counts as ready once pactl gets an answer from it.
    for (int i = 0; i < 1000; ++i) {
      if (std::system((env() + "pactl info >/dev/null 2>&1").c_str()) == 0) return true;
      usleep(20000);
    }
    return false;
  }

 private:
  fs::path home_, runtime_;
  pid_t pid_ = -1;
};

TEST_F(MediaProbe, PlayAudioSoundsTheToneOnTheDefaultOutput) {
  std::string clip = makeClip(*this, "c.zr", "--video-codec h264 --size 320x180 --fps 15 --seconds 4 --audio-type 7");
  PulseNullSink pulse(folder);
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio server did not start";
  // The monitor is recorded while media_probe plays.
  std::string recorded = at("monitor.raw");
  // The shell replaces itself with parec through exec, so this pid is the recorder's own and the
  // SIGTERM below reaches it directly.
  pid_t recorder = fork();
  if (recorder == 0) {
    execl("/bin/sh", "sh", "-c",
          (pulse.env() + "exec parec -d wallnull.monitor --format=s16le --rate=16000 --channels=1 > " + recorded +
           " 2>/dev/null")
              .c_str(),
          nullptr);
    _exit(127);
  }
  // The null sink's monitor streams silence once parec is connected: play only then, or a
  // loaded machine records the tone's start late or not at all.
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    // 3200 bytes are 0.1 s at 16 kHz. file_size returns a huge value on error, such as when the
    // file does not exist yet, so the error code has to be checked too.
    if (fs::file_size(recorded, ec) >= 3200 && !ec) break;
    usleep(10000);
  }
  int status = -1;
  auto lines = run(pulse.env() + kProbe + " play-audio " + clip + " --seconds 3", &status);
  // Stopped only after the player has returned, and waited for before the file is read, so the
  // recording no longer grows.
  kill(recorder, SIGTERM);
  waitpid(recorder, nullptr, 0);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(event(lines, "stream")["sample_rate"], 8000);
  EXPECT_EQ(event(lines, "end")["played"], true);
  std::string raw = readFile(recorded);
  ASSERT_GT(raw.size(), 16000u) << "the monitor recorded less than half a second";
  std::vector<int16_t> pcm(raw.size() / 2);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  double power = 0;
  for (int16_t v : pcm) power += double(v) * v;
  // Compares the mean of the squares with 200 squared, that is an RMS of 200. The silence recorded
  // before the playing starts counts in the mean and lowers it.
  EXPECT_GT(power / double(pcm.size()), 200.0 * 200.0) << "the recording is silent";
  int best = 0;
  double bestPower = -1;
  for (int f = 200; f < 8000; f += 50) {
    double re = 0, im = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
      re += pcm[i] * std::cos(2 * M_PI * f * double(i) / 16000);
      im += pcm[i] * std::sin(2 * M_PI * f * double(i) / 16000);
    }
    if (re * re + im * im > bestPower) {
      bestPower = re * re + im * im;
      best = f;
    }
  }
  EXPECT_EQ(best, 1000);
}

}  // namespace

TEST_F(MediaProbe, CardReplayReadsBackEveryPictureAndSavesTheStore) {
  CameraSimProcess camera;
  ASSERT_TRUE(camera.start(kCamera, "pw"));
  std::string units = at("units.conf");
  std::FILE *conf = std::fopen(units.c_str(), "w");
  std::fputs("direct_prefix = DSKT\nfallback_user = admin\n", conf);
  std::fclose(conf);
  std::string clip = at("clip.zr");
  ASSERT_EQ(std::system((kCamera + " --make-clip " + clip +
                         " --video-codec h264 --size 160x96 --fps 15 --seconds 3 "
                         "--audio-type 7")
                            .c_str()),
            0);
  // The byte size is given to the probe as the card size, and the same number is expected as the
  // progress at the end.
  uint64_t size = fs::file_size(clip);
  int status = -1;
  std::vector<Json> lines;
  // The probe has to be waiting for the replay while this thread tells the camera to send it, so
  // it runs on a thread of its own. That thread writes lines and status, and they may be read only
  // after the join.
  std::thread probe([&] {
    lines = run("TWK_P2P_UNITS_CONFIG=" + units + " " + kProbe + " card --id DSKT-00000001-SIMUL --param " +
                    camera.address() + " --password pw --card-size " + std::to_string(size) +
                    " --check-head 1 --save-as " + at("saved.zr") + " --log " + at("probe.log"),
                &status);
  });
  // The replay goes to every connection of the camera: wait for the probe's.
  bool sent = false;
  for (int i = 0; i < 1000 && !sent; ++i) {
    // Counted before the command is sent, so that the answer to this attempt can be told from
    // those of earlier ones.
    auto before = camera.events("command").size();
    if (!camera.events("connect").empty() && camera.command("card DSKT-00000001-SIMUL " + clip + " early 5")) {
      // Waits up to 500 * 10 ms = 5 s for the answer to appear among the camera's events.
      for (int w = 0; w < 500 && camera.events("command").size() == before; ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto commands = camera.events("command");
      // streams is 1 when the replay went out on one connection. With 0 the probe was not ready to
      // receive it, and the command is tried again after a short sleep.
      sent = commands.size() > before && commands.back().value("streams", 0) == 1;
    }
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Has to come before any ASSERT: these return from the test, and destroying a thread that is
  // still joinable ends the whole process.
  probe.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(status, 0);
  Json end = event(lines, "end");
  EXPECT_EQ(end["load_state"], 1);
  EXPECT_EQ(end["progress"], size);
  auto video = ofKind(lines, "video");
  ASSERT_EQ(video.size(), 45u);
  // 15 pictures a second for 3 s are 45, numbered from 0; comparing with the index shows that none
  // is missing, doubled or out of order.
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i]["frame_no"], i);
  std::ifstream logFile(at("probe.log"));
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(" 0x63 start"), std::string::npos);
  EXPECT_NE(log.find(" 0x64 done"), std::string::npos);
  // The saved store is read like any other recording file, and all 45 pictures must be found in
  // it.
  auto dump = run(kProbe + " dump " + at("saved.zr"));
  EXPECT_EQ(ofKind(dump, "video").size(), 45u);
  EXPECT_FALSE(fs::exists(at("saved.zr.part")));
}

namespace {

// ---- cloud replays from fake_cloud over HTTPS (certificates made at run time) ----

struct CloudProbe : MediaProbe {
  test_certs::Files certs;
  cloud::Cloud server;
  std::string env;

  void SetUp() override {
    // The certificates have to exist before the server starts with them. An ASSERT that fails in
    // SetUp also keeps the test body from running.
    ASSERT_TRUE(test_certs::make(folder.string(), certs));
    ASSERT_TRUE(server.start(folder.string(), certs.serverCert, certs.serverKey));
    // OpenSSL takes its trusted authorities from SSL_CERT_FILE. Commands that begin with env
    // therefore accept the certificate made for this run, with nothing installed on the system.
    env = "SSL_CERT_FILE=" + certs.caCert + " ";
  }
};

// The records of a recording file, each with its bytes.
struct ZrRecord {
  std::string bytes;
  int type;
  uint32_t frameNo;
};

std::vector<ZrRecord> zrRecords(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<ZrRecord> out;
  size_t at = 0;
  // Little-endian like the other record fields, but the offset counts from the start of the file,
  // so callers add the position of the record.
  auto u32 = [&](size_t o) {
    return uint32_t(uint8_t(all[o])) | uint32_t(uint8_t(all[o + 1])) << 8 | uint32_t(uint8_t(all[o + 2])) << 16 |
           uint32_t(uint8_t(all[o + 3])) << 24;
  };
  while (at + 32 <= all.size()) {
    size_t size = 32 + (uint8_t(all[at + 22]) == 0xFD ? 8 : 0) + u32(at + 16);
    // A record whose payload runs past the end of the file is dropped, so each entry returned is
    // whole.
    if (at + size > all.size()) break;
    out.push_back({all.substr(at, size), uint8_t(all[at + 4]), u32(at + 12)});
    at += size;
  }
  return out;
}

// The top-level MP4 boxes of a file, in order.
std::vector<std::string> mp4Boxes(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  unsigned char head[8];
  while (in.read(reinterpret_cast<char *>(head), 8)) {
    // Box sizes are big-endian, unlike the record fields, and include the 8 bytes of header
    // already read; hence the 8 taken off in the seek.
    uint32_t size = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    out.emplace_back(reinterpret_cast<char *>(head + 4), 4);
    // Size 0 means the box runs to the end of the file and 1 that a 64-bit size follows. The name
    // is kept but the walk stops, since seeking by less than 8 would go backwards.
    if (size < 8) break;
    in.seekg(std::streamoff(size) - 8, std::ios::cur);
  }
  return out;
}

TEST_F(CloudProbe, NetPlaysTwoOverlappingCloudBodiesOverHttps) {
  std::string clip = at("clip.zr");
  ASSERT_EQ(std::system((kCamera + " --make-clip " + clip +
                         " --video-codec h264 --size 160x96 --fps 15 --seconds 3 "
                         "--audio-type 7 > /dev/null 2>&1")
                            .c_str()),
            0);
  std::vector<ZrRecord> records = zrRecords(clip);
  // 3 s make 45 pictures and about 75 sound records. With 120 records, a.zr gets numbers 0 to 79
  // and b.zr 40 to 119, so 40 to 79 are in both.
  ASSERT_GT(records.size(), 60u);
  // a: the first two thirds; b: from one third to the end (the middle third twice).
  size_t aEnd = records.size() * 2 / 3, bBegin = records.size() / 3;
  std::ofstream a(at("a.zr"), std::ios::binary), b(at("b.zr"), std::ios::binary);
  std::multiset<uint32_t> videoNumbers;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i < aEnd) a << records[i].bytes;
    if (i >= bBegin) b << records[i].bytes;
    // Types 0 and 1 are the two kinds of H.264 picture in this clip; sound records have numbers of
    // their own and must stay out.
    if (records[i].type == 0 || records[i].type == 1) videoNumbers.insert(records[i].frameNo);
  }
  // Closing flushes the files, which the server would otherwise hand out with their ends missing.
  a.close();
  b.close();
  int status = -1;
  auto lines = run(env + kProbe + " net " + server.https("a.zr") + " " + server.https("b.zr"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(event(lines, "end")["load_state"], 1);
  EXPECT_EQ(event(lines, "end")["progress"], 100);
  auto video = ofKind(lines, "video");
  // Every picture once, but the last one taken from the first body comes again with the second.
  ASSERT_EQ(video.size(), videoNumbers.size() + 1);
  int repeats = 0;
  std::set<uint32_t> seen;
  for (size_t i = 0; i < video.size(); ++i) {
    seen.insert(video[i]["frame_no"].get<uint32_t>());
    if (i > 0) {
      // Equal neighbours are let through and counted, while a step back fails: without the
      // duplicates being dropped, the second body would start again a third of the way in.
      ASSERT_GE(video[i]["frame_no"].get<uint32_t>(), video[i - 1]["frame_no"].get<uint32_t>());
      repeats += video[i]["frame_no"] == video[i - 1]["frame_no"];
    }
  }
  EXPECT_EQ(repeats, 1);
  // Compares the sets of numbers, so together with the count above it shows that no picture of the
  // clip is missing.
  EXPECT_EQ(seen, std::set<uint32_t>(videoNumbers.begin(), videoNumbers.end()));
}

TEST_F(CloudProbe, FfmpegReadsAClipIntoRecordsWhileWritingAFragmentedCache) {
  clips::Spec spec;
  spec.frames = 30;
  spec.audio = AV_CODEC_ID_AAC;
  spec.faststart = true;
  // The comparison with an empty string makes a failure print the text that make returned.
  ASSERT_EQ(clips::make(at("c.mp4"), spec), "");
  std::string cache = at("out.mp4.part");
  int status = -1;
  auto lines = run(env + kProbe + " ffmpeg " + server.https("c.mp4") + " --cache " + cache, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(event(lines, "ready")["video_tracks"], 1);
  EXPECT_EQ(event(lines, "end")["load_state"], 1);
  EXPECT_EQ(event(lines, "end")["progress"], 100);
  auto video = ofKind(lines, "video");
  ASSERT_EQ(video.size(), 30u);
  // Key frames stand at every 15th picture, so of the 30 only numbers 0 and 15 are type 0.
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i]["type"], i % 15 == 0 ? 0 : 1) << i;
  EXPECT_FALSE(ofKind(lines, "audio").empty());
  // A moof box at the top level is the mark of a fragmented MP4; a plain one has a single moov and
  // no moof.
  std::vector<std::string> boxes = mp4Boxes(cache);
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end()) << "fragmented while named .part";
  Json info = Json::parse(capture("ffprobe -v error -count_packets -show_streams -of json " + cache), nullptr, false);
  ASSERT_TRUE(info.contains("streams")) << info.dump();
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  // -count_packets counts what the container holds without decoding it, and all 30 pictures must
  // have reached the cache.
  EXPECT_EQ(info["streams"][0]["nb_read_packets"], "30");
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");

  // Left after five pictures while the body stalls: the unfinished cache is deleted.
  ASSERT_TRUE(
      server.script("/files/c.mp4", {{{"file", at("c.mp4")}, {"stallAfterBytes", fs::file_size(at("c.mp4")) / 2}}}));
  // The script makes the server stall after half of the file, so the load cannot finish;
  // --destroy-at 5 makes the probe leave at the fifth picture, with the cache still incomplete.
  std::string dropped = at("dropped.mp4.part");
  lines = run(env + kProbe + " ffmpeg " + server.https("c.mp4") + " --cache " + dropped + " --destroy-at 5", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(event(lines, "destroyed")["video"], 5);
  EXPECT_FALSE(fs::exists(dropped));
}

}  // namespace
