/*
 * Builds an MP4 from a recording in two walks, without keeping the media in between. Mp4Plan::make
 * counts lengths and times and produces the finished head (ftyp, moov and the mdat header);
 * Mp4Plan::write walks the same bytes again and puts the media at the places the head names: all
 * video, then all sound. Both walks apply _ParameterSets, _sample and _SoundLine in the same way,
 * so their sizes agree unless the recording changed, which throws. spsSize takes the picture size
 * from the SPS through _Bits, and buildMp4 runs both walks in memory.
 */
#include "app/recordings/zr_to_mp4.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Box sizes, chunk offsets and durations are written here as 32-bit fields, so anything larger is
// refused.
constexpr quint64 kMaxFile = 0xFFFFFFFFull;
// 8000 one-byte samples a second make 8 bytes a millisecond.
constexpr qint64 kAlawPerMs = 8;
// The A-law code of a level next to zero; a zero byte would decode to a much larger one.
constexpr char kSilence = char(0xD5);

// MP4 numbers are big-endian: 0x01020304 becomes 01 02 03 04 on any machine.
QByteArray _u32(quint32 value) {
  const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
  return QByteArray(bytes, 4);
}

QByteArray _u16(quint16 value) {
  const char bytes[2] = {char(value >> 8), char(value)};
  return QByteArray(bytes, 2);
}

QByteArray _zeros(int count) { return QByteArray(count, '\0'); }

const QByteArray &_matrix() {
  static const QByteArray matrix = [] {
    QByteArray m;
    // The identity matrix: the first two diagonal values are 1.0 in 16.16 fixed point, the last is
    // 1.0 in 2.30.
    for (quint32 v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) m += _u32(v);
    return m;
  }();
  return matrix;
}

// The size counts its own 8-byte header, so one 4-byte part gives a box of 12. The array type [5]
// admits only four-character names plus their terminator.
QByteArray _box(const char (&type)[5], std::initializer_list<QByteArray> parts) {
  qsizetype size = 8;
  for (const QByteArray &part : parts) size += part.size();
  QByteArray box = _u32(quint32(size));
  box.reserve(size);
  box.append(type, 4);
  for (const QByteArray &part : parts) box += part;
  return box;
}

// The unit must not be empty, which forEachNal guarantees.
quint8 _nalType(QByteArrayView nal) { return quint8(nal[0]) & 0x1F; }

// What the moov describes; the offsets are filled in on the second build.
struct _Layout {
  int width = 0;
  int height = 0;
  // Views of parameter sets owned by the caller, which must outlive the layout.
  QByteArrayView sps;
  QByteArrayView pps;
  std::vector<quint32> sizes;
  // Milliseconds, one entry for each entry in `sizes`.
  std::vector<quint32> durations;
  // Sample numbers of the key frames, counted from 1 as stss wants them.
  std::vector<quint32> sync;
  quint32 total = 0;
  // Also the number of sound samples, as A-law takes one byte for each.
  quint32 soundBytes = 0;
};

// Flag 1 in the "url " box says that the media is in this same file.
QByteArray _dinf() { return _box("dinf", {_box("dref", {_u32(0), _u32(1), _box("url ", {_u32(1)})})}); }

