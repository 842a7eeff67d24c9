// Peer connections over webrtcbin: one pipeline per connection. Pushed video goes appsrc ! vp8enc
// ! rtpvp8pay, pushed audio appsrc ! audioconvert ! audioresample ! opusenc ! rtpopuspay, both
// into webrtcbin; the peer's audio comes out of webrtcbin and is decoded to 16-bit PCM for the
// sinks of its track.
//
// The WebRTC types of GStreamer are reached through GObject (names and properties); the one
// libgstwebrtc function needed, the session-description constructor, is declared here.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "libwebrtc.h"

extern "C" {
// From libgstwebrtc-1.0 (the boxed GstWebRTCSessionDescription: its type, then its SDP message).
void* gst_webrtc_session_description_new(int type, GstSDPMessage* sdp);
}

namespace libwebrtc {

// Laid over the library's own struct by a cast in OnSdpCreated, so the order and types of these
// two fields have to match its memory layout exactly.
struct WebRtcSessionDescriptionFields {
  int type;
  GstSDPMessage* sdp;
};

// The pushed end of a send branch. Sources hold it; the connection closes it.
struct MediaPath {
  // Guards every field here. The capture calls hold it across a whole push, so Close() waits for a
  // push under way and the next one finds appsrc null.
  std::mutex mutex;
  GstElement* appsrc = nullptr;  // owned reference; null once closed
  // Video: the caps' size. Audio: the caps' rate and channels, and the next timestamp.
  int a = 0, b = 0;
  // Only the audio path uses this. It is invalid until the first chunk and again after a format
  // change, which makes CaptureFrame start from the clock.
  GstClockTime nextPts = GST_CLOCK_TIME_NONE;

  // May run more than once: the connection calls it, and the destructor does so again when the
  // last holder (source or sender) lets go. The second call finds null and does nothing.
  void Close() {
    std::lock_guard lock(mutex);
    if (appsrc) gst_object_unref(appsrc);
    appsrc = nullptr;
  }
  ~MediaPath() { Close(); }
};

namespace {

// These numbers are passed straight to GStreamer as its enum values, where pranswer comes before
// answer. They cannot be renumbered.
constexpr int kSdpTypeOffer = 1;
constexpr int kSdpTypeAnswer = 3;
constexpr int kSdpTypePranswer = 2;
constexpr int kDirectionSendOnly = 2;
constexpr int kDirectionSendRecv = 4;
// The payload numbers are written twice: here for the payloaders' "pt" property and as text in the
// caps below. Change both together, or the capsfilter behind the payloader no longer accepts its
// packets.
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 97;

const char* const kVideoRtpCaps = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
const char* const kAudioRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=97,clock-rate=48000,encoding-params=(string)2";

// Set while a GStreamer thread runs one of our callbacks: a connection closed there is torn down
// on a thread of its own, since a pipeline cannot be stopped from inside its own threads.
thread_local int tlsGstCallbacks = 0;
// Counts instead of setting a flag, because one callback can raise another signal on the same
// thread. The inner guard's end then leaves the thread still marked as being inside the outer
// callback.
struct InGstCallback {
  InGstCallback() { ++tlsGstCallbacks; }
  ~InGstCallback() { --tlsGstCallbacks; }
};
// Depth of observer calls on this thread, kept apart from the count above: SDP and audio callbacks
// run on GStreamer threads too but do not hold observerMutex. DeRegisterRTCPeerConnectionObserver
// uses it to avoid waiting for itself.
thread_local int tlsObserverCalls = 0;

// Looked up by name, so it yields 0 until webrtcbin's class has registered the type.
// LibWebRTC::Initialize makes sure of that before a connection can be created.
GType SessionDescriptionType() { return g_type_from_name("GstWebRTCSessionDescription"); }

// Returns 0 for any other word, "rollback" included, and SetSdp reports that as a failure.
int SdpTypeValue(const std::string& type) {
  if (type == "offer") return kSdpTypeOffer;
  if (type == "answer") return kSdpTypeAnswer;
  if (type == "pranswer") return kSdpTypePranswer;
  return 0;
}

// Asked before setting properties that not every GStreamer release has, since setting an unknown
// one only logs a warning and has no effect.
bool HasProperty(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// The mids of a description's media, by line index.
std::vector<std::string> MidsOf(const GstSDPMessage* message) {
  // A media without a mid gets its index as text, so the list has one entry per line: for mids
  // "audio", none, "data" the result is "audio", "1", "data".
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid");
    mids.emplace_back(mid ? mid : std::to_string(i));
  }
  return mids;
}

// Accepts a null reply, as for a promise that was never answered, and then returns the fallback.
// The structure hands out a copy of the error, which is freed here after its message has been
// copied.
std::string ErrorText(const GstStructure* reply, const char* fallback) {
  GError* error = nullptr;
  if (reply && gst_structure_has_field(reply, "error"))
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// webrtcbin names a fresh certificate for bundled media beyond the first in later descriptions,
// then refuses its own text for the mismatch. Bundled media all ride on the first media's
// transport, so its fingerprint is the one that holds for every media.
void OneFingerprint(GstSDPMessage* message) {
  if (gst_sdp_message_medias_len(message) < 2) return;
  const char* first = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, 0), "fingerprint");
  // No fingerprint on the first media, for instance because it stands at session level, leaves the
  // description unchanged.
  if (!first) return;
  const std::string fingerprint = first;
  for (guint i = 1; i < gst_sdp_message_medias_len(message); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "fingerprint") != 0) continue;
      // The media takes over the strings of the replacement, so it is not cleared here. With
      // fingerprints A, B, B on three media, the result is A, A, A.
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "fingerprint", fingerprint.c_str());
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
  }
}

bool ReplyHasError(const GstStructure* reply) { return reply && gst_structure_has_field(reply, "error"); }

class PeerConnectionImpl;

