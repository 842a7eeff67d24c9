// The video decoders and the decode slot over camera_sim's clips: dispatch cases, the info
// prefix, and pictures equal to ffmpeg's framemd5 of the same stream.
#include "app_source_file.h"
#include "app_video_decoder.h"

#include <openssl/evp.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// TVV_BUILD_DIR must be defined by the build as a string literal, since it is joined to the path
// at compile time.
const std::string kCamera = TVV_BUILD_DIR "/camera_sim";

// Holds its own copy of the payload, so a record stays valid after the file store is destroyed and
// a case can alter one copy without touching the clip.
struct Record {
  app_source_frame_head head;
  std::vector<uint8_t> payload;
};

// The process id keeps test processes running at the same time apart. Within one process the same
// stem gives the same path, so each user removes its file before the name is needed again.
std::string tempName(const char *stem) {
  char name[64];
  std::snprintf(name, sizeof name, "/tmp/%s.%d", stem, int(getpid()));
  return name;
}

// The records of a clip camera_sim makes (from its first key frame on).
std::vector<Record> clip(const std::string &codec, int seconds = 2) {
  std::string path = tempName(("decoder_clip_" + codec).c_str());
  std::string command = kCamera + " --make-clip " + path + " --video-codec " + codec +
                        " --size 320x180 --fps 10 --seconds " + std::to_string(seconds);
  // Two seconds at 10 frames per second give the 20 records that the picture test counts on.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<Record> out;
  app_source_file *store = app_source_file_create(path.c_str());
  uint64_t progress = 0, bytes = 0;
  app_source_frame *f = nullptr;
  int r;
  // A result of 1 brings a frame, a negative one ends the loop, and anything else means calling
  // again. The payload is copied at once, before the next load.
  while ((r = app_source_file_load(store, &progress, &bytes, &f)) >= 0)
    if (r == 1) out.push_back({f->head, std::vector<uint8_t>(f->data, f->data + f->head.len)});
  app_source_file_destroy(store);
  std::remove(path.c_str());
  return out;
}

// Hashes only the visible bytes of each row, because the stride may include padding that ffmpeg's
// hash does not cover. The order is Y, U, V, with chroma sizes rounded up: 320x180 gives 57600
// luma bytes and two planes of 160x90, 86400 bytes in all.
std::string md5Planes(const app_video_picture &p) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (int y = 0; y < p.height; ++y) EVP_DigestUpdate(ctx, p.y + y * p.y_stride, size_t(p.width));
  for (int y = 0; y < (p.height + 1) / 2; ++y) EVP_DigestUpdate(ctx, p.u + y * p.u_stride, size_t((p.width + 1) / 2));
  for (int y = 0; y < (p.height + 1) / 2; ++y) EVP_DigestUpdate(ctx, p.v + y * p.v_stride, size_t((p.width + 1) / 2));
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// ffmpeg's framemd5 of the raw stream: the last field of every frame line.
std::vector<std::string> ffmpegMd5(const std::vector<Record> &records, const char *format) {
  std::string raw = tempName("decoder_raw");
  std::FILE *f = std::fopen(raw.c_str(), "wb");
  // The payloads joined end to end form the raw elementary stream that ffmpeg reads, which is why
  // the caller must name the format.
  for (auto &r : records) std::fwrite(r.payload.data(), 1, r.payload.size(), f);
  std::fclose(f);
  std::string command = std::string("ffmpeg -v error -f ") + format + " -i " + raw + " -f framemd5 - 2>/dev/null";
  std::FILE *out = popen(command.c_str(), "r");
  std::vector<std::string> hashes;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    // framemd5 starts with header lines marked by '#'; only the other lines describe frames.
    if (line[0] == '#') continue;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The hash is the last field and follows a space, so everything after the last space is taken.
    // Trailing newlines and spaces have to be stripped first, or the result would be empty.
    hashes.push_back(text.substr(text.rfind(' ') + 1));
  }
  pclose(out);
  std::remove(raw.c_str());
  return hashes;
}

