#pragma once
// The WebRTC library of the page share: peer connections with pushed video and audio, their
// signalling and observers, as reference-counted handles. Built over GStreamer's webrtcbin; this
// header pulls in no GStreamer type.
//
// Pushed I420 frames go out as VP8 at the configured local video bandwidth, pushed 16-bit PCM as
// Opus; the peer's audio comes back as 16-bit PCM to the sinks of its audio track.
//
// Loopback: libnice gathers no 127.0.0.1 candidate on its own. With the environment setting
// TVV_WEBRTC_LOOPBACK_ICE=1 every peer connection adds 127.0.0.1 as a local ICE address (tests and
// the demo set it; stations reach their peers over real interfaces).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace libwebrtc {

template <typename T>
using scoped_refptr = std::shared_ptr<T>;

struct SdpParseError {
  std::string line;
  std::string description;
};

// A parsed session description; its text is the parser's own serialisation (CR LF lines).
class RTCSessionDescription {
 public:
  // Empty, with `error` filled where the parser can say, when the text does not parse.
  static scoped_refptr<RTCSessionDescription> Create(const std::string& type, const std::string& sdp,
                                                     SdpParseError* error);
  const std::string& sdp() const { return sdp_; }
  const std::string& type() const { return type_; }

  RTCSessionDescription(std::string type, std::string sdp) : type_(std::move(type)), sdp_(std::move(sdp)) {}

 private:
  std::string type_;
  std::string sdp_;
};

class RTCMediaConstraints {
 public:
  static constexpr const char* kOfferToReceiveAudio = "OfferToReceiveAudio";
  static constexpr const char* kOfferToReceiveVideo = "OfferToReceiveVideo";
  static constexpr const char* kValueTrue = "true";
  static constexpr const char* kValueFalse = "false";

  static scoped_refptr<RTCMediaConstraints> Create();
  void AddMandatoryConstraint(const std::string& key, const std::string& value);
  // The value of a mandatory key, empty when unset.
  std::string Mandatory(const std::string& key) const;

 private:
  std::vector<std::pair<std::string, std::string>> mandatory_;
};

enum class IceTransportsType { kNone, kRelay, kNoHost, kAll };
enum class BundlePolicy { kBundlePolicyBalanced, kBundlePolicyMaxBundle, kBundlePolicyMaxCompat };
enum class RtcpMuxPolicy { kRtcpMuxPolicyNegotiate, kRtcpMuxPolicyRequire };
enum class CandidateNetworkPolicy { kCandidateNetworkPolicyAll, kCandidateNetworkPolicyLowCost };
enum class TcpCandidatePolicy { kTcpCandidatePolicyEnabled, kTcpCandidatePolicyDisabled };
enum class MediaSecurityType { kSRTP_None, kSDES_SRTP, kDTLS_SRTP };
enum class SdpSemantics { kPlanB, kUnifiedPlan };

struct IceServer {
  std::string uri;
  std::string username;
  std::string password;
};

constexpr int kMaxIceServerSize = 8;

struct RTCConfiguration {
  IceServer ice_servers[kMaxIceServerSize];
  IceTransportsType type = IceTransportsType::kAll;
  BundlePolicy bundle_policy = BundlePolicy::kBundlePolicyBalanced;
  RtcpMuxPolicy rtcp_mux_policy = RtcpMuxPolicy::kRtcpMuxPolicyRequire;
  CandidateNetworkPolicy candidate_network_policy = CandidateNetworkPolicy::kCandidateNetworkPolicyAll;
  TcpCandidatePolicy tcp_candidate_policy = TcpCandidatePolicy::kTcpCandidatePolicyEnabled;
  int ice_candidate_pool_size = 0;
  MediaSecurityType srtp_type = MediaSecurityType::kDTLS_SRTP;
  SdpSemantics sdp_semantics = SdpSemantics::kUnifiedPlan;
  bool offer_to_receive_audio = true;
  bool offer_to_receive_video = true;
  bool disable_ipv6 = false;
  bool disable_ipv6_on_wifi = false;
  int max_ipv6_networks = 5;
  bool disable_link_local_networks = false;
  int screencast_min_bitrate = -1;
  bool enable_dscp = false;
  bool use_rtp_mux = true;
  uint32_t local_audio_bandwidth = 128;  // kbit/s
  uint32_t local_video_bandwidth = 512;  // kbit/s
};

struct RTCAudioOptions {
  bool echo_cancellation = true;
  bool auto_gain_control = true;
  bool noise_suppression = true;
  bool highpass_filter = false;
};

enum class RTCAudioSourceType { kMicrophone, kCustom };

