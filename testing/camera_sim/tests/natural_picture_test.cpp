// camera_sim's natural picture, through the clips it writes of the loop its cameras stream:
// number blocks only when asked and readable then, a camera's bitrate, a key frame every 2 s and
// nothing else, no B-frames, and a device's tint that holds through every group of pictures.
#include "camera_sim_colours.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// What look measures in one decoded picture, so that a clip keeps a few figures and not the
// planes.
struct Picture {
  int number = -1;  // from the blocks along the top
  bool key = false;
  bool bidirectional = false;
  double meanU = 0, meanV = 0;
  double leastDetail = 0;  // the smallest luma spread of the picture's 4x4 regions
};

// Filled by natural; when the clip can't be opened the pictures stay empty, which the size checks
// of the tests catch before they index.
struct Clip {
  std::vector<Picture> pictures;
  int64_t bytes = 0;
  int reordered = -1;  // the decoder's picture delay (B-frames make it more than 0)
};

int run(std::vector<std::string> args) {
  // These pointers lead into the strings of args, which is taken by value and so outlives the
  // child's start. The list must end in a null pointer.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, like one that could not be started, so neither passes for
  // exit code 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the planes directly as 8-bit 4:2:0, with chroma half as wide and half as high as luma.
Picture look(const AVFrame *f) {
  Picture p;
  p.key = f->key_frame != 0;
  p.bidirectional = f->pict_type == AV_PICTURE_TYPE_B;
  // Sixteen blocks share the width: at 1280 each is 80 wide and 40 high, and the first is sampled
  // at its centre, column 40 of row 20.
  const int block = f->width / 16, blockHeight = std::max(block / 2, 8);
  p.number = 0;
  // The blocks are the bits of the number, highest first, bright for 1 and dark for 0: a row
  // ending in bright, dark, bright after thirteen dark ones reads 5. A luma from 70 to 170 is
  // neither, so the number becomes -1 and the loop ends.
  for (int b = 0; b < 16 && p.number >= 0; ++b) {
    const int luma = f->data[0][blockHeight / 2 * f->linesize[0] + b * block + block / 2];
    p.number = luma > 170 ? (p.number << 1) | 1 : luma < 70 ? p.number << 1 : -1;
  }
  double u = 0, v = 0;
  for (int y = 0; y < f->height / 2; ++y)
    for (int x = 0; x < f->width / 2; ++x) {
      u += f->data[1][y * f->linesize[1] + x];
      v += f->data[2][y * f->linesize[2] + x];
    }
  p.meanU = u / (f->width / 2 * f->height / 2);
  p.meanV = v / (f->width / 2 * f->height / 2);
  p.leastDetail = 1e9;
  for (int ry = 0; ry < 4; ++ry)
    for (int rx = 0; rx < 4; ++rx) {
      double sum = 0, squares = 0;
      int n = 0;
      for (int y = ry * f->height / 4; y < (ry + 1) * f->height / 4; y += 2)
        for (int x = rx * f->width / 4; x < (rx + 1) * f->width / 4; x += 2, ++n) {
          const double l = f->data[0][y * f->linesize[0] + x];
          sum += l;
          squares += l * l;
        }
      // The standard deviation, as the root of the mean square less the squared mean. Lumas half
      // 100 and half 120 give 12200 - 12100 = 100, a spread of 10; a flat region gives 0. The
      // minimum is kept so that one empty region can't hide behind busy ones.
      p.leastDetail = std::min(p.leastDetail, std::sqrt(squares / n - (sum / n) * (sum / n)));
    }
  return p;
}

// The clip camera_sim writes for these options, decoded on one thread; `stamped` asks for the
// number blocks.
Clip natural(const std::string &codec, const std::string &size, int fps, int seconds, const std::string &device,
             bool stamped = true) {
  Clip clip;
  // The process id keeps test processes running side by side off each other's files. Clips that
  // differ only in size or stamp share a name, so they have to be made one after the other.
  const std::string path =
      (fs::temp_directory_path() / ("natural_" + std::to_string(getpid()) + "_" + codec + "_" + device + "." + codec))
          .string();
  std::vector<std::string> args = {TVV_BUILD_DIR "/camera_sim",
                                   "--make-clip",
                                   path,
                                   "--video-codec",
                                   codec,
                                   "--size",
                                   size,
                                   "--fps",
                                   std::to_string(fps),
                                   "--seconds",
                                   std::to_string(seconds),
                                   "--annexb",
                                   "--picture",
                                   "natural"};
  if (!device.empty()) args.insert(args.end(), {"--device-id", device});
  if (stamped) args.push_back("--stamp");
  EXPECT_EQ(run(args), 0);
  std::error_code ec;
  // With the error code a missing file doesn't throw; the failure shows in the checks instead.
  clip.bytes = int64_t(fs::file_size(path, ec));
  AVFormatContext *format = nullptr;
  // A bare Annex B stream has no container to name its codec, so the demuxer is chosen here and
  // not probed for.
  if (avformat_open_input(&format, path.c_str(), av_find_input_format(codec == "h264" ? "h264" : "hevc"), nullptr) <
      0) {
    ADD_FAILURE() << "cannot open " << path;
    return clip;
  }
  AVCodecContext *ctx =
      avcodec_alloc_context3(avcodec_find_decoder(codec == "h264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC));
  ctx->thread_count = 1;
  avcodec_open2(ctx, nullptr, nullptr);
  AVPacket *packet = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  // One packet need not give exactly one picture, so the decoder is emptied after each packet and
  // once more at the end.
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) >= 0) clip.pictures.push_back(look(frame));
  };
  while (av_read_frame(format, packet) >= 0) {
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    receive();
  }
  // A null packet tells the decoder that the stream is over, so it hands out pictures it still
  // holds; without it the count could fall short.
  avcodec_send_packet(ctx, nullptr);
  receive();
  clip.reordered = ctx->has_b_frames;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  fs::remove(path, ec);
  return clip;
}

