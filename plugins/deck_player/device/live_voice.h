#pragma once
// What the live worker keeps of the camera's voice for one run.
#include <cstdint>
#include <memory>

#include "app_source_frame.h"
#include "audio_output.h"
#include "qel_device.h"

struct app_voice_coder;

namespace deck_player {

struct QelDevice::LiveVoice {
  static constexpr size_t kPcmBytes = 64000;
  std::unique_ptr<uint8_t[]> pcm = std::make_unique<uint8_t[]>(kPcmBytes);
  app_source_frame frame{};
  app_voice_coder* decoder = nullptr;
  int lastType = 0;
  void* stream = nullptr;  // the PortAudio output stream
  VoiceCutLog cutLog;
};

}  // namespace deck_player
