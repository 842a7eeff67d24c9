#include "app/recordings/zr_to_mp4.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

constexpr quint64 kMaxFile = 0xFFFFFFFFull;
constexpr qint64 kAlawPerMs = 8;
constexpr char kSilence = char(0xD5);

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
    for (quint32 v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
      m += _u32(v);
    return m;
  }();
  return matrix;
}

QByteArray _box(const char (&type)[5], std::initializer_list<QByteArray> parts) {
  qsizetype size = 8;
  for (const QByteArray &part : parts)
    size += part.size();
  QByteArray box = _u32(quint32(size));
  box.reserve(size);
  box.append(type, 4);
  for (const QByteArray &part : parts)
    box += part;
  return box;
}

quint8 _nalType(QByteArrayView nal) { return quint8(nal[0]) & 0x1F; }

// What the moov describes; the offsets are filled in on the second build.
struct _Layout {
  int width = 0;
  int height = 0;
  QByteArrayView sps;
  QByteArrayView pps;
  std::vector<quint32> sizes;
  std::vector<quint32> durations;
  std::vector<quint32> sync;
  quint32 total = 0;
  quint32 soundBytes = 0;
};

QByteArray _dinf() {
  return _box("dinf", {_box("dref", {_u32(0), _u32(1), _box("url ", {_u32(1)})})});
}

QByteArray _videoTrak(const _Layout &l, quint32 offset) {
  const QByteArray tkhd = _box("tkhd", {_u32(3), _u32(0), _u32(0), _u32(1), _u32(0), _u32(l.total), _zeros(8),
                                        _u16(0), _u16(0), _u16(0), _u16(0), _matrix(), _u32(quint32(l.width) << 16),
                                        _u32(quint32(l.height) << 16)});
  const QByteArray mdhd = _box("mdhd", {_u32(0), _u32(0), _u32(0), _u32(1000), _u32(l.total), _u16(0x55C4), _u16(0)});
  const QByteArray hdlr = _box("hdlr", {_u32(0), _u32(0), QByteArray("vide"), _zeros(12), QByteArray("VideoHandler", 13)});
  const QByteArray avcC = _box("avcC", {QByteArray(1, 1), QByteArray(1, l.sps[1]), QByteArray(1, l.sps[2]),
                                        QByteArray(1, l.sps[3]), QByteArray(1, char(0xFF)), QByteArray(1, char(0xE1)),
                                        _u16(quint16(l.sps.size())), l.sps.toByteArray(), QByteArray(1, 1),
                                        _u16(quint16(l.pps.size())), l.pps.toByteArray()});
  const QByteArray avc1 = _box("avc1", {_zeros(6), _u16(1), _zeros(16), _u16(quint16(l.width)), _u16(quint16(l.height)),
                                        _u32(0x00480000), _u32(0x00480000), _u32(0), _u16(1), _zeros(32), _u16(24),
                                        QByteArray(2, char(0xFF)), avcC});
  QByteArray runs;
  quint32 entries = 0;
  for (size_t i = 0; i < l.durations.size();) {
    size_t j = i;
    while (j < l.durations.size() && l.durations[j] == l.durations[i])
      ++j;
    runs += _u32(quint32(j - i)) + _u32(l.durations[i]);
    ++entries;
    i = j;
  }
  QByteArray syncs;
  for (quint32 number : l.sync)
    syncs += _u32(number);
  QByteArray sizes;
  sizes.reserve(qsizetype(l.sizes.size()) * 4);
  for (quint32 size : l.sizes)
    sizes += _u32(size);
  const auto count = quint32(l.sizes.size());
  const QByteArray stbl =
      _box("stbl", {_box("stsd", {_u32(0), _u32(1), avc1}), _box("stts", {_u32(0), _u32(entries), runs}),
                    _box("stss", {_u32(0), _u32(quint32(l.sync.size())), syncs}),
                    _box("stsc", {_u32(0), _u32(1), _u32(1), _u32(count), _u32(1)}),
                    _box("stsz", {_u32(0), _u32(0), _u32(count), sizes}), _box("stco", {_u32(0), _u32(1), _u32(offset)})});
  const QByteArray minf = _box("minf", {_box("vmhd", {_u32(1), _zeros(8)}), _dinf(), stbl});
  return _box("trak", {tkhd, _box("mdia", {mdhd, hdlr, minf})});
}

