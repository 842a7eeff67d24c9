#pragma once
// One WebRTC page share: a rendered wall page (scene texture) and the live audio of one camera
// sent to a remote peer, the peer's audio fed into one camera's talk path. It owns one peer
// connection, publishes one video and one audio track, makes the local offer, applies the peer's
// answer (and later offers), exchanges candidates and reports everything as events.
//
// Public operations are called on the UI thread; the library's threads call the observer and
// sink operations; the compositor's encode thread hands frames in; a device's live thread hands
// listening audio in. No public operation waits for the network.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libwebrtc.h"
#include "page_share/page_share_callbacks.h"
#include "page_share_event.h"

namespace deck_player {

class QelDevice;

// Where frames of a scene texture come from: the compositor's page-share feed by default.
struct PageShareFrameFeed {
  std::function<bool(int64_t textureId, const std::string& sessionId, int width, int height, int framesPerSecond,
                     PageShareI420FrameCallback callback)>
      start;
  std::function<void(int64_t textureId, const std::string& sessionId)> stop;
};
PageShareFrameFeed CompositorPageShareFeed();

const char* PeerConnectionStateName(int state);
const char* IceConnectionStateName(int state);
// The text with a final line break: CR LF stays, a lone LF or CR is completed, else CR LF is added.
std::string WithFinalLineBreak(std::string sdp);

class PageShareNativeWebRtcPublisher : public libwebrtc::RTCPeerConnectionObserver,
                                       public libwebrtc::AudioTrackSink,
                                       public std::enable_shared_from_this<PageShareNativeWebRtcPublisher> {
 public:
  using EventCallback = std::function<void(PageShareNativeWebRtcEvent event)>;
  static constexpr size_t kMaxPendingCandidates = 64;

  PageShareNativeWebRtcPublisher(libwebrtc::scoped_refptr<libwebrtc::RTCPeerConnectionFactory> factory,
                                 std::string sessionId, int64_t textureId, int32_t width, int32_t height,
                                 int32_t framesPerSecond, int32_t bitrate, EventCallback eventCallback,
                                 PageShareFrameFeed feed = CompositorPageShareFeed());
  ~PageShareNativeWebRtcPublisher() override;
  PageShareNativeWebRtcPublisher(const PageShareNativeWebRtcPublisher&) = delete;
  PageShareNativeWebRtcPublisher& operator=(const PageShareNativeWebRtcPublisher&) = delete;

  // True once the offer was asked for; the offer itself follows as the event "offer".
  bool Start();
  // Final; a second call does nothing. No event follows.
  void Stop();
  bool ApplyRemoteAnswer(const std::string& sdp);
  bool ApplyRemoteOffer(const std::string& sdp);
  bool AddRemoteCandidate(const std::string& candidate, const std::string& sdpMid, int32_t sdpMLineIndex);
  // Empty device: the target is cleared. Channel: the device's audio channel (negative: any).
  bool SetListeningTarget(std::shared_ptr<QelDevice> device, int32_t channel);
  bool SetTalkTarget(std::shared_ptr<QelDevice> device);

  // The media paths (normally reached through the frame and listening callbacks).
  void SubmitI420Frame(const std::vector<uint8_t>& i420, int width, int height);
  void PushListeningAudio(const int16_t* samples, int sampleCount, int sampleRate, int channels);

  const std::string& sessionId() const { return sessionId_; }
  uint64_t submittedFrames() const { return submittedFrames_.load(); }

  // RTCPeerConnectionObserver.
  void OnSignalingState(libwebrtc::RTCSignalingState) override {}
  void OnPeerConnectionState(libwebrtc::RTCPeerConnectionState state) override;
  void OnIceGatheringState(libwebrtc::RTCIceGatheringState) override {}
  void OnIceConnectionState(libwebrtc::RTCIceConnectionState state) override;
  void OnIceCandidate(libwebrtc::scoped_refptr<libwebrtc::RTCIceCandidate> candidate) override;
  void OnAddStream(libwebrtc::scoped_refptr<libwebrtc::RTCMediaStream>) override {}
  void OnRemoveStream(libwebrtc::scoped_refptr<libwebrtc::RTCMediaStream>) override {}
  void OnDataChannel(libwebrtc::scoped_refptr<libwebrtc::RTCDataChannel>) override {}
  void OnRenegotiationNeeded() override {}
  void OnTrack(libwebrtc::scoped_refptr<libwebrtc::RTCRtpTransceiver> transceiver) override;
  void OnAddTrack(std::vector<libwebrtc::scoped_refptr<libwebrtc::RTCMediaStream>> streams,
                  libwebrtc::scoped_refptr<libwebrtc::RTCRtpReceiver> receiver) override;
  void OnRemoveTrack(libwebrtc::scoped_refptr<libwebrtc::RTCRtpReceiver> receiver) override;
  // AudioTrackSink: the peer's audio, on the library's audio thread.
  void OnData(const void* audio, int bitsPerSample, int sampleRate, size_t channels, size_t frames) override;

 private:
  struct PendingCandidate {
    std::string candidate;
    std::string sdpMid;
    int32_t sdpMLineIndex;
  };

  void CreateLocalOffer();
  void OnRemoteAnswerApplied();
  void AnswerRemoteOffer();
  // A created offer or answer: normalised, set as the local description, then sent as an event of
  // `eventType`; `failure` names a refused set.
  void SetLocalAndSend(const std::string& sdp, const std::string& type, const char* eventType, const char* failure);
  void StartFrameSource();
  void EmitEvent(PageShareNativeWebRtcEvent event);
  void ReportError(const std::string& detail);
  libwebrtc::scoped_refptr<libwebrtc::RTCSessionDescription> ParseSessionDescription(const std::string& type,
                                                                                     const std::string& sdp,
                                                                                     std::string& errorDetail);
  libwebrtc::scoped_refptr<libwebrtc::RTCPeerConnection> PeerConnection();
  void TrackAdded(const libwebrtc::scoped_refptr<libwebrtc::RTCRtpReceiver>& receiver);
  void OnTalkPreempted();

  libwebrtc::scoped_refptr<libwebrtc::RTCPeerConnectionFactory> factory_;
  const std::string sessionId_;
  const int64_t textureId_;
  const int32_t width_, height_, framesPerSecond_, bitrate_;
  EventCallback eventCallback_;
  const PageShareFrameFeed feed_;

  std::mutex stateLock_;
  libwebrtc::scoped_refptr<libwebrtc::RTCPeerConnection> peerConnection_;
  libwebrtc::scoped_refptr<libwebrtc::RTCVideoSource> videoSource_;
  libwebrtc::scoped_refptr<libwebrtc::RTCVideoTrack> videoTrack_;
  libwebrtc::scoped_refptr<libwebrtc::RTCAudioSource> audioSource_;
  libwebrtc::scoped_refptr<libwebrtc::RTCAudioTrack> audioTrack_;
  libwebrtc::scoped_refptr<libwebrtc::RTCAudioTrack> remoteAudioTrack_;
  std::shared_ptr<QelDevice> listeningDevice_;
  std::shared_ptr<QelDevice> talkDevice_;

  std::mutex audioLock_;
  std::vector<int16_t> listeningBuffer_;
  int32_t listeningRate_ = 0;

  std::deque<PendingCandidate> pendingCandidates_;
  bool remoteAnswerApplied_ = false;
  std::atomic<bool> stopped_{false};
  // Held across the feed's start and stop, so that a Stop during a start stops what it started.
  std::mutex feedLock_;
  bool frameSourceStarted_ = false;
  std::atomic<uint64_t> submittedFrames_{0};
};

}  // namespace deck_player
