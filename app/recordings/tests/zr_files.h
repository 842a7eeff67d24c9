#pragma once

// Small hand-made recording files and H.264 parameter sets for the reader's and builder's tests,
// and a reader of the boxes of an MP4.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <ostream>
#include <vector>

// Readable failure messages.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

// One camera frame record with the 40-byte head: start mark, type, length, 0xFD and the 8-byte time.
inline QByteArray zrRecord(int type, qint64 timeMs, const QByteArray &payload) {
  QByteArray head(40, '\0');
  head[0] = char(0x55);
  head[1] = char(0xAA);
  head[2] = char(0x15);
  head[3] = char(0xA8);
  head[4] = char(type);
  const auto length = quint32(payload.size());
  for (int i = 0; i < 4; ++i) head[16 + i] = char(length >> (8 * i));
  head[22] = char(0xFD);
  for (int i = 0; i < 8; ++i) head[32 + i] = char(quint64(timeMs) >> (8 * i));
  return head + payload;
}

// Writes H.264 bit fields most significant bit first.
class BitWriter {
 public:
  void u(int n, quint64 value) {
    for (int i = n - 1; i >= 0; --i) bit(int((value >> i) & 1));
  }
  void ue(quint64 value) {
    const quint64 coded = value + 1;
    int bits = 0;
    while ((coded >> bits) > 1) ++bits;
    u(bits, 0);
    u(bits + 1, coded);
  }
  void se(qint64 value) { ue(value > 0 ? quint64(2 * value - 1) : quint64(-2 * value)); }
  // Stop bit and zero padding, then emulation prevention; `header` is the NAL header byte.
  QByteArray nal(quint8 header) {
    bit(1);
    while (_bits % 8) bit(0);
    QByteArray out(1, char(header));
    int zeros = 0;
    for (char c : _bytes) {
      if (zeros >= 2 && quint8(c) <= 3) {
        out.append(char(3));
        zeros = 0;
      }
      out.append(c);
      zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(int b) {
    if (_bits % 8 == 0) _bytes.append('\0');
    if (b) _bytes[_bytes.size() - 1] = char(quint8(_bytes.back()) | (0x80 >> (_bits % 8)));
    ++_bits;
  }
  QByteArray _bytes;
  qint64 _bits = 0;
};

// A Baseline SPS of the given macroblock counts with an optional bottom crop (in crop units).
inline QByteArray baselineSps(int widthMbs, int heightMbs, int cropBottom = 0) {
  BitWriter w;
  w.u(8, 66);
  w.u(16, 0xC01E);  // constraint flags, level 3.0
  w.ue(0);
  w.ue(0);  // frame number size - 4
  w.ue(0);  // picture order count type 0
  w.ue(0);  // its size - 4
  w.ue(1);  // reference frames
  w.u(1, 0);
  w.ue(quint64(widthMbs - 1));
  w.ue(quint64(heightMbs - 1));
  w.u(1, 1);  // frames only
  w.u(1, 1);  // direct 8x8
  w.u(1, cropBottom ? 1 : 0);
  if (cropBottom) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(quint64(cropBottom));
  }
  w.u(1, 0);  // no VUI
  return w.nal(0x67);
}

inline const QByteArray &testPps() {
  static const QByteArray pps = QByteArray::fromHex("68ce3880");
  return pps;
}

// An Annex B access unit of the given NAL units, each behind a four-byte start code.
inline QByteArray annexB(const QList<QByteArray> &nals) {
  QByteArray out;
  for (const QByteArray &nal : nals) out += QByteArray::fromHex("00000001") + nal;
  return out;
}

inline quint32 be32(QByteArrayView bytes, qsizetype at) {
  return quint32(quint8(bytes[at])) << 24 | quint32(quint8(bytes[at + 1])) << 16 | quint32(quint8(bytes[at + 2])) << 8 |
         quint32(quint8(bytes[at + 3]));
}

// The payload of the box at `path` ("moov/trak/mdia"; "trak#2" is the second trak), descending
// through plain container boxes; empty when it is not there.
inline QByteArray mp4Box(QByteArrayView file, const QString &path) {
  QByteArrayView level = file;
  for (const QString &step : path.split('/')) {
    const QStringList parts = step.split('#');
    const QByteArray type = parts[0].toLatin1();
    int wanted = parts.size() > 1 ? parts[1].toInt() : 1;
    qsizetype at = 0;
    bool found = false;
    while (at + 8 <= level.size()) {
      const quint32 size = be32(level, at);
      if (size < 8 || at + size > level.size()) return {};
      if (level.sliced(at + 4, 4) == type && --wanted == 0) {
        level = level.sliced(at + 8, size - 8);
        found = true;
        break;
      }
      at += size;
    }
    if (!found) return {};
  }
  return level.toByteArray();
}

// The 32-bit numbers of a full box's payload after its version and flags.
inline std::vector<quint32> fields(const QByteArray &payload) {
  std::vector<quint32> out;
  for (qsizetype at = 4; at + 4 <= payload.size(); at += 4) out.push_back(be32(payload, at));
  return out;
}