QByteArray _videoTrak(const _Layout &l, quint32 offset) {
  // Width and height are 16.16 fixed point: 1920 is written as 0x07800000.
  const QByteArray tkhd =
      _box("tkhd", {_u32(3), _u32(0), _u32(0), _u32(1), _u32(0), _u32(l.total), _zeros(8), _u16(0), _u16(0), _u16(0),
                    _u16(0), _matrix(), _u32(quint32(l.width) << 16), _u32(quint32(l.height) << 16)});
  const QByteArray mdhd = _box("mdhd", {_u32(0), _u32(0), _u32(0), _u32(1000), _u32(l.total), _u16(0x55C4), _u16(0)});
  // Length 13 takes in the terminating zero after the 12 letters; the sound handler does the same.
  const QByteArray hdlr =
      _box("hdlr", {_u32(0), _u32(0), QByteArray("vide"), _zeros(12), QByteArray("VideoHandler", 13)});
  // Copies SPS bytes 1 to 3 (profile, compatibility, level), so the SPS needs at least 4 bytes,
  // which make checks. The low bits of 0xFF announce 4-byte unit lengths, which _sample must keep
  // writing; those of 0xE1 announce one SPS.
  const QByteArray avcC =
      _box("avcC", {QByteArray(1, 1), QByteArray(1, l.sps[1]), QByteArray(1, l.sps[2]), QByteArray(1, l.sps[3]),
                    QByteArray(1, char(0xFF)), QByteArray(1, char(0xE1)), _u16(quint16(l.sps.size())),
                    l.sps.toByteArray(), QByteArray(1, 1), _u16(quint16(l.pps.size())), l.pps.toByteArray()});
  const QByteArray avc1 =
      _box("avc1", {_zeros(6), _u16(1), _zeros(16), _u16(quint16(l.width)), _u16(quint16(l.height)), _u32(0x00480000),
                    _u32(0x00480000), _u32(0), _u16(1), _zeros(32), _u16(24), QByteArray(2, char(0xFF)), avcC});
  QByteArray runs;
  quint32 entries = 0;
  // Equal neighbours share one stts entry: 66, 66, 66, 40 becomes (3, 66), (1, 40).
  for (size_t i = 0; i < l.durations.size();) {
    size_t j = i;
    while (j < l.durations.size() && l.durations[j] == l.durations[i]) ++j;
    runs += _u32(quint32(j - i)) + _u32(l.durations[i]);
    ++entries;
    i = j;
  }
  QByteArray syncs;
  for (quint32 number : l.sync) syncs += _u32(number);
  QByteArray sizes;
  sizes.reserve(qsizetype(l.sizes.size()) * 4);
  for (quint32 size : l.sizes) sizes += _u32(size);
  const auto count = quint32(l.sizes.size());
  // The whole track is a single chunk, so one offset is enough and a player finds a sample by
  // adding the sizes before it. This holds only while write lays the video without gaps.
  const QByteArray stbl = _box(
      "stbl", {_box("stsd", {_u32(0), _u32(1), avc1}), _box("stts", {_u32(0), _u32(entries), runs}),
               _box("stss", {_u32(0), _u32(quint32(l.sync.size())), syncs}),
               _box("stsc", {_u32(0), _u32(1), _u32(1), _u32(count), _u32(1)}),
               _box("stsz", {_u32(0), _u32(0), _u32(count), sizes}), _box("stco", {_u32(0), _u32(1), _u32(offset)})});
  const QByteArray minf = _box("minf", {_box("vmhd", {_u32(1), _zeros(8)}), _dinf(), stbl});
  return _box("trak", {tkhd, _box("mdia", {mdhd, hdlr, minf})});
}

QByteArray _soundTrak(quint32 bytes, quint32 offset) {
  // The track header counts in the movie's milliseconds: 12000 bytes last 1500. The product is
  // taken in 64 bits because it can pass 32.
  const auto duration = quint32(quint64(bytes) * 1000 / 8000);
  const QByteArray tkhd = _box("tkhd", {_u32(3), _u32(0), _u32(0), _u32(2), _u32(0), _u32(duration), _zeros(8), _u16(0),
                                        _u16(0), _u16(0x0100), _u16(0), _matrix(), _u32(0), _u32(0)});
  // With 8000 ticks a second a byte lasts one tick, so the byte count is the duration.
  const QByteArray mdhd = _box("mdhd", {_u32(0), _u32(0), _u32(0), _u32(8000), _u32(bytes), _u16(0x55C4), _u16(0)});
  const QByteArray hdlr =
      _box("hdlr", {_u32(0), _u32(0), QByteArray("soun"), _zeros(12), QByteArray("SoundHandler", 13)});
  // The rate is 16.16 fixed point: 0x1F40 is 8000.
  const QByteArray alaw =
      _box("alaw", {_zeros(6), _u16(1), _zeros(8), _u16(1), _u16(8), _u16(0), _u16(0), _u32(0x1F400000)});
  // Samples all have size 1 and duration 1, so no table grows with the sound.
  const QByteArray stbl =
      _box("stbl", {_box("stsd", {_u32(0), _u32(1), alaw}), _box("stts", {_u32(0), _u32(1), _u32(bytes), _u32(1)}),
                    _box("stsc", {_u32(0), _u32(1), _u32(1), _u32(bytes), _u32(1)}),
                    _box("stsz", {_u32(0), _u32(1), _u32(bytes)}), _box("stco", {_u32(0), _u32(1), _u32(offset)})});
  const QByteArray minf = _box("minf", {_box("smhd", {_u32(0), _u16(0), _u16(0)}), _dinf(), stbl});
  return _box("trak", {tkhd, _box("mdia", {mdhd, hdlr, minf})});
}

