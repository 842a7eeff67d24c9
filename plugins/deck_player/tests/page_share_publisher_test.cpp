// The page-share publisher over a recording stand-in of the WebRTC library: its signalling order,
// events and errors, its lifecycle and its media paths.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/qel_device.h"
#include "device/qel_device_state.h"
#include "page_share_publisher.h"

namespace deck_player {
namespace {

using namespace libwebrtc;

// Drives the publisher through a fake factory and fake peer connection that finish nothing by
// themselves: they keep the callbacks they are handed, and a test calls `created`, `set` or the
// failure ones to play the library's part. Library calls, feed calls and emitted events land in
// one journal, so tests can compare their order across all three. Callbacks must be fired in the
// order the publisher asked for them, because a later request overwrites the stored ones. Frames
// and audio are pushed in by the test and read back from the sources the factory created.
const char* const kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:0\r\n";

// Everything the publisher did, in order: library calls and the events it emitted.
struct Journal {
  // Guards both lists. `Entries` and `Events` return copies, so a test can walk a result while the
  // publisher goes on adding. The mutex is not recursive: code that holds it must not call `Add`.
  std::mutex mutex;
  std::vector<std::string> entries;
  // Full payloads of the events; `entries` holds just their type and state, mixed in with the
  // library calls.
  std::vector<PageShareNativeWebRtcEvent> events;
  void Add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::vector<PageShareNativeWebRtcEvent> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Journals the calls and parks their completions. Offer and answer share the `created` pair, and
// local and remote descriptions share the `set` pair, so a test has to fire one completion before
// it triggers the next request of that kind. A parked callback stays in place after it is called.
class FakePeerConnection : public RTCPeerConnection {
 public:
  explicit FakePeerConnection(Journal& journal) : journal_(journal) {}
  scoped_refptr<RTCRtpSender> AddTrack(scoped_refptr<RTCMediaTrack> track,
                                       const std::vector<std::string>& ids) override {
    // `at(0)` throws on an empty list, so a track added without a stream id fails the test instead
    // of reading past the end.
    journal_.Add("addTrack " + track->id() + " " + ids.at(0));
    return std::make_shared<RTCRtpSender>(track);
  }
  void RegisterRTCPeerConnectionObserver(RTCPeerConnectionObserver* o) override {
    journal_.Add("observe");
    observer = o;
  }
  void DeRegisterRTCPeerConnectionObserver() override {
    journal_.Add("unobserve");
    // Once the publisher has unregistered, `observer` is null, so tests may raise state changes
    // through it only before `Stop`.
    observer = nullptr;
  }
  void CreateOffer(OnSdpCreateSuccess s, OnSdpCreateFailure f, scoped_refptr<RTCMediaConstraints> c) override {
    journal_.Add("createOffer audio=" + c->Mandatory(RTCMediaConstraints::kOfferToReceiveAudio) +
                 " video=" + c->Mandatory(RTCMediaConstraints::kOfferToReceiveVideo));
    created = std::move(s);
    createFailed = std::move(f);
  }
  void CreateAnswer(OnSdpCreateSuccess s, OnSdpCreateFailure f, scoped_refptr<RTCMediaConstraints>) override {
    journal_.Add("createAnswer");
    created = std::move(s);
    createFailed = std::move(f);
  }
  void SetLocalDescription(const std::string& sdp, const std::string& type, OnSetSdpSuccess s,
                           OnSetSdpFailure f) override {
    journal_.Add("setLocal " + type);
    // Holds the text as the publisher passed it on, for local and remote alike, which lets a test
    // see what the publisher changed in it.
    lastSdp = sdp;
    set = std::move(s);
    setFailed = std::move(f);
  }
  void SetRemoteDescription(const std::string& sdp, const std::string& type, OnSetSdpSuccess s,
                            OnSetSdpFailure f) override {
    journal_.Add("setRemote " + type);
    lastSdp = sdp;
    set = std::move(s);
    setFailed = std::move(f);
  }
  bool AddCandidate(const std::string& mid, int index, const std::string& candidate) override {
    // The mid sits between two spaces, so an empty one shows up as a double space, as in
    // "candidate c65  0".
    journal_.Add("candidate " + candidate + " " + mid + " " + std::to_string(index));
    return true;
  }
  void Close() override { journal_.Add("close"); }

