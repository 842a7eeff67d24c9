// The MP4 builder: sample times, sync samples, sound alignment, SPS sizes and the boxes, over
// hand-made recordings; whole conversions of camera_sim recordings checked by ffprobe and ffmpeg.
#include "app/recordings/zr_to_mp4.h"
#include "app/recordings/clip_preview.h"

#include "media_files.h"
#include "run_task.h"
#include "zr_files.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <QTest>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kSps = baselineSps(10, 8, 4);  // 160 x 120
const QByteArray kIdr = QByteArray::fromHex("65888400aabbccdd");
const QByteArray kSlice = QByteArray::fromHex("419a2233");
const QByteArray kAud = QByteArray::fromHex("0910");

QByteArray keyFrame(qint64 timeMs) { return zrRecord(0, timeMs, annexB({kAud, kSps, testPps(), kIdr})); }
QByteArray otherFrame(qint64 timeMs) { return zrRecord(1, timeMs, annexB({kSlice})); }
QByteArray sound(qint64 timeMs, int bytes, char value = 0x11) { return zrRecord(7, timeMs, QByteArray(bytes, value)); }

std::optional<Mp4Result> build(const QByteArray &zr) { return buildMp4(zr); }

// A recording whose frames come at these times, the first one a key frame.
QByteArray framesAt(const std::vector<qint64> &times) {
  QByteArray zr;
  for (size_t i = 0; i < times.size(); ++i) zr += i == 0 ? keyFrame(times[i]) : otherFrame(times[i]);
  return zr;
}

const char *kVideoStbl = "moov/trak/mdia/minf/stbl";
const char *kSoundStbl = "moov/trak#2/mdia/minf/stbl";

QString stbl(const char *track, const char *box) { return QString("%1/%2").arg(track, box); }

TEST(Mp4Builder, SampleDurationsAndTimeToSample) {
  struct Case {
    std::vector<qint64> times;
    std::vector<quint32> stts;  // entry count, then count and duration per entry
    quint32 total;
  } cases[] = {
      {{0, 40, 80, 120}, {1, 4, 40}, 160},
      {{1000}, {1, 1, 66}, 66},                              // one frame: 66 ms
      {{0, 0, 40}, {2, 1, 1, 2, 40}, 81},                    // same time: 1 ms
      {{0, 40, 3000, 3040}, {3, 1, 40, 1, 66, 2, 40}, 186},  // a jump over 2 s: 66 ms
      {{0, 40, 20}, {2, 1, 40, 2, 1}, 42},                   // backwards: 1 ms
      {{0, 2000, 4001}, {2, 1, 2000, 2, 66}, 2132},          // 2000 ms stays; the last repeats
  };
  for (const Case &c : cases) {
    const std::optional<Mp4Result> mp4 = build(framesAt(c.times));
    ASSERT_TRUE(mp4) << c.total;
    EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kVideoStbl, "stts"))), c.stts) << c.total;
    EXPECT_EQ(mp4->totalDurationMs, c.total);
    EXPECT_EQ(mp4->firstTimestampMs, c.times.front());
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/mvhd"))[3], c.total);
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/trak/tkhd"))[4], c.total);
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/trak/mdia/mdhd"))[3], c.total);
  }
}

// A longest length keeps the pictures from the first one up to the first one at or past it on the
// MP4's own time line (the last one lasting as long as the one before it), and the sound with them.
TEST(Mp4Builder, LongestLengthKeepsThePicturesThatFit) {
  auto every = [](qint64 from, qint64 until, qint64 stepMs) {
    std::vector<qint64> times;
    for (qint64 t = from; t < until; t += stepMs) times.push_back(t);
    return times;
  };
  auto join = [](std::vector<qint64> a, const std::vector<qint64> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char *name;
    std::vector<qint64> times;
    std::optional<qint64> longestMs;
    quint32 samples;
    quint32 total;
    bool cut;
  } cases[] = {
      {"no longest length", every(0, 23000, 100), std::nullopt, 230, 23000, false},
      {"shorter than the longest", every(0, 14000, 100), 15000, 140, 14000, false},
      {"exactly the longest", every(0, 15000, 100), 15000, 150, 15000, false},
      {"longer: cut", every(0, 23000, 100), 15000, 151, 15100, true},
      {"a limit between two pictures", every(0, 23000, 100), 14950, 151, 15100, true},
      // A gap of up to 2 s is time of the MP4; a jump above it counts 66 ms.
      {"a gap counts", join(every(0, 6000, 100), every(7500, 23000, 100)), 15000, 136, 15100, true},
      {"a jump counts 66 ms", join(every(0, 6000, 100), every(9000, 23000, 100)), 15000, 152, 15166, true},
      {"no length at all: the first picture", every(0, 1000, 100), 0, 1, 66, true},
  };
  for (const Case &c : cases) {
    QByteArray zr;
    for (size_t i = 0; i < c.times.size(); ++i) {
      zr += i % 20 == 0 ? keyFrame(c.times[i]) : otherFrame(c.times[i]);
      zr += sound(c.times[i], 800);
    }
    const std::optional<Mp4Result> mp4 = buildMp4(zr, 0, c.longestMs);
    ASSERT_TRUE(mp4) << c.name;
    EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kVideoStbl, "stsz")))[1], c.samples) << c.name;
    EXPECT_EQ(mp4->totalDurationMs, c.total) << c.name;
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/mvhd"))[3], c.total) << c.name;
    EXPECT_EQ(mp4->firstTimestampMs, 0) << c.name;
    const std::vector<quint32> sync = fields(mp4Box(mp4->bytes, stbl(kVideoStbl, "stss")));
    EXPECT_EQ(sync[0], (c.samples + 19) / 20) << c.name;
    EXPECT_LE(sync.back(), c.samples) << c.name;
    // The sound ends with the pictures.
    EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kSoundStbl, "stsz")))[1], c.total * 8) << c.name;
    ZrWalker walker(zr);
    const std::optional<Mp4Plan> plan = Mp4Plan::make(walker, 0, nullptr, c.longestMs);
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->cut(), c.cut) << c.name;
  }
}