// The offsets have a fixed width, so the box is equally long whatever their values. make relies on
// this when it measures it with zeros.
QByteArray _moov(const _Layout &l, quint32 videoOffset, quint32 soundOffset) {
  const QByteArray mvhd = _box("mvhd", {_u32(0), _u32(0), _u32(0), _u32(1000), _u32(l.total), _u32(0x00010000),
                                        _u16(0x0100), _zeros(10), _matrix(), _zeros(24), _u32(l.soundBytes ? 3 : 2)});
  if (l.soundBytes == 0) return _box("moov", {mvhd, _videoTrak(l, videoOffset)});
  return _box("moov", {mvhd, _videoTrak(l, videoOffset), _soundTrak(l.soundBytes, soundOffset)});
}

}  // namespace

// Reads the most significant bit first: 3 bits of 0xA0 give 5. Running out of bytes throws, which
// also ends loops driven by damaged counts.
quint32 _Bits::u(int n) {
  quint32 value = 0;
  for (int i = 0; i < n; ++i) {
    if (pos_ >= qint64(bytes_.size()) * 8) throw SpsError("SPS ends early");
    const int bit = (quint8(bytes_[pos_ / 8]) >> (7 - pos_ % 8)) & 1;
    value = value << 1 | quint32(bit);
    ++pos_;
  }
  return value;
}

// Exp-Golomb: n zeros, a one, then n more bits. 00101 has two zeros, so it gives 3 + 1 = 4. At
// most 31 zeros keep the result within 32 bits.
quint32 _Bits::ue() {
  int zeros = 0;
  while (u(1) == 0) {
    if (++zeros > 31) throw SpsError("bad exp-golomb");
  }
  if (zeros == 0) return 0;
  return quint32((quint64(1) << zeros) - 1 + u(zeros));
}

// Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
qint32 _Bits::se() {
  const quint32 k = ue();
  return k % 2 ? qint32((quint64(k) + 1) / 2) : -qint32(k / 2);
}

