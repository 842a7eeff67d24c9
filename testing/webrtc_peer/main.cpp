// webrtc_peer: a remote WebRTC peer on loopback for page-share tests, on GStreamer's webrtcbin.
// It answers an offer, exchanges candidates, decodes what it receives (VP8 video, Opus audio),
// can send a sine as its own audio and can start a renegotiation. JSON lines on stdin and stdout;
// see testing/README.md.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// From libgstwebrtc-1.0 (the boxed GstWebRTCSessionDescription: its type, then its SDP message).
void* gst_webrtc_session_description_new(int type, GstSDPMessage* sdp);
}

namespace {

using Json = nlohmann::json;

// A view of the leading fields of the boxed description, used to read its SDP through a cast in
// DescriptionText. The field order must match GStreamer's struct, and no object of this type is
// created here.
struct SessionDescriptionFields {
  int type;
  GstSDPMessage* sdp;
};

// These are values of GStreamer's GstWebRTCSDPType, in which 2 is the provisional answer, hence
// the gap.
constexpr int kOffer = 1;
constexpr int kAnswer = 3;

// The offers this peer makes for media it first received take their codec and payload number from
// these strings. Build writes the audio caps out a second time inside the tone's pipeline text, so
// both copies have to change together.
const char* const kVideoCaps = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
const char* const kAudioCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=97,clock-rate=48000,encoding-params=(string)2";

// The lookup gives 0 for a type that is not registered yet. Both callers run after Build has
// created webrtcbin.
GType DescriptionType() { return g_type_from_name("GstWebRTCSessionDescription"); }

// Guards stdout and logFile, which the main thread and GStreamer's callback threads both write to.
std::mutex outMutex;
std::ofstream logFile;

// One line per message: text and newline go out in one call under the lock, so lines from
// different threads cannot mix. The flush matters because stdout to a pipe is block-buffered and a
// waiting test would otherwise see nothing.
void Out(const Json& line) {
  std::lock_guard lock(outMutex);
  const std::string text = line.dump();
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (logFile.is_open()) logFile << "{\"out\":" << text << "}\n" << std::flush;
}

// Runs before the line is parsed, so the log also holds input that main then rejects.
void LogIn(const std::string& text) {
  std::lock_guard lock(outMutex);
  if (logFile.is_open()) logFile << "{\"in\":" << text << "}\n" << std::flush;
}

// The fields above the mutex are set before the pipeline plays and are just read afterwards, so
// they need no lock. Those below it are shared between GStreamer's threads and the main thread and
// are touched with the mutex held.
struct Peer {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  int toneHz = 0;

  std::mutex mutex;
  // Indexed by m-line of the latest local description; OnIceCandidate turns its line number into a
  // mid with it.
  std::vector<std::string> localMids;
  std::vector<std::string> remoteMedia;  // the kinds of the last remote offer's media, by line
  uint64_t frames = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // the latest frame, RGB rows of width * 3 bytes
  // Counts decoded buffers, not samples.
  uint64_t audioFrames = 0;
  std::deque<int16_t> audio;  // the latest mono samples at 48 kHz
};

Peer peer;

// Borrows the description; the caller still has to free it. The text GStreamer returns is a fresh
// allocation, copied and then released here.
std::string DescriptionText(gpointer description) {
  gchar* text = gst_sdp_message_as_text(static_cast<SessionDescriptionFields*>(description)->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Media without a mid attribute is stored under its index, so the second one becomes "1" and the
// vector stays aligned with the m-lines.
void RememberMids(const GstSDPMessage* message) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, i), "mid");
    mids.emplace_back(mid ? mid : std::to_string(i));
  }
  std::lock_guard lock(peer.mutex);
  peer.localMids = mids;
}