TEST(Mp4Builder, StartsAtTheFirstKeyFrameAndListsSyncSamples) {
  const std::optional<Mp4Result> mp4 =
      build(otherFrame(0) + otherFrame(40) + keyFrame(80) + otherFrame(120) + keyFrame(160) + otherFrame(200));
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->firstTimestampMs, 80);
  EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kVideoStbl, "stss"))), (std::vector<quint32>{2, 1, 3}));
  // Parameter sets and delimiters are left out of the samples.
  const quint32 idr = 4 + quint32(kIdr.size()), slice = 4 + quint32(kSlice.size());
  EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kVideoStbl, "stsz"))), (std::vector<quint32>{0, 4, idr, slice, idr, slice}));
  EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kVideoStbl, "stsc"))), (std::vector<quint32>{1, 1, 4, 1}));
}

TEST(Mp4Builder, AFrameWithAnEmptySampleIsDroppedWithItsTime) {
  const std::optional<Mp4Result> mp4 = build(keyFrame(0) + zrRecord(1, 40, annexB({kAud})) +
                                             zrRecord(1, 60, annexB({kSps, testPps()})) + otherFrame(80));
  ASSERT_TRUE(mp4);
  EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kVideoStbl, "stts"))), (std::vector<quint32>{1, 2, 80}));
}

TEST(Mp4Builder, NoResult) {
  const QByteArray wide = baselineSps(1025, 8);   // 16400 pixels wide
  const QByteArray tall = baselineSps(10, 1025);  // 16400 lines
  struct Case {
    const char *name;
    QByteArray zr;
  } cases[] = {
      {"nothing", {}},
      {"no key frame", otherFrame(0) + otherFrame(40)},
      {"no SPS", zrRecord(0, 0, annexB({testPps(), kIdr})) + otherFrame(40)},
      {"no PPS", zrRecord(0, 0, annexB({kSps, kIdr})) + otherFrame(40)},
      {"SPS only before the key frame", zrRecord(1, 0, annexB({kSps})) + zrRecord(0, 40, annexB({testPps(), kIdr}))},
      {"SPS shorter than 4 bytes", zrRecord(0, 0, annexB({kSps.left(3), testPps(), kIdr}))},
      {"SPS ends early", zrRecord(0, 0, annexB({kSps.left(5), testPps(), kIdr}))},
      {"bad exp-golomb",
       zrRecord(0, 0, annexB({QByteArray::fromHex("6742c01e80") + QByteArray(5, '\0') + "\x80", testPps(), kIdr}))},
      {"too wide", zrRecord(0, 0, annexB({wide, testPps(), kIdr}))},
      {"too tall", zrRecord(0, 0, annexB({tall, testPps(), kIdr}))},
      {"no sample", zrRecord(0, 0, annexB({kSps, testPps()})) + zrRecord(1, 40, annexB({kAud}))},
      // avcC holds each parameter set's length in 16 bits.
      {"SPS longer than 65535 bytes",
       zrRecord(0, 0, annexB({kSps + QByteArray(65536 - kSps.size(), '\x11'), testPps(), kIdr}))},
      {"PPS longer than 65535 bytes", zrRecord(0, 0, annexB({kSps, testPps() + QByteArray(65536, '\x22'), kIdr}))},
  };
  for (const Case &c : cases) EXPECT_FALSE(build(c.zr)) << c.name;
}