// What the signal handlers of one connection share with it.
struct Core {
  // Released by TearDown, not by ~Core. The pointer keeps its value after a close, so check
  // `closed` before using it.
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // a reference of its own: calls racing a close find it stopped, not gone
  // Set once, by Close(), and never cleared. A closed connection cannot be reopened.
  std::atomic<bool> closed{false};

  ~Core() {
    if (webrtc) gst_object_unref(webrtc);
  }

  // Held shared during observer calls and exclusively by deregistration, which can so wait for the
  // calls under way.
  std::shared_mutex observerMutex;
  std::atomic<RTCPeerConnectionObserver*> observer{nullptr};

  std::mutex mutex;  // guards the members below
  // Written by SetSdp from the local description and read by OnIceCandidateSignal to turn a line
  // index into a mid.
  std::vector<std::string> localMids;
  struct Sender {
    std::string kind;
    GObject* transceiver;  // owned reference
    std::shared_ptr<MediaPath> path;
  };
  std::vector<Sender> senders;
  struct Remote {
    // Owned reference. It also keeps the address from being reused while OnPadRemoved still
    // compares pads by pointer.
    GstPad* pad;
    scoped_refptr<RTCRtpReceiver> receiver;
    scoped_refptr<RTCAudioTrack> audio;  // null for other kinds
  };
  std::vector<Remote> remotes;
  std::vector<gulong> handlers;

  // The shared lock lets several GStreamer threads be inside the observer at once, so an observer
  // has to cope with concurrent calls. Close() stops new calls but does not take this lock;
  // whoever destroys an observer deregisters it first. Do not hold Core::mutex around this, since
  // the observer may call back into the connection.
  template <typename F>
  void Notify(F f) {
    if (closed.load()) return;
    std::shared_lock lock(observerMutex);
    if (RTCPeerConnectionObserver* o = observer.load()) {
      ++tlsObserverCalls;
      f(*o);
      --tlsObserverCalls;
    }
  }
};

using CoreRef = std::shared_ptr<Core>;

// The cast relies on RTCPeerConnectionState numbering its states 0 to 5 as GStreamer does. A value
// outside that range, such as 6, is reported as closed.
RTCPeerConnectionState PeerStateOf(int gst) {
  return gst >= 0 && gst <= 5 ? RTCPeerConnectionState(gst) : RTCPeerConnectionStateClosed;
}

// GStreamer: new 0, checking 1, connected 2, completed 3, failed 4, disconnected 5, closed 6.
RTCIceConnectionState IceStateOf(int gst) {
  switch (gst) {
    case 0:
      return RTCIceConnectionStateNew;
    case 1:
      return RTCIceConnectionStateChecking;
    case 2:
      return RTCIceConnectionStateConnected;
    case 3:
      return RTCIceConnectionStateCompleted;
    case 4:
      return RTCIceConnectionStateFailed;
    case 5:
      return RTCIceConnectionStateDisconnected;
    case 6:
      return RTCIceConnectionStateClosed;
    default:
      return RTCIceConnectionStateMax;
  }
}

// The variable is a gint because g_object_get writes enum properties as an int through the
// pointer.
int IntProperty(GObject* object, const char* name) {
  gint value = 0;
  g_object_get(object, name, &value, nullptr);
  return value;
}

// Runs on a GStreamer thread, possibly as soon as the local description is applied. The raw Core
// pointer holds for the whole call, since GObject keeps the handler's data until a running handler
// has returned.
void OnIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
  InGstCallback guard;
  Core* core = static_cast<CoreRef*>(data)->get();
  std::string mid;
  {
    std::lock_guard lock(core->mutex);
    mid = mline < core->localMids.size() ? core->localMids[mline] : std::to_string(mline);
  }
  auto ice = std::make_shared<RTCIceCandidate>(candidate ? candidate : "", mid, int(mline));
  core->Notify([&](RTCPeerConnectionObserver& o) { o.OnIceCandidate(ice); });
}

void OnConnectionState(GObject* object, GParamSpec*, gpointer data) {
  InGstCallback guard;
  const auto state = PeerStateOf(IntProperty(object, "connection-state"));
  static_cast<CoreRef*>(data)->get()->Notify([&](RTCPeerConnectionObserver& o) { o.OnPeerConnectionState(state); });
}

void OnIceConnectionState(GObject* object, GParamSpec*, gpointer data) {
  InGstCallback guard;
  const auto state = IceStateOf(IntProperty(object, "ice-connection-state"));
  static_cast<CoreRef*>(data)->get()->Notify([&](RTCPeerConnectionObserver& o) { o.OnIceConnectionState(state); });
}

void OnSignalingState(GObject* object, GParamSpec*, gpointer data) {
  InGstCallback guard;
  // GStreamer: stable 0, closed 1, have-local-offer 2, have-remote-offer 3, ...
  const int gst = IntProperty(object, "signaling-state");
  const RTCSignalingState state = gst == 0   ? RTCSignalingStateStable
                                  : gst == 2 ? RTCSignalingStateHaveLocalOffer
                                  : gst == 3 ? RTCSignalingStateHaveRemoteOffer
                                             : RTCSignalingStateClosed;
  static_cast<CoreRef*>(data)->get()->Notify([&](RTCPeerConnectionObserver& o) { o.OnSignalingState(state); });
}

void OnIceGatheringState(GObject* object, GParamSpec*, gpointer data) {
  InGstCallback guard;
  const int gst = IntProperty(object, "ice-gathering-state");
  // Clamped before the cast so that a number outside 0 to 2 cannot become an invalid enum value; 3
  // would be reported as 2.
  const auto state = RTCIceGatheringState(std::clamp(gst, 0, 2));
  static_cast<CoreRef*>(data)->get()->Notify([&](RTCPeerConnectionObserver& o) { o.OnIceGatheringState(state); });
}