// Sets a description from text; `then` runs once it is applied.
void SetDescription(const char* signal, int type, const std::string& sdp, bool local,
                    void (*then)(GstPromise*, gpointer) = nullptr) {
  // Text that does not parse is reported as an error line and `then` never runs, so an offer like
  // that gets no answer.
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
    Out({{"type", "error"}, {"error", "bad sdp"}});
    return;
  }
  // Must come before the signal: applying a local description starts candidate gathering, and
  // OnIceCandidate looks up its mid in this list.
  if (local) RememberMids(message);
  if (!local && type == kOffer) {
    std::vector<std::string> kinds;
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i)
      kinds.emplace_back(gst_sdp_media_get_media(gst_sdp_message_get_media(message, i)));
    std::lock_guard lock(peer.mutex);
    peer.remoteMedia = kinds;
  }
  // The description takes ownership of `message`, so the g_boxed_free below releases both.
  gpointer description = gst_webrtc_session_description_new(type, message);
  // webrtcbin holds its own reference while it works, so the unref after the signal drops ours
  // without cancelling `then`.
  GstPromise* promise = then ? gst_promise_new_with_change_func(then, nullptr, nullptr) : gst_promise_new();
  g_signal_emit_by_name(peer.webrtc, signal, description, promise);
  gst_promise_unref(promise);
  g_boxed_free(DescriptionType(), description);
}

// webrtcbin names a certificate of its own for each bundled media beyond the first, which its
// answering side then refuses; bundled media all ride on the first media's transport, so the first
// fingerprint is the one that holds for all of them.
std::string OneFingerprint(std::string sdp) {
  // For example, with fingerprints A, B, B in three media sections, the result carries A three
  // times. Text without a fingerprint comes back unchanged.
  const std::string key = "a=fingerprint:";
  const size_t first = sdp.find(key);
  if (first == std::string::npos) return sdp;
  // The copy stops before "\r\n", so each replacement below keeps the line ending already there.
  const std::string line = sdp.substr(first, sdp.find("\r\n", first) - first);
  // After a replacement the text at `at` is exactly line.size() long, so the search resumes right
  // behind it even if the old line had another length.
  for (size_t at = sdp.find(key, first + line.size()); at != std::string::npos; at = sdp.find(key, at + line.size())) {
    const size_t end = sdp.find("\r\n", at);
    sdp.replace(at, end - at, line);
  }
  return sdp;
}

// Shared end of both create-answer and create-offer: applies the description locally, then sends
// it to the other side. webrtcbin gets its own text back untouched; the single-fingerprint form is
// for the remote side.
void OnCreated(GstPromise* promise, const char* field, const char* type, int typeValue) {
  const GstStructure* reply = gst_promise_get_reply(promise);
  gpointer description = nullptr;
  // The structure hands out a copy of the boxed value, which is why it is freed below. A reply
  // without the field leaves the pointer null and leads to the error branch.
  if (reply) gst_structure_get(reply, field, DescriptionType(), &description, nullptr);
  if (!description) {
    GError* error = nullptr;
    if (reply && gst_structure_has_field(reply, "error"))
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    // Gives "no answer" or "no offer", followed by GStreamer's message when the reply has one.
    Out({{"type", "error"}, {"error", std::string("no ") + field + (error ? std::string(": ") + error->message : "")}});
    if (error) g_error_free(error);
    return;
  }
  const std::string sdp = DescriptionText(description);
  g_boxed_free(DescriptionType(), description);
  SetDescription("set-local-description", typeValue, sdp, true);
  Out({{"type", type}, {"sdp", OneFingerprint(sdp)}});
}

void OnAnswerCreated(GstPromise* promise, gpointer) { OnCreated(promise, "answer", "answer", kAnswer); }
void OnOfferCreated(GstPromise* promise, gpointer) { OnCreated(promise, "offer", "offer", kOffer); }

// Transceivers made for a remote offer's media know no codec of their own: without one, an offer of
// this peer could not describe them again.
void PreferOfferedCodecs() {
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(peer.webrtc, "get-transceivers", &transceivers);
  if (!transceivers) return;
  for (guint i = 0; i < transceivers->len; ++i) {
    GObject* transceiver = g_array_index(transceivers, GObject*, i);
    GstCaps* current = nullptr;
    guint mline = 0;
    g_object_get(transceiver, "codec-preferences", &current, "mlineindex", &mline, nullptr);
    // Existing preferences are kept, such as those Build set for the tone or an earlier
    // renegotiation set here. The getter returned a reference, so it is dropped before moving on.
    if (current) {
      gst_caps_unref(current);
      continue;
    }
    std::string media;
    {
      std::lock_guard lock(peer.mutex);
      // An index beyond the last remote offer leaves `media` empty, and the transceiver is then
      // skipped.
      if (mline < peer.remoteMedia.size()) media = peer.remoteMedia[mline];
    }
    const char* caps = media == "video" ? kVideoCaps : media == "audio" ? kAudioCaps : nullptr;
    if (!caps) continue;
    GstCaps* preferences = gst_caps_from_string(caps);
    g_object_set(transceiver, "codec-preferences", preferences, nullptr);
    gst_caps_unref(preferences);
  }
  g_array_unref(transceivers);
}