// A camera with two channels (two lenses, or a recorder's children sharing a file) marks each
// record with its channel in head bytes 20 and 26: an MP4 holds one channel's pictures, never
// both in one track, and the sound goes with each.
TEST(Mp4Builder, ATrackHoldsTheOneChannelsPictures) {
  const QByteArray wideSps = baselineSps(20, 15);  // 320 x 240
  auto marked = [](QByteArray record, int layout, int channel) {
    record[20] = char(layout);
    record[26] = char(channel);
    return record;
  };
  struct Case {
    const char *name;
    int layout0, layout1;  // head byte 20 of channel 0's and of channel 1's records
    int channel;           // the records' channel by those bytes
  } cases[] = {
      {"channel layout", 0x83, 0x84, 1},
      {"sensor layout", 0x90, 0x90, 1},
      // 0x85 with 1 in byte 26 names no channel: a picture of channel 0.
      {"no channel", 0x83, 0x85, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray wideKey = zrRecord(0, 20, annexB({wideSps, testPps(), kIdr}));
    const QByteArray zr = marked(keyFrame(0), c.layout0, 0) + marked(wideKey, c.layout1, 1) + sound(0, 800) +
                          marked(otherFrame(40), c.layout0, 0) + marked(otherFrame(60), c.layout1, 1) +
                          marked(otherFrame(80), c.layout0, 0);
    const std::optional<Mp4Result> first = buildMp4(zr, 0);
    ASSERT_TRUE(first);
    const std::vector<quint32> sizes = fields(mp4Box(first->bytes, stbl(kVideoStbl, "stsz")));
    if (c.channel == 1) {
      EXPECT_EQ(sizes[1], 3u) << "channel 0's three pictures";
      EXPECT_EQ(fields(mp4Box(first->bytes, "moov/trak/tkhd")).back(), 120u << 16);
      EXPECT_EQ(first->totalDurationMs, 120);
      const std::optional<Mp4Result> second = buildMp4(zr, 1);
      ASSERT_TRUE(second);
      EXPECT_EQ(fields(mp4Box(second->bytes, stbl(kVideoStbl, "stsz")))[1], 2u) << "channel 1's two pictures";
      EXPECT_EQ(fields(mp4Box(second->bytes, "moov/trak/tkhd")).back(), 240u << 16);
      EXPECT_EQ(second->firstTimestampMs, 20);
      EXPECT_FALSE(mp4Box(second->bytes, kSoundStbl).isEmpty()) << "the sound goes with each channel";
    } else {
      EXPECT_EQ(sizes[1], 5u);
      EXPECT_FALSE(buildMp4(zr, 1));
    }
  }
}

// Parameter sets found in a later frame than the key frame still count.
TEST(Mp4Builder, ParameterSetsMaySpreadOverFrames) {
  const std::optional<Mp4Result> mp4 =
      build(zrRecord(0, 0, annexB({kSps, kIdr})) + zrRecord(1, 40, annexB({testPps(), kSlice})));
  ASSERT_TRUE(mp4);
  const QByteArray avcC = mp4Box(mp4->bytes, stbl(kVideoStbl, "stsd")).mid(8 + 86);
  EXPECT_EQ(avcC.right(testPps().size()), testPps());
}

// Two frames and 16 bytes of sound, byte for byte, box by box.
TEST(Mp4Builder, GoldenFile) {
  const QByteArray zr = keyFrame(1000) + sound(1000, 16) + otherFrame(1040);
  const char *golden =
      // ftyp
      "000000206674797069736f6d0000020069736f6d69736f32617663316d703431"
      // moov (head)
      "000004006d6f6f76"
      // moov/mvhd
      "0000006c6d766864000000000000000000000000000003e800000050000100000100000000000000"
      "00000000000100000000000000000000000000000001000000000000000000000000000040000000"
      "00000000000000000000000000000000000000000000000000000003"
      // moov/trak (head)
      "000001ff7472616b"
      // moov/trak/tkhd
      "0000005c746b68640000000300000000000000000000000100000000000000500000000000000000"
      "00000000000000000001000000000000000000000000000000010000000000000000000000000000"
      "4000000000a0000000780000"
      // moov/trak/mdia (head)
      "0000019b6d646961"
      // moov/trak/mdia/mdhd
      "000000206d646864000000000000000000000000000003e80000005055c40000"
      // moov/trak/mdia/hdlr
      "0000002d68646c72000000000000000076696465000000000000000000000000566964656f48616e"
      "646c657200"
      // moov/trak/mdia/minf (head)
      "000001466d696e66"
      // moov/trak/mdia/minf/vmhd
      "00000014766d6864000000010000000000000000"
      // moov/trak/mdia/minf/dinf (head)
      "0000002464696e66"
      // moov/trak/mdia/minf/dinf/dref
      "0000001c6472656600000000000000010000000c75726c2000000001"
      // moov/trak/mdia/minf/stbl (head)
      "000001067374626c"
      // moov/trak/mdia/minf/stbl/stsd (head)
      "00000086737473640000000000000001"
      // moov/trak/mdia/minf/stbl/stsd/avc1 (head)
      "000000766176633100000000000000010000000000000000000000000000000000a0007800480000"
      "00480000000000000001000000000000000000000000000000000000000000000000000000000000"
      "00000018ffff"
      // moov/trak/mdia/minf/stbl/stsd/avc1/avcC
      "00000020617663430142c01effe100096742c01ef41423f2a001000468ce3880"
      // moov/trak/mdia/minf/stbl/stts
      "000000187374747300000000000000010000000200000028"
      // moov/trak/mdia/minf/stbl/stss
      "0000001473747373000000000000000100000001"
      // moov/trak/mdia/minf/stbl/stsc
      "0000001c737473630000000000000001000000010000000200000001"
      // moov/trak/mdia/minf/stbl/stsz
      "0000001c7374737a0000000000000000000000020000000c00000008"
      // moov/trak/mdia/minf/stbl/stco
      "000000147374636f000000000000000100000428"
      // moov/trak (head)
      "0000018d7472616b"
      // moov/trak/tkhd
      "0000005c746b68640000000300000000000000000000000200000000000000020000000000000000"
      "00000000010000000001000000000000000000000000000000010000000000000000000000000000"
      "400000000000000000000000"
      // moov/trak/mdia (head)
      "000001296d646961"
      // moov/trak/mdia/mdhd
      "000000206d64686400000000000000000000000000001f400000001055c40000"
      // moov/trak/mdia/hdlr
      "0000002d68646c720000000000000000736f756e000000000000000000000000536f756e6448616e"
      "646c657200"
      // moov/trak/mdia/minf (head)
      "000000d46d696e66"
      // moov/trak/mdia/minf/smhd
      "00000010736d68640000000000000000"
      // moov/trak/mdia/minf/dinf (head)
      "0000002464696e66"
      // moov/trak/mdia/minf/dinf/dref
      "0000001c6472656600000000000000010000000c75726c2000000001"
      // moov/trak/mdia/minf/stbl (head)
      "000000987374626c"
      // moov/trak/mdia/minf/stbl/stsd (head)
      "00000034737473640000000000000001"
      // moov/trak/mdia/minf/stbl/stsd/alaw
      "00000024616c61770000000000000001000000000000000000010008000000001f400000"
      // moov/trak/mdia/minf/stbl/stts
      "000000187374747300000000000000010000001000000001"
      // moov/trak/mdia/minf/stbl/stsc
      "0000001c737473630000000000000001000000010000001000000001"
      // moov/trak/mdia/minf/stbl/stsz
      "000000147374737a000000000000000100000010"
      // moov/trak/mdia/minf/stbl/stco
      "000000147374636f00000000000000010000043c"
      // mdat
      "0000002c6d6461740000000865888400aabbccdd00000004419a2233111111111111111111111111"
      "11111111";
  const std::optional<Mp4Result> mp4 = build(zr);
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->bytes.toHex(), QByteArray(golden));
  EXPECT_EQ(mp4->firstTimestampMs, 1000);
  EXPECT_EQ(mp4->totalDurationMs, 80);
}

