#pragma once
// The recorder (NVR) replay state of a device (mode 1, record types 3 and 4): the time-line
// source "NVR" whose lanes carry child channels, its task, its audio output, and the local child
// replays, with the lane tables. Part of the record-replay player's state (member `recorder`); its
// fields marked so are under the player's recorderMutex.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

struct app_source;
class RecordAudioProcessor;

namespace deck_player {

class ReplayLocalFileInfo;

struct RecorderReplayState {
  app_source* source = nullptr;  // the time-line source "NVR", under recorderMutex
  std::atomic<bool> taskRunning{false};
  std::atomic<bool> local{false};  // the last start was type 4
  // The channel guard of the recorder audio output; negative keeps it idle. Nothing sets another
  // value (remote recorder replay plays no sound).
  int32_t audioChannel = -1;
  bool audioStop = false;                       // the audio output's stop flag
  std::shared_ptr<RecordAudioProcessor> audio;  // under recorderMutex
  // One per child channel, made on first use; under recorderMutex.
  std::shared_ptr<ReplayLocalFileInfo> locals[16];

  // Lane k carries child channel lanes[k] (255: none); lanePause[k] is k while lane k is paused,
  // 255 while it plays. Under recorderMutex.
  uint8_t lanes[8] = {255, 255, 255, 255, 255, 255, 255, 255};
  uint8_t lanePause[8] = {255, 255, 255, 255, 255, 255, 255, 255};
  // Per child channel, under recorderMutex: its file, its lane (-1 none: looked up on the next
  // frame) and the time of its first frame (-1 none). The lane is also read without the lock
  // (from a render the recorder task makes under it), hence atomic.
  std::string childFileNames[16];
  std::atomic<int32_t> laneOfChannel[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int32_t firstFrameTime[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

  std::mutex taskMutex;
  std::shared_future<void> task;  // "NvrRecordDownloading-<client>"
};

}  // namespace deck_player
