#pragma once
// The process-wide use of PortAudio: the first user starts it, the last one stops it. PortAudio's
// own start and stop keep unguarded state, so every part of the station that needs it (the
// players' streams, the look for sound devices, the chime) holds a use through here, and calls
// PortAudio only while it holds one. One copy per process: a shared library.
#include <cstdint>

// 0, or PortAudio's error of initialisation (the count then stays as it was, so the next user
// tries again).
int32_t AcquirePortAudio();
// Gives one use back; the last one terminates PortAudio. Nothing when no use is held.
void ReleasePortAudio();
// The uses held now (tests: a failed open gives its use back).
int32_t PortAudioUseCount();

// One use for the life of the object.
class PortAudioUse {
 public:
  PortAudioUse() : error_(AcquirePortAudio()) {}
  ~PortAudioUse() {
    if (error_ == 0) ReleasePortAudio();
  }
  PortAudioUse(const PortAudioUse&) = delete;
  PortAudioUse& operator=(const PortAudioUse&) = delete;

  bool held() const { return error_ == 0; }

 private:
  int32_t error_;
};

// The host API's last error, for diagnostics; text is "<null>" when there is none.
struct PortAudioHostError {
  long api = 0, code = 0;
  const char* text = "<null>";
};
PortAudioHostError LastPortAudioHostError();
