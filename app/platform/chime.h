#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

// The alert chime: two short notes the station synthesises itself, played from memory through
// the audio library. One per process; it never throws. UI thread only.
class Chime {
 public:
  static Chime &instance();

  // True when the sound was handed to the audio system. False when there is no output device
  // (the next call tries again) and, for good, once the audio library failed.
  bool play();
  // True when the audio system has an output device to play the chime on, without playing it.
  bool hasOutput();
  // Stops a sound still playing and gives the audio library back (a signed-out station keeps
  // no sound device open); the next play or question starts it again.
  void rest();

  struct Player;

 private:
  // The audio library started and the sound loaded; false for good once the library failed.
  bool ready();

  Chime();
  ~Chime();

  bool broken_ = false;
  bool holdsAudio_ = false;  // one PortAudio use, from the first play or question to rest()
  std::unique_ptr<Player> player_;
};

// The chime as a complete WAV file: 44 100 Hz, mono, 16-bit, 0.5 s; 44 144 bytes.
QByteArray chimeWav();

// The desktop's alert sound (the X bell); nothing without a widget application.
void systemBeep();

// What the alert feed sounds: the chime, else `fallback`.
void soundAlert(const std::function<void()> &fallback = systemBeep);