// The fields have variable length, so those that do not matter here must still be read, in order,
// to reach the size. Throws SpsError when the data ends early.
QSize spsSize(QByteArrayView sps) {
  // Emulation prevention: 00 00 03 carries 00 00.
  QByteArray rbsp;
  rbsp.reserve(sps.size());
  for (qsizetype i = 1; i < sps.size(); ++i) {
    // The byte 3 is dropped, so 00 00 03 01 becomes 00 00 01. Index 0 is the unit's header and
    // takes no part, hence i >= 3.
    if (i >= 3 && quint8(sps[i]) == 3 && sps[i - 1] == 0 && sps[i - 2] == 0) continue;
    rbsp.append(sps[i]);
  }
  _Bits bits(rbsp);
  const quint32 profile = bits.u(8);
  bits.u(16);
  bits.ue();
  quint32 chroma = 1;
  // Only these profiles carry the chroma format and scaling lists; for others chroma stays 1,
  // which is 4:2:0.
  static constexpr quint32 kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    chroma = bits.ue();
    if (chroma == 3) bits.u(1);
    bits.ue();
    bits.ue();
    bits.u(1);
    if (bits.u(1)) {
      const int lists = chroma == 3 ? 12 : 8;
      for (int list = 0; list < lists; ++list) {
        if (!bits.u(1)) continue;
        const int entries = list < 6 ? 16 : 64;
        int last = 8, next = 8;
        for (int e = 0; e < entries; ++e) {
          if (next != 0) {
            // Adding 256 before the second remainder keeps the value in 0 to 255: 8 with a delta
            // of -10 gives 254. Once it is 0, the list has no further deltas, so the remaining
            // entries must not read bits.
            next = ((last + bits.se()) % 256 + 256) % 256;
            if (next != 0) last = next;
          }
        }
      }
    }
  }
  bits.ue();
  // Type 2 has no fields of its own, so it needs no branch.
  const quint32 pocType = bits.ue();
  if (pocType == 0) {
    bits.ue();
  } else if (pocType == 1) {
    bits.u(1);
    bits.se();
    bits.se();
    const quint32 count = bits.ue();
    for (quint32 i = 0; i < count; ++i) bits.ue();
  }
  bits.ue();
  bits.u(1);
  const quint64 widthMbs = quint64(bits.ue()) + 1;
  const quint64 heightUnits = quint64(bits.ue()) + 1;
  const quint32 framesOnly = bits.u(1);
  if (!framesOnly) bits.u(1);
  bits.u(1);
  quint64 left = 0, right = 0, top = 0, bottom = 0;
  if (bits.u(1)) {
    left = bits.ue();
    right = bits.ue();
    top = bits.ue();
    bottom = bits.ue();
  }
  const qint64 cropX = chroma == 1 || chroma == 2 ? 2 : 1;
  // Cropping counts chroma units, doubled vertically for interlaced streams. For 1080 lines with
  // frames only: 68 units make 1088, and a bottom crop of 4 takes off 2 * 4.
  const qint64 cropY = (chroma == 1 ? 2 : 1) * (2 - qint64(framesOnly));
  const qint64 width = qint64(widthMbs) * 16 - cropX * qint64(left + right);
  const qint64 height = (2 - qint64(framesOnly)) * qint64(heightUnits) * 16 - cropY * qint64(top + bottom);
  // Values far outside any picture size become 0, which the caller refuses.
  auto fit = [](qint64 v) { return v < 0 || v > (1 << 30) ? 0 : int(v); };
  return QSize(fit(width), fit(height));
}

namespace {

constexpr qint64 kGapFilled = 1600;  // bytes of sound: 0.2 s
// Far enough from any video that the time line is left whole; keeps the arithmetic in range.
constexpr qint64 kFarMs = qint64(1) << 50;
constexpr qint64 kNoLimit = qint64(1) << 40;  // above any sound an MP4 here can hold
constexpr qsizetype kRun = 1024 * 1024;

// Lays A-law chunks on the video's time line one at a time (alignSound's rule), at most `limit`
// bytes. Of a chunk of `length` bytes, `silence(count)` and `laid(offset, count)` (bytes of the
// chunk) receive what is laid, in order.
class _SoundLine {
 public:
  _SoundLine(qint64 firstVideoMs, qint64 limit) : first_(firstVideoMs), limit_(limit) {}

  template <typename Silence, typename Laid>
  void add(qint64 timeMs, qint64 length, Silence &&silence, Laid &&laid) {
    // Once the limit is reached, later chunks are ignored.
    if (size_ >= limit_) return;
    const qint64 position = _position(timeMs);
    if (position + length <= 0) return;  // ends before the video begins
    qint64 from = 0;
    // Cuts off what lies before the first picture: position -80 with length 200 drops 80 bytes and
    // lays 120.
    if (size_ == 0 && position < 0) from = -position;
    // Smaller gaps and overlaps are not corrected; the chunk simply follows the last one. With
    // 8000 bytes laid, a chunk due at 8800 goes to 8000, while one due at 10400 gets 2400 bytes of
    // silence first.
    const qint64 gap = position - size_;
    if (gap > kGapFilled) {
      const qint64 count = std::min(gap, limit_ - size_);
      silence(count);
      size_ += count;
    }
    const qint64 room = limit_ - size_;
    // The silence may have used up the limit.
    if (room < 1) return;
    const qint64 count = std::min(room, length - from);
    if (count > 0) laid(from, count);
    size_ += count;
  }
  qint64 size() const { return size_; }