// A sound byte per sample value: "<value>x<count>" runs.
QStringList runs(const QByteArray &bytes) {
  QStringList out;
  for (qsizetype i = 0; i < bytes.size();) {
    qsizetype j = i;
    while (j < bytes.size() && bytes[j] == bytes[i]) ++j;
    out << QString("%1x%2").arg(quint8(bytes[i]), 2, 16, QChar('0')).arg(j - i);
    i = j;
  }
  return out;
}

TEST(Mp4Builder, AlignSound) {
  auto chunk = [](qint64 timeMs, const QByteArray &bytes) { return ZrSound{timeMs, bytes}; };
  const QByteArray a(8000, 'a'), b(800, 'b'), c(4000, 'c');
  struct Case {
    const char *name;
    QList<ZrSound> sounds;
    qint64 total;
    QStringList expected;
  } cases[] = {
      {"ends before the video", {chunk(-1000, a), chunk(0, b)}, 1000, {"62x800"}},
      {"ends exactly at the video", {chunk(-1000, a)}, 1000, {}},
      {"starts half a second early", {chunk(-500, a)}, 1000, {"61x4000"}},
      {"cut at the video's end", {chunk(0, a)}, 500, {"61x4000"}},
      {"gap of 0.3 s filled", {chunk(0, b), chunk(400, b)}, 1000, {"62x800", "d5x2400", "62x800"}},
      {"gap of 0.1 s kept", {chunk(0, b), chunk(200, b)}, 1000, {"62x1600"}},
      {"gap of exactly 0.2 s kept", {chunk(0, b), chunk(300, b)}, 1000, {"62x1600"}},
      {"overlap follows directly", {chunk(0, b), chunk(50, c)}, 1000, {"62x800", "63x4000"}},
      {"late start filled", {chunk(500, b)}, 1000, {"d5x4000", "62x800"}},
      {"gap beyond the end fills to the end", {chunk(0, b), chunk(5000, b)}, 1000, {"62x800", "d5x7200"}},
      {"full output stops", {chunk(0, a), chunk(1000, b)}, 1000, {"61x8000"}},
      {"none", {}, 1000, {}},
  };
  for (const Case &c : cases) EXPECT_EQ(runs(alignSound(c.sounds, 0, c.total)), c.expected) << c.name;
  // Time stamps count from the first video sample.
  EXPECT_EQ(runs(alignSound({chunk(10500, a)}, 10000, 2000)), (QStringList{"d5x4000", "61x8000"}));
  // A sound time any distance from the video's: far ahead is a gap to the end, far behind ends
  // before the video.
  const qint64 most = std::numeric_limits<qint64>::max(), least = std::numeric_limits<qint64>::min();
  EXPECT_EQ(runs(alignSound({chunk(most, b)}, -1000, 1000)), QStringList{"d5x8000"});
  EXPECT_EQ(runs(alignSound({chunk(most - 500, b)}, most - 1000, 1000)), (QStringList{"d5x4000", "62x800"}));
  EXPECT_EQ(runs(alignSound({chunk(least, b), chunk(0, b)}, 1000, 1000)), QStringList{});
  EXPECT_EQ(runs(alignSound({chunk(0, b)}, least, 1000)), QStringList{"d5x8000"});
}

