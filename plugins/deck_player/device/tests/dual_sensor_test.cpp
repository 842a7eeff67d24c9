/*
 * Builds small recordings from really encoded pictures and runs them through the dual-sensor
 * split, the duplicate check, the cache upgrade and the closing of a live recording. A packed
 * picture stacks both sensors, dark half on top and light half below, so the mean luma after a
 * split shows which half went to which channel. The helpers encode pictures, wrap them in records
 * and decode them again; the tests then compare the records, file attributes and log lines that
 * the device code leaves behind.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "device/cache_commit.h"
#include "device/dual_sensor.h"
#include "device/file_attributes.h"
#include "device/qel_device.h"
#include "device/qel_device_state.h"
#include "recording_fixture.h"

namespace deck_player {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Coded pictures of one size: the upper half dark (luma 60), the lower half light (luma 200).
std::vector<std::vector<uint8_t>> EncodePictures(AVCodecID id, int width, int height, int count,
                                                 std::vector<bool>* keys) {
  // Stays empty when the encoder is missing or does not open, which callers take as failure.
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder(id);
  if (!codec) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  c->pix_fmt = id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, 15};
  // Asks for a key frame at least every fourth picture, so that a longer run holds both key and
  // dependent pictures.
  c->gop_size = 4;
  // Without B-frames the packets come out in picture order, so packet n belongs to picture n.
  c->max_b_frames = 0;
  if (id == AV_CODEC_ID_H264) {
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  AVFrame* f = av_frame_alloc();
  f->width = width;
  f->height = height;
  f->format = c->pix_fmt;
  av_frame_get_buffer(f, 32);
  AVPacket* p = av_packet_alloc();
  // Takes out whatever packets are ready. The key flag is stored together with its packet, so both
  // vectors share one index.
  auto drain = [&] {
    while (avcodec_receive_packet(c, p) == 0) {
      out.emplace_back(p->data, p->data + p->size);
      if (keys) keys->push_back(p->flags & AV_PKT_FLAG_KEY);
      av_packet_unref(p);
    }
  };
  for (int n = 0; n < count; ++n) {
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame its own copy before it is overwritten.
    av_frame_make_writable(f);
    for (int y = 0; y < height; ++y) std::memset(f->data[0] + y * f->linesize[0], y < height / 2 ? 60 : 200, width);
    // Chroma has half the rows, rounded up: a height of 33 gives 17. The value 128 + n makes
    // successive pictures differ.
    for (int y = 0; y < (height + 1) / 2; ++y) {
      std::memset(f->data[1] + y * f->linesize[1], 128 + n, (width + 1) / 2);
      std::memset(f->data[2] + y * f->linesize[2], 128, (width + 1) / 2);
    }
    f->pts = n;
    avcodec_send_frame(c, f);
    drain();
  }
  // A null frame tells the encoder that input has ended, so the drain after it gets any packets
  // still held back.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// The head is taken by value: start code, length and time flag are filled in here, and the other
// fields stay as the caller set them. The length counts the payload alone; a stored time adds 8
// bytes between head and payload that it does not include.
void WriteRecord(std::ofstream& out, app_source_frame_head head, const std::vector<uint8_t>& payload, bool withTime,
                 uint64_t time) {
  head.start_code = APP_SOURCE_START_CODE;
  head.len = uint32_t(payload.size());
  head.time_flag = withTime ? APP_SOURCE_TIME_FLAG_STORED : 0;
  uint8_t bytes[APP_SOURCE_HEAD_SIZE];
  app_source_head_encode(&head, bytes);
  out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  if (withTime) out.write(reinterpret_cast<const char*>(&time), 8);
  out.write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
}

// The default size is two 1280x720 pictures stacked, hence the height of 1440.
struct Packed {
  int fps = 15;
  int width = 1280, height = 1440;
  int frames = 6;
  bool extension = false;
  AVCodecID codec = AV_CODEC_ID_H264;
};

// A packed two-sensor file: each picture followed by an A-law record, times stored.
bool WritePacked(const std::string& path, const Packed& spec) {
  std::vector<bool> keys;
  const auto pictures = EncodePictures(spec.codec, spec.width, spec.height, spec.frames, &keys);
  if (pictures.empty()) return false;
  std::ofstream out(path, std::ios::binary);
  for (size_t n = 0; n < pictures.size(); ++n) {
    app_source_frame_head head{};
    // Type 3 marks MJPEG, 0 an H.264 key frame and 1 any other H.264 picture; the audio records
    // below use 7.
    head.type = spec.codec == AV_CODEC_ID_MJPEG ? 3 : (keys[n] ? 0 : 1);
    head.frame_rate = uint16_t(spec.fps);
    std::vector<uint8_t> payload = pictures[n];
    if (spec.extension) {
      // 00 00 00 01, kind 24, one entry whose data is 4 bytes: the picture starts at 32.
      std::vector<uint8_t> prefix(32, 0);
      prefix[3] = 1;
      prefix[4] = 24;
      prefix[12] = 1;
      prefix[20] = 4;
      payload.insert(payload.begin(), prefix.begin(), prefix.end());
    }
    // Picture and audio of one step share a time: 1000, 1066, 1132 and so on, in steps of 66.
    WriteRecord(out, head, payload, true, 1000 + n * 66);
    app_source_frame_head audio{};
    audio.type = 7;
    WriteRecord(out, audio, std::vector<uint8_t>(320, uint8_t(n)), true, 1000 + n * 66);
  }
  return bool(out);
}

// Width, height and mean luma of the first picture of `records` that decodes.
struct Picture {
  int width = 0, height = 0;
  double luma = 0;
};
Picture DecodeFirst(const std::vector<const Record*>& records) {
  // Keeps zero size and luma if nothing decodes, which the callers' size checks then report.
  Picture result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  avcodec_open2(c, codec, nullptr);
  AVPacket* p = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  for (const Record* r : records) {
    // The packet only borrows the record's bytes, so the records must outlive the loop. The cast
    // is needed because the packet's data pointer is not const.
    p->data = const_cast<uint8_t*>(r->payload.data());
    p->size = int(r->payload.size());
    avcodec_send_packet(c, p);
    if (avcodec_receive_frame(c, f) == 0) {
      result.width = f->width;
      result.height = f->height;
      double sum = 0;
      // Rows are stepped by linesize but read only up to the width, which keeps padding bytes out
      // of the mean.
      for (int y = 0; y < f->height; ++y)
        for (int x = 0; x < f->width; ++x) sum += f->data[0][y * f->linesize[0] + x];
      result.luma = sum / (double(f->width) * f->height);
      break;
    }
  }
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&c);
  return result;
}

class DualSensor : public UserFolderTest {
 protected:
  void SetUp() override {
    UserFolderTest::SetUp();
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics
  }
};

TEST_F(DualSensor, PackedFileBecomesTwoChannelsWithAudioInPlace) {
  struct Case {
    const char* what;
    Packed spec;
    int wantFps;
  } cases[] = {{"15 fps", Packed{}, 15},
               {"75 fps in the header", Packed{.fps = 75}, 15},
               {"10 fps with a camera extension", Packed{.fps = 10, .extension = true}, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = root_ + "/packed.zr", out = root_ + "/split.zr";
    ASSERT_TRUE(WritePacked(in, c.spec));
    std::string error;
    ASSERT_TRUE(RepackDualSensorFrames(in, out, error)) << error;
    const auto records = ReadRecords(out);
    // Spells the file order as text, 'a' for audio and the channel digit for a picture. Six packed
    // pictures, each followed by audio, must read as "01a" six times.
    std::string pattern;
    std::vector<const Record*> channel[2];
    for (const auto& r : records) {
      if (r.head.type == 7) {
        pattern += 'a';
        EXPECT_EQ(r.payload.size(), 320u);
        continue;
      }
      ASSERT_TRUE(r.head.type == 0 || r.head.type == 1);
      // Has to stop the test here, since the channel is used below as an index into an array of
      // two.
      ASSERT_LT(r.head.channel, 2);
      // Channel 0 carries version 0x83 and channel 1 carries 0x84.
      EXPECT_EQ(r.head.version, 0x83 + r.head.channel);
      EXPECT_EQ(r.head.frame_rate, c.wantFps);
      EXPECT_TRUE(r.hasTime);
      pattern += char('0' + r.head.channel);
      // These pointers lead into records, which must stay unchanged until both channels are
      // decoded.
      channel[r.head.channel].push_back(&r);
    }
    EXPECT_EQ(pattern, "01a01a01a01a01a01a");
    EXPECT_EQ(channel[0].front()->head.type, 0) << "each channel starts with a key frame";
    const Picture upper = DecodeFirst(channel[0]), lower = DecodeFirst(channel[1]);
    EXPECT_EQ(upper.width, 1280);
    EXPECT_EQ(upper.height, 720);
    EXPECT_EQ(lower.height, 720);
    // Coding is lossy, so the mean may drift by up to 6 from the painted value; the halves are 140
    // apart and cannot be confused.
    EXPECT_NEAR(upper.luma, 60, 6);
    EXPECT_NEAR(lower.luma, 200, 6);
  }
}

TEST_F(DualSensor, AFailedSplitLeavesTheSourceAsItWas) {
  const std::string in = root_ + "/odd.zr", out = root_ + "/odd.split";
  // An MJPEG picture of odd height.
  ASSERT_TRUE(WritePacked(in, Packed{.width = 64, .height = 33, .frames = 2, .codec = AV_CODEC_ID_MJPEG}));
  const uint64_t size = FileSize(in);
  std::string error;
  EXPECT_FALSE(RepackDualSensorFrames(in, out, error));
  EXPECT_EQ(error, "decode packed HX51 frame failed");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(FileSize(in), size);

  // The same string is reused, so this also shows that a new failure replaces the earlier text.
  EXPECT_FALSE(RepackDualSensorFrames(root_ + "/missing.zr", out, error));
  EXPECT_EQ(error, "open decoded ZR repack file failed");
}

TEST_F(DualSensor, DuplicateStreamsAreDetectedAndUpgraded) {
  std::vector<bool> keys;
  const auto pictures = EncodePictures(AV_CODEC_ID_H264, 320, 480, 4, &keys);
  ASSERT_FALSE(pictures.empty());
  // Writes each picture once per channel. For distinct streams one byte of channel 1 is flipped,
  // so the sizes still match and only the content tells the channels apart.
  auto write = [&](const std::string& path, bool same) {
    std::ofstream out(path, std::ios::binary);
    for (size_t n = 0; n < pictures.size(); ++n)
      for (int ch = 0; ch < 2; ++ch) {
        app_source_frame_head head{};
        head.type = keys[n] ? 0 : 1;
        head.version = uint8_t(0x83 + ch);
        head.channel = uint8_t(ch);
        auto payload = pictures[n];
        if (!same && ch == 1) payload.back() ^= 0x5a;
        WriteRecord(out, head, payload, false, 0);
      }
  };
  const std::string duplicate = root_ + "/dup.zr", distinct = root_ + "/distinct.zr";
  write(duplicate, true);
  write(distinct, false);
  EXPECT_TRUE(HasDuplicateDualStreams(duplicate));
  EXPECT_FALSE(HasDuplicateDualStreams(distinct));
  // The bytes are the same as in the duplicate, so the differing answer depends on the file name.
  fs::copy_file(duplicate, root_ + "/dup.mp4");
  EXPECT_FALSE(HasDuplicateDualStreams(root_ + "/dup.mp4"));

  const DualSensorFormat distinctFormat = DetectDualSensorFormat(distinct);
  EXPECT_TRUE(distinctFormat.independent);
  EXPECT_EQ(distinctFormat.channels, 2);
  const uint64_t distinctSize = FileSize(distinct);
  // True also means that there was nothing to upgrade.
  EXPECT_TRUE(UpgradeDualSensorCache(distinct));
  EXPECT_EQ(FileSize(distinct), distinctSize) << "independent streams are left alone";

  const DualSensorFormat dup = DetectDualSensorFormat(duplicate);
  EXPECT_TRUE(dup.duplicate);
  EXPECT_FALSE(dup.independent);
  LogLines log;
  ASSERT_TRUE(UpgradeDualSensorCache(duplicate));
  EXPECT_EQ(log.Count(LOG_INFO, "HX51 ZR cache upgraded to explicit dual streams: " + duplicate), 1);
  std::string marker;
  ASSERT_EQ(FileAttributes::GetAttribute(duplicate, "dual_sensor_zr_format", marker), 0);
  EXPECT_EQ(marker, "split_v3");
  EXPECT_FALSE(fs::exists(duplicate + ".dual_sensor.part"));
  // Each channel held the whole stacked picture before; now they hold different halves, so the
  // file counts as independent.
  const DualSensorFormat upgraded = DetectDualSensorFormat(duplicate);
  EXPECT_TRUE(upgraded.marked);
  EXPECT_TRUE(upgraded.independent);
}

TEST_F(DualSensor, StitchedLiveRecordingIsSplitOnClose) {
  const std::string packed = root_ + "/live.zr";
  ASSERT_TRUE(WritePacked(packed, Packed{.frames = 4}));
  QelDevice device(9);
  device.UpdateDeviceInfo({{"id", "HX51CAM"}});
  device.state().live.state().recording.multiSensor = true;
  device.SwitchRecordLive(1, 60);
  for (const auto& r : ReadRecords(packed)) {
    app_source_frame f{};
    f.head = r.head;
    // The frame gets the bare payload without the stored time, so the flag announcing one must not
    // go along.
    f.head.time_flag = 0;
    app_source_frame_reserve(&f, r.payload.size());
    std::memcpy(f.data, r.payload.data(), r.payload.size());
    device.RecordLiveRunFrame(&f, 0);
    // The data is gone after this, so the recorder has to be finished with it when
    // RecordLiveRunFrame returns.
    app_source_frame_free(&f);
  }
  LogLines log;
  device.SwitchRecordLive(0, 0);
  const auto files = FilesUnder(user_ + "/RecordPlayVideos/HX51CAM");
  // A single file shows that the split took the recording's place and left no second file beside
  // it.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(log.Count(LOG_INFO, "HX51 live recording converted to independent dual streams"), 1);
  std::string marker;
  ASSERT_EQ(FileAttributes::GetAttribute(files[0], "dual_sensor_zr_format", marker), 0);
  EXPECT_EQ(marker, "split_v3");
  int channels[2] = {};
  for (const auto& r : ReadRecords(files[0]))
    if (r.head.type <= 1) ++channels[r.head.channel & 1];
  EXPECT_EQ(channels[0], 4);
  EXPECT_EQ(channels[1], 4);
}

}  // namespace
}  // namespace deck_player