QByteArray _soundTrak(quint32 bytes, quint32 offset) {
  const auto duration = quint32(quint64(bytes) * 1000 / 8000);
  const QByteArray tkhd = _box("tkhd", {_u32(3), _u32(0), _u32(0), _u32(2), _u32(0), _u32(duration), _zeros(8), _u16(0),
                                        _u16(0), _u16(0x0100), _u16(0), _matrix(), _u32(0), _u32(0)});
  const QByteArray mdhd = _box("mdhd", {_u32(0), _u32(0), _u32(0), _u32(8000), _u32(bytes), _u16(0x55C4), _u16(0)});
  const QByteArray hdlr = _box("hdlr", {_u32(0), _u32(0), QByteArray("soun"), _zeros(12), QByteArray("SoundHandler", 13)});
  const QByteArray alaw =
      _box("alaw", {_zeros(6), _u16(1), _zeros(8), _u16(1), _u16(8), _u16(0), _u16(0), _u32(0x1F400000)});
  const QByteArray stbl = _box("stbl", {_box("stsd", {_u32(0), _u32(1), alaw}),
                                        _box("stts", {_u32(0), _u32(1), _u32(bytes), _u32(1)}),
                                        _box("stsc", {_u32(0), _u32(1), _u32(1), _u32(bytes), _u32(1)}),
                                        _box("stsz", {_u32(0), _u32(1), _u32(bytes)}),
                                        _box("stco", {_u32(0), _u32(1), _u32(offset)})});
  const QByteArray minf = _box("minf", {_box("smhd", {_u32(0), _u16(0), _u16(0)}), _dinf(), stbl});
  return _box("trak", {tkhd, _box("mdia", {mdhd, hdlr, minf})});
}

QByteArray _moov(const _Layout &l, quint32 videoOffset, quint32 soundOffset) {
  const QByteArray mvhd = _box("mvhd", {_u32(0), _u32(0), _u32(0), _u32(1000), _u32(l.total), _u32(0x00010000),
                                        _u16(0x0100), _zeros(10), _matrix(), _zeros(24), _u32(l.soundBytes ? 3 : 2)});
  if (l.soundBytes == 0)
    return _box("moov", {mvhd, _videoTrak(l, videoOffset)});
  return _box("moov", {mvhd, _videoTrak(l, videoOffset), _soundTrak(l.soundBytes, soundOffset)});
}

// The size of a frame's sample: its NAL units, parameter sets and delimiters left out, each with
// a 4-byte length.
quint64 _sampleSize(const ZrFrame &frame) {
  quint64 size = 0;
  for (const QByteArrayView &nal : frame.nals) {
    const quint8 type = _nalType(nal);
    if (type != 7 && type != 8 && type != 9)
      size += 4 + quint64(nal.size());
  }
  return size;
}

void _putSample(char *&out, const ZrFrame &frame) {
  for (const QByteArrayView &nal : frame.nals) {
    const quint8 type = _nalType(nal);
    if (type == 7 || type == 8 || type == 9)
      continue;
    const auto length = quint32(nal.size());
    const char head[4] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    std::memcpy(out, head, 4);
    std::memcpy(out + 4, nal.data(), size_t(nal.size()));
    out += 4 + nal.size();
  }
}

}  // namespace

quint32 _Bits::u(int n) {
  quint32 value = 0;
  for (int i = 0; i < n; ++i) {
    if (_pos >= qint64(_bytes.size()) * 8)
      throw SpsError("SPS ends early");
    const int bit = (quint8(_bytes[_pos / 8]) >> (7 - _pos % 8)) & 1;
    value = value << 1 | quint32(bit);
    ++_pos;
  }
  return value;
}

