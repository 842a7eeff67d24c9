// The stream probe of standard media files, on files made by the ffmpeg program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/qel_media_probe.h"

namespace {

namespace fs = std::filesystem;

// Fixture whose media files are encoded when a test runs, so the tests need the ffmpeg program on
// the path, with the encoders named in the cases. One directory serves the whole suite.
class StreamProbe : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/stream_probe.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  // A file made by ffmpeg from lavfi test sources; empty when ffmpeg failed.
  static std::string Make(const std::string& name, const std::string& args) {
    const std::string path = dir_ + "/" + name;
    // -y replaces an existing file without asking, and the empty stdin keeps ffmpeg from reading
    // the test's own input.
    const std::string command = "ffmpeg -v error -y " + args + " '" + path + "' </dev/null";
    return std::system(command.c_str()) == 0 ? path : "";
  }
  static std::string dir_;
};

std::string StreamProbe::dir_;

TEST_F(StreamProbe, CountsPlayableVideoAndSeesSound) {
  const std::string video = " -f lavfi -i testsrc=size=160x90:rate=10 ";
  // The sine source is mono; -ac 2 makes the two channels the cases expect.
  const std::string stereo = " -f lavfi -i sine=frequency=440:sample_rate=8000 -ac 2 ";
  struct Case {
    const char* name;
    std::string args;
    bool seen;     // a video stream at all
    int playable;  // streams the station decodes
    bool audio;
    int audioChannels;
  } const cases[] = {
      {"h264.mp4", video + "-t 1 -c:v libx264 -pix_fmt yuv420p", true, 1, false, 0},
      {"two.mp4", video + "-f lavfi -i testsrc=size=64x36:rate=10 -t 1 -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p",
       true, 2, false, 0},
      {"stereo.mp4", video + stereo + "-t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac", true, 1, true, 2},
      {"mpeg4.mp4", video + "-t 1 -c:v mpeg4", true, 0, false, 0},
      {"mjpeg.avi", video + "-t 1 -c:v mjpeg", true, 1, false, 0},
      {"sound.m4a", stereo + "-t 1 -c:a aac", false, 0, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Make(c.name, c.args);
    ASSERT_FALSE(path.empty());
    std::vector<int32_t> streams;
    bool audio = false;
    // No case expects -1, so a silent file passes only when the probe itself writes 0.
    int32_t channels = -1;
    EXPECT_EQ(deck_player::ProbeMediaStreams(path, &streams, &audio, deck_player::IsSupportedMediaCodec, &channels),
              c.seen);
    EXPECT_EQ(int(streams.size()), c.playable);
    EXPECT_EQ(audio, c.audio);
    EXPECT_EQ(channels, c.audioChannels);
    // The count covers playable streams only: mpeg4.mp4 has a video stream but counts 0, like
    // sound.m4a, which has none.
    EXPECT_EQ(deck_player::ProbeMediaVideoStreamCount(path), c.seen ? c.playable : 0);
  }
}

TEST_F(StreamProbe, UnreadableFilesGiveNothing) {
  const std::string text = dir_ + "/notes.mp4";
  FILE* f = fopen(text.c_str(), "w");
  fputs("not a media file", f);
  fclose(f);
  for (const std::string& path : {text, dir_ + "/missing.mp4", std::string()}) {
    SCOPED_TRACE(path);
    // The outputs start out wrong on purpose: the checks below hold only if a failing probe resets
    // them.
    std::vector<int32_t> streams{7};
    bool audio = true;
    EXPECT_FALSE(deck_player::ProbeMediaStreams(path, &streams, &audio, nullptr));
    EXPECT_TRUE(streams.empty());
    EXPECT_FALSE(audio);
    EXPECT_EQ(deck_player::ProbeMediaVideoStreamCount(path), 0);
  }
}

TEST(SupportedMediaCodec, OnlyTheStationsDecoders) {
  EXPECT_TRUE(deck_player::IsSupportedMediaCodec(27));
  EXPECT_TRUE(deck_player::IsSupportedMediaCodec(173));
  EXPECT_TRUE(deck_player::IsSupportedMediaCodec(7));
  // Refusing this id is why mpeg4.mp4 above is seen as video yet has no playable stream.
  EXPECT_FALSE(deck_player::IsSupportedMediaCodec(12));  // MPEG-4 part 2
  EXPECT_FALSE(deck_player::IsSupportedMediaCodec(0));
}

}  // namespace