// Owns a decode slot in its full or its plain form. The `full` passed to decode() is separate from
// the constructor's, so a plain slot needs false in both places.
struct Slot {
  app_video_decoder *slot;
  explicit Slot(bool full) : slot(full ? app_video_decoder_create() : app_video_decoder_create_plain()) {}
  ~Slot() { app_video_decoder_destroy(slot); }
  bool decode(const Record &r, app_video_picture *p, bool full = true) {
    return full ? app_video_decoder_decode(slot, &r.head, r.payload.data(), int(r.payload.size()), p)
                : app_video_decoder_decode_plain(slot, &r.head, r.payload.data(), int(r.payload.size()), p);
  }
};

TEST(VideoDecoder, PicturesEqualFfmpegs) {
  struct Codec {
    const char *name, *format;
  } codecs[] = {{"h264", "h264"}, {"h265", "hevc"}};
  for (auto &c : codecs) {
    auto records = clip(c.name);
    ASSERT_EQ(records.size(), 20u) << c.name;
    auto expected = ffmpegMd5(records, c.format);
    ASSERT_EQ(expected.size(), 20u) << c.name;
    Slot slot(true);
    auto picture = std::make_unique<app_video_picture>();
    // The picture is cleared for each record so that planes from the previous one cannot pass for
    // a new result. Record i must give picture i at once, which holds only while the clips have no
    // reordered frames.
    for (size_t i = 0; i < records.size(); ++i) {
      *picture = {};
      ASSERT_TRUE(slot.decode(records[i], picture.get())) << c.name << " " << i;
      EXPECT_EQ(picture->width, 320);
      EXPECT_EQ(picture->height, 180);
      EXPECT_EQ(md5Planes(*picture), expected[i]) << c.name << " picture " << i;
    }
  }
}