  RTCPeerConnectionObserver* observer = nullptr;
  OnSdpCreateSuccess created;
  OnSdpCreateFailure createFailed;
  OnSetSdpSuccess set;
  OnSetSdpFailure setFailed;
  std::string lastSdp;

 private:
  Journal& journal_;
};

class CapturingAudioSource : public RTCAudioSource {
 public:
  using RTCAudioSource::RTCAudioSource;
  void CaptureFrame(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    const auto* pcm = static_cast<const int16_t*>(data);
    std::lock_guard lock(mutex);
    // The samples are copied, so the caller's buffer need not outlive the call. Taking `frames` as
    // the sample count holds for mono only, which the channel check below demands.
    chunks.push_back({rate, std::vector<int16_t>(pcm, pcm + frames)});
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(channels, 1u);
  }
  struct Chunk {
    int rate;
    std::vector<int16_t> samples;
  };
  std::mutex mutex;
  // Written under the mutex, but the tests read it without, once the call that pushes the audio
  // has returned.
  std::vector<Chunk> chunks;
};

class CountingVideoSource : public RTCVideoSource {
 public:
  using RTCVideoSource::RTCVideoSource;
  void OnCapturedFrame(const scoped_refptr<RTCVideoFrame>& frame) override { frames.push_back(frame); }
  std::vector<scoped_refptr<RTCVideoFrame>> frames;
};

// Remembers the latest object of each kind. A second publisher on the same factory replaces
// `configuration`, `pc`, `video` and `audio`, so checks on the first one's objects have to come
// before the second starts.
class FakeFactory : public RTCPeerConnectionFactory {
 public:
  explicit FakeFactory(Journal& journal) : journal_(journal) {}
  bool Initialize() override { return true; }
  bool Terminate() override { return true; }
  scoped_refptr<RTCPeerConnection> Create(const RTCConfiguration& c, scoped_refptr<RTCMediaConstraints>) override {
    configuration = c;
    pc = std::make_shared<FakePeerConnection>(journal_);
    return pc;
  }
  scoped_refptr<RTCVideoSource> CreateVideoSource(const std::string& label,
                                                  scoped_refptr<RTCMediaConstraints>) override {
    video = std::make_shared<CountingVideoSource>(label);
    return video;
  }
  scoped_refptr<RTCVideoTrack> CreateVideoTrack(scoped_refptr<RTCVideoSource> s, const std::string& id) override {
    return std::make_shared<RTCVideoTrack>(s, id);
  }
  scoped_refptr<RTCAudioSource> CreateAudioSource(const std::string& label, RTCAudioSourceType kind,
                                                  const RTCAudioOptions& options) override {
    audio = std::make_shared<CapturingAudioSource>(label, kind, options);
    return audio;
  }
  scoped_refptr<RTCAudioTrack> CreateAudioTrack(scoped_refptr<RTCAudioSource> s, const std::string& id) override {
    return std::make_shared<RTCAudioTrack>(s, id);
  }

  RTCConfiguration configuration;
  std::shared_ptr<FakePeerConnection> pc;
  std::shared_ptr<CountingVideoSource> video;
  std::shared_ptr<CapturingAudioSource> audio;