// Values in the order of the library's interface: note that "completed" comes before "connected".
enum RTCPeerConnectionState {
  RTCPeerConnectionStateNew,
  RTCPeerConnectionStateConnecting,
  RTCPeerConnectionStateConnected,
  RTCPeerConnectionStateDisconnected,
  RTCPeerConnectionStateFailed,
  RTCPeerConnectionStateClosed,
};
enum RTCIceConnectionState {
  RTCIceConnectionStateNew,
  RTCIceConnectionStateChecking,
  RTCIceConnectionStateCompleted,
  RTCIceConnectionStateConnected,
  RTCIceConnectionStateFailed,
  RTCIceConnectionStateDisconnected,
  RTCIceConnectionStateClosed,
  RTCIceConnectionStateMax,
};
enum RTCSignalingState {
  RTCSignalingStateStable,
  RTCSignalingStateHaveLocalOffer,
  RTCSignalingStateHaveRemoteOffer,
  RTCSignalingStateClosed
};
enum RTCIceGatheringState { RTCIceGatheringStateNew, RTCIceGatheringStateGathering, RTCIceGatheringStateComplete };

class RTCVideoFrame {
 public:
  // Copies the three planes into one tight I420 buffer; empty for odd or non-positive sizes.
  static scoped_refptr<RTCVideoFrame> Create(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                                             int strideU, const uint8_t* v, int strideV);
  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<uint8_t>& data() const { return data_; }

  RTCVideoFrame(int width, int height, std::vector<uint8_t> data)
      : width_(width), height_(height), data_(std::move(data)) {}

 private:
  int width_;
  int height_;
  std::vector<uint8_t> data_;
};

// Called on the library's audio thread with the peer's PCM.
class AudioTrackSink {
 public:
  virtual void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
                      size_t number_of_frames) = 0;

 protected:
  virtual ~AudioTrackSink() = default;
};

struct MediaPath;  // the GStreamer branch a source feeds, once its track is added

class RTCVideoSource {
 public:
  explicit RTCVideoSource(std::string label) : label_(std::move(label)) {}
  virtual ~RTCVideoSource() = default;
  // Any thread. Dropped until the track is added to a peer connection.
  virtual void OnCapturedFrame(const scoped_refptr<RTCVideoFrame>& frame);
  const std::string& label() const { return label_; }
  void Attach(std::shared_ptr<MediaPath> path);

 private:
  std::string label_;
  std::mutex mutex_;
  std::shared_ptr<MediaPath> path_;
};

class RTCAudioSource {
 public:
  RTCAudioSource(std::string label, RTCAudioSourceType kind, RTCAudioOptions options)
      : label_(std::move(label)), kind_(kind), options_(options) {}
  virtual ~RTCAudioSource() = default;
  // Any thread: pushes 16-bit PCM; other sample sizes are dropped.
  virtual void CaptureFrame(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
                            size_t number_of_frames);
  const std::string& label() const { return label_; }
  RTCAudioSourceType kind() const { return kind_; }
  const RTCAudioOptions& options() const { return options_; }
  void Attach(std::shared_ptr<MediaPath> path);

 private:
  std::string label_;
  RTCAudioSourceType kind_;
  RTCAudioOptions options_;
  std::mutex mutex_;
  std::shared_ptr<MediaPath> path_;
};

class RTCMediaTrack {
 public:
  RTCMediaTrack(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
  virtual ~RTCMediaTrack() = default;
  const std::string& kind() const { return kind_; }
  const std::string& id() const { return id_; }

 private:
  std::string kind_;
  std::string id_;
};

class RTCVideoTrack : public RTCMediaTrack {
 public:
  RTCVideoTrack(scoped_refptr<RTCVideoSource> source, std::string id)
      : RTCMediaTrack("video", std::move(id)), source_(std::move(source)) {}
  const scoped_refptr<RTCVideoSource>& source() const { return source_; }

 private:
  scoped_refptr<RTCVideoSource> source_;
};

class RTCAudioTrack : public RTCMediaTrack {
 public:
  RTCAudioTrack(scoped_refptr<RTCAudioSource> source, std::string id);
  ~RTCAudioTrack() override;
  const scoped_refptr<RTCAudioSource>& source() const { return source_; }
  void AddSink(AudioTrackSink* sink);
  void RemoveSink(AudioTrackSink* sink);
  // The library's audio thread: hands PCM to every sink.
  void Deliver(const void* audio, int bits, int rate, size_t channels, size_t frames);