void OnNegotiationNeeded(GstElement*, gpointer data) {
  InGstCallback guard;
  static_cast<CoreRef*>(data)->get()->Notify([](RTCPeerConnectionObserver& o) { o.OnRenegotiationNeeded(); });
}

// Called by the appsink on its streaming thread for each decoded buffer. `data` is the track
// reference that OnPadAdded allocated, so the track outlives the sink's last call. The samples are
// passed on without a copy and are valid only during Deliver.
GstFlowReturn OnRemoteAudioSample(GstAppSink* sink, gpointer data) {
  InGstCallback guard;
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  RTCAudioTrack* track = static_cast<scoped_refptr<RTCAudioTrack>*>(data)->get();
  GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  gint rate = 0, channels = 0;
  gst_structure_get_int(caps, "rate", &rate);
  gst_structure_get_int(caps, "channels", &channels);
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (rate > 0 && channels > 0 && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // A frame is one sample for every channel, at two bytes each. A 20 ms stereo buffer at 48000
    // Hz has 3840 bytes: 3840 / (2 * 2) = 960 frames.
    const size_t frames = map.size / (2 * size_t(channels));
    if (frames > 0) track->Deliver(map.data, 16, rate, size_t(channels), frames);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Elements made and linked in a row; false (and nothing left in the bin) when one is missing.
bool AddChain(GstElement* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements)
    if (!e) {
      // New elements carry a floating reference. Sinking it first and then dropping it frees each
      // one that was made.
      for (GstElement* other : elements)
        if (other) gst_object_unref(gst_object_ref_sink(other));
      return false;
    }
  // From here the bin owns the elements, and the raw pointers in the vector are valid only as long
  // as they stay in it.
  for (GstElement* e : elements) gst_bin_add(GST_BIN(bin), e);
  for (size_t i = 1; i < elements.size(); ++i)
    if (!gst_element_link(elements[i - 1], elements[i])) return false;
  return true;
}

// Goes from the last element to the first, so that everything downstream is already running when
// the head of the chain starts to pass data.
void SyncAll(const std::vector<GstElement*>& elements) {
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) gst_element_sync_state_with_parent(*it);
}

// Builds the receiving branch for a new webrtcbin source pad: Opus audio is decoded into an
// appsink that feeds a track, anything else ends in a fakesink. The remote is recorded before the
// observer hears of it.
void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
  InGstCallback guard;
  CoreRef core = *static_cast<CoreRef*>(data);
  // Pads requested by AddTrack are sink pads and raise this signal too; they are skipped here.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || core->closed.load()) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // The pad may have no negotiated caps yet; the query then returns what it could carry, which is
  // enough to tell the media and encoding.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const char* media = s ? gst_structure_get_string(s, "media") : nullptr;
  const char* encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
  const bool opus = media && std::strcmp(media, "audio") == 0 && encoding && g_ascii_strcasecmp(encoding, "OPUS") == 0;
  // Copied now because `media` points into the caps, which are released on the next line.
  std::string kind = media ? media : "";
  if (caps) gst_caps_unref(caps);

  scoped_refptr<RTCAudioTrack> audio;
  std::vector<GstElement*> chain;
  if (opus) {
    // Has no source, unlike a track made by the factory: its samples come in through Deliver.
    audio = std::make_shared<RTCAudioTrack>(nullptr, std::string("remote-audio-") + GST_PAD_NAME(pad));
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    chain = {gst_element_factory_make("queue", nullptr),
             gst_element_factory_make("rtpopusdepay", nullptr),
             gst_element_factory_make("opusdec", nullptr),
             convert,
             filter,
             sink};
    if (filter) {
      // Leaves rate and channels open, so the callback reads them from each sample. Only the
      // format is fixed, because Deliver is told 16 bits.
      GstCaps* pcm = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved");
      g_object_set(filter, "caps", pcm, nullptr);
      gst_caps_unref(pcm);
    }
    if (sink) {
      // Without "sync" the samples are handed on as they arrive instead of waiting for the clock.
      // Without "async" a sink added to a running pipeline does not hold up its state while
      // waiting for a first buffer.
      g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = OnRemoteAudioSample;
      // The appsink owns this heap copy of the reference and deletes it through the lambda when
      // the callbacks are released.
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new scoped_refptr<RTCAudioTrack>(audio),
                                 [](gpointer data) { delete static_cast<scoped_refptr<RTCAudioTrack>*>(data); });
    }
  } else {
    // The pad still needs a peer: data pushed from an unlinked pad returns a not-linked error
    // upstream. The fakesink just discards it.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink) g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    chain = {sink};
  }
  if (!AddChain(core->pipeline, chain)) return;
  GstPad* sinkPad = gst_element_get_static_pad(chain.front(), "sink");
  const bool linked = gst_pad_link(pad, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(sinkPad);
  // Done even when the link failed, as the elements are in the bin by now and should follow its
  // state.
  SyncAll(chain);
  if (!linked) return;

  scoped_refptr<RTCMediaTrack> track = audio;
  if (!track) track = std::make_shared<RTCMediaTrack>(kind, std::string("remote-") + GST_PAD_NAME(pad));
  auto receiver = std::make_shared<RTCRtpReceiver>(track);
  {
    std::lock_guard lock(core->mutex);
    core->remotes.push_back({GST_PAD(gst_object_ref(pad)), receiver, audio});
  }
  auto transceiver = std::make_shared<RTCRtpTransceiver>(receiver);
  // Called after the lock is released, because the observer may close the connection from here and
  // Close() takes the same mutex. OnTrack comes first, then OnAddTrack with the same receiver.
  core->Notify([&](RTCPeerConnectionObserver& o) { o.OnTrack(transceiver); });
  core->Notify(
      [&](RTCPeerConnectionObserver& o) { o.OnAddTrack({std::make_shared<RTCMediaStream>("remote")}, receiver); });
}