// Two device ids whose colours differ (the tint follows the colour).
std::pair<std::string, std::string> twoDevices() {
  const std::string first = "TEST-00000001-NATUR";
  // Ends only at an id with another colour index, so it needs the ids tried to cover at least two
  // colours.
  for (int i = 2;; ++i) {
    std::string other = "TEST-0000000" + std::to_string(i) + "-NATUR";
    if (camera_sim::colourIndex(other) != camera_sim::colourIndex(first)) return {first, other};
  }
}

TEST(NaturalPicture, CodedAsACamera) {
  struct Case {
    const char *codec;
    const char *size;
    int fps;
    double bitsPerSecond;
  } const cases[] = {{"h264", "1280x720", 15, 2e6}, {"h264", "1920x1080", 25, 4e6}, {"h265", "1280x720", 25, 2e6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.size + " at " + std::to_string(c.fps));
    // Eight seconds play the four-second loop twice, so the numbers must wrap: at 15 fps the loop
    // is 60 pictures, and picture 60 carries number 0 again.
    const int seconds = 8, loop = 4 * c.fps;
    const Clip clip = natural(c.codec, c.size, c.fps, seconds, twoDevices().first);
    ASSERT_EQ(clip.pictures.size(), size_t(seconds * c.fps));
    EXPECT_EQ(clip.reordered, 0);
    for (size_t i = 0; i < clip.pictures.size(); ++i) {
      const Picture &p = clip.pictures[i];
      EXPECT_EQ(p.number, int(i % size_t(loop))) << "picture " << i;
      // Checked both ways: at 15 fps pictures 0, 30, 60 and 90 must be key frames, and a key frame
      // anywhere else fails too.
      EXPECT_EQ(p.key, i % size_t(2 * c.fps) == 0) << "picture " << i;
      EXPECT_FALSE(p.bidirectional) << "picture " << i;
      EXPECT_GT(p.leastDetail, 6) << "picture " << i;
    }
    // Averaged over the whole clip, key frames included. For a 2 Mbit/s case the result must lie
    // between 1.5 and 2.5 Mbit/s.
    const double rate = double(clip.bytes) * 8 / seconds;
    EXPECT_GT(rate, 0.75 * c.bitsPerSecond);
    EXPECT_LT(rate, 1.25 * c.bitsPerSecond);
  }
}

