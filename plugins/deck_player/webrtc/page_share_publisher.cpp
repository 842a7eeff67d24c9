// The page-share publisher: signalling, lifecycle, events and errors. The media paths (frames,
// listening audio, talk) are in page_share_media.cpp.
#include "page_share_publisher.h"

#include <util/base.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "device/qel_device.h"

namespace deck_player {

using namespace libwebrtc;

namespace {

const char* const kLogTag = "[PageShare][NativeWebRTC]";

}  // namespace

// The numbers are the library's enum values, cast by OnPeerConnectionState; the names go out in
// the event's state field, so changing one changes what the receiver sees.
const char* PeerConnectionStateName(int state) {
  switch (state) {
    case 0:
      return "new";
    case 1:
      return "connecting";
    case 2:
      return "connected";
    case 3:
      return "disconnected";
    case 4:
      return "failed";
    case 5:
      return "closed";
    default:
      return "unknown";
  }
}

// Not interchangeable with the table above: here 2 is "completed" and 3 "connected", there 2 is
// "connected" and 3 "disconnected".
const char* IceConnectionStateName(int state) {
  switch (state) {
    case 0:
      return "new";
    case 1:
      return "checking";
    case 2:
      return "completed";
    case 3:
      return "connected";
    case 4:
      return "failed";
    case 5:
      return "disconnected";
    case 6:
      return "closed";
    case 7:
      return "max";
    default:
      return "unknown";
  }
}

// SDP lines end in CR LF. Only the end of the text is mended; line breaks inside it stay as they
// are.
std::string WithFinalLineBreak(std::string sdp) {
  const size_t n = sdp.size();
  if (n >= 2 && sdp[n - 2] == '\r' && sdp[n - 1] == '\n') return sdp;
  if (n >= 1 && sdp[n - 1] == '\n') {
    // Puts the CR in front of the existing LF: "a=x\n" becomes "a=x\r\n".
    sdp.insert(n - 1, 1, '\r');
  } else if (n >= 1 && sdp[n - 1] == '\r') {
    sdp.push_back('\n');
  } else {
    // Reached by an empty text too, which becomes a lone CR LF.
    sdp += "\r\n";
  }
  return sdp;
}

// Only stores its arguments; the connection is made in Start. The object must be owned by a
// shared_ptr before Start, since otherwise weak_from_this() is empty and the asynchronous
// callbacks do nothing.
PageShareNativeWebRtcPublisher::PageShareNativeWebRtcPublisher(scoped_refptr<RTCPeerConnectionFactory> factory,
                                                               std::string sessionId, int64_t textureId, int32_t width,
                                                               int32_t height, int32_t framesPerSecond, int32_t bitrate,
                                                               EventCallback eventCallback, PageShareFrameFeed feed)
    : factory_(std::move(factory)),
      sessionId_(std::move(sessionId)),
      textureId_(textureId),
      width_(width),
      height_(height),
      framesPerSecond_(framesPerSecond),
      bitrate_(bitrate),
      eventCallback_(std::move(eventCallback)),
      feed_(std::move(feed)) {}

// By now the weak pointers in the callbacks have expired, but the observer and the audio sink are
// registered as plain `this`, so Stop must still take them back.
PageShareNativeWebRtcPublisher::~PageShareNativeWebRtcPublisher() { Stop(); }

// Returns a counted reference taken under the lock: the caller can go on using the connection
// while Stop clears the member.
scoped_refptr<RTCPeerConnection> PageShareNativeWebRtcPublisher::PeerConnection() {
  std::lock_guard lock(stateLock_);
  return peerConnection_;
}

// Builds everything in local variables and stores it in the members only when all of it exists, so
// a failed start leaves the members empty. A missing factory or a stopped publisher gives false
// without an error event.
bool PageShareNativeWebRtcPublisher::Start() {
  if (!factory_ || stopped_.load()) return false;

  RTCConfiguration configuration;  // no STUN or TURN server: all eight entries stay empty
  configuration.type = IceTransportsType::kAll;
  configuration.bundle_policy = BundlePolicy::kBundlePolicyBalanced;
  configuration.rtcp_mux_policy = RtcpMuxPolicy::kRtcpMuxPolicyRequire;
  configuration.candidate_network_policy = CandidateNetworkPolicy::kCandidateNetworkPolicyAll;
  configuration.tcp_candidate_policy = TcpCandidatePolicy::kTcpCandidatePolicyEnabled;
  configuration.ice_candidate_pool_size = 0;
  configuration.srtp_type = MediaSecurityType::kDTLS_SRTP;
  configuration.sdp_semantics = SdpSemantics::kUnifiedPlan;
  // The peer's audio is wanted for the talk path; its video is not.
  configuration.offer_to_receive_audio = true;
  configuration.offer_to_receive_video = false;
  configuration.disable_ipv6 = false;
  configuration.disable_ipv6_on_wifi = false;
  configuration.max_ipv6_networks = 5;
  configuration.disable_link_local_networks = false;
  configuration.screencast_min_bitrate = -1;
  configuration.enable_dscp = false;
  configuration.use_rtp_mux = true;
  configuration.local_audio_bandwidth = 128;
  // Divides by 1000 with a floor of 128: 2000000 gives 2000, 64000 gives 128. The floor is applied
  // before the cast, so a negative bitrate cannot wrap to a huge unsigned value.
  configuration.local_video_bandwidth = uint32_t(std::max(128, bitrate_ / 1000));

  auto constraints = RTCMediaConstraints::Create();
  scoped_refptr<RTCPeerConnection> pc = factory_->Create(configuration, constraints);
  if (!pc) {
    ReportError("create_peer_connection_failed");
    return false;
  }
  // For failures after the connection exists: it is in no member yet, so Stop could not close it
  // and it must be closed here.
  auto fail = [&](const char* code) {
    pc->Close();
    ReportError(code);
    return false;
  };
  scoped_refptr<RTCVideoSource> videoSource =
      factory_->CreateVideoSource("page-share-source-" + sessionId_, constraints);
  if (!videoSource) return fail("create_video_source_failed");
  scoped_refptr<RTCVideoTrack> videoTrack = factory_->CreateVideoTrack(videoSource, "page-share-track-" + sessionId_);
  if (!videoTrack) return fail("create_video_track_failed");
  // A custom source gets its samples from PushListeningAudio through CaptureFrame, not from a
  // recording device.
  scoped_refptr<RTCAudioSource> audioSource = factory_->CreateAudioSource(
      "page-share-audio-source-" + sessionId_, RTCAudioSourceType::kCustom, RTCAudioOptions{true, true, true, false});
  scoped_refptr<RTCAudioTrack> audioTrack =
      audioSource ? factory_->CreateAudioTrack(audioSource, "page-share-audio-track-" + sessionId_) : nullptr;
  if (!audioSource || !audioTrack) return fail("create_audio_track_failed");
  // Both tracks carry the same stream id, so the peer sees picture and sound as one stream.
  const std::vector<std::string> streamIds{"page-share-stream-" + sessionId_};
  if (!pc->AddTrack(videoTrack, streamIds)) return fail("add_video_transceiver_failed");
  if (!pc->AddTrack(audioTrack, streamIds)) return fail("add_audio_track_failed");

  {
    std::lock_guard lock(stateLock_);
    // Stop may have run while the objects were being made and found no connection to close. It
    // sets the flag before taking this lock, so either the flag is seen here or Stop finds the
    // members filled.
    if (stopped_.load()) {
      pc->Close();
      return false;
    }
    peerConnection_ = pc;
    videoSource_ = videoSource;
    videoTrack_ = videoTrack;
    audioSource_ = audioSource;
    audioTrack_ = audioTrack;
  }
  // Registered after the members are set, so that a callback finds the connection, and before the
  // offer, so that no state or candidate following from it is missed.
  pc->RegisterRTCPeerConnectionObserver(this);
  CreateLocalOffer();
  blog(LOG_INFO, "%s publisher started session=%s texture=%lld", kLogTag, sessionId_.c_str(),
       static_cast<long long>(textureId_));
  return true;
}

// Returns at once. The offer arrives in the first callback, and SetLocalAndSend sets it and sends
// the "offer" event.
void PageShareNativeWebRtcPublisher::CreateLocalOffer() {
  scoped_refptr<RTCPeerConnection> pc = PeerConnection();
  if (!pc || stopped_.load()) return;
  auto constraints = RTCMediaConstraints::Create();
  constraints->AddMandatoryConstraint(RTCMediaConstraints::kOfferToReceiveAudio, RTCMediaConstraints::kValueTrue);
  constraints->AddMandatoryConstraint(RTCMediaConstraints::kOfferToReceiveVideo, RTCMediaConstraints::kValueFalse);
  std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
  pc->CreateOffer(
      [weak](const std::string& sdp, const std::string& type) {
        if (auto self = weak.lock()) self->SetLocalAndSend(sdp, type, "offer", "set_local_description_failed");
      },
      [weak](const char* error) {
        // The library's text is used if there is one; a null or empty text falls back to the fixed
        // code.
        if (auto self = weak.lock()) self->ReportError(error && *error ? error : "create_offer_failed");
      },
      constraints);
}

// Last step for both the first offer and the answer to a later offer from the peer. The event goes
// out only once the local description has been accepted, so the peer is not sent one that was
// refused here.
void PageShareNativeWebRtcPublisher::SetLocalAndSend(const std::string& sdp, const std::string& type,
                                                     const char* eventType, const char* failure) {
  if (stopped_.load()) return;
  scoped_refptr<RTCPeerConnection> pc = PeerConnection();
  if (!pc) return;
  std::string detail;
  auto description = ParseSessionDescription(type, sdp, detail);
  if (!description) return ReportError(detail);
  // The text as written out again by the parsed description. The same string is set locally and
  // sent, so both sides work from identical SDP.
  const std::string normalised = description->sdp();
  if (std::string_view(eventType) == "offer")
    blog(LOG_INFO, "%s local offer normalized session=%s raw=%zu normalized=%zu", kLogTag, sessionId_.c_str(),
         sdp.size(), normalised.size());
  std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
  pc->SetLocalDescription(
      normalised, description->type(),
      [weak, normalised, event = std::string(eventType)] {
        auto self = weak.lock();
        // Checked again, since Stop may have come between the request and its completion.
        if (!self || self->stopped_.load()) return;
        PageShareNativeWebRtcEvent sent;
        sent.type = event;
        sent.sdp = normalised;
        self->EmitEvent(std::move(sent));
      },
      [weak, failure](const char* error) {
        // `failure` is held as a bare pointer, so callers must pass a string that outlives the
        // request; they pass literals.
        if (auto self = weak.lock()) self->ReportError(error && *error ? error : failure);
      });
}

// True means only that the answer was parsed and handed over. The outcome follows as the event
// "answerApplied" or "error".
bool PageShareNativeWebRtcPublisher::ApplyRemoteAnswer(const std::string& sdp) {
  scoped_refptr<RTCPeerConnection> pc = PeerConnection();
  if (!pc || stopped_.load() || sdp.empty()) return false;
  std::string detail;
  auto description = ParseSessionDescription("answer", sdp, detail);
  if (!description) {
    ReportError(detail);
    return false;
  }
  blog(LOG_INFO, "%s remote answer normalized session=%s raw=%zu normalized=%zu", kLogTag, sessionId_.c_str(),
       sdp.size(), description->sdp().size());
  std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
  pc->SetRemoteDescription(
      description->sdp(), description->type(),
      [weak] {
        if (auto self = weak.lock()) self->OnRemoteAnswerApplied();
      },
      [weak](const char* error) {
        if (auto self = weak.lock()) self->ReportError(error && *error ? error : "set_remote_description_failed");
      });
  return true;
}

void PageShareNativeWebRtcPublisher::OnRemoteAnswerApplied() {
  std::deque<PendingCandidate> pending;
  scoped_refptr<RTCPeerConnection> pc;
  {
    std::lock_guard lock(stateLock_);
    if (stopped_.load()) return;
    // The flag is set and the queue taken in one locked step. AddRemoteCandidate checks the flag
    // under the same lock, so a candidate either is in the queue taken here or goes straight to
    // the connection; none is left behind.
    remoteAnswerApplied_ = true;
    pending.swap(pendingCandidates_);
    pc = peerConnection_;
  }
  // Added in order of arrival and outside the lock.
  if (pc)
    for (const auto& c : pending) pc->AddCandidate(c.sdpMid, c.sdpMLineIndex, c.candidate);
  PageShareNativeWebRtcEvent event;
  event.type = "answerApplied";
  EmitEvent(std::move(event));
}

// For an offer the peer makes later. It runs in stages: remote description set, AnswerRemoteOffer,
// SetLocalAndSend, then the event "renegotiationAnswer". remoteAnswerApplied_ is not touched, so
// queued candidates are released by an answer alone.
bool PageShareNativeWebRtcPublisher::ApplyRemoteOffer(const std::string& sdp) {
  scoped_refptr<RTCPeerConnection> pc = PeerConnection();
  if (!pc || stopped_.load() || sdp.empty()) return false;
  std::string detail;
  auto description = ParseSessionDescription("offer", sdp, detail);
  if (!description) {
    ReportError(detail);
    return false;
  }
  std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
  pc->SetRemoteDescription(
      description->sdp(), "offer",
      [weak] {
        if (auto self = weak.lock()) self->AnswerRemoteOffer();
      },
      [weak](const char* error) {
        if (auto self = weak.lock()) self->ReportError(error && *error ? error : "set_remote_offer_failed");
      });
  return true;
}

void PageShareNativeWebRtcPublisher::AnswerRemoteOffer() {
  scoped_refptr<RTCPeerConnection> pc = PeerConnection();
  // Runs when the remote offer has been set, by which time Stop may have cleared the connection.
  if (!pc || stopped_.load()) return;
  std::weak_ptr<PageShareNativeWebRtcPublisher> weak = weak_from_this();
  pc->CreateAnswer(
      [weak](const std::string& sdp, const std::string& type) {
        if (auto self = weak.lock()) self->SetLocalAndSend(sdp, type, "renegotiationAnswer", "set_local_answer_failed");
      },
      [weak](const char* error) {
        if (auto self = weak.lock()) self->ReportError(error && *error ? error : "create_answer_failed");
      },
      RTCMediaConstraints::Create());
}

// True means queued or handed on, not that the connection accepted the candidate.
bool PageShareNativeWebRtcPublisher::AddRemoteCandidate(const std::string& candidate, const std::string& sdpMid,
                                                        int32_t sdpMLineIndex) {
  scoped_refptr<RTCPeerConnection> pc;
  {
    std::lock_guard lock(stateLock_);
    if (!peerConnection_ || stopped_.load() || candidate.empty()) return false;
    // A connection cannot take candidates before it has a remote description, so early ones wait
    // for OnRemoteAnswerApplied.
    if (!remoteAnswerApplied_) {
      // Bounds the queue when no answer comes: with 64 waiting, the 65th pushes out the oldest.
      if (pendingCandidates_.size() >= kMaxPendingCandidates) pendingCandidates_.pop_front();
      pendingCandidates_.push_back({candidate, sdpMid, sdpMLineIndex});
      return true;
    }
    pc = peerConnection_;
  }
  pc->AddCandidate(sdpMid, sdpMLineIndex, candidate);
  return true;
}

// Returns null on failure and only then writes errorDetail, which callers pass to ReportError.
scoped_refptr<RTCSessionDescription> PageShareNativeWebRtcPublisher::ParseSessionDescription(const std::string& type,
                                                                                             const std::string& sdp,
                                                                                             std::string& errorDetail) {
  SdpParseError error;
  auto description = RTCSessionDescription::Create(type, WithFinalLineBreak(sdp), &error);
  if (description) return description;
  errorDetail = "parse_session_description_failed";
  // Each part is added only if the parser gave it, for example "parse_session_description_failed:
  // line=a=x, description=bad".
  if (!error.line.empty()) errorDetail += ": line=" + error.line;
  if (!error.description.empty()) errorDetail += ", description=" + error.description;
  return nullptr;
}

void PageShareNativeWebRtcPublisher::OnPeerConnectionState(RTCPeerConnectionState state) {
  const char* name = PeerConnectionStateName(int(state));
  blog(LOG_INFO, "%s connection state session=%s state=%s", kLogTag, sessionId_.c_str(), name);
  PageShareNativeWebRtcEvent event;
  event.type = "connectionState";
  event.state = name;
  EmitEvent(std::move(event));
  // Frames are requested only now, as there is no peer to receive them earlier. The state event
  // goes first, so an error from the frame source follows "connected".
  if (state == RTCPeerConnectionStateConnected) StartFrameSource();
}

// Reports only; the frame source depends on the peer connection state, not on this one.
void PageShareNativeWebRtcPublisher::OnIceConnectionState(RTCIceConnectionState state) {
  const char* name = IceConnectionStateName(int(state));
  blog(LOG_INFO, "%s ICE state session=%s state=%s", kLogTag, sessionId_.c_str(), name);
  PageShareNativeWebRtcEvent event;
  event.type = "iceState";
  event.state = name;
  EmitEvent(std::move(event));
}

// Each local candidate goes out as its own event as soon as it is found; nothing is kept here.
void PageShareNativeWebRtcPublisher::OnIceCandidate(scoped_refptr<RTCIceCandidate> candidate) {
  if (!candidate) return;
  PageShareNativeWebRtcEvent event;
  event.type = "candidate";
  event.candidate = candidate->candidate();
  event.sdpMid = candidate->sdp_mid();
  event.sdpMLineIndex = candidate->sdp_mline_index();
  EmitEvent(std::move(event));
}

// Runs the callback on the calling thread, often one of the library's. It is copied under the lock
// but called outside it, because it may call back into operations that take stateLock_. After Stop
// the event is dropped.
void PageShareNativeWebRtcPublisher::EmitEvent(PageShareNativeWebRtcEvent event) {
  EventCallback callback;
  {
    std::lock_guard lock(stateLock_);
    callback = eventCallback_;
  }
  if (!callback || stopped_.load()) return;
  // Filled in here for all events, so the places that build them leave it out.
  event.sessionId = sessionId_;
  callback(std::move(event));
}

// Logs before emitting, so an error after Stop still reaches the log although its event is
// dropped.
void PageShareNativeWebRtcPublisher::ReportError(const std::string& detail) {
  blog(LOG_ERROR, "%s error session=%s detail=%s", kLogTag, sessionId_.c_str(), detail.c_str());
  PageShareNativeWebRtcEvent event;
  event.type = "error";
  event.error = detail;
  EmitEvent(std::move(event));
}

void PageShareNativeWebRtcPublisher::Stop() {
  // The exchange lets exactly one caller do the teardown. The flag is set before any lock is
  // taken, and the start paths check it again under their locks.
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(feedLock_);
    // The feed is stopped only if its start succeeded, and before the rest is torn down.
    if (std::exchange(frameSourceStarted_, false) && feed_.stop) feed_.stop(textureId_, sessionId_);
  }