TEST(Mp4Builder, SoundTrack) {
  struct Case {
    const char *name;
    QByteArray zr;
    quint32 soundBytes;
  } cases[] = {
      {"no sound", framesAt({0, 40, 80, 120}), 0},
      {"sound before the video only", sound(-1000, 800) + framesAt({0, 40, 80, 120}), 0},
      {"sound of the whole video", framesAt({0, 40, 80, 120}) + sound(0, 1280), 1280},
      {"sound longer than the video", framesAt({0, 40, 80, 120}) + sound(0, 3200), 1280},
      {"sound from 80 ms follows directly", framesAt({0, 40, 80, 120}) + sound(80, 320), 320},
      {"sound from 240 ms after a gap", framesAt({0, 40, 80, 120, 160, 200, 240, 280}) + sound(240, 320), 2240},
  };
  for (const Case &c : cases) {
    const std::optional<Mp4Result> mp4 = build(c.zr);
    ASSERT_TRUE(mp4) << c.name;
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/mvhd")).back(), c.soundBytes ? 3u : 2u) << c.name;
    EXPECT_EQ(mp4Box(mp4->bytes, "moov/trak#2").isEmpty(), c.soundBytes == 0) << c.name;
    if (!c.soundBytes) continue;
    EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kSoundStbl, "stts"))), (std::vector<quint32>{1, c.soundBytes, 1}));
    EXPECT_EQ(fields(mp4Box(mp4->bytes, stbl(kSoundStbl, "stsz"))), (std::vector<quint32>{1, c.soundBytes}));
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/trak#2/mdia/mdhd"))[2], 8000u);
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/trak#2/mdia/mdhd"))[3], c.soundBytes);
    EXPECT_EQ(fields(mp4Box(mp4->bytes, "moov/trak#2/tkhd"))[4], c.soundBytes / 8);
    EXPECT_TRUE(mp4Box(mp4->bytes, stbl(kSoundStbl, "stss")).isEmpty());
  }
}

TEST(Mp4Builder, ChunkOffsetsPointAtTheFirstSampleAndTheSound) {
  const std::optional<Mp4Result> mp4 = build(framesAt({0, 40, 80, 120}) + sound(0, 1280, char(0x42)));
  ASSERT_TRUE(mp4);
  const QByteArray &bytes = mp4->bytes;
  const quint32 video = fields(mp4Box(bytes, stbl(kVideoStbl, "stco")))[1];
  const quint32 audio = fields(mp4Box(bytes, stbl(kSoundStbl, "stco")))[1];
  EXPECT_EQ(bytes.mid(video - 4, 4), "mdat");
  EXPECT_EQ(be32(bytes, video - 8), quint32(bytes.size()) - (video - 8));
  EXPECT_EQ(be32(bytes, video), quint32(kIdr.size()));
  EXPECT_EQ(bytes.mid(video + 4, kIdr.size()), kIdr);
  const quint32 videoBytes = 4 + quint32(kIdr.size()) + 3 * (4 + quint32(kSlice.size()));
  EXPECT_EQ(audio, video + videoBytes);
  EXPECT_EQ(bytes.mid(audio), QByteArray(1280, char(0x42)));
}

TEST(Mp4Builder, SpsSizes) {
  // High profile, 1280 x 720, with scaling lists in the SPS; one list ends early (next = 0).
  BitWriter high;
  high.u(8, 100);
  high.u(16, 0x001F);
  high.ue(0);
  high.ue(1);  // 4:2:0
  high.ue(0);
  high.ue(0);
  high.u(1, 0);
  high.u(1, 1);  // scaling matrix present
  for (int list = 0; list < 8; ++list) {
    const bool present = list == 0 || list == 3 || list == 6;
    high.u(1, present);
    if (!present) continue;
    const int entries = list < 6 ? 16 : 64;
    if (list == 3) {
      high.se(-8);  // next = 0: the rest of the list is the default
      continue;
    }
    for (int e = 0; e < entries; ++e) high.se(e % 2 ? 3 : -2);
  }
  high.ue(0);
  high.ue(2);  // picture order count type 2
  high.ue(4);
  high.u(1, 0);
  high.ue(79);
  high.ue(44);
  high.u(1, 1);
  high.u(1, 1);
  high.u(1, 0);
  high.u(1, 0);
  EXPECT_EQ(spsSize(high.nal(0x67)), QSize(1280, 720));

  // Picture order count type 1 and a field-coded stream with cropping.
  BitWriter fields1;
  fields1.u(8, 77);
  fields1.u(16, 0x0028);
  fields1.ue(0);
  fields1.ue(0);
  fields1.ue(1);
  fields1.u(1, 0);
  fields1.se(-3);
  fields1.se(5);
  fields1.ue(2);
  fields1.se(1);
  fields1.se(-1);
  fields1.ue(1);
  fields1.u(1, 0);
  fields1.ue(44);   // 720
  fields1.ue(17);   // 18 map units of 32 lines: 576
  fields1.u(1, 0);  // fields
  fields1.u(1, 0);
  fields1.u(1, 1);
  fields1.u(1, 1);
  fields1.ue(4);
  fields1.ue(4);
  fields1.ue(0);
  fields1.ue(2);
  fields1.u(1, 0);
  EXPECT_EQ(spsSize(fields1.nal(0x67)), QSize(720 - 16, 576 - 8));

  EXPECT_EQ(spsSize(baselineSps(120, 68, 4)), QSize(1920, 1080));
  EXPECT_EQ(spsSize(kSps), QSize(160, 120));
}

