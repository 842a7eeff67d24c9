#pragma once

// Turns a native recording file into an MP4 with one H.264 track and, when the recording has
// sound, one A-law track: ftyp, moov, one mdat, 32-bit sizes and offsets, one chunk per track.

#include "app/recordings/zr_reader.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

struct Mp4Result {
  QByteArray bytes;
  qint64 firstTimestampMs = 0;  // of the first video sample, ms since 1970 UTC
  qint64 totalDurationMs = 0;
};

// None when no playable file can be made: no key frame, no SPS or PPS, an unreadable SPS, a size
// outside 1..16384, no sample, or more than 4 GiB.
std::optional<Mp4Result> buildMp4(const QList<ZrFrame> &frames, const QList<ZrSound> &sounds);

// The A-law bytes laid on the video's time line: at most totalMs * 8 bytes from the first video
// time stamp, gaps above 0.2 s filled with silence.
QByteArray alignSound(const QList<ZrSound> &sounds, qint64 firstVideoMs, qint64 totalMs);

// An SPS that ends early or holds a bad exp-Golomb code.
class SpsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Width and height in pixels of an SPS NAL unit (header byte included), cropping applied.
QSize spsSize(QByteArrayView sps);

// Bit reader over an SPS payload, most significant bit first.
class _Bits {
public:
  explicit _Bits(QByteArrayView bytes) : _bytes(bytes) {}
  quint32 u(int n);
  quint32 ue();
  qint32 se();

private:
  QByteArrayView _bytes;
  qint64 _pos = 0;
};

struct Converted {
  QString file;
};

// Reads and builds on a worker thread of its own, which hands the finished bytes back; then
// writes "<target>.part" (flushed) and renames it to the target that `targetOf` picks for the
// local time of the first sample, creating its folder. None, with nothing written, when no MP4
// can be made. Read, write and rename failures throw std::runtime_error; a failed write leaves
// the ".part" and the source.
QCoro::Task<std::optional<Converted>> convertZr(QString source, std::function<QString(QDateTime)> targetOf);