// Second step of answering: it runs as the promise callback of the remote offer, because an answer
// can be created only once that offer is applied. OnAnswerCreated does the rest.
void OnRemoteOfferSet(GstPromise*, gpointer) {
  GstPromise* promise = gst_promise_new_with_change_func(OnAnswerCreated, nullptr, nullptr);
  g_signal_emit_by_name(peer.webrtc, "create-answer", nullptr, promise);
  gst_promise_unref(promise);
}

// The mid lookup has its own scope so that peer.mutex is released before Out takes outMutex; the
// two are never held together.
void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer) {
  std::string mid;
  {
    std::lock_guard lock(peer.mutex);
    mid = mline < peer.localMids.size() ? peer.localMids[mline] : std::to_string(mline);
  }
  Out({{"type", "candidate"}, {"candidate", candidate}, {"sdpMid", mid}, {"sdpMLineIndex", mline}});
}

// Called by the appsink for each decoded frame. Keeps just the newest picture, and returns OK even
// when a sample is unusable so that the stream goes on.
GstFlowReturn OnVideoSample(GstAppSink* sink, gpointer) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  int w = 0, h = 0;
  gst_structure_get_int(s, "width", &w);
  gst_structure_get_int(s, "height", &h);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (w > 0 && h > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Rounds up to a multiple of 4: a width of 5 needs 15 bytes and gets 16, a width of 4 needs 12
    // and stays at 12.
    const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);  // GStreamer pads RGB rows to 4 bytes
    // The last row may lack its padding, so it counts without it: 5 x 2 pixels need 16 + 15 = 31
    // bytes.
    if (map.size >= stride * size_t(h - 1) + size_t(w) * 3) {
      std::lock_guard lock(peer.mutex);
      // Rows are stored without padding and resized with each frame. Pixels, width and height
      // change under one lock, so Stats never pairs a size with another frame's data.
      peer.rgb.resize(size_t(w) * h * 3);
      for (int row = 0; row < h; ++row)
        std::memcpy(peer.rgb.data() + size_t(row) * w * 3, map.data + size_t(row) * stride, size_t(w) * 3);
      peer.width = w;
      peer.height = h;
      ++peer.frames;
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The caps in OnPadAdded fix the format to mono 16-bit samples, which is what makes the cast and
// the division by 2 right. The queue is trimmed to 9600 samples, 0.2 s at 48 kHz, so statistics
// describe recent sound.
GstFlowReturn OnAudioSample(GstAppSink* sink, gpointer) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::lock_guard lock(peer.mutex);
    const auto* pcm = reinterpret_cast<const int16_t*>(map.data);
    for (size_t i = 0; i < map.size / 2; ++i) peer.audio.push_back(pcm[i]);
    while (peer.audio.size() > 9600) peer.audio.pop_front();
    ++peer.audioFrames;
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Completes the receiving side: each stream webrtcbin exposes gets its own decoding bin, ending in
// OnVideoSample or OnAudioSample. Sink pads, such as the one requested for the tone, are passed
// over.
void OnPadAdded(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  const std::string media = s && gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "";
  if (caps) gst_caps_unref(caps);
  // Anything but "video" takes the audio branch, including a pad that has no caps yet.
  const bool video = media == "video";
  const char* description =
      video ? "queue ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=RGB ! appsink name=out sync=false"
            : "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
              "audio/x-raw,format=S16LE,channels=1,rate=48000 ! appsink name=out sync=false";
  GError* error = nullptr;
  // TRUE exposes the unlinked end of the queue as the bin's "sink" pad, which is linked below.
  GstElement* bin = gst_parse_bin_from_description(description, TRUE, &error);
  if (!bin) {
    if (error) g_error_free(error);
    return;
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = video ? OnVideoSample : OnAudioSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, nullptr, nullptr);
  gst_object_unref(out);
  // The bin joins a pipeline that is already running, so it must be brought to the same state
  // before the link lets data in.
  gst_bin_add(GST_BIN(peer.pipeline), bin);
  gst_element_sync_state_with_parent(bin);
  GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

// The order of names follows GstWebRTCPeerConnectionState, from 0 for new to 5 for closed.
const char* ConnectionName(int state) {
  static const char* names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return state >= 0 && state <= 5 ? names[state] : "unknown";
}

// The strongest frequency of the latest audio (20 Hz to 4 kHz, 10 Hz steps); 0 when silent.
int PeakHz(const std::vector<double>& samples, int rate) {
  // 1024 samples are about 21 ms at 48 kHz; with fewer the result is 0, the same as for silence.
  if (samples.size() < 1024) return 0;
  double energy = 0;
  for (double v : samples) energy += v * v;
  // Silence means a root mean square below 30 on the 16-bit scale.
  if (std::sqrt(energy / double(samples.size())) < 30.0) return 0;
  int best = 0;
  double bestPower = 0;
  // Goertzel's algorithm: one pass over the samples per candidate frequency gives its power
  // without a full transform. With 9600 samples a pure 443 Hz tone comes out as 440, the nearest
  // step, so tests should allow for the 10 Hz grid.
  for (int hz = 20; hz <= 4000; hz += 10) {
    const double w = 2.0 * M_PI * hz / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double v : samples) {
      const double s0 = v + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Strictly greater, so the lower frequency wins a tie.
    if (power > bestPower) {
      bestPower = power;
      best = hz;
    }
  }
  return best;
}

// Picture and audio figures come from one moment, as the lock is held until the result is built.
// That includes the PeakHz search, during which the sample callbacks wait.
Json Stats(const Json& at) {
  gint state = 0;
  g_object_get(peer.webrtc, "connection-state", &state, nullptr);
  std::lock_guard lock(peer.mutex);
  Json pixels = Json::array();
  if (at.is_array())
    for (const Json& p : at) {
      // Each entry is an [x, y] pair. A wrong shape becomes -1 and, like a point outside the
      // picture, yields null, so the answers stay in step with the questions.
      const int x = p.is_array() && p.size() == 2 ? p[0].get<int>() : -1;
      const int y = p.is_array() && p.size() == 2 ? p[1].get<int>() : -1;
      if (x < 0 || y < 0 || x >= peer.width || y >= peer.height || peer.rgb.empty()) {
        pixels.push_back(nullptr);
        continue;
      }
      // At a width of 640, the point [3, 2] starts at byte (2 * 640 + 3) * 3 = 3849.
      const uint8_t* px = peer.rgb.data() + (size_t(y) * peer.width + x) * 3;
      pixels.push_back({px[0], px[1], px[2]});
    }
  std::vector<double> samples(peer.audio.begin(), peer.audio.end());
  return {{"type", "stats"},
          {"connection", ConnectionName(state)},
          {"frames", peer.frames},
          {"width", peer.width},
          {"height", peer.height},
          {"pixels", pixels},
          {"audioFrames", peer.audioFrames},
          {"audioPeakHz", PeakHz(samples, 48000)}};
}

// Runs on the main thread, one message at a time. Offers and renegotiations just start work here;
// their results are printed later from promise callbacks, so other lines may come first.
void Handle(const Json& in) {
  const std::string type = in.value("type", "");
  if (type == "offer") {
    SetDescription("set-remote-description", kOffer, in.value("sdp", ""), false, OnRemoteOfferSet);
  } else if (type == "answer") {
    SetDescription("set-remote-description", kAnswer, in.value("sdp", ""), false);
  } else if (type == "candidate") {
    std::string candidate = in.value("candidate", "");
    // Accepts a candidate written as an SDP attribute line too: "a=candidate:..." becomes
    // "candidate:...". An empty one is ignored.
    if (candidate.rfind("a=", 0) == 0) candidate = candidate.substr(2);
    if (!candidate.empty())
      g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", guint(in.value("sdpMLineIndex", 0)), candidate.c_str());
  } else if (type == "renegotiate") {
    // Has to precede create-offer, which describes the transceivers as they are then. The remote
    // side's reply to that offer comes back as an "answer" message.
    PreferOfferedCodecs();
    GstPromise* promise = gst_promise_new_with_change_func(OnOfferCreated, nullptr, nullptr);
    g_signal_emit_by_name(peer.webrtc, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
  } else if (type == "stats") {
    Out(Stats(in.value("at", Json::array())));
  } else {
    Out({{"type", "error"}, {"error", "unknown type " + type}});
  }
}

// Signal handlers are connected before the pipeline plays, so no candidate or pad is missed. The
// tone is linked before that as well, which makes it part of the first negotiation.
bool Build() {
  peer.pipeline = gst_pipeline_new("peer");
  peer.webrtc = gst_element_factory_make("webrtcbin", "recv");
  if (!peer.pipeline || !peer.webrtc) return false;
  g_object_set(peer.webrtc, "bundle-policy", 3 /* max-bundle */, nullptr);
  gst_bin_add(GST_BIN(peer.pipeline), peer.webrtc);
  // Loopback only: libnice does not gather 127.0.0.1 by itself.
  GObject* ice = nullptr;
  g_object_get(peer.webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    g_object_unref(ice);
  }
  g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), nullptr);
  g_signal_connect(peer.webrtc, "pad-added", G_CALLBACK(OnPadAdded), nullptr);
  // Zero, the default and also what atoi gives for text that is no number, means a peer that sends
  // no audio.
  if (peer.toneHz > 0) {
    const std::string description =
        "audiotestsrc is-live=true wave=sine volume=0.5 freq=" + std::to_string(peer.toneHz) +
        " ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=97 ! capsfilter caps=\"application/x-rtp,"
        "media=audio,encoding-name=OPUS,payload=97,clock-rate=48000,encoding-params=(string)2\"";
    GError* error = nullptr;
    GstElement* tone = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (!tone) {
      if (error) g_error_free(error);
      return false;
    }
    gst_bin_add(GST_BIN(peer.pipeline), tone);
    // Requesting the pad makes webrtcbin create a transceiver for it, which is read back from the
    // pad below.
    GstPad* sinkPad = gst_element_request_pad_simple(peer.webrtc, "sink_%u");
    GstPad* srcPad = gst_element_get_static_pad(tone, "src");
    const bool linked = gst_pad_link(srcPad, sinkPad) == GST_PAD_LINK_OK;
    GObject* transceiver = nullptr;
    g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      GstCaps* caps = gst_caps_from_string(kAudioCaps);
      // Sending and receiving share this transceiver, so the remote side's audio can arrive on the
      // media that carries the tone.
      g_object_set(transceiver, "codec-preferences", caps, "direction", 4 /* sendrecv */, nullptr);
      gst_caps_unref(caps);
      g_object_unref(transceiver);
    }
    gst_object_unref(srcPad);
    gst_object_unref(sinkPad);
    if (!linked) return false;
  }
  // The state change may still be under way on return; just an immediate failure is caught.
  return gst_element_set_state(peer.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

}  // namespace

// Exit codes: 2 for bad arguments, 1 if the pipeline cannot be built, 0 after a normal end.
int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tone" && i + 1 < argc) {
      peer.toneHz = std::atoi(argv[++i]);
    } else if (arg == "--log" && i + 1 < argc) {
      logFile.open(argv[++i], std::ios::app);
    } else {
      std::fprintf(stderr, "usage: webrtc_peer [--tone HZ] [--log FILE]\n");
      return 2;
    }
  }
  if (!Build()) {
    std::fprintf(stderr, "webrtc_peer: cannot build the pipeline\n");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The GLib loop gets its own thread because this one blocks in getline.
  std::thread mainLoop([loop] { g_main_loop_run(loop); });
  {
    std::lock_guard lock(outMutex);
    // Plain text rather than JSON, so it bypasses Out. WebRtcPeerProcess::start compares the whole
    // line, so the wording must match there.
    std::fputs("ready webrtc_peer\n", stdout);
    std::fflush(stdout);
  }
  std::string line;
  // End of input stops the peer just as "quit" does, so it also ends when its parent closes the
  // pipe.
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    LogIn(line);
    const Json in = Json::parse(line, nullptr, false);
    // The parse reports bad text as a discarded value instead of throwing. The object check is
    // needed because value() throws on any other JSON type.
    if (in.is_discarded() || !in.is_object()) {
      Out({{"type", "error"}, {"error", "not a JSON object"}});
      continue;
    }
    if (in.value("type", "") == "quit") break;
    Handle(in);
  }
  // Going to NULL stops the streaming threads, and with them the sample callbacks, before the
  // pipeline is released. The loop must be told to quit before the join, which would otherwise
  // never return.
  gst_element_set_state(peer.pipeline, GST_STATE_NULL);
  gst_object_unref(peer.pipeline);
  g_main_loop_quit(loop);
  mainLoop.join();
  g_main_loop_unref(loop);
  return 0;
}
