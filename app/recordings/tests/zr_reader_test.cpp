// The recording file reader over small hand-made files: what it keeps, skips and stops at.
#include "app/recordings/zr_reader.h"

#include "zr_files.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

namespace {

const QByteArray kKey = annexB({QByteArray::fromHex("6742"), QByteArray::fromHex("65aa")});
const QByteArray kOther = annexB({QByteArray::fromHex("41bb")});
const QByteArray kSound(320, char(0x55));

// "K<time>" a key frame, "P<time>" another frame, "S<time>" a sound chunk, per record read.
QStringList describe(QByteArrayView file) {
  QStringList out;
  for (const ZrFrame &frame : readZr(file))
    out << QString("%1%2/%3").arg(frame.key ? "K" : "P").arg(frame.timeMs).arg(frame.nals.size());
  for (const ZrSound &sound : readZrSound(file)) out << QString("S%1/%2").arg(sound.timeMs).arg(sound.bytes.size());
  return out;
}

// A record whose head claims `length` bytes.
QByteArray lengthOf(QByteArray record, quint32 length) {
  for (int i = 0; i < 4; ++i) record[16 + i] = char(length >> (8 * i));
  return record;
}

TEST(ZrReader, RecordsKeptSkippedAndStoppedAt) {
  const QByteArray key = zrRecord(0, 1000, kKey);
  const QByteArray other = zrRecord(1, 1040, kOther);
  const QByteArray sound = zrRecord(7, 1020, kSound);
  const QByteArray tail = zrRecord(1, 1080, kOther);
  struct Case {
    const char *name;
    QByteArray file;
    QStringList expected;
  } cases[] = {
      {"empty", {}, {}},
      {"shorter than a head", key.left(39), {}},
      {"plain", key + sound + other, {"K1000/2", "P1040/1", "S1020/320"}},
      {"garbage before and between",
       "\x55\xAA\x15garbage" + key + QByteArray(7, '\x55') + other,
       {"K1000/2", "P1040/1"}},
      {"zero length ends the reading", key + zrRecord(1, 1040, {}) + other, {"K1000/2"}},
      {"cut last record", key + other + tail.left(tail.size() - 1), {"K1000/2", "P1040/1"}},
      {"length past the end", key + tail.left(40), {"K1000/2"}},
      {"other types skipped whole",
       key + zrRecord(3, 1, kKey) + zrRecord(16, 2, kKey) + zrRecord(17, 3, kKey) + zrRecord(6, 4, kSound) +
           zrRecord(12, 5, kSound) + zrRecord(14, 6, kSound) + zrRecord(9, 7, kSound) + other,
       {"K1000/2", "P1040/1"}},
      {"frame without a start code adds nothing", zrRecord(0, 5, "plain bytes") + other, {"P1040/1"}},
      {"negative and large times",
       zrRecord(0, -40, kKey) + zrRecord(1, 4102444800000, kOther),
       {"K-40/2", "P4102444800000/1"}},
      {"a length no frame has is damage", lengthOf(zrRecord(0, 0, kKey), 32 * 1024 * 1024) + key, {"K1000/2"}},
  };
  for (const Case &c : cases) EXPECT_EQ(describe(c.file), c.expected) << c.name;
}

// From a file, in blocks of any size (a record may span several), the walk finds what it finds in
// memory; the file's end may come before the size it was opened with.
TEST(ZrReader, FileWalkedInBlocksReadsWhatMemoryDoes) {
  QByteArray bytes;
  for (int i = 0; i < 400; ++i) {
    bytes += zrRecord(i % 3 == 0 ? 0 : i % 3 == 1 ? 1 : 7, 1000 + i * 40, QByteArray(1 + (i * 7919) % 9000, char(i)));
    if (i % 50 == 7)
      bytes +=
          "\x55\xAA\x15"
          "damage";
  }
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  ASSERT_EQ(file.write(bytes), bytes.size());
  ASSERT_TRUE(file.flush());
  auto walk = [](ZrWalker &walker) {
    QStringList out;
    while (const std::optional<ZrRecord> record = walker.next())
      out << QString("%1/%2/%3/%4")
                 .arg(record->type)
                 .arg(record->timeMs)
                 .arg(record->payload.size())
                 .arg(qChecksum(record->payload));
    return out;
  };
  ZrWalker memory(bytes);
  const QStringList expected = walk(memory);
  ASSERT_EQ(expected.size(), 400);
  for (qint64 block : {1, 39, 40, 4096, 65536, 4 * 1024 * 1024}) {
    ZrWalker blocks(file.handle(), bytes.size(), file.fileName(), block);
    EXPECT_EQ(walk(blocks), expected) << block;
  }
  // Opened for more bytes than there are: the walk ends where the file does.
  ZrWalker longer(file.handle(), bytes.size() + 100000, file.fileName(), 4096);
  EXPECT_EQ(walk(longer), expected);
}

TEST(ZrReader, ViewsShareTheFileBuffer) {
  const QByteArray file = zrRecord(0, 0, kKey) + zrRecord(7, 0, kSound);
  const QList<ZrFrame> frames = readZr(file);
  ASSERT_EQ(frames.size(), 1);
  EXPECT_EQ(frames[0].nals[0].data(), file.constData() + 44);  // head and start code
  EXPECT_EQ(readZrSound(file)[0].bytes.data(), file.constData() + 40 + kKey.size() + 40);
}

TEST(ZrReader, SplitNals) {
  struct Case {
    const char *hex;
    QStringList units;
  } cases[] = {
      {"0000000111000001aa", {"11", "aa"}},
      {"000001110000000001aa", {"1100", "aa"}},  // one zero goes with the start code
      {"ffee00000111", {"11"}},                  // data before the first start code is lost
      {"ffee0011", {}},
      {"", {}},
      {"000001", {}},
      {"000001000001aa", {"aa"}},  // an empty unit is not added
      {"00000111223300000001", {"112233"}},
      {"0000011100000200000344", {"1100000200000344"}},  // no start code inside
  };
  for (const Case &c : cases) {
    QStringList units;
    const QByteArray bytes = QByteArray::fromHex(c.hex);  // the units view these bytes
    for (QByteArrayView nal : splitNals(bytes)) units << QString::fromLatin1(nal.toByteArray().toHex());
    EXPECT_EQ(units, c.units) << c.hex;
  }
}

// The times of a recording file the device is still writing: its tail may end anywhere, even in
// a head, and a payload may hold the start mark.
TEST(ZrReader, TimesOfAFileBeingWritten) {
  const QByteArray a = zrRecord(0, 1000, QByteArray(300, 'a'));
  const QByteArray b = zrRecord(1, 1100, QByteArray("\x55\xAA\x15\xA8", 4) + QByteArray(60, '\0'));
  const QByteArray c = zrRecord(1, 1200, QByteArray(80, 'c'));
  struct Case {
    const char *name;
    QByteArray bytes;
    qint64 tailBytes;
    std::optional<std::pair<qint64, qint64>> times;
  } cases[] = {
      {"nothing", {}, 1 << 20, std::nullopt},
      {"a head cut short", a.left(30), 1 << 20, std::nullopt},
      {"one record cut short", a.left(200), 1 << 20, std::nullopt},
      {"one record", a, 1 << 20, std::pair<qint64, qint64>(1000, 1000)},
      {"three records", a + b + c, 1 << 20, std::pair<qint64, qint64>(1000, 1200)},
      {"the last one's payload cut short", a + b + c.left(60), 1 << 20, std::pair<qint64, qint64>(1000, 1100)},
      {"the last one's head cut short", a + b + c.left(3), 1 << 20, std::pair<qint64, qint64>(1000, 1100)},
      {"a mark in the last payload", a + b, 1 << 20, std::pair<qint64, qint64>(1000, 1100)},
      {"a tail shorter than the file", a + b + c, 200, std::pair<qint64, qint64>(1000, 1200)},
      {"no whole record in the tail", a + c.left(60), 100, std::nullopt},
      {"no mark at the start", "xx" + a, 1 << 20, std::nullopt},
  };
  for (const Case &c : cases) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(c.bytes);
    file.flush();
    const std::optional<ZrTimes> times = zrTimesOf(file.fileName(), c.tailBytes);
    ASSERT_EQ(times.has_value(), c.times.has_value()) << c.name;
    if (times) {
      EXPECT_EQ(times->firstMs, c.times->first) << c.name;
      EXPECT_EQ(times->lastMs, c.times->second) << c.name;
    }
  }
}

}  // namespace
