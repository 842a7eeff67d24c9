// The still-picture cache: pictures shown again come from memory, what it keeps stays within its
// size however many pictures pass through it, and it lets go of them all when asked.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "scene/module/image_loader.h"

namespace ppcs {
namespace {

// A folder of its own, gone with its files at the end of the case.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pictures.XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  bool isValid() const { return !path.empty(); }
  std::string filePath(const std::string& name) const { return path + "/" + name; }
};

size_t CostOf(int width, int height) {
  const size_t chroma = size_t((width + 1) / 2) * size_t((height + 1) / 2);
  return size_t(width) * size_t(height) * 5 + 2 * chroma;  // BGRA and I420
}

// A grey picture as PPM, of the given shade.
std::string WritePicture(const TempDir& dir, const std::string& name, int width, int height, int shade) {
  const std::string path = dir.filePath(name + ".ppm");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  const std::vector<unsigned char> pixels(size_t(width) * size_t(height) * 3, (unsigned char)shade);
  std::fwrite(pixels.data(), 1, pixels.size(), f);
  std::fclose(f);
  return path;
}

TEST(PictureCache, KeepsTheRecentlyUsedWithinItsSize) {
  // Pictures of which two fit in the cache and three do not.
  constexpr int kWidth = 1024;
  int height = 2;
  while (CostOf(kWidth, height + 2) * 5 <= kImageCacheBytes * 2) height += 2;
  ASSERT_GT(CostOf(kWidth, height) * 3, kImageCacheBytes);
  ASSERT_LE(CostOf(kWidth, height) * 2, kImageCacheBytes);
  int bigHeight = height;
  while (CostOf(kWidth, bigHeight) <= kImageCacheBytes) bigHeight += 64;

  struct Case {
    const char* what;
    std::vector<std::string> loads;                       // in turn; "big" is larger than the whole cache
    std::vector<std::pair<std::string, bool>> keptAfter;  // loaded once more, in turn: whether it came from memory
  };
  const Case cases[] = {
      {"the least recently used goes for a third", {"a", "b", "a", "c"}, {{"c", true}, {"a", true}, {"b", false}}},
      {"one larger than the cache is not kept and takes nothing", {"a", "big"}, {{"a", true}, {"big", false}}},
  };
  int shade = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.isValid());
    std::map<std::string, std::string> paths;
    std::map<std::string, std::shared_ptr<const BgraImage>> first;  // held: a new decode gets new memory
    for (const std::string& name : c.loads) {
      if (!paths.count(name))
        paths[name] = WritePicture(dir, name, kWidth, name == "big" ? bigHeight : height, 16 + shade++ % 200);
      auto image = LoadImageBgra(paths[name]);
      ASSERT_TRUE(image) << name;
      if (!first.count(name)) first[name] = image;
    }
    for (const auto& [name, kept] : c.keptAfter) {
      auto again = LoadImageBgra(paths[name]);
      ASSERT_TRUE(again) << name;
      EXPECT_EQ(again == first[name], kept) << name;
      EXPECT_EQ(again->pixels, first[name]->pixels) << name;
    }
  }
}

TEST(PictureCache, APictureChangedOnDiskIsDecodedAgain) {
  TempDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = WritePicture(dir, "p", 64, 32, 40);
  auto before = LoadImageBgra(path);
  ASSERT_TRUE(before);
  ASSERT_EQ(WritePicture(dir, "p", 64, 48, 200), path);  // another size: the file's size changes
  auto after = LoadImageBgra(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->height, 48u);
  EXPECT_NE(after->pixels, before->pixels);
  EXPECT_FALSE(LoadImageBgra(dir.filePath("missing.ppm")));
}

TEST(PictureCache, LetsGoOfEveryPictureWhenAskedAndDecodesThemAgainLater) {
  TempDir dir;
  ASSERT_TRUE(dir.isValid());
  ForgetPictures();  // what earlier cases left
  const std::string a = WritePicture(dir, "a", 64, 32, 40), b = WritePicture(dir, "b", 30, 20, 90);
  auto held = LoadImageBgra(a);
  ASSERT_TRUE(held);
  ASSERT_TRUE(LoadImageBgra(b));
  ASSERT_EQ(LoadImageBgra(a), held) << "kept before it is let go";

  EXPECT_EQ(ForgetPictures(), CostOf(64, 32) + CostOf(30, 20));
  EXPECT_EQ(ForgetPictures(), 0u) << "nothing is kept after";
  // A picture a caller holds stays whole; the next load decodes the file again and keeps it.
  EXPECT_EQ(held->pixels.size(), size_t(64) * 32 * 4);
  auto again = LoadImageBgra(a);
  ASSERT_TRUE(again);
  EXPECT_NE(again, held);
  EXPECT_EQ(again->pixels, held->pixels);
  EXPECT_EQ(LoadImageBgra(a), again);
  EXPECT_EQ(ForgetPictures(), CostOf(64, 32));
}

