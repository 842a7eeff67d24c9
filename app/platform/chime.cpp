/*
 * Synthesises two decaying tones as a WAV in memory and plays them through PortAudio's callback.
 * The first ready() copies that WAV into a block and points the player at the samples behind the
 * header; play() then stops the former stream, rewinds and opens a new one, which pulls its
 * samples through _feed. The callback advances the same position that play() resets, so the reset
 * happens only while no stream is open. A failure inside ready() turns the chime off for the
 * process, whereas a missing device or a stream that won't open fails just that call.
 */
#include "app/platform/chime.h"

#include <QApplication>
#include <QtEndian>

#include <portaudio.h>

#include "portaudio_use.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <numbers>

namespace {

constexpr int kRate = 44100;
constexpr int kHeaderBytes = 44;

struct Note {
  double frequency;
  double seconds;
};

constexpr Note kNotes[] = {{880.0, 0.16}, {1318.5, 0.34}};

qint16 _sample(double frequency, int j, int n) {
  const double t = static_cast<double>(j) / kRate;
  // Fades in over the first 8 ms (352.8 samples at 44100 Hz), so the note rises from silence
  // without a click.
  const double attack = std::min(j / 352.8, 1.0);
  const double decay = std::pow(1.0 - static_cast<double>(j) / n, 1.6);
  // Dividing by 1.3, the sum of both amplitudes, keeps the tone within -1 to 1; with the 0.55 gain
  // the peak is at most 18022, so the clamp never cuts.
  const double tone =
      (std::sin(2 * std::numbers::pi * frequency * t) + 0.3 * std::sin(2 * std::numbers::pi * 2 * frequency * t)) / 1.3;
  // std::round takes halves away from zero.
  const double value = std::round(tone * attack * decay * 0.55 * 32767);
  return static_cast<qint16>(std::clamp(value, -32768.0, 32767.0));
}

void _put32(QByteArray &out, quint32 value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  out.append(bytes, 4);
}

void _put16(QByteArray &out, quint16 value) {
  char bytes[2];
  qToLittleEndian(value, bytes);
  out.append(bytes, 2);
}

// PortAudio's callback reads the samples from here; the block is never freed, so a stream still
// running at exit reads valid memory.
struct Sound {
  const qint16 *samples = nullptr;
  unsigned long count = 0;
  unsigned long position = 0;
};

int _feed(const void *, void *output, unsigned long frames, const PaStreamCallbackTimeInfo *, PaStreamCallbackFlags,
          void *userData) {
  auto *sound = static_cast<Sound *>(userData);
  auto *out = static_cast<qint16 *>(output);
  const unsigned long left = sound->count - sound->position;
  const unsigned long taken = std::min(frames, left);
  std::memcpy(out, sound->samples + sound->position, taken * sizeof(qint16));
  // With 100 samples left and 256 frames asked for, 100 are copied and 156 zeroed: the buffer must
  // be filled even on the call that returns paComplete.
  std::fill(out + taken, out + frames, qint16(0));
  sound->position += taken;
  return sound->position >= sound->count ? paComplete : paContinue;
}

}  // namespace

struct Chime::Player {
  Sound sound;
  PaStream *stream = nullptr;

  // The previous play ends before a new one starts, as the system's own player does.
  void stop() {
    if (!stream) return;
    // Aborting drops buffers still pending instead of playing them out; once the stream is closed,
    // the callback no longer touches the position.
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    stream = nullptr;
  }
};

Chime &Chime::instance() {
  // Made on first use and kept for the life of the process.
  static Chime *chime = new Chime();
  return *chime;
}

Chime::Chime() = default;
Chime::~Chime() = default;

bool Chime::ready() {
  if (broken_) return false;
  if (player_ && holdsAudio_) return true;
  try {
    // rest() keeps the player, so a later call skips the synthesis and only takes PortAudio again.
    if (!player_) {
      const QByteArray wav = chimeWav();
      const qsizetype dataBytes = wav.size() - kHeaderBytes;
      void *block = std::calloc(static_cast<size_t>(wav.size()), 1);
      if (!block) throw std::bad_alloc();
      std::memcpy(block, wav.constData(), static_cast<size_t>(wav.size()));
      auto player = std::make_unique<Player>();
      player->sound.samples = reinterpret_cast<const qint16 *>(static_cast<const char *>(block) + kHeaderBytes);
      player->sound.count = static_cast<unsigned long>(dataBytes / 2);
      player_ = std::move(player);
    }
    // Counted with the players' uses, so that a stream of theirs ending never stops PortAudio
    // under the chime.
    if (AcquirePortAudio() != paNoError) throw std::runtime_error("audio library unavailable");
    // Set only after the acquire succeeded, so rest() gives back exactly one use.
    holdsAudio_ = true;
    return true;
  } catch (...) {
    broken_ = true;
    return false;
  }
}

void Chime::rest() {
  if (!holdsAudio_) return;
  // The stream has to close before the library it belongs to is released.
  player_->stop();
  holdsAudio_ = false;
  ReleasePortAudio();
}

bool Chime::hasOutput() { return ready() && Pa_GetDefaultOutputDevice() != paNoDevice; }

bool Chime::play() {
  if (!ready()) return false;
  try {
    player_->stop();
    if (Pa_GetDefaultOutputDevice() == paNoDevice) return false;
    player_->sound.position = 0;
    if (Pa_OpenDefaultStream(&player_->stream, 0, 1, paInt16, kRate, paFramesPerBufferUnspecified, _feed,
                             &player_->sound) != paNoError) {
      player_->stream = nullptr;
      return false;
    }
    if (Pa_StartStream(player_->stream) != paNoError) {
      player_->stop();
      return false;
    }
    return true;
  } catch (...) {
    broken_ = true;
    return false;
  }
}

QByteArray chimeWav() {
  QByteArray samples;
  for (const Note &note : kNotes) {
    const int n = static_cast<int>(std::lround(note.seconds * kRate));
    for (int j = 0; j < n; ++j) _put16(samples, static_cast<quint16>(_sample(note.frequency, j, n)));
  }
  QByteArray wav;
  wav.reserve(kHeaderBytes + samples.size());
  wav.append("RIFF", 4);
  // RIFF counts what follows its first 8 bytes: 36 header bytes plus 44100 of samples make 44136.
  _put32(wav, 36 + static_cast<quint32>(samples.size()));
  wav.append("WAVE", 4);
  wav.append("fmt ", 4);
  _put32(wav, 16);
  _put16(wav, 1);  // PCM
  _put16(wav, 1);  // mono
  _put32(wav, kRate);
  _put32(wav, kRate * 2);
  _put16(wav, 2);
  _put16(wav, 16);
  wav.append("data", 4);
  _put32(wav, static_cast<quint32>(samples.size()));
  wav.append(samples);
  return wav;
}

void systemBeep() {
  if (qobject_cast<QApplication *>(QCoreApplication::instance())) QApplication::beep();
}

void soundAlert(const std::function<void()> &fallback) {
  // An empty fallback is skipped, since calling it would throw.
  if (!Chime::instance().play() && fallback) fallback();
}
