// The publisher's media paths: wall-page frames from the compositor to the video source, a
// camera's live audio to the peer (re-cut into 10 ms chunks), the peer's audio into a camera's
// talk path.
#include <util/base.h>

#include <algorithm>
#include <utility>

#include "device/qel_device.h"
#include "page_share_publisher.h"

namespace deck_player {

using namespace libwebrtc;

namespace {

// Listening audio below this rate would make chunks of no sample at all.
constexpr int kMinListeningRate = 100;

}  // namespace

// Runs on the "connected" state, which a connection can reach again after a disconnect;
// frameSourceStarted_ turns a repeat into a no-op. The result is taken under feedLock_, and a
// failure is reported after the lock is released.
void PageShareNativeWebRtcPublisher::StartFrameSource() {
  bool started = false;
  {
    std::lock_guard lock(feedLock_);
    // Stop sets the flag before it takes the lock: a start that gets the lock after it starts nothing.
    if (stopped_.load() || frameSourceStarted_) return;
    // The feed keeps this callback for as long as it runs. A strong pointer in it would keep the
    // publisher alive, so its destructor could not end the feed.
    std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
    PageShareI420FrameCallback callback = [weak](const std::string&, std::vector<uint8_t> i420, int64_t, int width,
                                                 int height) {
      if (auto self = weak.lock()) self->SubmitI420Frame(i420, width, height);
    };
    // An empty feed_.start counts as a failed start and is reported like a refused one.
    started =
        feed_.start && feed_.start(textureId_, sessionId_, width_, height_, framesPerSecond_, std::move(callback));
    frameSourceStarted_ = started;  // a failure: the next "connected" state tries again
  }
  // Outside feedLock_, since the event callback may call Stop, which takes that lock.
  if (!started) ReportError("start_i420_frame_source_failed");
}

void PageShareNativeWebRtcPublisher::SubmitI420Frame(const std::vector<uint8_t>& i420, int width, int height) {
  scoped_refptr<RTCVideoSource> source;
  {
    // Only the reference is copied under the lock. A Stop on another thread can then clear
    // videoSource_ while this frame is still delivered through the local one.
    std::lock_guard lock(stateLock_);
    source = videoSource_;
  }
  if (!source || stopped_.load() || width <= 0 || height <= 0) return;
  // The buffer holds the Y plane, then U, then V, with no row padding. 1280x720 needs 921600 + 2 *
  // 230400 = 1382400 bytes; a shorter buffer is dropped before any plane pointer is formed, a
  // longer one is accepted.
  const size_t luma = size_t(width) * size_t(height);
  const size_t chroma = size_t(width / 2) * size_t(height / 2);
  if (i420.size() < luma + 2 * chroma) return;
  const uint8_t* y = i420.data();
  scoped_refptr<RTCVideoFrame> frame =
      RTCVideoFrame::Create(width, height, y, width, y + luma, width / 2, y + luma + chroma, width / 2);
  if (!frame) return;
  source->OnCapturedFrame(frame);
  const uint64_t count = ++submittedFrames_;
  // Logs the first frame and then about one in five seconds: at 25 fps, frames 1, 125 and 250. The
  // lower bound of 1 keeps the modulo from dividing by zero when the frame rate is 0.
  const uint64_t every = uint64_t(std::max(1, framesPerSecond_ * 5));
  if (count == 1 || count % every == 0)
    blog(LOG_INFO, "[PageShare][NativeWebRTC] submitted I420 frames session=%s count=%llu size=%dx%d",
         sessionId_.c_str(), static_cast<unsigned long long>(count), width, height);
}

// The new target is stored first, then the old listener is removed and the new one added, both
// outside stateLock_, because the listener itself takes that lock in PushListeningAudio.
bool PageShareNativeWebRtcPublisher::SetListeningTarget(std::shared_ptr<QelDevice> device, int32_t channel) {
  std::shared_ptr<QelDevice> previous;
  {
    std::lock_guard lock(stateLock_);
    if (stopped_.load()) return false;
    previous = std::exchange(listeningDevice_, device);
  }
  if (previous) previous->RemoveAudioFrameListener(sessionId_);
  if (!device) {
    std::lock_guard lock(audioLock_);
    // Drops the unsent rest, so that it is not played in front of the next camera's audio. Rate 0
    // matches no accepted rate, so the next push starts afresh.
    listeningBuffer_.clear();
    listeningRate_ = 0;
    return true;
  }
  std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
  const bool added = device->AddAudioFrameListener(sessionId_, channel,
                                                   [weak](const int16_t* samples, int count, int rate, int channels) {
                                                     if (auto self = weak.lock())
                                                       self->PushListeningAudio(samples, count, rate, channels);
                                                   });
  if (!added) {
    std::lock_guard lock(stateLock_);
    // Clears the target only if it is still this device; one set in the meantime stays.
    if (listeningDevice_ == device) listeningDevice_.reset();
    return false;
  }
  return true;
}

// Takes mono 16-bit samples in blocks of any size and passes them on in chunks of sampleRate /
// 100, keeping the rest for the next call. Other channel counts are dropped, not mixed down.
void PageShareNativeWebRtcPublisher::PushListeningAudio(const int16_t* samples, int sampleCount, int sampleRate,
                                                        int channels) {
  if (!samples || sampleCount <= 0 || sampleRate <= 0 || channels != 1 || stopped_.load()) return;
  // A rate this low would give empty 10 ms chunks, and the cutting would never end.
  if (sampleRate < kMinListeningRate) return;
  scoped_refptr<RTCAudioSource> source;
  {
    std::lock_guard lock(stateLock_);
    source = audioSource_;
  }
  if (!source) return;
  std::vector<std::vector<int16_t>> chunks;
  {
    std::lock_guard lock(audioLock_);
    // Samples left over from another rate cannot share a chunk with the new ones, so they are
    // discarded.
    if (sampleRate != listeningRate_) {
      listeningBuffer_.clear();
      listeningRate_ = sampleRate;
    }
    listeningBuffer_.insert(listeningBuffer_.end(), samples, samples + sampleCount);
    const size_t chunk = size_t(sampleRate / 100);
    size_t taken = 0;
    // At 8000 Hz a chunk is 80 samples: a block of 200 gives two chunks and leaves 40, and the
    // next 200 make 240, which gives three and leaves none.
    while (listeningBuffer_.size() - taken >= chunk) {
      chunks.emplace_back(listeningBuffer_.begin() + taken, listeningBuffer_.begin() + taken + chunk);
      taken += chunk;
    }
    // One erase after the loop moves the remaining samples once instead of once per chunk.
    listeningBuffer_.erase(listeningBuffer_.begin(), listeningBuffer_.begin() + taken);
  }
  // The chunks are copies, so the source is called with neither lock held.
  for (const auto& chunk : chunks) source->CaptureFrame(chunk.data(), 16, sampleRate, 1, chunk.size());
}

bool PageShareNativeWebRtcPublisher::SetTalkTarget(std::shared_ptr<QelDevice> device) {
  std::shared_ptr<QelDevice> previous;
  {
    std::lock_guard lock(stateLock_);
    if (stopped_.load()) return false;
    // Stored before the device is asked, so OnData can feed it from the moment it agrees; a
    // refusal takes it back below.
    previous = std::exchange(talkDevice_, device);
  }
  // Setting the same device again keeps the running talk source instead of releasing and retaking
  // it.
  if (previous && device && previous == device) return true;
  if (previous) previous->ReleaseExternalTalkSource(sessionId_);
  if (!device) return true;
  std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
  const bool taken = device->SetExternalTalkSource(sessionId_, [weak] {
    if (auto self = weak.lock()) self->OnTalkPreempted();
  });
  if (!taken) {
    std::lock_guard lock(stateLock_);
    if (talkDevice_ == device) talkDevice_.reset();
    return false;
  }
  return true;
}

// The device has already ended the feed: only the target is cleared.
void PageShareNativeWebRtcPublisher::OnTalkPreempted() {
  {
    std::lock_guard lock(stateLock_);
    talkDevice_.reset();
  }
  // EmitEvent takes stateLock_ itself and the mutex is not recursive, so the block above must end
  // first.
  PageShareNativeWebRtcEvent event;
  event.type = "talkPreempted";
  EmitEvent(std::move(event));
}

// Both OnTrack and OnAddTrack lead here, so one track may arrive twice. Comparing it with the
// stored track keeps the sink from being added a second time; a different track replaces the old
// one, whose sink is removed first.
void PageShareNativeWebRtcPublisher::TrackAdded(const scoped_refptr<RTCRtpReceiver>& receiver) {
  if (!receiver || !receiver->track() || receiver->track()->kind() != "audio") return;
  auto track = std::static_pointer_cast<RTCAudioTrack>(receiver->track());
  scoped_refptr<RTCAudioTrack> previous;
  {
    std::lock_guard lock(stateLock_);
    if (stopped_.load()) return;
    previous = std::exchange(remoteAudioTrack_, track);
  }
  if (previous && previous != track) previous->RemoveSink(this);
  if (track != previous) track->AddSink(this);
}

void PageShareNativeWebRtcPublisher::OnTrack(scoped_refptr<RTCRtpTransceiver> transceiver) {
  if (transceiver) TrackAdded(transceiver->receiver());
}

void PageShareNativeWebRtcPublisher::OnAddTrack(std::vector<scoped_refptr<RTCMediaStream>>,
                                                scoped_refptr<RTCRtpReceiver> receiver) {
  TrackAdded(receiver);
}

void PageShareNativeWebRtcPublisher::OnRemoveTrack(scoped_refptr<RTCRtpReceiver> receiver) {
  if (!receiver || !receiver->track()) return;
  scoped_refptr<RTCAudioTrack> removed;
  {
    std::lock_guard lock(stateLock_);
    // Only the track in use is detached; the removal of one already replaced changes nothing.
    if (remoteAudioTrack_ && remoteAudioTrack_ == receiver->track()) removed = std::move(remoteAudioTrack_);
  }
  if (removed) removed->RemoveSink(this);
}

// Without a talk target the peer's audio is dropped. The local shared pointer keeps the device
// alive through the call even if the target is cleared meanwhile.
void PageShareNativeWebRtcPublisher::OnData(const void* audio, int bitsPerSample, int sampleRate, size_t channels,
                                            size_t frames) {
  std::shared_ptr<QelDevice> device;
  {
    std::lock_guard lock(stateLock_);
    device = talkDevice_;
  }
  if (!device) return;
  device->FeedExternalTalkAudio(sessionId_, static_cast<const int16_t*>(audio), bitsPerSample, sampleRate,
                                int(channels), int(frames));
}

}  // namespace deck_player