 private:
  qint64 _position(qint64 timeMs) const {
    qint64 delta = 0;
    // Stamps too far apart for 64 bits count as very far, and the clamp comes before the
    // multiplication so that the product cannot overflow.
    if (__builtin_sub_overflow(timeMs, first_, &delta)) delta = timeMs < first_ ? -kFarMs : kFarMs;
    return std::clamp(delta, -kFarMs, kFarMs) * kAlawPerMs;
  }

  qint64 first_;
  qint64 limit_;
  qint64 size_ = 0;
};

// The SPS and PPS a decoder of the track holds at a point of the walk: at first the first ones
// (those of the avcC), later each one that differs from the one before it.
class _ParameterSets {
 public:
  // Whether `nal` goes into its sample. Delimiters never do, nor a parameter set the decoder holds
  // already; one that changes (a camera that switches its picture size sends new ones with its
  // next key frame) must, or the pictures after it are decoded with the old one.
  bool keep(QByteArrayView nal) {
    const quint8 type = _nalType(nal);
    if (type == 9) return false;
    if (type != 7 && type != 8) return true;
    QByteArray &held = type == 7 ? sps_ : pps_;
    // A decoder drops its PPS when the SPS it refers to changes: the PPS after a new SPS stays too.
    const bool due = type == 8 && ppsDue_;
    // The first set of each type is only remembered, as the avcC carries it, and a repeat of the
    // held one adds nothing.
    if (!due && (held.isEmpty() || held == nal)) {
      if (held.isEmpty()) held = nal.toByteArray();
      return false;
    }
    held = nal.toByteArray();
    // A changed SPS makes the next PPS due, even one with the same bytes; keeping that PPS clears
    // the mark.
    ppsDue_ = type == 7;
    return true;
  }