void OnPadRemoved(GstElement*, GstPad* pad, gpointer data) {
  InGstCallback guard;
  Core* core = static_cast<CoreRef*>(data)->get();
  scoped_refptr<RTCRtpReceiver> receiver;
  {
    std::lock_guard lock(core->mutex);
    for (auto it = core->remotes.begin(); it != core->remotes.end(); ++it)
      if (it->pad == pad) {
        // The receiver is kept beyond the erase so that the observer can be told about it outside
        // the lock.
        receiver = it->receiver;
        gst_object_unref(it->pad);
        core->remotes.erase(it);
        break;
      }
  }
  if (receiver) core->Notify([&](RTCPeerConnectionObserver& o) { o.OnRemoveTrack(receiver); });
}

void DeleteCoreRef(gpointer data, GClosure*) { delete static_cast<CoreRef*>(data); }

// A pending promise: the connection's core and what to call.
struct SdpCreate {
  std::weak_ptr<Core> core;
  const char* field;
  OnSdpCreateSuccess success;
  OnSdpCreateFailure failure;
};
struct SdpSet {
  OnSetSdpSuccess success;
  OnSetSdpFailure failure;
  const char* fallback;
};

void OnSdpCreated(GstPromise* promise, gpointer data) {
  InGstCallback guard;
  auto* pending = static_cast<SdpCreate*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  CoreRef core = pending->core.lock();
  // After a close neither callback runs, so a caller cannot count on getting an answer.
  if (!core || core->closed.load()) return;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED || !reply || ReplyHasError(reply)) {
    const std::string text = ErrorText(reply, "");
    if (pending->failure) pending->failure(text.c_str());
    return;
  }
  gpointer description = nullptr;
  // The field is "offer" or "answer", depending on the signal that was sent. The structure returns
  // a copy of the description, so it can be edited here and has to be freed below.
  gst_structure_get(reply, pending->field, SessionDescriptionType(), &description, nullptr);
  if (!description) {
    if (pending->failure) pending->failure("");
    return;
  }
  GstSDPMessage* message = static_cast<WebRtcSessionDescriptionFields*>(description)->sdp;
  // Done before the text is made, so that the application and, through it, the peer and
  // SetLocalDescription all see the one fingerprint.
  OneFingerprint(message);
  gchar* text = gst_sdp_message_as_text(message);
  const std::string sdp = text ? text : "";
  g_free(text);
  g_boxed_free(SessionDescriptionType(), description);
  // The field name doubles as the SDP type for the caller, who can pass both strings on to
  // SetLocalDescription.
  if (pending->success) pending->success(sdp, pending->field);
}

// Unlike OnSdpCreated this does not look at the connection, so the outcome is reported even after
// a close. A promise that ended without a reply counts as a failure with an empty text.
void OnSdpSet(GstPromise* promise, gpointer data) {
  InGstCallback guard;
  auto* pending = static_cast<SdpSet*>(data);
  const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
  if (!replied || ReplyHasError(reply)) {
    const std::string text = ErrorText(reply, "");
    if (pending->failure) pending->failure(text.c_str());
    return;
  }
  if (pending->success) pending->success();
}

// The application's handle on a Core. Requests go to webrtcbin as signals and their results come
// back through promises, as a rule on a GStreamer thread. Dropping the last reference closes the
// connection.
class PeerConnectionImpl final : public RTCPeerConnection {
 public:
  PeerConnectionImpl(CoreRef core, RTCConfiguration configuration)
      : core_(std::move(core)), configuration_(configuration) {}
  ~PeerConnectionImpl() override { Close(); }

  scoped_refptr<RTCRtpSender> AddTrack(scoped_refptr<RTCMediaTrack> track,
                                       const std::vector<std::string>& streamIds) override;
  void RegisterRTCPeerConnectionObserver(RTCPeerConnectionObserver* observer) override {
    core_->observer.store(observer);
  }
  void DeRegisterRTCPeerConnectionObserver() override {
    // Cleared before taking the lock: calls that start later find null, and the exclusive lock is
    // granted only once the earlier ones have returned. In the other order a new call could slip
    // in between.
    core_->observer.store(nullptr);
    // Wait for calls under way, unless this is one of them.
    if (tlsObserverCalls == 0) std::unique_lock lock(core_->observerMutex);
  }
  void CreateOffer(OnSdpCreateSuccess success, OnSdpCreateFailure failure,
                   scoped_refptr<RTCMediaConstraints> constraints) override {
    CreateSdp("create-offer", "offer", std::move(success), std::move(failure), constraints);
  }
  void CreateAnswer(OnSdpCreateSuccess success, OnSdpCreateFailure failure,
                    scoped_refptr<RTCMediaConstraints> constraints) override {
    CreateSdp("create-answer", "answer", std::move(success), std::move(failure), constraints);
  }
  void SetLocalDescription(const std::string& sdp, const std::string& type, OnSetSdpSuccess success,
                           OnSetSdpFailure failure) override {
    SetSdp("set-local-description", true, sdp, type, std::move(success), std::move(failure));
  }
  void SetRemoteDescription(const std::string& sdp, const std::string& type, OnSetSdpSuccess success,
                            OnSetSdpFailure failure) override {
    SetSdp("set-remote-description", false, sdp, type, std::move(success), std::move(failure));
  }
  bool AddCandidate(const std::string& mid, int mlineIndex, const std::string& candidate) override;
  void Close() override;

 private:
  void CreateSdp(const char* signal, const char* field, OnSdpCreateSuccess success, OnSdpCreateFailure failure,
                 const scoped_refptr<RTCMediaConstraints>& constraints);
  void SetSdp(const char* signal, bool local, const std::string& sdp, const std::string& type, OnSetSdpSuccess success,
              OnSetSdpFailure failure);

  CoreRef core_;
  RTCConfiguration configuration_;
};

