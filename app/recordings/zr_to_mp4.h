#pragma once

// Turns a native recording file into an MP4 with one H.264 track and, when the recording has
// sound, one A-law track: ftyp, moov, one mdat, 32-bit sizes and offsets, one chunk per track.
// Two passes over the recording, none of it held: the first sizes every sample for the moov, the
// second writes the samples. The avcC holds the first SPS and PPS; a later one that differs (the
// camera changed its picture size) stays in its sample, where the decoder meets it. A recording
// of a camera with several channels (two lenses, a recorder's children) holds the pictures of each,
// marked in their heads: an MP4 takes the pictures of one channel, so that no track mixes two
// cameras' pictures, and the camera's sound.

#include "app/recordings/zr_reader.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

// What the first pass found, and the MP4's head (ftyp, moov and the mdat's own head).
class Mp4Plan {
 public:
  // None when no playable file can be made: no key frame, no SPS or PPS, an unreadable SPS, a
  // size outside 1..16384, a parameter set too long for its 16-bit length, no sample, or more
  // than 4 GiB.
  // The pictures of `channel` (ZrRecord::channel); `channels`, when given, receives every channel
  // with H.264 pictures in the recording, ascending. With `longestMs`, the pictures from the first
  // one up to the first one at or past that length on the MP4's time line; the sound ends with them.
  static std::optional<Mp4Plan> make(ZrWalker &walker, int channel = 0, std::vector<int> *channels = nullptr,
                                     std::optional<qint64> longestMs = std::nullopt);

  // The second pass over the same recording: every byte of the MP4 through `put` (its offset in
  // the MP4 and the bytes; the head, the video and the sound each in order). Throws
  // std::runtime_error when the recording is not what the first pass saw.
  void write(ZrWalker &walker, const std::function<void(quint64 offset, QByteArrayView bytes)> &put) const;

  quint64 fileSize() const { return quint64(head_.size()) + videoBytes_ + soundBytes_; }
  const QByteArray &head() const { return head_; }
  qint64 firstTimestampMs() const { return firstMs_; }  // of the first video sample, ms since 1970 UTC
  qint64 totalDurationMs() const { return totalMs_; }
  // Pictures past `longestMs` were left out.
  bool cut() const { return cut_; }

 private:
  Mp4Plan() = default;

  int channel_ = 0;
  QByteArray head_;
  std::vector<quint32> sizes_;  // of the video samples, to check the second pass by
  quint64 videoBytes_ = 0;
  quint64 soundBytes_ = 0;
  qint64 firstMs_ = 0;
  qint64 totalMs_ = 0;
  bool cut_ = false;
};

struct Mp4Result {
  QByteArray bytes;
  qint64 firstTimestampMs = 0;
  qint64 totalDurationMs = 0;
};

// The MP4 of a channel's pictures of a recording held in memory (as Mp4Plan: none when no playable
// file can be made).
std::optional<Mp4Result> buildMp4(QByteArrayView zr, int channel = 0, std::optional<qint64> longestMs = std::nullopt);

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
  explicit _Bits(QByteArrayView bytes) : bytes_(bytes) {}
  quint32 u(int n);
  quint32 ue();
  qint32 se();

 private:
  QByteArrayView bytes_;
  qint64 pos_ = 0;
};

struct Converted {
  QString file;
  bool existed = false;  // an earlier conversion of the same recording, found, not written again
  // A recording of several channels: the MP4 of each further channel, in channel order (`file`
  // holds the first channel's pictures).
  QStringList others;
  qint64 lengthMs = 0;  // of `file`
  bool cut = false;     // pictures past the longest length asked for were left out of `file`
};

// Converts on a conversion worker: at most half the cores' worth run at once, the others wait
// their turn. Each channel of the recording with pictures becomes an MP4 of its own, one after
// the other, each as follows. After the first pass, a file that `earlier` lists (for the local time of the first
// sample) and that holds exactly this MP4 is the answer, with nothing written. Else `targetOf`
// picks the target for that time (on the worker; it must pass over names a file holds and those
// `convertingInto` reports), the second pass writes "<target>.part" (flushed), and it is renamed
// to the target, creating its folder. None, with nothing written, when no MP4 can be made. Read,
// write and rename failures throw std::runtime_error; a failed write leaves the ".part" and the
// source. With `longestMs`, each MP4 is at most that long (Mp4Plan::make).
QCoro::Task<std::optional<Converted>> convertZr(QString source, std::function<QString(QDateTime)> targetOf,
                                                std::function<QStringList(QDateTime)> earlier = {},
                                                std::optional<qint64> longestMs = std::nullopt);

// Whether a conversion of this process is writing `target` now (so its ".part" is no leftover).
bool convertingInto(const QString &target);