 private:
  Journal& journal_;
};

class Publisher : public ::testing::Test {
 protected:
  // `bitrate` is in bits per second. The feed and event lambdas hold a bare `this`, so the
  // publisher must not call them after the fixture is gone.
  std::shared_ptr<PageShareNativeWebRtcPublisher> Make(int32_t bitrate = 2000000) {
    PageShareFrameFeed feed;
    feed.start = [this](int64_t texture, const std::string& session, int w, int h, int fps,
                        PageShareI420FrameCallback callback) {
      journal_.Add("feed start " + std::to_string(texture) + " " + session + " " + std::to_string(w) + "x" +
                   std::to_string(h) + "@" + std::to_string(fps));
      // Kept even when the feed is about to refuse; the next start replaces it. Tests call it to
      // deliver frames, also after `Stop`.
      frames_ = std::move(callback);
      return feedAccepts_;
    };
    feed.stop = [this](int64_t texture, const std::string& session) {
      journal_.Add("feed stop " + std::to_string(texture) + " " + session);
    };
    return std::make_shared<PageShareNativeWebRtcPublisher>(
        factory_, "p1", 77, 1280, 720, 15, bitrate,
        [this](PageShareNativeWebRtcEvent event) {
          // `Add` takes and releases the journal's mutex before the next line locks it again;
          // swapping the two or widening the lock would deadlock. The state is appended only when
          // there is one, giving "event offer" but "event connectionState connected".
          journal_.Add("event " + event.type + (event.state.empty() ? "" : " " + event.state));
          std::lock_guard lock(journal_.mutex);
          journal_.events.push_back(std::move(event));
        },
        feed);
  }
  // Started, with its offer set as local description.
  std::shared_ptr<PageShareNativeWebRtcPublisher> Offered() {
    // On return the peer connection still holds the offer's callbacks, and the journal already
    // contains the "offer" event, so later checks count from there or look at the end.
    auto publisher = Make();
    EXPECT_TRUE(publisher->Start());
    pc()->created(kSdp, "offer");
    pc()->set();
    return publisher;
  }
  // Null until the factory has created a connection, and then the most recent one.
  FakePeerConnection* pc() { return factory_->pc.get(); }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> types;
    for (const auto& e : journal_.Events()) types.push_back(e.type);
    return types;
  }

  // Declared first because `factory_` and the connections it creates keep a reference to it: it is
  // built before them and destroyed after them.
  Journal journal_;
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>(journal_);
  bool feedAccepts_ = true;
  PageShareI420FrameCallback frames_;
};

TEST(PublisherNames, StatesAndFinalLineBreaks) {
  const std::vector<std::string> peer{"unknown", "new",    "connecting", "connected", "disconnected",
                                      "failed",  "closed", "unknown",    "unknown",   "unknown"};
  const std::vector<std::string> ice{"unknown", "new",          "checking", "completed", "connected",
                                     "failed",  "disconnected", "closed",   "max",       "unknown"};
  // Entry `state + 1` of each table belongs to `state`, so -1 reads entry 0 and 8 reads entry 9.
  // The range runs past both ends of the enums to pin the "unknown" fallback. In the ICE numbering
  // "completed" (2) comes before "connected" (3).
  for (int state = -1; state <= 8; ++state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(PeerConnectionStateName(state), peer[size_t(state + 1)]);
    EXPECT_EQ(IceConnectionStateName(state), ice[size_t(state + 1)]);
  }
  const struct {
    // Only the end of the text is normalised: a lone \n or \r there becomes \r\n, while a bare \n
    // inside, as in "a\nb\n", stays. Empty text becomes a single line break.
    std::string in, out;
  } texts[] = {{"v=0", "v=0\r\n"},     {"v=0\n", "v=0\r\n"}, {"v=0\r", "v=0\r\n"},
               {"v=0\r\n", "v=0\r\n"}, {"", "\r\n"},         {"a\nb\n", "a\nb\r\n"}};
  for (const auto& t : texts) EXPECT_EQ(WithFinalLineBreak(t.in), t.out) << t.in;
}

TEST_F(Publisher, StartBuildsTheTracksAndOffersOnceTheOfferIsSet) {
  auto publisher = Make(2000000);
  ASSERT_TRUE(publisher->Start());
  // 2000000 bit/s divided by 1000 gives the 2000 kbit/s the configuration takes.
  EXPECT_EQ(factory_->configuration.local_video_bandwidth, 2000u);
  EXPECT_EQ(factory_->configuration.local_audio_bandwidth, 128u);
  EXPECT_FALSE(factory_->configuration.offer_to_receive_video);
  EXPECT_EQ(factory_->video->label(), "page-share-source-p1");
  EXPECT_EQ(factory_->audio->label(), "page-share-audio-source-p1");
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"addTrack page-share-track-p1 page-share-stream-p1",
                                                          "addTrack page-share-audio-track-p1 page-share-stream-p1",
                                                          "observe", "createOffer audio=true video=false"}));
  // The library's offer text without its final line break: parsed, re-serialised, set, then sent.
  std::string raw = kSdp;
  raw.resize(raw.size() - 2);
  pc()->created(raw, "offer");
  EXPECT_TRUE(EventTypes().empty()) << "nothing before the offer is set";
  EXPECT_EQ(pc()->lastSdp, kSdp);
  pc()->set();
  ASSERT_EQ(EventTypes(), std::vector<std::string>{"offer"});
  EXPECT_EQ(journal_.Events()[0].sdp, kSdp);
  EXPECT_EQ(journal_.Events()[0].sessionId, "p1");

  // A small bitrate still gets 128 kbit/s of video.
  auto small = Make(64000);
  ASSERT_TRUE(small->Start());
  // 64000 bit/s would be 64 kbit/s, below the floor of 128. The factory now shows the second
  // publisher's configuration.
  EXPECT_EQ(factory_->configuration.local_video_bandwidth, 128u);

  auto none = std::make_shared<PageShareNativeWebRtcPublisher>(nullptr, "p2", 1, 2, 2, 1, 1, nullptr);
  EXPECT_FALSE(none->Start());
}

