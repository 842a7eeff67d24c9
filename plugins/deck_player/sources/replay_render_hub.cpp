// The replay render hub: renders on the producer's thread, presents on the compositor's.
#include "replay_render_hub.h"

#include <algorithm>

namespace deck_player {

// Track() creates these on first use and nothing erases them from tracks_, so highestGeneration
// outlasts a blocked replay. TracksBusy reads the two counts, and Block waits until both are zero.
struct ReplayRenderHub::TrackState {
  std::mutex mutex;  // held for the whole of one render or one present of this track
  // The rest is guarded by the hub mutex.
  int64_t submits = 0;  // holding or waiting for the track
  int64_t drains = 0;
  uint64_t highestGeneration = 0;
  Packet lastRendered;  // frame fields only
  TrackState() {
    lastRendered.mode = -1;
    lastRendered.channel = -1;
    lastRendered.generation = 0;
    lastRendered.display = true;
  }
};

namespace {

// The frame's own fields, without payload, callables or render result.
void CopyFrameFields(const ReplayRenderHubFramePacket& from, ReplayRenderHubFramePacket* to) {
  to->mode = from.mode;
  to->channel = from.channel;
  to->frameType = from.frameType;
  to->generation = from.generation;
  to->operationId = from.operationId;
  to->sequence = from.sequence;
  to->time = from.time;
  to->keyFrame = from.keyFrame;
  to->display = from.display;
}

// A negative channel takes in the whole mode.
bool Matches(const ReplayRenderHubFramePacket& p, int32_t mode, int32_t channel) {
  return p.mode == mode && (channel < 0 || p.channel == channel);
}

}  // namespace

ReplayRenderHub::ReplayRenderHub() = default;

ReplayRenderHub::~ReplayRenderHub() { Close(); }

uint64_t ReplayRenderHub::Key(int32_t mode, int32_t channel) {
  // The casts through uint32_t keep a negative channel from spreading its sign bits over the mode
  // half: mode 1, channel 3 gives 0x100000003.
  return (uint64_t(uint32_t(mode)) << 32) | uint32_t(channel);
}

std::shared_ptr<ReplayRenderHub::TrackState> ReplayRenderHub::Track(int32_t mode, int32_t channel) {
  auto& track = tracks_[Key(mode, channel)];
  if (!track) track = std::make_shared<TrackState>();
  return track;
}

// Looks at the block flags and not at generations: Submit compares those with the floor, and
// clears waitForNewer when a newer frame comes.
bool ReplayRenderHub::IsAdmissible(const Packet& packet) const {
  if (closing_) return false;
  auto closed = [](const BlockEntry& e) { return e.waitForNewer || e.depth > 0; };
  auto m = modeBlocks_.find(packet.mode);
  if (m != modeBlocks_.end() && closed(m->second)) return false;
  auto c = channelBlocks_.find(Key(packet.mode, packet.channel));
  if (c != channelBlocks_.end() && closed(c->second)) return false;
  return true;
}

// std::max keeps the floor from going down. If a mode's tracks have reached generations 4 and 6, a
// mode-wide block gets floor 6, so a frame of generation 5 is refused on either track.
void ReplayRenderHub::RaiseFloor(BlockEntry& entry, int32_t mode, int32_t channel) {
  for (auto& [key, track] : tracks_) {
    const int32_t trackMode = int32_t(uint32_t(key >> 32));
    const int32_t trackChannel = int32_t(uint32_t(key));
    if (trackMode != mode || (channel >= 0 && trackChannel != channel)) continue;
    entry.generationFloor = std::max(entry.generationFloor, track->highestGeneration);
  }
}

bool ReplayRenderHub::TracksBusy(int32_t mode, int32_t channel) const {
  for (auto& [key, track] : tracks_) {
    const int32_t trackMode = int32_t(uint32_t(key >> 32));
    const int32_t trackChannel = int32_t(uint32_t(key));
    if (trackMode != mode || (channel >= 0 && trackChannel != channel)) continue;
    if (track->submits > 0 || track->drains > 0) return true;
  }
  return false;
}

ReplayRenderHub::Result ReplayRenderHub::Submit(Packet packet, RenderFn render, AliveFn alive, PresentFn present,
                                                GenerationCheckFn generationCheck, CompletionFn completion,
                                                bool compositorDrains, ReadyFn ready) {
  Result result;
  if (!render) {
    result.dropped = true;
    return result;
  }
  // A closed hub calls nothing at all, not even the generation check below.
  {
    std::lock_guard lock(mutex_);
    if (closing_) {
      result.dropped = true;
      return result;
    }
  }
  // Generation 0 means none, so such a frame skips the check.
  const bool checked = packet.generation != 0 && generationCheck;
  if (checked && !generationCheck(packet.generation)) {
    result.dropped = true;
    return result;
  }

  std::shared_ptr<TrackState> track;
  {
    std::lock_guard lock(mutex_);
    // The mutex was let go for the generation check, so closing is tested again.
    if (closing_) {
      result.dropped = true;
      return result;
    }
    BlockEntry& modeEntry = modeBlocks_[packet.mode];
    BlockEntry& trackEntry = channelBlocks_[Key(packet.mode, packet.channel)];
    auto refuses = [&](const BlockEntry& e) {
      // With waitForNewer set and a floor of 7, generations 0 and 7 are refused and 8 passes.
      // While depth is above 0 the generation makes no difference.
      return e.depth > 0 || (e.waitForNewer && (packet.generation == 0 || packet.generation <= e.generationFloor));
    };
    if (refuses(modeEntry) || refuses(trackEntry)) {
      result.dropped = true;
      return result;
    }
    // Reached once both entries accept the frame, so a refusal by one does not reopen the other.
    modeEntry.waitForNewer = false;
    trackEntry.waitForNewer = false;
    track = Track(packet.mode, packet.channel);
    track->highestGeneration = std::max(track->highestGeneration, packet.generation);
    // Counted in the same critical section as the block test: a later Block sees this submit and
    // waits for it, and Close waits on activeSubmits_.
    ++track->submits;
    ++activeSubmits_;
  }

  {
    std::unique_lock trackLock(track->mutex);
    bool admissible;
    {
      // Block or Close may have begun while this thread waited for the track. They set their flags
      // first and then wait for the count, so the frame has to give way here.
      std::lock_guard lock(mutex_);
      admissible = IsAdmissible(packet);
    }
    if (admissible && checked) admissible = generationCheck(packet.generation);
    if (!admissible) {
      // The track mutex is released on this path too: skipping it would lock the track for good.
      result.dropped = true;
    } else {
      result.renderResult = render(packet);
      result.rendered = true;
      // A failed render leaves lastRendered alone, so a present already queued for the earlier
      // frame still matches it.
      if (result.renderResult >= 0) {
        std::lock_guard lock(mutex_);
        track->highestGeneration = std::max(track->highestGeneration, packet.generation);
        CopyFrameFields(packet, &track->lastRendered);
      }
      // Still under the track mutex, so submit completions of one track arrive in the order of its
      // renders. A negative render result is passed on too.
      if (completion) completion(packet, result);
    }
    trackLock.unlock();
    if (!result.dropped && result.renderResult >= 0 && packet.display) {
      auto queued = std::make_unique<Packet>();
      CopyFrameFields(packet, queued.get());
      queued->alive = std::move(alive);
      queued->ready = std::move(ready);
      queued->present = std::move(present);
      queued->generationCheck = std::move(generationCheck);
      queued->completion = std::move(completion);
      queued->renderResult = result.renderResult;
      packet.payload.reset();
      Requeue(std::move(queued));
    }
  }

  {
    std::lock_guard lock(mutex_);
    // Lowered after Requeue, so this submit cannot add to the queue once a Block or Close that
    // waited for it has returned.
    --track->submits;
    --activeSubmits_;
  }
  countDown_.notify_all();

  // DrainOne tries the track mutex on this same thread, so it has to come after the unlock above.
  // Just the present's fields are copied; renderResult and rendered stay those of the render.
  if (!compositorDrains && result.renderResult >= 0) {
    const Result drained = DrainOne();
    result.presented = drained.presented;
    result.hasSurfaceVersion = drained.hasSurfaceVersion;
    result.surfaceVersion = drained.surfaceVersion;
    result.queueEmpty = drained.queueEmpty;
  }
  return result;
}

void ReplayRenderHub::Requeue(std::unique_ptr<Packet> packet) {
  std::lock_guard lock(mutex_);
  if (!IsAdmissible(*packet)) return;
  std::lock_guard queueLock(queueMutex_);
  for (auto& queued : queue_) {
    if (queued->mode != packet->mode || queued->channel != packet->channel) continue;
    // Generation outranks sequence: against a queued generation 5, sequence 12, a returning 5/11
    // is discarded, while 6/1 takes over the entry and its place in the queue.
    if (packet->generation > queued->generation ||
        (packet->generation == queued->generation && packet->sequence >= queued->sequence))
      queued = std::move(packet);
    return;
  }
  queue_.push_back(std::move(packet));
}

ReplayRenderHub::Result ReplayRenderHub::RenderNextPending() {
  Result result;
  result.fromDrain = true;
  std::unique_ptr<Packet> packet;
  std::shared_ptr<TrackState> track;
  {
    // Popping the packet and counting the drain happen under one hold of the hub mutex, so Block
    // either removes the packet from the queue or sees the drain and waits.
    std::lock_guard lock(mutex_);
    std::lock_guard queueLock(queueMutex_);
    if (queue_.empty()) {
      result.queueEmpty = true;
      return result;
    }
    packet = std::move(queue_.front());
    queue_.pop_front();
    if (!IsAdmissible(*packet)) {
      result.dropped = true;
      return result;
    }
    track = Track(packet->mode, packet->channel);
    ++track->drains;
  }

  // When the track is busy the result has neither presented nor queueEmpty set, so a drain loop
  // does not stop there.
  std::unique_lock trackLock(track->mutex, std::try_to_lock);
  if (!trackLock.owns_lock()) {
    // A render of this track is running: the packet goes back (a newer one may replace it).
    Requeue(std::move(packet));
  } else {
    {
      std::lock_guard lock(mutex_);
      const Packet& last = track->lastRendered;
      // If the packet was queued for sequence 10 and 11 has been rendered since in the same
      // generation and operation, it is presented as 11 with its callables unchanged. Another
      // operation, or a last frame not meant for display, drops it.
      if (!IsAdmissible(*packet) || last.generation != packet->generation || last.operationId != packet->operationId ||
          !last.display) {
        result.dropped = true;
      } else {
        // The newest rendered frame is the one presented.
        CopyFrameFields(last, packet.get());
      }
    }
    if (!result.dropped && packet->generation != 0 && packet->generationCheck &&
        !packet->generationCheck(packet->generation))
      result.dropped = true;
    // Read before Requeue can move the packet away. After a deferral presented is false, so the
    // completion test further down does not touch the moved packet.
    result.renderResult = packet->renderResult;
    if (!result.dropped && packet->ready && !packet->ready(*packet)) {
      result.deferred = true;
      Requeue(std::move(packet));
    } else if (!result.dropped && packet->alive && packet->alive()) {
      // Without an alive callable, or when it answers false, the packet ends here, neither
      // presented nor marked dropped.
      result.presented = true;
      if (packet->present) {
        result.surfaceVersion = packet->present(*packet);
        result.hasSurfaceVersion = true;
      }
    }
    if (result.presented && packet->completion) packet->completion(*packet, result);
    trackLock.unlock();
  }

  {
    std::lock_guard lock(mutex_);
    --track->drains;
  }
  countDown_.notify_all();
  return result;
}

bool ReplayRenderHub::TryEnterDrain() {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  // Refused once closing_ is set, so from then on the count that Close waits for can only fall.
  ++drainers_;
  return true;
}

void ReplayRenderHub::LeaveDrain() {
  {
    std::lock_guard lock(mutex_);
    if (drainers_ > 0) --drainers_;
  }
  countDown_.notify_all();
}

ReplayRenderHub::Result ReplayRenderHub::DrainOne() {
  if (!TryEnterDrain()) {
    Result result;
    // Reported as an empty queue so that a loop over drains stops.
    result.queueEmpty = true;
    result.fromDrain = true;
    return result;
  }
  Result result = RenderNextPending();
  LeaveDrain();
  return result;
}

void ReplayRenderHub::Block(int32_t mode, int32_t channel, bool keep) {
  std::unique_lock lock(mutex_);
  // std::map keeps this reference valid while the wait below lets other threads insert entries.
  BlockEntry& entry = channel < 0 ? modeBlocks_[mode] : channelBlocks_[Key(mode, channel)];
  entry.waitForNewer = true;
  // Closed before the queue is cleared, so a submit or a put-back arriving during the wait is
  // refused.
  ++entry.depth;
  RaiseFloor(entry, mode, channel);
  {
    std::lock_guard queueLock(queueMutex_);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const std::unique_ptr<Packet>& p) { return Matches(*p, mode, channel); }),
                 queue_.end());
  }
  // The wait lets go of the hub mutex, which running renders and presents need to count down. A
  // callable must not block its own track, since it would wait for its own count.
  countDown_.wait(lock, [&] { return !TracksBusy(mode, channel); });
  // A render that finished meanwhile may have raised its track's generation.
  entry.waitForNewer = true;
  RaiseFloor(entry, mode, channel);
  // With keep false the depth goes back but waitForNewer stays set, so the track reopens for
  // generations above the floor.
  if (!keep && entry.depth > 0) --entry.depth;
}

void ReplayRenderHub::Unblock(int32_t mode, int32_t channel) {
  std::lock_guard lock(mutex_);
  BlockEntry& entry = channel < 0 ? modeBlocks_[mode] : channelBlocks_[Key(mode, channel)];
  // Blocks nest, and each Unblock takes back one level. waitForNewer is left for Submit to clear.
  if (entry.depth > 0) --entry.depth;
}

void ReplayRenderHub::Close() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  // A callable must not call this, as its own submit or drain is among those waited for. A second
  // call, such as the destructor's after an explicit Close, finds both counts at zero.
  countDown_.wait(lock, [&] { return drainers_ == 0 && activeSubmits_ == 0; });
  std::lock_guard queueLock(queueMutex_);
  std::deque<std::unique_ptr<Packet>>().swap(queue_);
}

}  // namespace deck_player