// libx264's own parameter sets: 1920 x 1088 coded, cropped to 1080, in 4:2:0 and 4:4:4.
TEST(Mp4Builder, SpsSizesOfLibx264) {
  QTemporaryDir dir;
  for (const char *format : {"yuv420p", "yuv444p"}) {
    const QString out = dir.filePath(QString("%1.h264").arg(format));
    runTool("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=1", "-frames:v",
                       "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", format, "-f", "h264", out});
    const QByteArray stream = bytesOf(out);
    QByteArrayView sps;
    for (QByteArrayView nal : splitNals(stream))
      if ((quint8(nal[0]) & 0x1F) == 7) sps = nal;
    ASSERT_FALSE(sps.isNull()) << format;
    EXPECT_EQ(spsSize(sps), QSize(1920, 1080)) << format;
  }
}

TEST(Mp4Builder, SpsErrors) {
  struct Case {
    const char *name;
    QByteArray sps;
    const char *message;
  } cases[] = {
      {"header only", QByteArray::fromHex("67"), "SPS ends early"},
      {"cut", kSps.left(5), "SPS ends early"},
      {"32 zeros", QByteArray::fromHex("6742c01e80") + QByteArray(5, '\0') + "\x80", "bad exp-golomb"},
  };
  for (const Case &c : cases) {
    try {
      spsSize(c.sps);
      ADD_FAILURE() << c.name;
    } catch (const SpsError &e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  const QByteArray a6 = QByteArray::fromHex("a6");  // the reader only views its bytes
  _Bits bits(a6);                                   // 1 010 011 0: ue 0, 1, 2
  EXPECT_EQ(bits.ue(), 0u);
  EXPECT_EQ(bits.se(), 1);
  EXPECT_EQ(bits.se(), -1);
}

// camera_sim's recording: three seconds at 10 fps, 160 x 120, A-law, the station's time form.
QString makeRecording(const QString &out, int seconds = 3, const QString &size = "160x120") {
  runTool(TVV_BUILD_DIR "/camera_sim",
          {"--make-clip", out, "--video-codec", "h264", "--size", size, "--fps", "10", "--seconds",
           QString::number(seconds), "--audio-type", "7", "--time-flag", "fd"});
  return out;
}

QJsonArray streamsOf(const QString &file) {
  QByteArray out;
  runTool("ffprobe",
          {"-v", "error", "-count_frames", "-show_entries",
           "stream=codec_name,width,height,sample_rate,channels,nb_read_frames", "-of", "json", file},
          &out);
  return QJsonDocument::fromJson(out).object()["streams"].toArray();
}

TEST(ConvertZr, CameraRecordingPlaysInFfmpeg) {
  QTemporaryDir dir;
  const QString source = makeRecording(dir.filePath("20231115071320_000.mp4.zr"));
  QDateTime asked;
  const auto converted =
      runTask(convertZr(source,
                        [&](QDateTime time) {
                          asked = time;
                          return dir.filePath("Gate/Gate " + time.toString("yyyy-MM-dd HH.mm.ss") + ".mp4");
                        }),
              60000);
  ASSERT_TRUE(converted);
  // camera_sim's clock starts at 2023-11-14 22:13:20 UTC; the test runs in Tokyo.
  EXPECT_EQ(asked, QDateTime(QDate(2023, 11, 15), QTime(7, 13, 20)));
  EXPECT_EQ(asked.timeSpec(), Qt::LocalTime);
  EXPECT_EQ(converted->file, dir.filePath("Gate/Gate 2023-11-15 07.13.20.mp4"));
  EXPECT_FALSE(QFileInfo::exists(converted->file + ".part"));
  EXPECT_TRUE(QFileInfo::exists(source));  // deleting it is the recorder's call

  const QJsonArray streams = streamsOf(converted->file);
  ASSERT_EQ(streams.size(), 2);
  EXPECT_EQ(streams[0]["codec_name"].toString(), "h264");
  EXPECT_EQ(streams[0]["width"].toInt(), 160);
  EXPECT_EQ(streams[0]["height"].toInt(), 120);
  EXPECT_EQ(streams[0]["nb_read_frames"].toString(), "30");
  EXPECT_EQ(streams[1]["codec_name"].toString(), "pcm_alaw");
  EXPECT_EQ(streams[1]["sample_rate"].toString(), "8000");
  EXPECT_EQ(streams[1]["channels"].toInt(), 1);
  const QByteArray mp4 = bytesOf(converted->file);
  EXPECT_EQ(fields(mp4Box(mp4, stbl(kVideoStbl, "stsz")))[1], 30u);

  QProcess decode;
  decode.start("ffmpeg", {"-v", "error", "-i", converted->file, "-f", "null", "-"});
  ASSERT_TRUE(decode.waitForFinished(60000));
  EXPECT_EQ(decode.exitCode(), 0);
  EXPECT_EQ(QString::fromUtf8(decode.readAllStandardError()), QString());
  EXPECT_EQ(decode.readAllStandardOutput(), QByteArray());
}

// The Recordings page takes a local file's picture and length from the MP4 itself: the station's
// own MP4 gives its first picture (fitted into the box asked for) and its length.
TEST(ConvertZr, TheMp4GivesItsFirstPictureAndLength) {
  QTemporaryDir dir;
  const QString source = makeRecording(dir.filePath("20231115071320_000.mp4.zr"));
  const auto converted = runTask(convertZr(source, [&](QDateTime) { return dir.filePath("Gate.mp4"); }), 60000);
  ASSERT_TRUE(converted);
  const struct {
    QSize box;
    QSize picture;
  } boxes[] = {{{452, 254}, {160, 120}}, {{80, 80}, {80, 60}}, {{40, 90}, {40, 30}}};
  for (const auto &b : boxes) {
    const ClipPreview preview = readClipPreview(converted->file, b.box);
    EXPECT_EQ(preview.picture.size(), b.picture) << b.box.width();
    EXPECT_EQ(preview.lengthMs, converted->lengthMs) << b.box.width();
  }
  EXPECT_EQ(converted->lengthMs, 3000);
}

// FFmpeg's warnings while they are watched (they go to the station's terminal otherwise).
std::mutex ffmpegWarningsMutex;
std::string ffmpegWarnings;
void takeFfmpegWarning(void *avcl, int level, const char *format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line(avcl, level, format, args, line, sizeof line, &prefix);
  std::lock_guard lock(ffmpegWarningsMutex);
  ffmpegWarnings += line;
}

// A camera may mark its H.264 or H.265 video full range (it decodes to FFmpeg's full-range
// formats): the thumbnail keeps the greys as recorded, and FFmpeg has nothing to warn about on the
// way, which it would print for every thumbnail of This PC.
TEST(ClipPreview, AFullRangeClipKeepsItsGreysWithoutFfmpegWarnings) {
  QTemporaryDir dir;
  const struct {
    const char *encoder;
    QStringList quiet;  // the encoder's own log
  } encoders[] = {{"libx264", {}}, {"libx265", {"-x265-params", "log-level=error"}}};
  for (const auto &e : encoders) {
    for (const int grey : {24, 128, 235}) {
      SCOPED_TRACE(QString("%1 in grey %2").arg(e.encoder).arg(grey).toStdString());
      const QString clip = dir.filePath(QString("%1-%2.mp4").arg(e.encoder).arg(grey));
      runTool("ffmpeg", QStringList{"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    QString("color=c=0x%1%1%1:size=160x120:rate=10").arg(grey, 2, 16, QChar('0')), "-t",
                                    "1", "-c:v", e.encoder, "-pix_fmt", "yuvj420p"} +
                            e.quiet + QStringList{clip});
      const int level = av_log_get_level();
      av_log_set_level(AV_LOG_WARNING);
      av_log_set_callback(&takeFfmpegWarning);
      const ClipPreview preview = readClipPreview(clip, {160, 120});
      av_log_set_callback(&av_log_default_callback);
      av_log_set_level(level);
      {
        std::lock_guard lock(ffmpegWarningsMutex);
        EXPECT_EQ(ffmpegWarnings, "");
        ffmpegWarnings.clear();
      }
      ASSERT_EQ(preview.picture.size(), QSize(160, 120));
      const QColor middle = preview.picture.pixelColor(80, 60);
      EXPECT_NEAR(middle.red(), grey, 4);
      EXPECT_NEAR(middle.green(), grey, 4);
      EXPECT_NEAR(middle.blue(), grey, 4);
    }
  }
}

// A camera that switches its picture size while it is recorded (the wall asks it for another
// stream) sends new parameter sets with its next key frame: the MP4 carries them, and the
// pictures of every size decode.
TEST(ConvertZr, PictureSizeChangesDecodeClean) {
  QTemporaryDir dir;
  QByteArray zr;
  qint64 shiftMs = 0;
  for (const char *size : {"160x120", "320x240", "160x120"}) {
    const QByteArray piece = bytesOf(makeRecording(dir.filePath("piece.zr"), 2, size));
    ZrWalker walker(piece);
    while (const std::optional<ZrRecord> record = walker.next())
      zr += zrRecord(record->type, record->timeMs + shiftMs, record->payload.toByteArray());
    shiftMs += 2000;
  }
  const QString source = dir.filePath("20231115071320_000.mp4.zr");
  {
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(zr);
  }
  const auto converted = runTask(convertZr(source, [&](QDateTime) { return dir.filePath("out.mp4"); }), 60000);
  ASSERT_TRUE(converted);
  const QJsonArray streams = streamsOf(converted->file);
  ASSERT_FALSE(streams.isEmpty());
  EXPECT_EQ(streams[0]["nb_read_frames"].toString(), "60");
  QProcess decode;
  decode.start("ffmpeg", {"-v", "error", "-i", converted->file, "-f", "null", "-"});
  ASSERT_TRUE(decode.waitForFinished(60000));
  EXPECT_EQ(decode.exitCode(), 0);
  EXPECT_EQ(QString::fromUtf8(decode.readAllStandardError()), QString());
}

// camera_sim's recording of a camera with two channels, marked either way: each channel's
// pictures become an MP4 of their own, every picture of it decodes, the next name is free.
TEST(ConvertZr, EachChannelBecomesAnMp4OfItsOwn) {
  for (const QStringList &marks : {QStringList{"--channels", "2"}, QStringList{"--channels", "2", "--sensor"}}) {
    SCOPED_TRACE(marks.join(' ').toStdString());
    QTemporaryDir dir;
    const QString source = dir.filePath("20231115071320_000.mp4.zr");
    runTool(TVV_BUILD_DIR "/camera_sim",
            QStringList{"--make-clip", source, "--video-codec", "h264", "--size", "160x120", "--fps", "10", "--seconds",
                        "3", "--audio-type", "7", "--time-flag", "fd"} +
                marks);
    int asked = 0;
    const auto converted =
        runTask(convertZr(source, [&](QDateTime) { return dir.filePath(QString("Gate %1.mp4").arg(++asked)); }), 60000);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->file, dir.filePath("Gate 1.mp4"));
    ASSERT_EQ(converted->others, QStringList{dir.filePath("Gate 2.mp4")});
    for (const QString &file : {converted->file, converted->others[0]}) {
      const QJsonArray streams = streamsOf(file);
      ASSERT_EQ(streams.size(), 2) << file.toStdString();
      EXPECT_EQ(streams[0]["nb_read_frames"].toString(), "30") << file.toStdString();
      QProcess decode;
      decode.start("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
      ASSERT_TRUE(decode.waitForFinished(60000));
      EXPECT_EQ(decode.exitCode(), 0);
      EXPECT_EQ(QString::fromUtf8(decode.readAllStandardError()), QString());
    }
  }
}

TEST(ConvertZr, NothingToBuildWritesNothing) {
  QTemporaryDir dir;
  const QString source = dir.filePath("only-sound.zr");
  QFile file(source);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(sound(0, 800) + otherFrame(0));
  file.close();
  bool asked = false;
  const auto converted = runTask(convertZr(source, [&](QDateTime) {
    asked = true;
    return dir.filePath("out/never.mp4");
  }));
  EXPECT_FALSE(converted);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("out")));
}