quint32 _Bits::ue() {
  int zeros = 0;
  while (u(1) == 0) {
    if (++zeros > 31)
      throw SpsError("bad exp-golomb");
  }
  if (zeros == 0)
    return 0;
  return quint32((quint64(1) << zeros) - 1 + u(zeros));
}

qint32 _Bits::se() {
  const quint32 k = ue();
  return k % 2 ? qint32((quint64(k) + 1) / 2) : -qint32(k / 2);
}

QSize spsSize(QByteArrayView sps) {
  // Emulation prevention: 00 00 03 carries 00 00.
  QByteArray rbsp;
  rbsp.reserve(sps.size());
  for (qsizetype i = 1; i < sps.size(); ++i) {
    if (i >= 3 && quint8(sps[i]) == 3 && sps[i - 1] == 0 && sps[i - 2] == 0)
      continue;
    rbsp.append(sps[i]);
  }
  _Bits bits(rbsp);
  const quint32 profile = bits.u(8);
  bits.u(16);
  bits.ue();
  quint32 chroma = 1;
  static constexpr quint32 kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    chroma = bits.ue();
    if (chroma == 3)
      bits.u(1);
    bits.ue();
    bits.ue();
    bits.u(1);
    if (bits.u(1)) {
      const int lists = chroma == 3 ? 12 : 8;
      for (int list = 0; list < lists; ++list) {
        if (!bits.u(1))
          continue;
        const int entries = list < 6 ? 16 : 64;
        int last = 8, next = 8;
        for (int e = 0; e < entries; ++e) {
          if (next != 0) {
            next = ((last + bits.se()) % 256 + 256) % 256;
            if (next != 0)
              last = next;
          }
        }
      }
    }
  }
  bits.ue();
  const quint32 pocType = bits.ue();
  if (pocType == 0) {
    bits.ue();
  } else if (pocType == 1) {
    bits.u(1);
    bits.se();
    bits.se();
    const quint32 count = bits.ue();
    for (quint32 i = 0; i < count; ++i)
      bits.ue();
  }
  bits.ue();
  bits.u(1);
  const quint64 widthMbs = quint64(bits.ue()) + 1;
  const quint64 heightUnits = quint64(bits.ue()) + 1;
  const quint32 framesOnly = bits.u(1);
  if (!framesOnly)
    bits.u(1);
  bits.u(1);
  quint64 left = 0, right = 0, top = 0, bottom = 0;
  if (bits.u(1)) {
    left = bits.ue();
    right = bits.ue();
    top = bits.ue();
    bottom = bits.ue();
  }
  const qint64 cropX = chroma == 1 || chroma == 2 ? 2 : 1;
  const qint64 cropY = (chroma == 1 ? 2 : 1) * (2 - qint64(framesOnly));
  const qint64 width = qint64(widthMbs) * 16 - cropX * qint64(left + right);
  const qint64 height = (2 - qint64(framesOnly)) * qint64(heightUnits) * 16 - cropY * qint64(top + bottom);
  // Values far outside any picture size become 0, which the caller refuses.
  auto fit = [](qint64 v) { return v < 0 || v > (1 << 30) ? 0 : int(v); };
  return QSize(fit(width), fit(height));
}

QByteArray alignSound(const QList<ZrSound> &sounds, qint64 firstVideoMs, qint64 totalMs) {
  const qint64 target = totalMs * kAlawPerMs;
  QByteArray out;
  out.reserve(qsizetype(qMax<qint64>(target, 0)));
  for (const ZrSound &sound : sounds) {
    if (out.size() >= target)
      break;
    const qint64 position = (sound.timeMs - firstVideoMs) * kAlawPerMs;
    QByteArrayView chunk = sound.bytes;
    if (position + chunk.size() <= 0)
      continue;  // ends before the video begins
    if (out.isEmpty() && position < 0)
      chunk = chunk.sliced(qsizetype(-position));
    const qint64 gap = position - out.size();
    if (gap > 1600)
      out.append(qsizetype(qMin(gap, target - out.size())), kSilence);
    const qint64 room = target - out.size();
    if (room < 1)
      break;
    out.append(chunk.first(qsizetype(qMin<qint64>(room, chunk.size()))));
  }
  return out;
}

