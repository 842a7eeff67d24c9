#pragma once
// The process-wide use of PortAudio: the first user initialises it, the last one terminates it.
// Every part of the player that opens a PortAudio stream holds one use while the stream exists.
#include <cstdint>

// 0, or PortAudio's error of initialisation (the count then stays as it was, so the next user
// tries again).
int32_t AcquirePortAudio();
// Gives one use back; the last one terminates PortAudio. Nothing when no use is held.
void ReleasePortAudio();
// The uses held now (tests: a failed open gives its use back).
int32_t PortAudioUseCount();

// The host API's last error, for diagnostics; text is "<null>" when there is none.
struct PortAudioHostError {
  long api = 0, code = 0;
  const char* text = "<null>";
};
PortAudioHostError LastPortAudioHostError();