 private:
  QByteArray sps_;
  QByteArray pps_;
  bool ppsDue_ = false;
};

// A frame's sample: its NAL units but those `sets` leaves out, each with a 4-byte length. `put`
// receives the bytes.
template <typename Put>
quint64 _sample(QByteArrayView payload, _ParameterSets &sets, Put &&put) {
  // Changes `sets`, so both walks must call this for the same frames in the same order. A unit of
  // 100 bytes adds 104; a payload with nothing to keep returns 0.
  quint64 size = 0;
  forEachNal(payload, [&](QByteArrayView nal) {
    if (!sets.keep(nal)) return;
    const auto length = quint32(nal.size());
    const char head[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    put(QByteArrayView(head, 4));
    put(nal);
    size += 4 + quint64(nal.size());
  });
  return size;
}

// The time from one picture to the next on the MP4's time line: below 1 ms counts 1 ms, and more
// than 2 s (a jump of the camera's clock, whatever its size) counts 66 ms.
qint64 _step(qint64 from, qint64 to) {
  qint64 difference = 0;
  if (__builtin_sub_overflow(to, from, &difference)) return to < from ? 1 : 66;
  // 40 stays 40, 0 becomes 1, 2000 stays and 2001 becomes 66.
  return difference < 1 ? 1 : difference > 2000 ? 66 : difference;
}

// How many pictures from the first reach `longestMs` of the time line: up to the first one at or
// past it, which the recording was kept going for.
size_t _fitting(const std::vector<qint64> &times, qint64 longestMs) {
  // Expects at least one time and keeps at least one picture. With times 0, 40, 80, 120, 160 and a
  // limit of 100, the sum passes the limit at 120, so four are kept.
  size_t kept = 1;
  qint64 through = 0;  // from the first picture to the last one kept
  for (size_t n = 2; n <= times.size() && through < longestMs; ++n) {
    through += _step(times[n - 2], times[n - 1]);
    kept = n;
  }
  return kept;
}

[[noreturn]] void _changed() { throw std::runtime_error("the recording changed while it was converted"); }

// Collects writes to one region of the MP4 that follow each other, in blocks; never more than
// the region's `limit` bytes.
class _Run {
 public:
  // Holds `put` by reference, so the function must outlive the run.
  _Run(const std::function<void(quint64, QByteArrayView)> &put, quint64 at, quint64 limit)
      : put_(put), at_(at), limit_(limit) {
    buffer_.reserve(kRun);
  }
  void add(QByteArrayView bytes) {
    // Checked before anything is stored, so a video that grew cannot spill into the sound behind
    // it.
    _claim(bytes.size());
    // What is buffered goes out first to keep the order; a piece of a whole block or more then
    // skips the buffer.
    if (buffer_.size() + bytes.size() > kRun) flush();
    if (bytes.size() >= kRun) {
      put_(at_, bytes);
      at_ += quint64(bytes.size());
      written_ += quint64(bytes.size());
      return;
    }
    buffer_.append(bytes);
  }
  void fill(char value, qint64 count) {
    _claim(count);
    while (count > 0) {
      // Long silence is made block by block, so it does not take memory in proportion to its
      // length.
      if (buffer_.size() == kRun) flush();
      const qint64 now = std::min<qint64>(count, kRun - buffer_.size());
      buffer_.append(qsizetype(now), value);
      count -= now;
    }
  }
  void flush() {
    if (buffer_.isEmpty()) return;
    put_(at_, buffer_);
    at_ += quint64(buffer_.size());
    written_ += quint64(buffer_.size());
    buffer_.clear();
  }
  // Includes bytes still in the buffer, so the limit and the final check do not depend on
  // flushing.
  quint64 written() const { return written_ + quint64(buffer_.size()); }

 private:
  void _claim(qint64 count) {
    if (written() + quint64(count) > limit_) _changed();
  }

  const std::function<void(quint64, QByteArrayView)> &put_;
  quint64 at_;
  quint64 limit_;
  quint64 written_ = 0;
  QByteArray buffer_;
};

}  // namespace

QByteArray alignSound(const QList<ZrSound> &sounds, qint64 firstVideoMs, qint64 totalMs) {
  QByteArray out;
  // The minimum is taken before multiplying, against overflow; a total of 0 or less lets nothing
  // in. Sound that ends before the total is not padded.
  _SoundLine line(firstVideoMs, totalMs <= 0 ? 0 : std::min(totalMs, kNoLimit / kAlawPerMs) * kAlawPerMs);
  for (const ZrSound &sound : sounds)
    line.add(
        sound.timeMs, sound.bytes.size(), [&out](qint64 count) { out.append(qsizetype(count), kSilence); },
        [&](qint64 from, qint64 count) { out.append(sound.bytes.sliced(qsizetype(from), qsizetype(count))); });
  return out;
}

// The first walk; the walker must stand at the start. Returns nothing when no valid MP4 head can
// be made, for example without a key frame, an SPS or a PPS, or when a 32-bit limit is passed.
std::optional<Mp4Plan> Mp4Plan::make(ZrWalker &walker, int channel, std::vector<int> *channels,
                                     std::optional<qint64> longestMs) {
  bool started = false, haveSps = false, havePps = false, anySound = false;
  QByteArray sps, pps;
  std::vector<quint32> sizes, sync;
  std::vector<qint64> times;
  quint64 videoBytes = 0;
  // Sound before the first sample waits for its time (only its length is counted here).
  std::vector<std::pair<qint64, qint64>> early;
  std::optional<_SoundLine> sound;
  _ParameterSets sets;
  // Only lengths count here.
  auto silence = [](qint64) {};
  auto laid = [](qint64, qint64) {};
  while (const std::optional<ZrRecord> record = walker.next()) {
    if (record->type == kZrAlaw) {
      // Sound is taken whatever its channel, so the MP4s of several channels carry the same sound.
      anySound = true;
      if (sound)
        sound->add(record->timeMs, record->payload.size(), silence, laid);
      else
        early.emplace_back(record->timeMs, record->payload.size());
      continue;
    }
    if (record->type != kZrH264Key && record->type != kZrH264Other) continue;
    // Runs before the channel filter and keeps the list sorted and free of duplicates: records of
    // channels 2, 0, 2 give 0, 2.
    if (channels && std::find(channels->begin(), channels->end(), record->channel) == channels->end())
      channels->insert(std::upper_bound(channels->begin(), channels->end(), record->channel), record->channel);
    if (record->channel != channel) continue;
    const bool key = record->type == kZrH264Key;
    // Pictures before the first key frame have nothing to be decoded from.
    if (!started && !key) continue;
    started = true;
    // The first SPS and the first PPS may come in different records; they are the same ones that
    // `sets` leaves out of the samples.
    if (!haveSps || !havePps) {
      forEachNal(record->payload, [&](QByteArrayView nal) {
        if (_nalType(nal) == 7 && !haveSps) {
          sps = nal.toByteArray();
          haveSps = true;
        } else if (_nalType(nal) == 8 && !havePps) {
          pps = nal.toByteArray();
          havePps = true;
        }
      });
    }
    const quint64 size = _sample(record->payload, sets, [](QByteArrayView) {});
    // A record of parameter sets or delimiters alone makes no sample and gives no time.
    if (size == 0) continue;
    if (size > kMaxFile) return std::nullopt;
    sizes.push_back(quint32(size));
    times.push_back(record->timeMs);
    if (key) sync.push_back(quint32(sizes.size()));
    videoBytes += size;
    if (videoBytes > kMaxFile) return std::nullopt;  // no need to read the rest
    // The time line starts at the first sample, so only now can the waiting chunks be placed, in
    // the order they came.
    if (!sound) {
      sound.emplace(record->timeMs, kNoLimit);
      for (const auto &[timeMs, length] : early) sound->add(timeMs, length, silence, laid);
      early = {};
    }
  }
  if (!started) return std::nullopt;

  _Layout layout;
  if (!haveSps || !havePps || sps.size() < 4) return std::nullopt;
  // avcC keeps each parameter set's length in 16 bits.
  if (sps.size() > 0xFFFF || pps.size() > 0xFFFF) return std::nullopt;
  layout.sps = sps;
  layout.pps = pps;
  try {
    const QSize size = spsSize(layout.sps);
    layout.width = size.width();
    layout.height = size.height();
  } catch (const SpsError &) {
    return std::nullopt;
  }
  // The upper bound also keeps the size within the 16-bit fields and the 16.16 numbers of the
  // track.
  if (layout.width < 1 || layout.width > 16384 || layout.height < 1 || layout.height > 16384) return std::nullopt;
  if (sizes.empty()) return std::nullopt;

  const size_t kept = longestMs ? _fitting(times, *longestMs) : sizes.size();
  const bool cut = kept < sizes.size();
  if (cut) {
    sizes.resize(kept);
    times.resize(kept);
    // With 50 pictures kept, key frames 1, 26, 51 become 1, 26: stss must not name a sample that
    // is gone.
    std::erase_if(sync, [kept](quint32 number) { return number > kept; });
    videoBytes = 0;
    for (const quint32 size : sizes) videoBytes += size;
  }

  quint64 total = 0;
  layout.durations.reserve(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The last picture has no successor and repeats the duration before it; a lone picture gets 66
    // ms. Times 0, 40, 80 give 40 three times, in total 120.
    const qint64 duration = i + 1 < sizes.size() ? _step(times[i], times[i + 1]) : i > 0 ? layout.durations.back() : 66;
    layout.durations.push_back(quint32(duration));
    total += quint64(duration);
  }
  if (total > kMaxFile) return std::nullopt;
  layout.total = quint32(total);
  // Sound stops with the video: 1000 ms allow 8000 bytes. `sound` is set here, because the first
  // sample created it and `sizes` is not empty.
  const quint64 soundBytes = anySound ? std::min<quint64>(quint64(sound->size()), total * quint64(kAlawPerMs)) : 0;
  layout.soundBytes = quint32(std::min<quint64>(soundBytes, kMaxFile));
  layout.sizes = std::move(sizes);
  layout.sync = std::move(sync);

  const QByteArray ftyp = _box("ftyp", {QByteArray("isom"), _u32(512), QByteArray("isomiso2avc1mp41")});
  // Measured with zero offsets, since the real ones depend on this very length.
  const qsizetype moovSize = _moov(layout, 0, 0).size();
  const quint64 fileSize = quint64(ftyp.size()) + quint64(moovSize) + 8 + videoBytes + soundBytes;
  if (fileSize > kMaxFile) return std::nullopt;
  const auto videoOffset = quint32(ftyp.size() + moovSize + 8);

  Mp4Plan plan;
  plan.channel_ = channel;
  // The sound starts right behind the video: a head of 1000 bytes and 5000 of video put it at
  // 6000. The mdat size includes its own 8-byte header.
  plan.head_ = ftyp + _moov(layout, videoOffset, quint32(videoOffset + videoBytes)) +
               _u32(quint32(8 + videoBytes + soundBytes)) + QByteArray("mdat");
  plan.sizes_ = std::move(layout.sizes);
  plan.videoBytes_ = videoBytes;
  plan.soundBytes_ = soundBytes;
  plan.firstMs_ = times.front();
  plan.totalMs_ = qint64(total);
  plan.cut_ = cut;
  return plan;
}

// The second walk needs a fresh walker over the same bytes. `put` gets pieces by offset, not in
// file order, because video and sound fill their regions side by side.
void Mp4Plan::write(ZrWalker &walker, const std::function<void(quint64, QByteArrayView)> &put) const {
  put(0, head_);
  _Run video(put, quint64(head_.size()), videoBytes_);
  _Run sound(put, quint64(head_.size()) + videoBytes_, soundBytes_);
  // The planned size is the limit here, so the line cuts the sound where the plan did.
  _SoundLine line(firstMs_, qint64(soundBytes_));
  _ParameterSets sets;
  bool started = false;
  size_t sample = 0;
  while (const std::optional<ZrRecord> record = walker.next()) {
    if (record->type == kZrAlaw) {
      const QByteArrayView payload = record->payload;
      line.add(
          record->timeMs, payload.size(), [&sound](qint64 count) { sound.fill(kSilence, count); },
          [&](qint64 from, qint64 count) { sound.add(payload.sliced(qsizetype(from), qsizetype(count))); });
      continue;
    }
    if (record->type != kZrH264Key && record->type != kZrH264Other) continue;
    if (record->channel != channel_) continue;
    if (!started && record->type != kZrH264Key) continue;
    started = true;
    // Reading goes on after the last kept picture, since sound for the kept part may still follow.
    // Without a cut, an extra picture falls through and counts as a change.
    if (cut_ && sample == sizes_.size()) continue;  // past the longest length
    const quint64 size = _sample(record->payload, sets, [&video](QByteArrayView bytes) { video.add(bytes); });
    if (size == 0) continue;
    if (sample >= sizes_.size() || size != sizes_[sample]) _changed();
    ++sample;
  }
  // Catches a recording that came out shorter; growth is caught earlier.
  if (sample != sizes_.size() || video.written() != videoBytes_ || sound.written() != soundBytes_) _changed();
  // _Run does not flush when destroyed, so the last partial blocks would be lost without these
  // calls.
  video.flush();
  sound.flush();
}

std::optional<Mp4Result> buildMp4(QByteArrayView zr, int channel, std::optional<qint64> longestMs) {
  ZrWalker first(zr);
  const std::optional<Mp4Plan> plan = Mp4Plan::make(first, channel, nullptr, longestMs);
  if (!plan) return std::nullopt;
  Mp4Result result;
  // Sized in full beforehand, because the pieces are copied to their offsets in mixed order.
  result.bytes.resize(qsizetype(plan->fileSize()));
  char *out = result.bytes.data();
  // The first walker is used up, so the second pass starts with a new one.
  ZrWalker second(zr);
  plan->write(second, [out](quint64 offset, QByteArrayView bytes) {
    std::memcpy(out + offset, bytes.data(), size_t(bytes.size()));
  });
  result.firstTimestampMs = plan->firstTimestampMs();
  result.totalDurationMs = plan->totalDurationMs();
  return result;
}