TEST_F(Publisher, CandidatesWaitForTheAnswerAndTheOldestGivesWay) {
  auto publisher = Offered();
  // An empty candidate is refused and takes no place in the queue; otherwise the counts below
  // would shift.
  EXPECT_FALSE(publisher->AddRemoteCandidate("", "0", 0));
  for (int i = 1; i <= 65; ++i)
    EXPECT_TRUE(publisher->AddRemoteCandidate("c" + std::to_string(i), i == 65 ? "" : "0", 0));
  ASSERT_TRUE(publisher->ApplyRemoteAnswer(kSdp));
  // Taken after "setRemote answer" is journalled, so what follows is just what the completed
  // answer releases.
  const size_t before = journal_.Entries().size();
  pc()->set();
  const auto entries = journal_.Entries();
  std::vector<std::string> after(entries.begin() + long(before), entries.end());
  // The queue holds 64, so c1 is lost and c2 to c65 remain: 64 candidates plus the "answerApplied"
  // event make 65 entries, with c65 at index 63.
  ASSERT_EQ(after.size(), 65u);
  EXPECT_EQ(after.front(), "candidate c2 0 0") << "the first of 65 was pushed out";
  EXPECT_EQ(after[63], "candidate c65  0") << "an empty sdpMid is kept";
  EXPECT_EQ(after.back(), "event answerApplied") << "queued candidates go first";
  // From now on candidates go straight through.
  EXPECT_TRUE(publisher->AddRemoteCandidate("late", "1", 1));
  EXPECT_EQ(journal_.Entries().back(), "candidate late 1 1");
}

TEST_F(Publisher, AnswersThatDoNotParseOrAreRefusedGiveOneError) {
  auto publisher = Offered();
  const struct {
    std::string sdp;
    std::string error;
  } bad[] = {
      {"garbage", "parse_session_description_failed: line=garbage, description=Invalid SDP line."},
      {"o=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n",
       "parse_session_description_failed: line=o=- 1 1 IN IP4 127.0.0.1, "
       "description=Expect line: v="},
      {"v=0\r\ns=-\r\n", "parse_session_description_failed, description=Expect line: o="},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.sdp);
    // The count before each call pins exactly one event per bad answer. The "line=" part of the
    // message is optional: the third case goes from the code straight to the description.
    const size_t before = journal_.Events().size();
    EXPECT_FALSE(publisher->ApplyRemoteAnswer(b.sdp));
    const auto events = journal_.Events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().type, "error");
    EXPECT_EQ(events.back().error, b.error);
  }
  EXPECT_FALSE(publisher->ApplyRemoteAnswer(""));
  // The library refusing it: its own text, or the code when it gives none.
  ASSERT_TRUE(publisher->ApplyRemoteAnswer(kSdp));
  pc()->setFailed("");
  EXPECT_EQ(journal_.Events().back().error, "set_remote_description_failed");
  // A refused answer must leave the publisher able to take another one, so this call has to
  // succeed again.
  ASSERT_TRUE(publisher->ApplyRemoteAnswer(kSdp));
  pc()->setFailed("bad fingerprint");
  EXPECT_EQ(journal_.Events().back().error, "bad fingerprint");
}