TEST(ConvertZr, FailuresReachTheCallerAndLeaveTheFiles) {
  QTemporaryDir dir;
  const QString source = makeRecording(dir.filePath("rec.zr"));

  // Unreadable source.
  EXPECT_THROW(runTask(convertZr(dir.filePath("missing.zr"), [&](QDateTime) { return dir.filePath("x.mp4"); })),
               std::runtime_error);

  // Rename refused: a folder stands at the target.
  const QString blocked = dir.filePath("blocked.mp4");
  ASSERT_TRUE(QDir().mkpath(blocked + "/inside"));
  EXPECT_THROW(runTask(convertZr(source, [&](QDateTime) { return blocked; })), std::runtime_error);
  EXPECT_TRUE(QFileInfo(blocked + ".part").size() > 0);
  EXPECT_TRUE(QFileInfo::exists(source));

  // A write that fails halfway (the file size limit of this process).
  const QString full = dir.filePath("full.mp4");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    runTask(convertZr(source, [&](QDateTime) { return full; }));
  } catch (const std::runtime_error &) {
    threw = true;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(threw);
  EXPECT_TRUE(QFileInfo::exists(full + ".part"));
  EXPECT_FALSE(QFileInfo::exists(full));
  EXPECT_TRUE(QFileInfo::exists(source));
}