GstElement* Make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// Builds a send branch, links it to a new webrtcbin pad and only then gives the source its path,
// so frames never reach a half-built branch. Returns null when closed, when an element is missing
// or when the pad does not link. Any kind other than "video" is treated as audio.
scoped_refptr<RTCRtpSender> PeerConnectionImpl::AddTrack(scoped_refptr<RTCMediaTrack> track,
                                                         const std::vector<std::string>& streamIds) {
  if (!track || core_->closed.load()) return nullptr;
  const bool video = track->kind() == "video";
  auto path = std::make_shared<MediaPath>();
  GstElement* appsrc = Make("appsrc");
  std::vector<GstElement*> chain;
  const char* rtpCaps = video ? kVideoRtpCaps : kAudioRtpCaps;
  GstElement* filter = Make("capsfilter");
  if (video) {
    GstElement* queue = Make("queue");
    GstElement* encoder = Make("vp8enc");
    GstElement* pay = Make("rtpvp8pay");
    // Holds at most two raw frames, with the limits on bytes and time switched off, and drops the
    // oldest when full. The loss happens ahead of the encoder, so a slow encoder skips pictures
    // without breaking the references between encoded frames.
    if (queue)
      g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64(0), "leaky", 2,
                   nullptr);
    if (encoder) {
      // Settings for live encoding: the shortest deadline and a high "cpu-used" trade quality for
      // speed. The bandwidth is configured in kilobits, so 2000 becomes 2000000 bits per second. A
      // key frame comes at least every 60 frames, which is two seconds at 30 per second.
      g_object_set(encoder, "deadline", gint64(1), "target-bitrate", gint(configuration_.local_video_bandwidth * 1000),
                   "error-resilient", 1, "keyframe-max-dist", 60, "cpu-used", 8, "threads", 2, nullptr);
    }
    // An RTP packet of 1200 bytes leaves room for the SRTP, UDP and IP headers within a usual
    // 1500-byte network packet.
    if (pay) g_object_set(pay, "pt", guint(kVideoPayload), "mtu", 1200u, nullptr);
    chain = {appsrc, queue, encoder, pay, filter};
  } else {
    GstElement* queue = Make("queue");
    GstElement* encoder = Make("opusenc");
    GstElement* pay = Make("rtpopuspay");
    // Here the limit of interest is time: up to half a second of sound is kept before the oldest
    // is dropped.
    if (queue) g_object_set(queue, "max-size-time", guint64(500 * GST_MSECOND), "leaky", 2, nullptr);
    if (encoder) g_object_set(encoder, "bitrate", gint(configuration_.local_audio_bandwidth * 1000), nullptr);
    if (pay) g_object_set(pay, "pt", guint(kAudioPayload), nullptr);
    chain = {appsrc, Make("audioconvert"), Make("audioresample"), queue, encoder, pay, filter};
  }
  if (appsrc) {
    // Video frames are stamped on arrival. Audio is not, because CaptureFrame computes its own
    // timestamps and arrival times would carry the jitter of the bursts.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", video ? TRUE : FALSE,
                 "max-buffers", guint64(video ? 2 : 100), "leaky-type", 2 /* downstream: drop the oldest */, nullptr);
  }
  if (filter) {
    // Fixed caps at the end of the branch tell webrtcbin the media, codec and payload type, so an
    // offer can describe the track before any data has flowed.
    GstCaps* caps = gst_caps_from_string(rtpCaps);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  if (!AddChain(core_->pipeline, chain)) return nullptr;

  GstPad* sinkPad = gst_element_request_pad_simple(core_->webrtc, "sink_%u");
  // `filter` and `appsrc` need no null check from here on, since AddChain has refused a chain with
  // a missing element.
  GstPad* srcPad = gst_element_get_static_pad(filter, "src");
  const bool linked = sinkPad && gst_pad_link(srcPad, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(srcPad);
  GObject* transceiver = nullptr;
  if (linked) {
    // Returns a reference of our own. It moves into the Sender below and is dropped in Close().
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    if (!streamIds.empty() && HasProperty(sinkPad, "msid"))
      g_object_set(sinkPad, "msid", streamIds.front().c_str(), nullptr);
  }
  // Gives up only our reference; the pad itself stays with webrtcbin.
  if (sinkPad) gst_object_unref(sinkPad);
  if (!transceiver) return nullptr;
  GstCaps* preferences = gst_caps_from_string(rtpCaps);
  g_object_set(transceiver, "codec-preferences", preferences, "direction", kDirectionSendRecv, nullptr);
  gst_caps_unref(preferences);
  // Started only after the last link is made, so the first buffer has somewhere to go.
  SyncAll(chain);

  // Needs no lock, as no other thread can see the path before Attach. The reference is the path's
  // own and is released by MediaPath::Close.
  path->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  if (video) {
    // A source holds one path at a time, so adding its track again, here or on another connection,
    // redirects the frames to the newest branch.
    std::static_pointer_cast<RTCVideoTrack>(track)->source()->Attach(path);
  } else if (auto audio = std::static_pointer_cast<RTCAudioTrack>(track); audio->source()) {
    // Skipped for a track without a source, such as a remote one made in OnPadAdded. Its branch
    // exists but nothing pushes into it.
    audio->source()->Attach(path);
  }
  std::lock_guard lock(core_->mutex);
  core_->senders.push_back({track->kind(), transceiver, path});
  return std::make_shared<RTCRtpSender>(std::move(track));
}

void PeerConnectionImpl::CreateSdp(const char* signal, const char* field, OnSdpCreateSuccess success,
                                   OnSdpCreateFailure failure, const scoped_refptr<RTCMediaConstraints>& constraints) {
  if (core_->closed.load()) return;
  // What to receive is set on the transceivers: each sends its track, and receives unless told not.
  if (constraints) {
    std::lock_guard lock(core_->mutex);
    for (const auto& sender : core_->senders) {
      const std::string key = sender.kind == "video" ? RTCMediaConstraints::kOfferToReceiveVideo
                                                     : RTCMediaConstraints::kOfferToReceiveAudio;
      // Only the explicit false value turns receiving off. Without constraints the directions stay
      // as they were last set, which is send and receive after AddTrack.
      const bool receive = constraints->Mandatory(key) != RTCMediaConstraints::kValueFalse;
      g_object_set(sender.transceiver, "direction", receive ? kDirectionSendRecv : kDirectionSendOnly, nullptr);
    }
  }
  auto* pending = new SdpCreate{core_, field, std::move(success), std::move(failure)};
  GstPromise* promise = gst_promise_new_with_change_func(OnSdpCreated, pending,
                                                         [](gpointer data) { delete static_cast<SdpCreate*>(data); });
  // The return location for the signal is null because the result arrives through the promise.
  // webrtcbin keeps its own reference, so ours can be dropped right after.
  g_signal_emit_by_name(core_->webrtc, signal, nullptr, promise);
  gst_promise_unref(promise);
}

void PeerConnectionImpl::SetSdp(const char* signal, bool local, const std::string& sdp, const std::string& type,
                                OnSetSdpSuccess success, OnSetSdpFailure failure) {
  if (core_->closed.load()) return;
  GstSDPMessage* message = nullptr;
  const int typeValue = SdpTypeValue(type);
  // An unknown type or unparsable text is reported at once, on the caller's thread, before
  // webrtcbin is involved. Later outcomes come through OnSdpSet.
  if (typeValue == 0 || gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
    if (message) gst_sdp_message_free(message);
    if (failure) failure("The session description does not parse.");
    return;
  }
  if (local) {
    std::lock_guard lock(core_->mutex);
    // Stored before the signal below is sent, because candidates can start to arrive as soon as
    // webrtcbin applies the description and they need these mids.
    core_->localMids = MidsOf(message);
  }
  gpointer description = gst_webrtc_session_description_new(typeValue, message);  // takes the message
  auto* pending = new SdpSet{std::move(success), std::move(failure), nullptr};
  GstPromise* promise =
      gst_promise_new_with_change_func(OnSdpSet, pending, [](gpointer data) { delete static_cast<SdpSet*>(data); });
  g_signal_emit_by_name(core_->webrtc, signal, description, promise);
  gst_promise_unref(promise);
  // Frees the message along with it; webrtcbin works on a copy of its own.
  g_boxed_free(SessionDescriptionType(), description);
}

bool PeerConnectionImpl::AddCandidate(const std::string&, int mlineIndex, const std::string& candidate) {
  // An empty candidate, the usual mark for the end of candidates, is not forwarded. The mid is
  // ignored, so the line index alone decides where a candidate goes.
  if (core_->closed.load() || candidate.empty() || mlineIndex < 0) return false;
  // Accepts a candidate copied as a whole SDP line: "a=candidate:1 ..." is passed on as
  // "candidate:1 ...".
  std::string text = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
  g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", guint(mlineIndex), text.c_str());
  // Means that the candidate was handed over, not that webrtcbin accepted it.
  return true;
}

void TearDown(GstElement* pipeline) {
  // Waits for the streaming threads to end, which is why it must not run on one of them: the
  // thread would wait for itself.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

void PeerConnectionImpl::Close() {
  // The exchange lets exactly one caller through, so an explicit Close(), the destructor and calls
  // from several threads do not tear down twice.
  if (core_->closed.exchange(true)) return;
  core_->observer.store(nullptr);
  std::vector<Core::Sender> senders;
  std::vector<Core::Remote> remotes;
  std::vector<gulong> handlers;
  {
    // The lists are moved out and the lock released before the slow part. A callback waiting for
    // this mutex while the pipeline waits for that callback would be a deadlock.
    std::lock_guard lock(core_->mutex);
    senders.swap(core_->senders);
    remotes.swap(core_->remotes);
    handlers.swap(core_->handlers);
  }
  // Also frees the CoreRef each handler holds, which ends the reference cycle and lets the Core
  // go.
  for (gulong id : handlers) g_signal_handler_disconnect(core_->webrtc, id);
  for (auto& sender : senders) {
    // Sources may still hold the path, but their pushes now find no appsrc and return.
    sender.path->Close();
    g_object_unref(sender.transceiver);
  }
  // Handlers still running check `closed` first; the pipeline stays valid until they are done.
  GstElement* pipeline = core_->pipeline;
  // The remote tracks (their sinks' targets) stay alive until the pipeline has stopped.
  auto stop = [pipeline, remotes = std::move(remotes)] {
    TearDown(pipeline);
    for (const auto& remote : remotes) gst_object_unref(remote.pad);
  };
  if (tlsGstCallbacks > 0) {
    // The thread gets its own copy of the lambda and so of the track references. In this case
    // Close() returns before the pipeline has stopped; on any other thread it returns afterwards.
    std::thread(stop).detach();
  } else {
    stop();
  }
}

class FactoryImpl final : public RTCPeerConnectionFactory {
 public:
  bool Initialize() override { return LibWebRTC::Initialize(); }
  bool Terminate() override { return true; }
  scoped_refptr<RTCPeerConnection> Create(const RTCConfiguration& configuration,
                                          scoped_refptr<RTCMediaConstraints>) override;
  scoped_refptr<RTCVideoSource> CreateVideoSource(const std::string& label,
                                                  scoped_refptr<RTCMediaConstraints>) override {
    return std::make_shared<RTCVideoSource>(label);
  }
  scoped_refptr<RTCVideoTrack> CreateVideoTrack(scoped_refptr<RTCVideoSource> source,
                                                const std::string& trackId) override {
    // Refusing a null source here is what lets AddTrack use a video track's source without
    // checking it.
    return source ? std::make_shared<RTCVideoTrack>(std::move(source), trackId) : nullptr;
  }
  scoped_refptr<RTCAudioSource> CreateAudioSource(const std::string& label, RTCAudioSourceType kind,
                                                  const RTCAudioOptions& options) override {
    return std::make_shared<RTCAudioSource>(label, kind, options);
  }
  scoped_refptr<RTCAudioTrack> CreateAudioTrack(scoped_refptr<RTCAudioSource> source,
                                                const std::string& trackId) override {
    return source ? std::make_shared<RTCAudioTrack>(std::move(source), trackId) : nullptr;
  }
};

template <typename Handler>
void Connect(const CoreRef& core, const char* signal, Handler handler) {
  // GObject deletes the new CoreRef through DeleteCoreRef once the handler is disconnected.
  // G_CALLBACK erases the handler's type, so the compiler cannot check that its parameters match
  // the signal's.
  const gulong id = g_signal_connect_data(core->webrtc, signal, G_CALLBACK(handler), new CoreRef(core), DeleteCoreRef,
                                          GConnectFlags(0));
  // Taken without the mutex, since Create connects everything before the pipeline runs and before
  // the core is handed out.
  core->handlers.push_back(id);
}

// webrtcbin's bundle policies: none 0, balanced 1, max-compat 2, max-bundle 3.
int BundlePolicyValue(BundlePolicy policy) {
  switch (policy) {
    case BundlePolicy::kBundlePolicyMaxCompat:
      return 2;
    // webrtcbin bundles only under max-bundle or max-compat; balanced (one transport per kind,
    // and one track per kind here) goes out as max-bundle.
    case BundlePolicy::kBundlePolicyBalanced:
    case BundlePolicy::kBundlePolicyMaxBundle:
      return 3;
  }
  return 3;
}

scoped_refptr<RTCPeerConnection> FactoryImpl::Create(const RTCConfiguration& configuration,
                                                     scoped_refptr<RTCMediaConstraints>) {
  if (!LibWebRTC::Initialize()) return nullptr;
  auto core = std::make_shared<Core>();
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = Make("webrtcbin");
  if (!core->pipeline || !core->webrtc) {
    if (core->pipeline) gst_object_unref(core->pipeline);
    return nullptr;
  }
  // Turns the floating reference into Core's own one. Without it the bin would take over the only
  // reference and ~Core would release one too many.
  gst_object_ref_sink(core->webrtc);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);  // the bin takes a reference of its own
  g_object_set(core->webrtc, "bundle-policy", BundlePolicyValue(configuration.bundle_policy), nullptr);
  if (HasProperty(core->webrtc, "ice-transport-policy"))
    g_object_set(core->webrtc, "ice-transport-policy", configuration.type == IceTransportsType::kRelay ? 1 : 0,
                 nullptr);
  for (const IceServer& server : configuration.ice_servers) {
    if (server.uri.rfind("stun:", 0) == 0) {
      const std::string uri = "stun://" + server.uri.substr(5);
      g_object_set(core->webrtc, "stun-server", uri.c_str(), nullptr);
    } else if (server.uri.rfind("turn:", 0) == 0) {
      gboolean added = FALSE;
      g_signal_emit_by_name(core->webrtc, "add-turn-server",
                            ("turn://" + server.username + ":" + server.password + "@" + server.uri.substr(5)).c_str(),
                            &added);
    }
  }
  GObject* ice = nullptr;
  // Gives a reference of our own, dropped at the end of the block.
  g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    if (HasProperty(ice, "ice-tcp"))
      g_object_set(ice, "ice-tcp", configuration.tcp_candidate_policy == TcpCandidatePolicy::kTcpCandidatePolicyEnabled,
                   nullptr);
    // Only the exact value "1" adds the loopback address as a local one, which allows two peers on
    // the same machine to connect over it.
    const char* loopback = std::getenv("TVV_WEBRTC_LOOPBACK_ICE");
    if (loopback && std::strcmp(loopback, "1") == 0) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    }
    g_object_unref(ice);
  }
  // The handlers are connected before the pipeline starts, so that no early state change or
  // negotiation request is missed.
  Connect(core, "on-ice-candidate", OnIceCandidateSignal);
  Connect(core, "notify::connection-state", OnConnectionState);
  Connect(core, "notify::ice-connection-state", OnIceConnectionState);
  Connect(core, "notify::signaling-state", OnSignalingState);
  Connect(core, "notify::ice-gathering-state", OnIceGatheringState);
  Connect(core, "on-negotiation-needed", OnNegotiationNeeded);
  Connect(core, "pad-added", OnPadAdded);
  Connect(core, "pad-removed", OnPadRemoved);
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // A temporary connection whose destructor runs Close(): that disconnects the handlers and
    // stops the pipeline, which dropping the core alone would not do.
    PeerConnectionImpl failed(core, configuration);
    return nullptr;
  }
  return std::make_shared<PeerConnectionImpl>(core, configuration);
}

}  // namespace

