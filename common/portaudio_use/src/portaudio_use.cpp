/*
 * Counts the users of PortAudio under one mutex and calls its start and stop only at the borders
 * between 0 and 1.
 */
#include "portaudio_use.h"

#include <portaudio.h>

#include <cstring>
#include <mutex>

namespace {
std::mutex g_useMutex;
int32_t g_useCount = 0;
}  // namespace

int32_t AcquirePortAudio() {
  std::lock_guard<std::mutex> lock(g_useMutex);
  if (g_useCount > 0) {
    ++g_useCount;
    return 0;
  }
  // Called with the lock held, so a second user waits until the start has finished or failed.
  PaError error = Pa_Initialize();
  if (error == paNoError) g_useCount = 1;
  return error;
}

void ReleasePortAudio() {
  std::lock_guard<std::mutex> lock(g_useMutex);
  // A surplus release is ignored, so the count cannot go negative.
  if (g_useCount <= 0) return;
  if (--g_useCount == 0) Pa_Terminate();
}

int32_t PortAudioUseCount() {
  std::lock_guard<std::mutex> lock(g_useMutex);
  return g_useCount;
}

PortAudioHostError LastPortAudioHostError() {
  PortAudioHostError e;
  if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo()) {
    // PortAudio leaves -1 there when no host error happened, outside its enum: read the raw int.
    int api = 0;
    static_assert(sizeof api == sizeof info->hostApiType);
    std::memcpy(&api, &info->hostApiType, sizeof api);
    e.api = api;
    e.code = info->errorCode;
    if (info->errorText && *info->errorText) e.text = info->errorText;
  }
  return e;
}