// Conversions run side by side on their own workers, as many at once as half the cores (at
// least one): each waits at its first callback, on the worker, until the test lets them go.
TEST(ConvertZr, ConversionsOverlapOnTheirOwnWorkersUpToHalfTheCores) {
  const int allowed = std::max(1, QThread::idealThreadCount() / 2);
  const int count = allowed + 1;
  QTemporaryDir dir;
  std::vector<QString> sources;
  for (int i = 0; i < count; ++i)
    sources.push_back(makeRecording(dir.filePath(QStringLiteral("s%1.zr").arg(i)), i % 2 ? 2 : 3));
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0, most = 0;
  bool open = false;
  std::set<std::thread::id> threads;
  const QThread *ui = QThread::currentThread();
  bool onUi = false;
  auto gate = [&](QDateTime) {
    std::unique_lock held(lock);
    onUi = onUi || QThread::currentThread() == ui;
    threads.insert(std::this_thread::get_id());
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait_for(held, std::chrono::seconds(60), [&] { return open; });
    --inside;
    return QStringList{};
  };
  std::vector<std::optional<Converted>> results(static_cast<size_t>(count));
  int finished = 0;
  auto all = [&]() -> QCoro::Task<> {
    std::vector<QCoro::Task<std::optional<Converted>>> running;
    for (int i = 0; i < count; ++i)
      running.push_back(convertZr(
          sources[size_t(i)], [&, i](QDateTime) { return dir.filePath(QStringLiteral("s%1.mp4").arg(i)); }, gate));
    for (int i = 0; i < count; ++i) {
      results[size_t(i)] = co_await std::move(running[size_t(i)]);
      ++finished;
    }
  };
  QCoro::Task<> task = all();
  // The UI thread keeps turning while the conversions wait on their workers.
  const bool full = QTest::qWaitFor(
      [&] {
        std::lock_guard held(lock);
        return inside == allowed;
      },
      60000);
  {
    std::lock_guard held(lock);
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(full) << "fewer than " << allowed << " conversions ran at once";
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished == count; }, 60000));
  runTask(std::move(task));
  EXPECT_FALSE(onUi);
  EXPECT_EQ(most, allowed);
  EXPECT_GE(int(threads.size()), allowed);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(results[size_t(i)].has_value()) << i;
    EXPECT_EQ(results[size_t(i)]->file, dir.filePath(QStringLiteral("s%1.mp4").arg(i)));
    EXPECT_EQ(streamsOf(results[size_t(i)]->file).at(0)["nb_read_frames"].toString(), i % 2 ? "20" : "30");
  }
}

}  // namespace