TEST_F(Publisher, APeerOfferIsAnsweredAsARenegotiation) {
  auto publisher = Offered();
  ASSERT_TRUE(publisher->ApplyRemoteOffer(kSdp));
  EXPECT_EQ(journal_.Entries().back(), "setRemote offer");
  // Completes the remote offer. The `set` call after "setLocal answer" looks the same but
  // completes the local answer, since that request has replaced the callback; only then may
  // "renegotiationAnswer" go out.
  pc()->set();
  EXPECT_EQ(journal_.Entries().back(), "createAnswer");
  pc()->created(kSdp, "answer");
  EXPECT_EQ(journal_.Entries().back(), "setLocal answer");
  pc()->set();
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"offer", "renegotiationAnswer"}));
  EXPECT_EQ(journal_.Events().back().sdp, kSdp);
  // Failures along the way, each with its code.
  ASSERT_TRUE(publisher->ApplyRemoteOffer(kSdp));
  // The three rounds fail at successive stages: setting the remote offer, creating the answer,
  // setting the local answer. Each starts with a new offer that must be accepted, so a failure may
  // not block the next renegotiation.
  pc()->setFailed("");
  ASSERT_TRUE(publisher->ApplyRemoteOffer(kSdp));
  pc()->set();
  pc()->createFailed("");
  ASSERT_TRUE(publisher->ApplyRemoteOffer(kSdp));
  pc()->set();
  pc()->created(kSdp, "answer");
  pc()->setFailed("");
  std::vector<std::string> errors;
  for (const auto& e : journal_.Events())
    if (e.type == "error") errors.push_back(e.error);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"set_remote_offer_failed", "create_answer_failed", "set_local_answer_failed"}));
}

TEST_F(Publisher, FrameSourceStartsOnceAtConnectedAndRetriesAfterARefusal) {
  auto publisher = Offered();
  feedAccepts_ = false;
  pc()->observer->OnPeerConnectionState(RTCPeerConnectionStateConnected);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"offer", "connectionState", "error"}));
  EXPECT_EQ(journal_.Events().back().error, "start_i420_frame_source_failed");
  feedAccepts_ = true;
  // Adds an ICE event between the two attempts. It is the fourth event, after "offer",
  // "connectionState" and "error", hence index 3 below.
  pc()->observer->OnIceConnectionState(RTCIceConnectionStateMax);
  pc()->observer->OnPeerConnectionState(RTCPeerConnectionStateConnected);
  pc()->observer->OnPeerConnectionState(RTCPeerConnectionStateConnected);
  int starts = 0;
  // `rfind(text, 0) == 0` is true only for entries that begin with the text, and each match adds
  // 1.
  for (const auto& entry : journal_.Entries()) starts += entry.rfind("feed start", 0) == 0;
  EXPECT_EQ(starts, 2) << "one refused, one accepted, none for the second connected";
  EXPECT_EQ(journal_.Events()[3].state, "max");
  // "connectionState" goes out before the source starts.
  const auto entries = journal_.Entries();
  // The journal ends with the event of the accepted round, its feed start, then the event of the
  // repeated "connected", which is still reported although it starts nothing.
  EXPECT_EQ(entries[entries.size() - 3], "event connectionState connected");
  EXPECT_EQ(entries[entries.size() - 2], "feed start 77 p1 1280x720@15");

  // Frames: one byte short is dropped and not counted; a whole one reaches the video source.
  const size_t bytes = 1280 * 720 * 3 / 2;
  frames_("p1", std::vector<uint8_t>(bytes - 1, 16), 0, 1280, 720);
  EXPECT_EQ(publisher->submittedFrames(), 0u);
  std::vector<uint8_t> frame(bytes, 16);
  frame[1280 * 720] = 90;               // first U sample
  frame[1280 * 720 + 640 * 360] = 200;  // first V sample
  frames_("p1", frame, 0, 1280, 720);
  EXPECT_EQ(publisher->submittedFrames(), 1u);
  ASSERT_EQ(factory_->video->frames.size(), 1u);
  // The marked first U and V samples differ, so planes that were swapped or shifted on the way
  // would not compare equal.
  EXPECT_EQ(factory_->video->frames[0]->data(), frame);

  publisher->Stop();
  EXPECT_EQ(journal_.Entries().front(), "addTrack page-share-track-p1 page-share-stream-p1");
  const auto last = journal_.Entries();
  // The feed stops first, so it is no longer feeding a connection being torn down, and the
  // observer goes before `close`, so closing cannot report a state through it.
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
            (std::vector<std::string>{"feed stop 77 p1", "unobserve", "close"}));
  frames_("p1", frame, 0, 1280, 720);
  EXPECT_EQ(publisher->submittedFrames(), 1u);
}

