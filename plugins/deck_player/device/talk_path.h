#pragma once
// The state of a device's talk path: the microphone (or an outside feed) -> ring -> voice coder ->
// send queue -> sender thread -> P2P channel 3. Owned by the live player; see live_talk.cpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_source_frame.h"
#include "sock/ring_buffer.h"

struct app_voice_coder;

namespace deck_player {

inline constexpr size_t kTalkWorkBytes = 4096;
inline constexpr size_t kTalkRingBytes = 128000;
inline constexpr size_t kMicrophoneScratchBytes = 5120;
inline constexpr int kTalkQueueSlots = 4;

struct TalkPath {
  // Outside feed; guarded by externalMutex (before talkMutex).
  std::mutex externalMutex;
  bool externalActive = false;
  std::string externalOwner;
  std::function<void()> preempted;

  void* microphone = nullptr;  // PortAudio input stream
  std::atomic<bool> microphoneOpen{false};
  std::atomic<int32_t> captureState{0};  // -1 while the microphone is being closed

  // Coder, work buffer and ring: guarded by talkMutex while talk opens, closes or a feed encodes.
  std::mutex talkMutex;
  app_source_frame frame{};  // data = the work buffer, capacity = the frame size
  app_voice_coder* coder = nullptr;
  std::unique_ptr<uint8_t[]> work;
  std::unique_ptr<uint8_t[]> ringArea;
  RingBuffer ring{};
  std::atomic<bool> ringReady{false};
  // The buffers below are written before they are read and left unset until then: a device is
  // made on the UI thread for each camera that comes on the wall, and zeroing them there faulted
  // in some 23 KB of fresh pages per device for a talk path most devices never open.
  // The microphone callback's copy of its input (never the work buffer).
  uint8_t scratch[kMicrophoneScratchBytes];
  uint8_t pcmFrame[1280];

  // Send queue.
  struct Slot {
    uint8_t head[APP_SOURCE_HEAD_SIZE];
    uint8_t payload[kTalkWorkBytes];
    uint32_t length = 0;
    int32_t durationMs = 0;
  };
  Slot slots[kTalkQueueSlots];
  int writeIndex = 0, readIndex = 0, count = 0;
  std::mutex queueMutex;
  std::condition_variable queueWake;
  std::atomic<bool> senderActive{false};
  std::thread sender;
  // The sender's clock: its time and its sleep until a frame is due. Empty: the steady clock. A
  // test may drive it; set before the sender starts.
  struct Pace {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
  };
  Pace pace;
};

// An outside feed's PCM as talk PCM at `targetRate`: nearest earlier sample, channels mixed to
// mono; max(1, targetRate x frames / sampleRate) samples.
std::vector<int16_t> DownmixTalkFeed(const int16_t* pcm, int sampleRate, int channels, int frames, int targetRate);

}  // namespace deck_player