std::optional<Mp4Result> buildMp4(const QList<ZrFrame> &frames, const QList<ZrSound> &sounds) {
  qsizetype first = 0;
  while (first < frames.size() && !frames[first].key)
    ++first;
  if (first == frames.size())
    return std::nullopt;

  _Layout layout;
  for (qsizetype f = first; f < frames.size() && (layout.sps.isNull() || layout.pps.isNull()); ++f) {
    for (const QByteArrayView &nal : frames[f].nals) {
      if (_nalType(nal) == 7 && layout.sps.isNull())
        layout.sps = nal;
      else if (_nalType(nal) == 8 && layout.pps.isNull())
        layout.pps = nal;
    }
  }
  if (layout.sps.isNull() || layout.pps.isNull() || layout.sps.size() < 4)
    return std::nullopt;
  try {
    const QSize size = spsSize(layout.sps);
    layout.width = size.width();
    layout.height = size.height();
  } catch (const SpsError &) {
    return std::nullopt;
  }
  if (layout.width < 1 || layout.width > 16384 || layout.height < 1 || layout.height > 16384)
    return std::nullopt;

  // Samples are sized first and written once, straight into the final buffer.
  std::vector<qsizetype> kept;
  std::vector<qint64> times;
  quint64 videoBytes = 0;
  for (qsizetype f = first; f < frames.size(); ++f) {
    const quint64 size = _sampleSize(frames[f]);
    if (size == 0)
      continue;
    if (size > kMaxFile)
      return std::nullopt;
    kept.push_back(f);
    times.push_back(frames[f].timeMs);
    layout.sizes.push_back(quint32(size));
    if (frames[f].key)
      layout.sync.push_back(quint32(kept.size()));
    videoBytes += size;
  }
  if (kept.empty())
    return std::nullopt;

  quint64 total = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    qint64 duration;
    if (i + 1 < kept.size()) {
      duration = times[i + 1] - times[i];
      duration = duration < 1 ? 1 : duration > 2000 ? 66 : duration;
    } else {
      duration = i > 0 ? layout.durations.back() : 66;
    }
    layout.durations.push_back(quint32(duration));
    total += quint64(duration);
  }
  if (total > kMaxFile)
    return std::nullopt;
  layout.total = quint32(total);

  const QByteArray sound = sounds.isEmpty() ? QByteArray() : alignSound(sounds, times.front(), qint64(total));
  layout.soundBytes = quint32(sound.size());

  const QByteArray ftyp = _box("ftyp", {QByteArray("isom"), _u32(512), QByteArray("isomiso2avc1mp41")});
  const qsizetype moovSize = _moov(layout, 0, 0).size();
  const quint64 fileSize = quint64(ftyp.size()) + quint64(moovSize) + 8 + videoBytes + quint64(sound.size());
  if (fileSize > kMaxFile)
    return std::nullopt;
  const auto videoOffset = quint32(ftyp.size() + moovSize + 8);
  const QByteArray moov = _moov(layout, videoOffset, quint32(videoOffset + videoBytes));

  Mp4Result result;
  result.bytes.resize(qsizetype(fileSize));
  char *out = result.bytes.data();
  auto put = [&out](QByteArrayView part) {
    std::memcpy(out, part.data(), size_t(part.size()));
    out += part.size();
  };
  put(ftyp);
  put(moov);
  put(_u32(quint32(8 + videoBytes + quint64(sound.size()))));
  put("mdat");
  for (qsizetype f : kept)
    _putSample(out, frames[f]);
  put(sound);
  result.firstTimestampMs = times.front();
  result.totalDurationMs = qint64(total);
  return result;
}