// A Stop that arrives while the feed is being started: the feed it started is stopped after the
// start returns, never before it (which would leave it running).
TEST_F(Publisher, AStopDuringTheFeedsStartStopsTheFeedItStarted) {
  std::shared_ptr<PageShareNativeWebRtcPublisher> publisher;
  std::thread stopper;
  std::atomic<bool> running{false};
  std::mutex order;
  std::vector<std::string> calls;
  PageShareFrameFeed feed;
  feed.start = [&](int64_t, const std::string&, int, int, int, PageShareI420FrameCallback) {
    stopper = std::thread([&] { publisher->Stop(); });
    // The start goes on once the stop has begun (a stopped publisher refuses every target).
    for (int spins = 0; publisher->SetListeningTarget(nullptr, -1) && spins < 3000000; ++spins)
      std::this_thread::yield();
    std::lock_guard lock(order);
    // Recorded at the end of the start, so "start" means it has finished. A stop that came earlier
    // would be listed first, and `running` would be left true.
    calls.push_back("start");
    running = true;
    return true;
  };
  feed.stop = [&](int64_t, const std::string&) {
    std::lock_guard lock(order);
    calls.push_back("stop");
    running = false;
  };
  publisher = std::make_shared<PageShareNativeWebRtcPublisher>(
      factory_, "p2", 78, 640, 360, 15, 1000000, [](PageShareNativeWebRtcEvent) {}, feed);
  ASSERT_TRUE(publisher->Start());
  pc()->created(kSdp, "offer");
  pc()->set();
  pc()->observer->OnPeerConnectionState(RTCPeerConnectionStateConnected);
  // `stopper` is assigned inside `feed.start`, so the state change above must have called the feed
  // before returning. The join also puts the stopper's work before the unlocked read of `calls`.
  stopper.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_FALSE(running.load()) << "the frame feed runs on after Stop";
}

TEST_F(Publisher, AfterStopNothingIsEmittedAndEverythingAnswersFalse) {
  auto publisher = Make();
  ASSERT_TRUE(publisher->Start());
  auto* pcAtStart = pc();
  // A copy of the completion, to be fired after `Stop` as the library might do from a call already
  // in progress.
  OnSdpCreateSuccess lateOffer = pcAtStart->created;
  publisher->Stop();
  publisher->Stop();
  int closes = 0;
  for (const auto& entry : journal_.Entries()) closes += entry == "close";
  EXPECT_EQ(closes, 1);
  lateOffer(kSdp, "offer");  // a completion already under way
  EXPECT_TRUE(EventTypes().empty());
  EXPECT_FALSE(publisher->Start());
  EXPECT_FALSE(publisher->ApplyRemoteAnswer(kSdp));
  EXPECT_FALSE(publisher->ApplyRemoteOffer(kSdp));
  EXPECT_FALSE(publisher->AddRemoteCandidate("c", "0", 0));
  // Clearing either target succeeds on a live publisher, so false here comes from the stop alone.
  EXPECT_FALSE(publisher->SetListeningTarget(nullptr, -1));
  EXPECT_FALSE(publisher->SetTalkTarget(nullptr));
  EXPECT_TRUE(EventTypes().empty());
}

// A stand-in live source pointer: the device only asks whether one exists.
app_source* FakeSource() { return reinterpret_cast<app_source*>(uintptr_t(0x1000)); }

