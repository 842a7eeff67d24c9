#pragma once
// ReplayRenderHub: between the threads that produce replay frames and the compositor's render
// thread. A producer submits one frame at a time; the hub renders it at once on the producer's
// thread and, for a frame to be shown, queues a small present packet that the compositor drains
// once per composed frame, presenting the newest rendered frame of each track (mode, channel).
//
// Per track at most one render or present runs at a time. A mode or a single channel can be
// blocked while textures are torn down; a blocked track reopens only for frames of a newer replay
// generation.
//
// Lock order: a track's mutex, then the hub mutex, then the queue mutex. A drain never waits for
// a track: it tries the lock and puts the packet back, so a slow render never stalls the
// compositor. The callables run with only the track mutex held (and none of the hub's).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace deck_player {

struct ReplayRenderHubSubmitResult;

struct ReplayRenderHubFramePacket {
  int32_t mode = 0;  // 0 live, 1 record, 2 cloud
  int32_t channel = 0;
  int32_t frameType = 0;    // the camera frame type byte
  uint64_t generation = 0;  // replay generation of the mode at submit time; 0 none
  uint64_t operationId = 0;
  uint64_t sequence = 0;  // per track, from the session
  uint64_t time = 0;      // the frame header's timestamp
  bool keyFrame = false;
  bool display = true;                                  // shown, not only decoded
  std::shared_ptr<const std::vector<uint8_t>> payload;  // released before a packet is queued

  // Queued packets only.
  std::function<bool()> alive;
  // False while the packet's picture has not reached what its present draws: it waits in the
  // queue for a later drain instead of being presented.
  std::function<bool(const ReplayRenderHubFramePacket&)> ready;
  std::function<uint64_t(const ReplayRenderHubFramePacket&)> present;
  std::function<bool(uint64_t generation)> generationCheck;
  std::function<void(const ReplayRenderHubFramePacket&, const ReplayRenderHubSubmitResult&)> completion;
  int32_t renderResult = -1;
};

struct ReplayRenderHubSubmitResult {
  int32_t renderResult = -1;  // -1 when nothing was rendered
  bool presented = false;
  bool hasSurfaceVersion = false;
  bool dropped = false;
  bool queueEmpty = false;
  bool rendered = false;   // the render callable ran
  bool fromDrain = false;  // a drain's result, not a submit's
  bool deferred = false;   // not ready: put back for a later drain
  uint64_t surfaceVersion = 0;
};

class ReplayRenderHub {
 public:
  using Packet = ReplayRenderHubFramePacket;
  using Result = ReplayRenderHubSubmitResult;
  using RenderFn = std::function<int32_t(const Packet&)>;
  using AliveFn = std::function<bool()>;
  using PresentFn = std::function<uint64_t(const Packet&)>;
  using GenerationCheckFn = std::function<bool(uint64_t)>;
  using CompletionFn = std::function<void(const Packet&, const Result&)>;
  using ReadyFn = std::function<bool(const Packet&)>;

  ReplayRenderHub();
  ~ReplayRenderHub();  // closes
  ReplayRenderHub(const ReplayRenderHub&) = delete;
  ReplayRenderHub& operator=(const ReplayRenderHub&) = delete;

  // Producer threads. Renders the packet on this thread; a displayed frame rendered without error
  // is queued for presenting. `compositorDrains` false: the present follows at once, here.
  // `ready` (drains only) holds a queued present back while it answers false.
  Result Submit(Packet packet, RenderFn render, AliveFn alive, PresentFn present, GenerationCheckFn generationCheck,
                CompletionFn completion, bool compositorDrains, ReadyFn ready = nullptr);

  // The compositor's render thread, in this order: TryEnterDrain; when true, RenderNextPending up
  // to 8 times or until a result says queueEmpty; LeaveDrain.
  bool TryEnterDrain();
  Result RenderNextPending();
  void LeaveDrain();
  // The three in one call; a closing hub answers render -1 and queueEmpty.
  Result DrainOne();

  // Blocks a whole mode (channel < 0) or one track: drops its queued presents, waits for the
  // renders and presents running on it, then keeps it closed to all but newer generations.
  // `keep`: stays blocked until Unblock.
  void Block(int32_t mode, int32_t channel, bool keep);
  void Unblock(int32_t mode, int32_t channel);

  // Final: waits for running submits and drains, then drops the queue.
  void Close();

 private:
  struct TrackState;
  struct BlockEntry {
    bool waitForNewer = false;
    uint64_t generationFloor = 0;
    int64_t depth = 0;
  };
  static uint64_t Key(int32_t mode, int32_t channel);
  bool IsAdmissible(const Packet& packet) const;  // hub mutex held
  void Requeue(std::unique_ptr<Packet> packet);
  std::shared_ptr<TrackState> Track(int32_t mode, int32_t channel);   // hub mutex held
  void RaiseFloor(BlockEntry& entry, int32_t mode, int32_t channel);  // hub mutex held
  bool TracksBusy(int32_t mode, int32_t channel) const;               // hub mutex held

  std::mutex mutex_;
  std::condition_variable countDown_;
  bool closing_ = false;
  int64_t drainers_ = 0;
  int64_t activeSubmits_ = 0;
  std::map<uint64_t, std::shared_ptr<TrackState>> tracks_;
  std::map<int32_t, BlockEntry> modeBlocks_;
  std::map<uint64_t, BlockEntry> channelBlocks_;

  std::mutex queueMutex_;
  std::deque<std::unique_ptr<Packet>> queue_;  // at most one present packet per track
};

}  // namespace deck_player
