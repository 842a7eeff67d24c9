#pragma once
// The recorder (NVR) replay state of a device (mode 1, record types 3 and 4): the time-line
// source "NVR" whose lanes carry child channels, its task, its audio output, and the local child
// replays. Part of QelDevice::State (member `recorderReplay`); the lane tables, child file names
// and first frame times stay with the device's per-channel tables there, under recorderMutex.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

struct app_source;
class RecordAudioProcessor;

namespace deck_player {

class ReplayLocalFileInfo;

struct RecorderReplayState {
  app_source* source = nullptr;  // the time-line source "NVR", under State::recorderMutex
  std::atomic<bool> taskRunning{false};
  std::atomic<bool> local{false};  // the last start was type 4
  // The channel guard of the recorder audio output; negative keeps it idle. Nothing sets another
  // value (remote recorder replay plays no sound).
  int32_t audioChannel = -1;
  bool audioStop = false;                       // the audio output's stop flag
  std::shared_ptr<RecordAudioProcessor> audio;  // under State::recorderMutex
  // One per child channel, made on first use; under State::recorderMutex.
  std::shared_ptr<ReplayLocalFileInfo> locals[16];

  std::mutex taskMutex;
  std::shared_future<void> task;  // "NvrRecordDownloading-<client>"
};

}  // namespace deck_player