// One picture through FFmpeg's own encoder, as a file; empty when this FFmpeg has no such encoder.
// It is black, or of a grey `shade` (the first plane's bytes: the luma, or every RGB byte).
std::string WriteEncoded(const TempDir& dir, const std::string& name, AVCodecID id, AVPixelFormat format, int width,
                         int height, int shade = 0) {
  const AVCodec* codec = avcodec_find_encoder(id);
  if (!codec) return {};
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::string path;
  ctx->width = frame->width = width;
  ctx->height = frame->height = height;
  ctx->pix_fmt = format;
  frame->format = format;
  ctx->time_base = {1, 25};
  if (avcodec_open2(ctx, codec, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0) {
    ptrdiff_t linesizes[4] = {};
    for (int p = 0; p < 4; ++p) linesizes[p] = frame->linesize[p];
    av_image_fill_black(frame->data, linesizes, format, AVCOL_RANGE_JPEG, width, height);
    if (shade)
      for (int row = 0; row < height; ++row)
        std::memset(frame->data[0] + row * frame->linesize[0], shade, frame->linesize[0]);
    if (avcodec_send_frame(ctx, frame) >= 0 && avcodec_send_frame(ctx, nullptr) >= 0 &&
        avcodec_receive_packet(ctx, packet) >= 0) {
      path = dir.filePath(name);
      if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(packet->data, 1, size_t(packet->size), f);
        std::fclose(f);
      } else {
        path.clear();
      }
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return path;
}

// What FFmpeg logs while it is watched: "probed" lines say that every demuxer looked at a file;
// warnings would reach the station's terminal.
class FfmpegLog {
 public:
  FfmpegLog() {
    Lines().clear();
    Warnings().clear();
    level_ = av_log_get_level();
    av_log_set_level(AV_LOG_DEBUG);
    av_log_set_callback(&Take);
  }
  ~FfmpegLog() {
    av_log_set_callback(&av_log_default_callback);
    av_log_set_level(level_);
  }
  std::string text() const {
    std::lock_guard lock(Mutex());
    return Lines();
  }
  // The warnings, each after the name of the part of FFmpeg that gave it ("swscaler: ...").
  std::string warnings() const {
    std::lock_guard lock(Mutex());
    return Warnings();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::string& Lines() {
    static std::string lines;
    return lines;
  }
  static std::string& Warnings() {
    static std::string lines;
    return lines;
  }
  static void Take(void* avcl, int level, const char* format, va_list args) {
    if (level > AV_LOG_DEBUG) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    const AVClass* part = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
    std::lock_guard lock(Mutex());
    Lines() += line;
    if (level <= AV_LOG_WARNING) Warnings() += std::string(part ? part->item_name(avcl) : "") + ": " + line;
  }
  int level_ = AV_LOG_INFO;
};

TEST(PictureFormat, KnownPicturesAreReadByTheirOwnDemuxerWithoutProbing) {
  struct Case {
    const char* file;
    AVCodecID codec;
    AVPixelFormat format;
    const char* demuxer;  // null: not known here, every demuxer probes it
  };
  const Case cases[] = {
      {"still.png", AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24, "png_pipe"},
      {"still.jpg", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, "jpeg_pipe"},
      {"still.bmp", AV_CODEC_ID_BMP, AV_PIX_FMT_BGR24, "bmp_pipe"},
      {"still.ppm", AV_CODEC_ID_PPM, AV_PIX_FMT_RGB24, "ppm_pipe"},
      {"still.pgm", AV_CODEC_ID_PGM, AV_PIX_FMT_GRAY8, "pgm_pipe"},
      {"jpeg-named.png", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, "jpeg_pipe"},  // the bytes decide
      {"still.tiff", AV_CODEC_ID_TIFF, AV_PIX_FMT_RGB24, nullptr},
  };
  TempDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = WriteEncoded(dir, c.file, c.codec, c.format, 48, 32);
    if (path.empty()) {
      ADD_FAILURE() << "FFmpeg could not write the picture";
      continue;
    }
    const AVInputFormat* named = PictureFormatOf(path);
    EXPECT_STREQ(named ? named->name : nullptr, c.demuxer);
    FfmpegLog log;
    const auto image = LoadImageBgra(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 48u);
    EXPECT_EQ(image->height, 32u);
    EXPECT_EQ(log.text().find("probed") == std::string::npos, c.demuxer != nullptr) << log.text();
  }
}

// Pictures keep their greys as written (a JPEG's are full range) and the conversion has nothing
// to warn about: its warning would reach the terminal with every picture a camera position shows.
// (This FFmpeg's JPEG decoder says "EOI missing" about whole files too; that one is not ours.)
TEST(PictureFormat, GreysStayAsWrittenWithoutFfmpegWarnings) {
  struct Case {
    const char* file;
    AVCodecID codec;
    AVPixelFormat format;
  };
  const Case cases[] = {
      {"still.jpg", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P},
      {"still444.jpg", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ444P},
      {"still.png", AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24},
  };
  TempDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Case& c : cases) {
    for (const int shade : {24, 128, 235}) {
      SCOPED_TRACE(std::string(c.file) + " in grey " + std::to_string(shade));
      const std::string path = WriteEncoded(dir, std::to_string(shade) + c.file, c.codec, c.format, 48, 32, shade);
      ASSERT_FALSE(path.empty()) << "FFmpeg could not write the picture";
      FfmpegLog log;
      const auto image = LoadImageBgra(path);
      ASSERT_TRUE(image);
      EXPECT_EQ(log.warnings().find("swscaler"), std::string::npos) << log.warnings();
      const uint8_t* middle = image->pixels.data() + (size_t(16) * image->width + 24) * 4;
      for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(middle[channel], shade, 3) << channel;
    }
  }
}

TEST(PictureFormat, OtherFilesAreLeftToFfmpeg) {
  TempDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""}, {"text", "Pictures of the gate\n"}, {"a P without a kind", "P9 4 4\n"}, {"BM alone", "BM"}};
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    const std::string path = dir.filePath("file");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    EXPECT_EQ(PictureFormatOf(path), nullptr);
    EXPECT_FALSE(LoadImageBgra(path));
  }
  EXPECT_EQ(PictureFormatOf(dir.filePath("missing")), nullptr);
}

}  // namespace
}  // namespace ppcs