  scoped_refptr<RTCPeerConnection> pc;
  scoped_refptr<RTCAudioTrack> remoteAudio;
  std::shared_ptr<QelDevice> listening, talk;
  EventCallback callback;
  {
    // Everything is moved out or cleared under the lock, then detached after it: the library and
    // the devices may be running callbacks that need stateLock_.
    std::lock_guard lock(stateLock_);
    pc = std::move(peerConnection_);
    remoteAudio = std::move(remoteAudioTrack_);
    listening = std::move(listeningDevice_);
    talk = std::move(talkDevice_);
    videoSource_.reset();
    videoTrack_.reset();
    audioSource_.reset();
    audioTrack_.reset();
    pendingCandidates_.clear();
    remoteAnswerApplied_ = false;
    callback = std::move(eventCallback_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly for
    // EmitEvent's check.
    eventCallback_ = nullptr;
  }
  // Releasing what the callback captured may run other destructors, which could need this lock.
  callback = nullptr;  // destroyed outside the lock
  if (remoteAudio) remoteAudio->RemoveSink(this);
  if (listening) listening->RemoveAudioFrameListener(sessionId_);
  if (talk) talk->ReleaseExternalTalkSource(sessionId_);
  if (pc) {
    // Before Close, so that the state changes of closing are not reported to this object, which
    // may be in its destructor.
    pc->DeRegisterRTCPeerConnectionObserver();
    pc->Close();
  }
  blog(LOG_INFO, "%s publisher stopped session=%s", kLogTag, sessionId_.c_str());
}

}  // namespace deck_player