TEST_F(Publisher, ListeningAudioIsCutInto10MillisecondChunks) {
  auto publisher = Offered();
  auto device = std::make_shared<QelDevice>(31);
  EXPECT_FALSE(publisher->SetListeningTarget(device, -1)) << "no live source: refused";
  device->state().live.state().source = FakeSource();
  ASSERT_TRUE(publisher->SetListeningTarget(device, -1));
  auto& chunks = factory_->audio->chunks;

  std::vector<int16_t> pcm(1024);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i);
  device->DispatchAudioFrame(0, pcm.data(), pcm.size(), 8000);  // through the device's listener
  // 10 ms at 8000 Hz is 80 samples: 1024 gives 12 chunks (960 samples, the last one being 959) and
  // leaves 64. The 16 pushed below complete the 13th, which runs from 960 to -1.
  ASSERT_EQ(chunks.size(), 12u);
  for (const auto& c : chunks) EXPECT_EQ(c.samples.size(), 80u);
  EXPECT_EQ(chunks[11].samples.back(), 959);
  // The 64 left lead the next chunk.
  std::vector<int16_t> more(16, -1);
  publisher->PushListeningAudio(more.data(), 16, 8000, 1);
  ASSERT_EQ(chunks.size(), 13u);
  EXPECT_EQ(chunks[12].samples.front(), 960);
  EXPECT_EQ(chunks[12].samples.back(), -1);

  const struct {
    const char* what;
    int count, rate, channels;
    size_t newChunks, chunkSize;
  } cases[] = {
      {"16 kHz", 320, 16000, 1, 2, 160},
      {"rate change drops the rest", 100, 8000, 1, 1, 80},  // 20 left at 8 kHz
      {"back to 16 kHz: the 20 are gone", 140, 16000, 1, 0, 0},
      {"stereo", 1600, 16000, 2, 0, 0},
      {"50 Hz", 100, 50, 1, 0, 0},
      {"no samples", 0, 8000, 1, 0, 0},
  };
  std::vector<int16_t> input(1600, 7);
  // The rows run in order and share the leftover. The 140 samples at 16 kHz are 20 short of a
  // chunk; had the 20 from 8 kHz been kept, they would have completed one. The last three rows
  // must be rejected without touching the 140, even though their rate or channel count differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = chunks.size();
    publisher->PushListeningAudio(input.data(), c.count, c.rate, c.channels);
    ASSERT_EQ(chunks.size(), before + c.newChunks);
    for (size_t i = before; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].samples.size(), c.chunkSize);
  }
  publisher->PushListeningAudio(input.data(), 20, 16000, 1);
  // The previous chunk had 80 samples, so a size of 160 also proves that a new one arrived.
  EXPECT_EQ(chunks.back().samples.size(), 160u) << "140 + 20: the old-rate rest was not counted";

  // Disabled: the listener is gone from the device.
  ASSERT_TRUE(publisher->SetListeningTarget(nullptr, -1));
  EXPECT_EQ(device->state().live.state().listenerCount.load(), 0);
  ASSERT_TRUE(publisher->SetListeningTarget(device, 2));
  publisher->Stop();
  EXPECT_EQ(device->state().live.state().listenerCount.load(), 0) << "Stop removes the listener";
  // The made-up address must not be read through, so it is taken out before the device is
  // released.
  device->state().live.state().source = nullptr;
}

TEST_F(Publisher, TalkTargetOfADeviceThatRefuses) {
  auto publisher = Offered();
  auto device = std::make_shared<QelDevice>(32);  // no live source: no talk path to take
  EXPECT_FALSE(publisher->SetTalkTarget(device));
  // Clearing the talk target succeeds even when none was set, whereas a device that refuses gives
  // false.
  EXPECT_TRUE(publisher->SetTalkTarget(nullptr));
  // The peer's audio without a talk target is dropped.
  const int16_t pcm[4] = {};
  // 4 frames of 16-bit mono at 48 kHz. There is nothing to compare afterwards; the call just has
  // to return without a target.
  publisher->OnData(pcm, 16, 48000, 1, 4);
}

}  // namespace
}  // namespace deck_player
