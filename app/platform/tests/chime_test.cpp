/*
 * Checks the bytes of the chime's WAV and what comes of playing it. The first half reads header
 * fields and single samples from the buffer in memory and compares them with fixed numbers. The
 * second half starts this same program again with "--play-child" under a HOME of its own, so that
 * each run can have its own ALSA setup, and compares the line the child prints.
 */
#include "app/platform/chime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

quint32 u32(const QByteArray &bytes, int at) { return qFromLittleEndian<quint32>(bytes.constData() + at); }
quint16 u16(const QByteArray &bytes, int at) { return qFromLittleEndian<quint16>(bytes.constData() + at); }
// Samples follow the 44-byte header at two bytes each, so sample 7056 is at byte 44 + 14112 =
// 14156. The index must stay below 22050, the number of samples.
qint16 sample(const QByteArray &bytes, int index) {
  return qFromLittleEndian<qint16>(bytes.constData() + 44 + 2 * index);
}

TEST(ChimeWav, HeaderAndSamplesFollowTheFormula) {
  const QByteArray wav = chimeWav();
  // 44 header bytes and 22050 samples of two bytes, half a second at 44100 Hz. Any other size ends
  // the test here, before the reads below could pass the end of the buffer.
  ASSERT_EQ(wav.size(), 44144);
  EXPECT_EQ(wav.left(4), "RIFF");
  EXPECT_EQ(u32(wav, 4), 36u + 44100u);
  EXPECT_EQ(wav.mid(8, 4), "WAVE");
  EXPECT_EQ(wav.mid(12, 4), "fmt ");
  EXPECT_EQ(u32(wav, 16), 16u);
  EXPECT_EQ(u16(wav, 20), 1);  // PCM
  EXPECT_EQ(u16(wav, 22), 1);  // mono
  EXPECT_EQ(u32(wav, 24), 44100u);
  EXPECT_EQ(u32(wav, 28), 88200u);
  EXPECT_EQ(u16(wav, 32), 2);
  EXPECT_EQ(u16(wav, 34), 16);
  EXPECT_EQ(wav.mid(36, 4), "data");
  EXPECT_EQ(u32(wav, 40), 44100u);

  // First note, 880 Hz over 7056 samples: a linear rise over the first 352.8 samples.
  const qint16 first[] = {0, 8, 31, 67, 115, 171};
  for (int j = 0; j < 6; ++j) EXPECT_EQ(sample(wav, j), first[j]) << "sample " << j;
  EXPECT_EQ(sample(wav, 400), -2292);
  EXPECT_EQ(sample(wav, 7055), 0);  // fully decayed
  // Second note, 1318.5 Hz, starts again at phase 0.
  const qint16 second[] = {0, 12, 45, 95};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(sample(wav, 7056 + j), second[j]) << "sample " << 7056 + j;
  EXPECT_EQ(sample(wav, 7056 + 1000), -10995);
}

// Plays the chime in a child process whose HOME holds `asoundrc` (none when empty).
QString playInChild(const QByteArray &asoundrc) {
  QTemporaryDir home;
  if (!asoundrc.isEmpty()) {
    QFile file(home.path() + "/.asoundrc");
    file.open(QIODevice::WriteOnly);
    file.write(asoundrc);
  }
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("HOME", home.path());
  child.setProcessEnvironment(environment);
  child.start(QCoreApplication::applicationFilePath(), {"--play-child"});
  // The text returned on a timeout equals neither expected line, so a stuck child fails the test
  // instead of hanging it.
  if (!child.waitForFinished(30000)) return "child did not finish";
  return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

TEST(Chime, WithoutAnOutputDeviceThePlayAnswersFalseAndTheFallbackSounds) {
  if (QFileInfo::exists("/dev/snd")) GTEST_SKIP() << "this machine has a sound card";
  EXPECT_EQ(playInChild(QByteArray()), "played=0 fallbacks=1");
}

TEST(Chime, PlaysFromMemoryOnAnAudioDevice) {
  // ALSA's null device takes the samples without a sound card.
  EXPECT_EQ(playInChild("pcm.!default { type plug slave.pcm \"nullsink\" }\n"
                        "pcm.nullsink { type null }\n"),
            "played=1 fallbacks=0");
}

}  // namespace