// Unasked, the picture is the street alone up to its top edge (the demo's cameras show no bar of
// blocks), tinted or not, and the same street as the stamped one below the blocks.
TEST(NaturalPicture, NumberBlocksOnlyWhenAsked) {
  const int fps = 15;
  for (const std::string &device : {std::string(), twoDevices().first}) {
    SCOPED_TRACE(device.empty() ? "untinted" : device);
    const Clip plain = natural("h264", "640x360", fps, 4, device, false);
    const Clip stamped = natural("h264", "640x360", fps, 4, device, true);
    ASSERT_EQ(plain.pictures.size(), size_t(4 * fps));
    ASSERT_EQ(stamped.pictures.size(), plain.pictures.size());
    int numbered = 0;
    for (size_t i = 0; i < plain.pictures.size(); ++i) {
      // Counts only pictures that read as their own index, since bright and dark parts of the
      // street could by chance read as some other number.
      numbered += plain.pictures[i].number == int(i);
      EXPECT_EQ(stamped.pictures[i].number, int(i)) << "picture " << i;
      EXPECT_GT(plain.pictures[i].leastDetail, 6) << "picture " << i;
      // The blocks cover only a strip along the top, 20 of 360 rows here, so the mean chroma
      // hardly moves if street and tint are the same.
      EXPECT_NEAR(plain.pictures[i].meanU, stamped.pictures[i].meanU, 3) << "picture " << i;
      EXPECT_NEAR(plain.pictures[i].meanV, stamped.pictures[i].meanV, 3) << "picture " << i;
    }
    EXPECT_EQ(numbered, 0);
  }
}

// Each device's picture carries its own tint from its key frame to the end of the group.
TEST(NaturalPicture, DevicesTintedApart) {
  const auto [a, b] = twoDevices();
  const int fps = 15;
  // Stamped like the two device clips, so that the tint is the only difference between them.
  const Clip plain = natural("h264", "640x360", fps, 4, "");
  const Clip first = natural("h264", "640x360", fps, 4, a);
  const Clip second = natural("h264", "640x360", fps, 4, b);
  ASSERT_EQ(plain.pictures.size(), size_t(4 * fps));
  ASSERT_EQ(first.pictures.size(), plain.pictures.size());
  ASSERT_EQ(second.pictures.size(), plain.pictures.size());
  for (const auto &[id, clip] : {std::pair{a, &first}, std::pair{b, &second}}) {
    const camera_sim::Rgb c = camera_sim::deviceColour(id);
    // The luma of the colour by the BT.709 weights, on the 0 to 255 scale.
    const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    // BT.709 chroma differences, scaled to limited range by 224/255 and halved, as the tint goes
    // half the way to the colour. Pure red (255, 0, 0) has y = 54.2, which gives about -12.8 for U
    // and 56 for V.
    const double towardsU = (c.b - y) / 1.8556 * 224 / 255 / 2, towardsV = (c.r - y) / 1.5748 * 224 / 255 / 2;
    for (size_t i = 0; i < plain.pictures.size(); ++i) {
      SCOPED_TRACE(id + " picture " + std::to_string(i));
      // Equal numbers show that both clips are at the same moment of the loop, which the
      // subtraction below relies on.
      EXPECT_EQ(clip->pictures[i].number, plain.pictures[i].number);
      // Subtracting the untinted picture cancels the street's own colours and leaves the shift.
      // Each picture is compared, not an average over the clip, so a tint that fades or drifts
      // between key frames 0 and 30 fails.
      EXPECT_NEAR(clip->pictures[i].meanU - plain.pictures[i].meanU, towardsU, 3);
      EXPECT_NEAR(clip->pictures[i].meanV - plain.pictures[i].meanV, towardsV, 3);
    }
  }
}

}  // namespace
