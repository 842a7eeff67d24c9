// The frame record: classification, the reading rules of recording files, the store and the
// normalisation of times.
#include "app_source_file.h"
#include "app_source_frame.h"
#include "app_voice_coder.h"
#include "source_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using fixture::Rec;

namespace {

// Every other field is zero and there is no payload, so this suits functions that look at the
// header alone.
app_source_frame headerOnly(uint8_t type, uint8_t version, uint8_t channel) {
  app_source_frame f = {};
  f.head.type = type;
  f.head.version = version;
  f.head.channel = channel;
  return f;
}

// Kind 0 is video, 1 is audio and 255 is neither. Key frames occur just among the video types 0, 3
// and 16. The rate is 8000 unless the type is 12, 13 or 15, so video and unknown types answer 8000
// too, and a null frame gets the same answers as an unknown one.
TEST(FrameRecord, ClassificationTable) {
  struct Case {
    uint8_t type;
    int kind;
    int rate;
    bool key;
  } cases[] = {{0, 0, 8000, true},     {1, 0, 8000, false},    {3, 0, 8000, true},     {16, 0, 8000, true},
               {17, 0, 8000, false},   {6, 1, 8000, false},    {7, 1, 8000, false},    {8, 1, 8000, false},
               {9, 1, 8000, false},    {10, 1, 8000, false},   {12, 1, 16000, false},  {13, 1, 16000, false},
               {14, 1, 8000, false},   {15, 1, 16000, false},  {11, 255, 8000, false}, {2, 255, 8000, false},
               {99, 255, 8000, false}, {100, 255, 8000, false}};
  for (const Case &c : cases) {
    app_source_frame f = headerOnly(c.type, 0, 0);
    EXPECT_EQ(app_source_frame_kind(&f), c.kind) << int(c.type);
    EXPECT_EQ(app_source_frame_media_type(&f), c.kind) << int(c.type);
    EXPECT_EQ(app_source_frame_sample_rate(&f), c.rate) << int(c.type);
    EXPECT_EQ(app_source_type_is_key(c.type), c.key) << int(c.type);
  }
  EXPECT_EQ(app_source_frame_kind(nullptr), 255);
  EXPECT_EQ(app_source_frame_sample_rate(nullptr), 8000);
  EXPECT_EQ(app_source_frame_channel(nullptr), 0);
}

// The same channel byte reads differently by version: under 0x85 a 2 stays 2 but a 1 becomes 0,
// and under 0x00 a 3 becomes 0. Channel and sensor part ways in the 0x90 rows, where 6 gives
// sensor 2 and 17 gives sensor 1.
TEST(FrameRecord, ChannelAndSensor) {
  struct Case {
    uint8_t version, channel;
    int expectChannel, expectSensor;
  } cases[] = {{0x85, 2, 2, 2}, {0x85, 1, 0, 0}, {0x90, 6, 6, 2}, {0x83, 0, 0, 0},
               {0x8A, 7, 7, 7}, {0x8B, 8, 0, 0}, {0x00, 3, 0, 0}, {0x90, 17, 17, 1}};
  for (const Case &c : cases) {
    app_source_frame f = headerOnly(1, c.version, c.channel);
    EXPECT_EQ(app_source_frame_channel(&f), c.expectChannel) << std::hex << int(c.version) << " " << int(c.channel);
    EXPECT_EQ(app_source_frame_sensor(&f), c.expectSensor) << std::hex << int(c.version) << " " << int(c.channel);
  }
}

TEST(FrameRecord, SizesAndHeaderRoundTrip) {
  Rec r;
  r.len = 100;
  r.timeFlag = 0xFD;
  r.timeMs = 1700000123456;
  // 32 header bytes, 8 bytes of stored time and 100 of payload. With flag 0xFF the 8 time bytes
  // are not there, which leaves 132.
  EXPECT_EQ(fixture::bytes(r).size(), 140u);
  r.timeFlag = 0xFF;
  EXPECT_EQ(fixture::bytes(r).size(), 132u);

  // Every field lands at its offset, little-endian.
  app_source_frame_head h = {};
  // Multi-byte fields get a different value in each byte, so a swapped order or a shifted offset
  // shows up in the comparison. Bytes 24, 25 and 29 belong to nothing set here and must come out
  // as zero.
  h.start_code = APP_SOURCE_START_CODE;
  h.type = 16;
  h.streamid = 4;
  h.timestamp_ms = 0x1234;
  h.timestamp = 0x01020304;
  h.frame_no = 0x0A0B0C0D;
  h.len = 0x00112233;
  h.version = 0x90;
  h.resolution = 6;
  h.time_flag = 0xFD;
  h.info_flag = 'd';
  h.channel = 3;
  h.reserved27 = 7;
  h.frame_rate = 25;
  h.reserved30 = 0xBEEF;
  uint8_t b[32];
  app_source_head_encode(&h, b);
  const uint8_t expect[32] = {0x55, 0xAA, 0x15, 0xA8, 16,   4,    0x34, 0x12, 0x04, 0x03, 0x02,
                              0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x33, 0x22, 0x11, 0x00, 0x90, 6,
                              0xFD, 'd',  0,    0,    3,    7,    25,   0,    0xEF, 0xBE};
  EXPECT_EQ(std::memcmp(b, expect, 32), 0);
  app_source_frame_head back = {};
  app_source_head_decode(b, &back);
  // Compares the whole struct, which works because both sides start zeroed: fields that were not
  // set are equal as well.
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

// Reads every record of a file through the store's parser: (type, frame_no) pairs.
std::vector<std::pair<int, uint32_t>> parse(const std::string &contents) {
  // Declared before the store is made and removed on return, so the file is there for as long as
  // the store reads it.
  fixture::TempFile file(contents);
  app_source_file *store = app_source_file_create(file.path.c_str());
  EXPECT_NE(store, nullptr);
  std::vector<std::pair<int, uint32_t>> out;
  uint64_t progress = 0, bytes = 0;
  // A load gives 1 for a record and a negative value at the end; other answers just go round
  // again. The guard keeps a parser that makes no headway from hanging the test.
  for (int guard = 0; guard < 10000; ++guard) {
    app_source_frame *f = nullptr;
    int r = app_source_file_load(store, &progress, &bytes, &f);
    if (r < 0) break;
    if (r == 1) {
      out.emplace_back(f->head.type, f->head.frame_no);
      EXPECT_EQ(f->data[0], 0xAB);
    }
  }
  // Holds for an empty file and for pure garbage too: progress reaches 100 whenever the input is
  // used up, whether or not a record was found.
  EXPECT_EQ(progress, 100u);
  EXPECT_LE(bytes, contents.size());
  app_source_file_destroy(store);
  return out;
}

TEST(RecordReading, Rules) {
  using Seq = std::vector<std::pair<int, uint32_t>>;
  // The default payload is 16 bytes, so a record takes 48 bytes, or 56 with a stored time. The cut
  // rows below follow from that: 40 bytes end halfway through the payload, 20 bytes end inside the
  // header.
  auto rec = [](uint8_t type, uint32_t no, uint8_t timeFlag = 0) {
    Rec r;
    r.type = type;
    r.frameNo = no;
    r.timeFlag = timeFlag;
    return fixture::bytes(r);
  };
  std::string twoKeys = rec(0, 1) + rec(1, 2);
  // A complete 32-byte header with a valid start code, type and frame number, but a length of
  // 0xFFFFFFFF. The reader must give up on it and still find the two records behind it.
  std::string hugeHeader = rec(0, 9).substr(0, 16) + std::string("\xFF\xFF\xFF\xFF", 4) + std::string(12, '\0');
  // 32 bytes, as long as a header, with the first byte of a start code next to last. The byte
  // after it does not fit, so the search has to go on past it.
  std::string fiftyFive(30, '\x11');
  fiftyFive += std::string("\x55\x11", 2);
  // Nothing counts until a key frame has come: audio 1, inter 2, key 3, audio 4 gives just 3 and
  // 4. Garbage later on does not close the stream again, so inter frame 2 is kept after 45 stray
  // bytes.
  struct Case {
    const char *name;
    std::string contents;
    Seq expect;
  } cases[] = {
      {"plain", twoKeys + rec(7, 3), {{0, 1}, {1, 2}, {7, 3}}},
      {"stored time", rec(0, 1, 0xFD) + rec(1, 2, 0xFD), {{0, 1}, {1, 2}}},
      {"three stray bytes", std::string("\x01\x02\x03", 3) + twoKeys, {{0, 1}, {1, 2}}},
      {"0x55 at offset 30", fiftyFive + twoKeys, {{0, 1}, {1, 2}}},
      {"a partial start code then a record", std::string("\x55\xAA\x15", 3) + twoKeys, {{0, 1}, {1, 2}}},
      {"garbage between records", rec(0, 1) + std::string(45, '\x07') + rec(1, 2), {{0, 1}, {1, 2}}},
      {"last payload cut short", twoKeys + rec(1, 3).substr(0, 40), {{0, 1}, {1, 2}}},
      {"last header cut short", twoKeys + rec(1, 3).substr(0, 20), {{0, 1}, {1, 2}}},
      {"audio and inter frames before the first key frame",
       rec(7, 1) + rec(1, 2) + rec(0, 3) + rec(7, 4),
       {{0, 3}, {7, 4}}},
      {"JPEG opens", rec(1, 1) + rec(3, 2), {{3, 2}}},
      {"H.265 opens", rec(17, 1) + rec(16, 2) + rec(17, 3), {{16, 2}, {17, 3}}},
      {"a header claiming 4 GiB is garbage", hugeHeader + twoKeys, {{0, 1}, {1, 2}}},
      {"nothing but garbage", std::string(100, '\x42'), {}},
      {"empty", "", {}},
  };
  for (auto &c : cases) EXPECT_EQ(parse(c.contents), c.expect) << c.name;
}

// The store is made without a path, and `frame` is the one that the tests read into, freed once at
// the end.
struct Store : ::testing::Test {
  app_source_file *store = app_source_file_create(nullptr);
  app_source_frame frame = {};
  void TearDown() override {
    app_source_frame_free(&frame);
    app_source_file_destroy(store);
  }
  // Normalises and stores one record built from `r`; answers the stored header.
  app_source_frame_head put(const Rec &r) {
    app_source_frame f = {};
    f.head.type = r.type;
    f.head.frame_no = r.frameNo;
    f.head.len = r.len;
    f.head.version = r.version;
    f.head.channel = r.channel;
    f.head.time_flag = r.timeFlag;
    f.head.timestamp = r.timestamp;
    f.head.timestamp_ms = r.timestampMs;
    f.head.frame_rate = r.frameRate;
    f.time_ms = r.timeMs;
    // The vector owns the payload, so `f` must not go to app_source_frame_free.
    std::vector<uint8_t> payload(r.len, 0x11);
    f.data = payload.data();
    f.capacity = payload.size();
    // A stored record takes 40 bytes plus the payload whatever its time flag was, since the store
    // adds the 8-byte time. The write also changes `f` in place, which is why the header and the
    // time are taken from it afterwards.
    EXPECT_EQ(app_source_file_write(store, &f), int64_t(40 + r.len));
    app_source_frame_head h = f.head;
    h.start_code = APP_SOURCE_START_CODE;
    last_time_ms = f.time_ms;
    return h;
  }
  int64_t last_time_ms = 0;
};

// 0 means that more may come, -1 that the store is marked as ended and has been read to its end.
TEST_F(Store, ReadAnswersNothingYetThenTheEnd) {
  EXPECT_EQ(app_source_file_read(store, &frame), 0);
  app_source_file_mark_ended(store);
  EXPECT_EQ(app_source_file_read(store, &frame), -1);
}

TEST_F(Store, CameraTimeBecomesMilliseconds) {
  Rec r;
  r.timeFlag = 0xFF;
  r.timestamp = 1700000123;
  r.timestampMs = 456;
  // 1700000123 s and 456 ms become the full time 1700000123456. The 32-bit timestamp keeps the low
  // part, 123456, the flag changes from 0xFF to 0xFD, and timestamp_ms now holds the frame's
  // duration, 1000 / 15 = 66.
  app_source_frame_head h = put(r);
  EXPECT_EQ(h.timestamp, 123456u);
  EXPECT_EQ(h.time_flag, 0xFD);
  EXPECT_EQ(h.timestamp_ms, 66);
  EXPECT_EQ(last_time_ms, 1700000123456);
  ASSERT_EQ(app_source_file_read(store, &frame), 40 + 16);
  EXPECT_EQ(frame.head.timestamp, 123456u);
  EXPECT_EQ(frame.time_ms, 1700000123456);
  EXPECT_EQ(frame.head.start_code, APP_SOURCE_START_CODE);
  EXPECT_EQ(frame.capacity, 16u);
}

TEST_F(Store, SynthesisedClocks) {
  // Three channel-0 frames at 15 fps.
  const uint32_t expected[] = {0, 67, 133};
  for (uint32_t i = 0; i < 3; ++i) {
    Rec r;
    r.frameNo = i;
    app_source_frame_head h = put(r);
    EXPECT_EQ(h.timestamp, expected[i]);
    EXPECT_EQ(h.timestamp_ms, 66);
  }
  // Channel 1 has a clock of its own.
  Rec other;
  other.version = 0x84;
  other.channel = 1;
  other.frameRate = 25;
  EXPECT_EQ(put(other).timestamp, 0u);
  EXPECT_EQ(put(other).timestamp, 40u);
  // Audio never lags channel-0 video: 320 A-law bytes are 40 ms.
  Rec audio;
  audio.type = 7;
  audio.len = 320;
  app_source_frame_head a = put(audio);
  EXPECT_EQ(a.timestamp_ms, 40);
  EXPECT_GE(a.timestamp, 133u);
  EXPECT_EQ(put(audio).timestamp, a.timestamp + 40);
}

TEST_F(Store, AudioSteps) {
  struct Case {
    uint8_t type;
    uint32_t len;
    uint16_t step;
  } cases[] = {{7, 320, 40}, {6, 160, 40}, {9, 200, 128}, {12, 640, 40}, {14, 160, 20}, {13, 300, 64}, {8, 160, 10}};
  // The clock is new for each row, so no row depends on the one before. Most steps follow from the
  // length, such as 320 bytes of type 7 at 8 per ms = 40 ms. Types 9 and 13 fit a fixed 1024
  // samples instead: 128 ms at 8000 Hz and 64 ms at 16000 Hz.
  for (auto &c : cases) {
    app_source_audio_clock clock = {};
    app_source_frame f = {};
    f.head.type = c.type;
    f.head.len = c.len;
    EXPECT_EQ(uint16_t(app_source_audio_step(&clock, &f)), c.step) << int(c.type);
  }
}

TEST_F(Store, AudioAfterVideoAtOneSecond) {
  // The sixteenth frame has index 15 and is due at 15 * 1000 / 15 = 1000 ms, which the audio must
  // not fall behind.
  for (uint32_t i = 0; i < 16; ++i) {
    Rec r;
    r.frameNo = i;
    put(r);
  }
  Rec audio;
  audio.type = 7;
  audio.len = 320;
  EXPECT_GE(put(audio).timestamp, 1000u);
}

TEST_F(Store, RewindTimeUndoesOneSynthesisedStep) {
  Rec r;
  put(r);
  put(r);
  app_source_frame f = {};
  f.head.type = 1;
  // The two records took 0 and 67. One step back makes 67 the next time again, and the one after
  // it is 133. Had the second rewind counted, the last line would see 67 once more.
  app_source_file_rewind_time(store, &f);
  EXPECT_EQ(put(r).timestamp, 67u);
  f.head.time_flag = 0xFE;  // timed by the camera: left alone
  app_source_file_rewind_time(store, &f);
  EXPECT_EQ(put(r).timestamp, 133u);
}

TEST_F(Store, SaveAsCopiesEveryByte) {
  Rec r;
  r.len = 64 * 1024;
  // 17 records of 40 + 65536 bytes make 1114792, just over the 1 MiB asked for below.
  for (int i = 0; i < 17; ++i) put(r);
  std::string out = fixture::tempPath("store_copy");
  ASSERT_EQ(app_source_file_save_as(store, std::fopen(out.c_str(), "wb")), 0);
  std::FILE *f = std::fopen(out.c_str(), "rb");
  std::string copy;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) copy.append(buf, n);
  std::fclose(f);
  std::remove(out.c_str());
  EXPECT_EQ(copy.size(), app_source_file_written(store));
  ASSERT_GT(copy.size(), 1u << 20);
  // Record after record, each with its start code.
  size_t at = 0, records = 0;
  // Walks the copy by its own lengths: the payload size sits at offset 16 of each header. One lost
  // or extra byte would put the next step beside a start code.
  while (at < copy.size()) {
    ASSERT_EQ(app_source_read_u32(reinterpret_cast<const uint8_t *>(copy.data()) + at), APP_SOURCE_START_CODE);
    at += 40 + app_source_read_u32(reinterpret_cast<const uint8_t *>(copy.data()) + at + 16);
    ++records;
  }
  EXPECT_EQ(records, 17u);
}

TEST_F(Store, ScanFindsARecordOrLeavesTheOffset) {
  for (uint32_t i = 0; i < 5; ++i) {
    Rec r;
    r.frameNo = i;
    put(r);
  }
  auto never = [](const app_source_frame *, void *) { return false; };
  auto third = [](const app_source_frame *f, void *v) { return f->head.frame_no == *static_cast<uint32_t *>(v); };
  // Each record takes 56 bytes, so this is the start of frame 1. The failed scan must leave the
  // store there, as the next read shows.
  app_source_file_seek(store, 56);
  EXPECT_EQ(app_source_file_scan(store, never, nullptr), -1);
  ASSERT_EQ(app_source_file_read(store, &frame), 56);
  EXPECT_EQ(frame.head.frame_no, 1u);
  uint32_t want = 2;
  // A hit answers the size of the record found and leaves the store behind it: the scan starts at
  // frame 2, matches it, and the next read gives frame 3.
  EXPECT_EQ(app_source_file_scan(store, third, &want), 56);
  ASSERT_EQ(app_source_file_read(store, &frame), 56);
  EXPECT_EQ(frame.head.frame_no, 3u);
}

TEST_F(Store, ResetEmptiesTheStore) {
  Rec r;
  put(r);
  put(r);
  app_source_file_mark_ended(store);
  app_source_file_reset(store);
  EXPECT_EQ(app_source_file_written(store), 0u);
  // 0 and not -1, so the end mark is gone too. The clock also starts over: without the reset the
  // next record would be due at 133.
  EXPECT_EQ(app_source_file_read(store, &frame), 0);
  EXPECT_EQ(put(r).timestamp, 0u);
}

}  // namespace