TEST(VideoDecoder, DispatchCases) {
  auto h264 = clip("h264");
  auto h265 = clip("h265");
  auto picture = std::make_unique<app_video_picture>();
  {
    // A stream that starts with other frames: nothing until its key frame.
    Slot slot(true);
    // Record 0 is the key frame. Records 1 to 4 are refused without it, yet record 1 decodes once
    // the key frame has gone in.
    for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(slot.decode(h264[i], picture.get()));
    EXPECT_TRUE(slot.decode(h264[0], picture.get()));
    EXPECT_TRUE(slot.decode(h264[1], picture.get()));
    // An H.265 other frame goes to the H.264 decoder and fails; an H.265 key frame replaces it.
    EXPECT_FALSE(slot.decode(h265[1], picture.get()));
    EXPECT_TRUE(slot.decode(h265[0], picture.get()));
    EXPECT_TRUE(slot.decode(h265[1], picture.get()));
    // A new resolution code on an other frame empties the slot.
    Record moved = h265[2];
    moved.head.resolution = 2;
    EXPECT_FALSE(slot.decode(moved, picture.get()));
    // This record carries the original code again and still fails: once emptied, the slot needs a
    // key frame to start over.
    EXPECT_FALSE(slot.decode(h265[3], picture.get()));
  }
  {
    // Plain form: the H.265 key frame reaches the H.264 decoder (only the code is compared).
    Slot slot(false);
    EXPECT_TRUE(slot.decode(h264[0], picture.get(), false));
    EXPECT_FALSE(slot.decode(h265[0], picture.get(), false));
  }
  {
    // JPEG: the placeholder answers true and fills nothing.
    Slot slot(true);
    // The payload is just the JPEG start and end markers, with no image between them.
    Record jpeg{};
    jpeg.head.type = 3;
    jpeg.payload = {0xFF, 0xD8, 0xFF, 0xD9};
    *picture = {};
    EXPECT_TRUE(slot.decode(jpeg, picture.get()));
    // True therefore does not promise a picture: a caller has to check the planes or the size
    // before using them.
    EXPECT_EQ(picture->y, nullptr);
    EXPECT_EQ(picture->width, 0);
  }
  {
    // The info prefix in front of a key frame: no blocks, the access unit follows.
    Slot slot(true);
    Record prefixed = h264[0];
    prefixed.head.info_flag = 0x64;
    // Sixteen bytes: the lead 0 0 0 1, a size field of 24, an unused-looking zero word, and a
    // block count of 0. With no blocks, the video starts at offset 16.
    std::vector<uint8_t> prefix = {0, 0, 0, 1, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    prefixed.payload.insert(prefixed.payload.begin(), prefix.begin(), prefix.end());
    EXPECT_TRUE(slot.decode(prefixed, picture.get()));
    prefixed.payload = prefix;  // nothing after offset 16
    EXPECT_FALSE(slot.decode(prefixed, picture.get()));
  }
}

// Appends the low byte first, as the info prefix stores its numbers: 96 becomes 60 00 00 00 in
// hex.
void putU32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

TEST(VideoDecoder, InfoPrefixBlocks) {
  auto picture = std::make_unique<app_video_picture>();
  app_source_frame_head head = {};
  head.info_flag = 0x64;
  // Builds the 16-byte prefix head with a size field of 96, the other accepted value besides the
  // 24 used in the dispatch cases. `n` is the number of blocks claimed, which the broken inputs
  // below set higher than what follows.
  auto prefix = [](uint32_t n) {
    std::vector<uint8_t> p = {0, 0, 0, 1};
    putU32(p, 96);
    putU32(p, 0);
    putU32(p, n);
    return p;
  };
  // A block is a 12-byte head (id, data length, a zero word) followed by its data without padding,
  // so 200 bytes of data take up 212.
  auto block = [](std::vector<uint8_t> &p, uint32_t id, std::vector<uint8_t> data) {
    putU32(p, id);
    putU32(p, uint32_t(data.size()));
    putU32(p, 0);
    p.insert(p.end(), data.begin(), data.end());
  };
  // 101 entries of 0x80001003: 100 kept.
  std::vector<uint8_t> many = prefix(103);
  // Block i is filled with the value i, so a stored entry shows which block it came from. The 103
  // blocks claimed are these 101 and the two after them.
  for (int i = 0; i < 101; ++i) block(many, 0x80001003, std::vector<uint8_t>(200, uint8_t(i)));
  block(many, 0x80001001, {1, 2, 3});
  block(many, 0x80001004, std::vector<uint8_t>(30, 4));
  many.insert(many.end(), {9, 9, 9});
  int size = int(many.size());
  // `size` goes in as the whole payload's length and comes back as what is left for the video,
  // here the three trailing 9s.
  const uint8_t *video = app_frame_info_parse(&head, many.data(), &size, picture.get());
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(video[0], 9);
  EXPECT_EQ(picture->info_1003_count, 100u);
  // The last slot holds block 99, so the first 100 are kept and the 101st is dropped. It is still
  // stepped over, or the two blocks after it would not be found.
  EXPECT_EQ(picture->info_1003[99][163], 99);
  EXPECT_EQ(picture->info_1001[2], 3);
  // Only three bytes were supplied, so the fourth keeps the zero it was created with.
  EXPECT_EQ(picture->info_1001[3], 0);
  EXPECT_EQ(picture->info_1004[19], 4);

  // Without a full lead and a known size field the payload counts as plain video and comes back
  // unchanged. Once those 8 bytes match it must be a prefix, so the 10-byte case, which ends
  // before the count at offset 12, gives null instead.
  struct Case {
    const char *name;
    std::vector<uint8_t> payload;
    bool same;  // the payload itself comes back
  } cases[] = {
      {"no lead", {0, 0, 1, 0, 24, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"other size field", {0, 0, 0, 1, 25, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"too short for a lead", {0, 0, 0, 1, 24}, true},
      {"too short for the count", {0, 0, 0, 1, 24, 0, 0, 0, 0, 0}, false},
  };
  for (auto &c : cases) {
    int n = int(c.payload.size());
    const uint8_t *r = app_frame_info_parse(&head, c.payload.data(), &n, picture.get());
    EXPECT_EQ(r == c.payload.data(), c.same) << c.name;
    if (!c.same) {
      EXPECT_EQ(r, nullptr) << c.name;
    }
  }
  // A block longer than what remains, and a missing block head.
  std::vector<uint8_t> broken = prefix(1);
  // The block claims 1000 bytes while only 10 follow.
  putU32(broken, 0x80001002);
  putU32(broken, 1000);
  putU32(broken, 0);
  broken.insert(broken.end(), 10, 0);
  size = int(broken.size());
  EXPECT_EQ(app_frame_info_parse(&head, broken.data(), &size, picture.get()), nullptr);
  std::vector<uint8_t> headless = prefix(2);
  // Two blocks are claimed, but after this one only 4 of the next head's 12 bytes remain.
  block(headless, 0x80001002, {1});
  headless.insert(headless.end(), 4, 0);
  size = int(headless.size());
  EXPECT_EQ(app_frame_info_parse(&head, headless.data(), &size, picture.get()), nullptr);
  // Without the flag the payload is the video.
  head.info_flag = 0;
  // The length has to be set again because the earlier calls share this variable and the parser
  // writes to it.
  size = int(many.size());
  EXPECT_EQ(app_frame_info_parse(&head, many.data(), &size, picture.get()), many.data());
}

// A stream with B-frames, as ffmpeg's libx264 makes it by default, split into access units.
std::vector<std::vector<uint8_t>> reorderedStream() {
  std::string path = tempName("decoder_bframes") + ".h264";
  std::string command =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 20 -c:v libx264 "
      "-bf 2 -x264-params log-level=error -f h264 " +
      path;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<uint8_t> bytes;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  std::remove(path.c_str());
  std::vector<std::vector<uint8_t>> units;
  AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  const uint8_t *at = bytes.data();
  int left = int(bytes.size());
  // If the parser or the context could not be made, the loop is skipped and the caller's count of
  // 20 units fails.
  while (parser && ctx) {
    uint8_t *unit = nullptr;
    int size = 0;
    int used = av_parser_parse2(parser, ctx, &unit, &size, at, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // The unit is copied because the parser may reuse its buffer on the next call.
    if (size > 0) units.emplace_back(unit, unit + size);
    // The check comes after the parse call on purpose: the parser recognises the end of a unit by
    // the start of the next, so the last unit comes out only when it is called once more with no
    // input.
    if (left == 0) break;
    at += used;
    left -= used;
  }
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return units;
}

TEST(VideoDecoder, ADecoderThatHoldsPicturesBackAnswersFalseThenTrue) {
  std::vector<std::vector<uint8_t>> units = reorderedStream();
  ASSERT_EQ(units.size(), 20u);
  app_h26x_decoder *decoder = app_h264_ffmpeg_decoder_create(0);
  ASSERT_NE(decoder, nullptr);
  auto picture = std::make_unique<app_video_picture>();
  std::vector<bool> answers;
  for (auto &unit : units) {
    *picture = {};
    // With B-frames the decoder must see later units before it can output in display order, so
    // false here means "not yet" and not a failure.
    answers.push_back(app_h264_ffmpeg_decoder_frame(decoder, unit.data(), int(unit.size()), picture.get()));
    if (answers.back()) {
      EXPECT_EQ(picture->width, 320);
      EXPECT_EQ(picture->height, 240);
    }
  }
  app_h264_ffmpeg_decoder_destroy(decoder);
  // The first unit gives no picture yet; from the reorder depth on, every unit gives one.
  ASSERT_FALSE(answers[0]);
  size_t first = 0;
  while (first < answers.size() && !answers[first]) ++first;
  // The first picture must come by the fourth unit. The decoder is never flushed, so the pictures
  // held back at the end do not appear: if `first` is 2, 18 of the 20 units answer true.
  ASSERT_LT(first, 4u);
  for (size_t i = first; i < answers.size(); ++i) EXPECT_TRUE(answers[i]) << i;
}

}  // namespace