// --- sources and tracks ---------------------------------------------------------------------

void RTCVideoSource::Attach(std::shared_ptr<MediaPath> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

void RTCVideoSource::OnCapturedFrame(const scoped_refptr<RTCVideoFrame>& frame) {
  std::shared_ptr<MediaPath> path;
  {
    std::lock_guard lock(mutex_);
    // Copied so that mutex_ is free again before the push. The shared pointer keeps the path alive
    // even if Attach replaces it meanwhile.
    path = path_;
  }
  if (!frame || !path) return;
  std::lock_guard lock(path->mutex);
  if (!path->appsrc) return;
  // The stored size starts at 0 by 0, so the first frame sets the caps. Later a change, say from
  // 1280x720 to 640x480, sends new caps ahead of the first frame of that size. The frame rate 0/1
  // means variable.
  if (path->a != frame->width() || path->b != frame->height()) {
    GstCaps* caps =
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, frame->width(),
                            "height", G_TYPE_INT, frame->height(), "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(path->appsrc), caps);
    gst_caps_unref(caps);
    path->a = frame->width();
    path->b = frame->height();
  }
  // The pixels are copied, so the caller may reuse the frame at once. The push takes over the
  // buffer.
  GstBuffer* buffer = gst_buffer_new_memdup(frame->data().data(), frame->data().size());
  gst_app_src_push_buffer(GST_APP_SRC(path->appsrc), buffer);
}

void RTCAudioSource::Attach(std::shared_ptr<MediaPath> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

void RTCAudioSource::CaptureFrame(const void* audio, int bits, int rate, size_t channels, size_t frames) {
  std::shared_ptr<MediaPath> path;
  {
    std::lock_guard lock(mutex_);
    path = path_;
  }
  // Only 16-bit samples with one to eight channels are taken; anything else is dropped without a
  // sign to the caller.
  if (!path || !audio || bits != 16 || rate <= 0 || channels == 0 || channels > 8 || frames == 0) return;
  std::lock_guard lock(path->mutex);
  if (!path->appsrc) return;
  if (path->a != rate || path->b != int(channels)) {
    GstCaps* caps =
        gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
                            "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, int(channels), nullptr);
    gst_app_src_set_caps(GST_APP_SRC(path->appsrc), caps);
    gst_caps_unref(caps);
    path->a = rate;
    path->b = int(channels);
    // A new format starts a new run of timestamps from the clock.
    path->nextPts = GST_CLOCK_TIME_NONE;
  }
  // Chunks arrive in bursts: stamp them back to back, and start again from the clock after a gap.
  const GstClockTime duration = gst_util_uint64_scale(frames, GST_SECOND, guint64(rate));
  // Invalid while the element has no clock yet. A first chunk is then stamped 0, and a running
  // series simply continues.
  const GstClockTime now = gst_element_get_current_running_time(path->appsrc);
  // With the next timestamp at 1.00 s, a clock of 1.15 s is within the 200 ms allowance and the
  // chunk gets 1.00 s; at 1.25 s the series restarts there. It also restarts when it has run more
  // than a second ahead, as with 2.30 s against a clock of 1.25 s.
  if (!GST_CLOCK_TIME_IS_VALID(path->nextPts) ||
      (GST_CLOCK_TIME_IS_VALID(now) && (now > path->nextPts + 200 * GST_MSECOND || path->nextPts > now + GST_SECOND)))
    path->nextPts = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
  GstBuffer* buffer = gst_buffer_new_memdup(audio, frames * channels * 2);
  GST_BUFFER_PTS(buffer) = path->nextPts;
  GST_BUFFER_DURATION(buffer) = duration;
  path->nextPts += duration;
  gst_app_src_push_buffer(GST_APP_SRC(path->appsrc), buffer);
}

// Defined here and only declared in the header. The track's destructor is therefore defaulted
// below, where the type is complete and the unique_ptr can delete it.
struct RTCAudioTrack::Sinks {
  std::mutex mutex;
  // Not owned. A sink has to be removed before it is destroyed.
  std::vector<AudioTrackSink*> list;
};

RTCAudioTrack::RTCAudioTrack(scoped_refptr<RTCAudioSource> source, std::string id)
    : RTCMediaTrack("audio", std::move(id)), source_(std::move(source)), sinks_(std::make_unique<Sinks>()) {}

RTCAudioTrack::~RTCAudioTrack() = default;

void RTCAudioTrack::AddSink(AudioTrackSink* sink) {
  std::lock_guard lock(sinks_->mutex);
  // Null and repeated sinks are ignored, so a sink gets each chunk once and a single RemoveSink is
  // enough.
  if (sink && std::find(sinks_->list.begin(), sinks_->list.end(), sink) == sinks_->list.end())
    sinks_->list.push_back(sink);
}

// Returns once no call into `sink` is running (unless called from within one).
void RTCAudioTrack::RemoveSink(AudioTrackSink* sink) {
  std::lock_guard lock(sinks_->mutex);
  sinks_->list.erase(std::remove(sinks_->list.begin(), sinks_->list.end(), sink), sinks_->list.end());
}

void RTCAudioTrack::Deliver(const void* audio, int bits, int rate, size_t channels, size_t frames) {
  // Held across the calls, so that a removed sink is never called afterwards.
  std::lock_guard lock(sinks_->mutex);
  // Sinks run one after another on the calling thread, so a slow one delays the rest and the
  // decoding branch behind them.
  for (AudioTrackSink* sink : sinks_->list) sink->OnData(audio, bits, rate, channels, frames);
}

// --- the library -----------------------------------------------------------------------------

bool LibWebRTC::Initialize() {
  // Runs once, and concurrent first callers wait for it. A failure is remembered too: a plugin
  // installed later is noticed only after a restart of the process.
  static const bool ready = [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      if (error) g_error_free(error);
      return false;
    }
    for (const char* name :
         {"webrtcbin", "appsrc", "appsink", "queue", "capsfilter", "vp8enc", "rtpvp8pay", "audioconvert",
          "audioresample", "opusenc", "rtpopuspay", "rtpopusdepay", "opusdec", "fakesink"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) return false;
      // Finding a factory only proves that the registry lists it. Loading shows that the plugin's
      // library can really be opened, so a broken install fails here and not in the middle of a
      // call.
      GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
      gst_object_unref(factory);
      if (!loaded) return false;
      gst_object_unref(loaded);
    }
    // webrtcbin's own types are registered with its class.
    GstElement* probe = gst_element_factory_make("webrtcbin", nullptr);
    if (!probe) return false;
    // The element was needed only for its class; sinking and dropping its floating reference frees
    // it, while the registered types remain.
    gst_object_unref(gst_object_ref_sink(probe));
    return SessionDescriptionType() != 0;
  }();
  return ready;
}

scoped_refptr<RTCPeerConnectionFactory> LibWebRTC::CreateRTCPeerConnectionFactory() {
  if (!Initialize()) return nullptr;
  return std::make_shared<FactoryImpl>();
}

}  // namespace libwebrtc