 private:
  struct Sinks;
  scoped_refptr<RTCAudioSource> source_;
  std::unique_ptr<Sinks> sinks_;
};

class RTCMediaStream {
 public:
  explicit RTCMediaStream(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

class RTCRtpSender {
 public:
  explicit RTCRtpSender(scoped_refptr<RTCMediaTrack> track) : track_(std::move(track)) {}
  const scoped_refptr<RTCMediaTrack>& track() const { return track_; }

 private:
  scoped_refptr<RTCMediaTrack> track_;
};

class RTCRtpReceiver {
 public:
  explicit RTCRtpReceiver(scoped_refptr<RTCMediaTrack> track) : track_(std::move(track)) {}
  const scoped_refptr<RTCMediaTrack>& track() const { return track_; }

 private:
  scoped_refptr<RTCMediaTrack> track_;
};

class RTCRtpTransceiver {
 public:
  explicit RTCRtpTransceiver(scoped_refptr<RTCRtpReceiver> receiver) : receiver_(std::move(receiver)) {}
  const scoped_refptr<RTCRtpReceiver>& receiver() const { return receiver_; }

 private:
  scoped_refptr<RTCRtpReceiver> receiver_;
};

class RTCIceCandidate {
 public:
  RTCIceCandidate(std::string candidate, std::string mid, int index)
      : candidate_(std::move(candidate)), mid_(std::move(mid)), index_(index) {}
  const std::string& candidate() const { return candidate_; }
  const std::string& sdp_mid() const { return mid_; }
  int sdp_mline_index() const { return index_; }

 private:
  std::string candidate_;
  std::string mid_;
  int index_;
};

class RTCDataChannel;

// Called on the library's threads.
class RTCPeerConnectionObserver {
 public:
  virtual void OnSignalingState(RTCSignalingState state) = 0;
  virtual void OnPeerConnectionState(RTCPeerConnectionState state) = 0;
  virtual void OnIceGatheringState(RTCIceGatheringState state) = 0;
  virtual void OnIceConnectionState(RTCIceConnectionState state) = 0;
  virtual void OnIceCandidate(scoped_refptr<RTCIceCandidate> candidate) = 0;
  virtual void OnAddStream(scoped_refptr<RTCMediaStream> stream) = 0;
  virtual void OnRemoveStream(scoped_refptr<RTCMediaStream> stream) = 0;
  virtual void OnDataChannel(scoped_refptr<RTCDataChannel> channel) = 0;
  virtual void OnRenegotiationNeeded() = 0;
  virtual void OnTrack(scoped_refptr<RTCRtpTransceiver> transceiver) = 0;
  virtual void OnAddTrack(std::vector<scoped_refptr<RTCMediaStream>> streams,
                          scoped_refptr<RTCRtpReceiver> receiver) = 0;
  virtual void OnRemoveTrack(scoped_refptr<RTCRtpReceiver> receiver) = 0;

 protected:
  virtual ~RTCPeerConnectionObserver() = default;
};

using OnSdpCreateSuccess = std::function<void(const std::string& sdp, const std::string& type)>;
using OnSdpCreateFailure = std::function<void(const char* error)>;
using OnSetSdpSuccess = std::function<void()>;
using OnSetSdpFailure = std::function<void(const char* error)>;

class RTCPeerConnection {
 public:
  virtual ~RTCPeerConnection() = default;
  // Empty on failure.
  virtual scoped_refptr<RTCRtpSender> AddTrack(scoped_refptr<RTCMediaTrack> track,
                                               const std::vector<std::string>& streamIds) = 0;
  virtual void RegisterRTCPeerConnectionObserver(RTCPeerConnectionObserver* observer) = 0;
  // Returns once no observer call is running; none follows.
  virtual void DeRegisterRTCPeerConnectionObserver() = 0;
  virtual void CreateOffer(OnSdpCreateSuccess success, OnSdpCreateFailure failure,
                           scoped_refptr<RTCMediaConstraints> constraints) = 0;
  virtual void CreateAnswer(OnSdpCreateSuccess success, OnSdpCreateFailure failure,
                            scoped_refptr<RTCMediaConstraints> constraints) = 0;
  virtual void SetLocalDescription(const std::string& sdp, const std::string& type, OnSetSdpSuccess success,
                                   OnSetSdpFailure failure) = 0;
  virtual void SetRemoteDescription(const std::string& sdp, const std::string& type, OnSetSdpSuccess success,
                                    OnSetSdpFailure failure) = 0;
  virtual bool AddCandidate(const std::string& mid, int mlineIndex, const std::string& candidate) = 0;
  virtual void Close() = 0;
};

class RTCPeerConnectionFactory {
 public:
  virtual ~RTCPeerConnectionFactory() = default;
  virtual bool Initialize() = 0;
  virtual bool Terminate() = 0;
  virtual scoped_refptr<RTCPeerConnection> Create(const RTCConfiguration& configuration,
                                                  scoped_refptr<RTCMediaConstraints> constraints) = 0;
  virtual scoped_refptr<RTCVideoSource> CreateVideoSource(const std::string& label,
                                                          scoped_refptr<RTCMediaConstraints> constraints) = 0;
  virtual scoped_refptr<RTCVideoTrack> CreateVideoTrack(scoped_refptr<RTCVideoSource> source,
                                                        const std::string& trackId) = 0;
  virtual scoped_refptr<RTCAudioSource> CreateAudioSource(const std::string& label, RTCAudioSourceType kind,
                                                          const RTCAudioOptions& options) = 0;
  virtual scoped_refptr<RTCAudioTrack> CreateAudioTrack(scoped_refptr<RTCAudioSource> source,
                                                        const std::string& trackId) = 0;
};

class LibWebRTC {
 public:
  // Once per process (later calls answer the first result): GStreamer and the elements needed.
  static bool Initialize();
  static scoped_refptr<RTCPeerConnectionFactory> CreateRTCPeerConnectionFactory();
};

}  // namespace libwebrtc
