// The WebRTC page-share methods over the console: session table edge cases and the signalling
// calls with webrtc_peer on loopback (no frames: the share's texture is not on the wall here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_console_process.h"
#include "webrtc_peer_process.h"

namespace {

using Json = nlohmann::json;

const char* const kChannel = "app_page_share_native_webrtc_eChannel";

// Each test gets its own console process, so sessions and received lines don't carry over from one
// test to the next. Method replies come back through Result. What a session reports later arrives
// as lines on kChannel, which Events filters and WaitEvent polls for. Event positions count from
// the start of the console, not from the latest call.
class WebRtcConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a running
    // console.
    ASSERT_TRUE(console_.start(TVV_BUILD_DIR "/plugin_console", {"--typed", "--linger-ms", "100"},
                               {"TVV_WEBRTC_LOOPBACK_ICE=1", "TVV_COMPOSITOR_CANVAS=640x360"}));
    // Listening comes before any session starts, so the first offer already has a listener.
    console_.send({{"listen", kChannel}, {"args", "page_share_native_webrtc"}});
  }

  // A reply without a result becomes the text "no result", which equals neither true nor false. A
  // call that breaks down therefore fails the comparison instead of passing for a refusal.
  Json Result(const std::string& method, const Json& args) {
    Json reply = console_.reply(console_.call("deck_player", method, args), 20000);
    return reply.contains("result") ? reply["result"] : Json("no result");
  }
  // A complete, well-typed start request that the edge cases vary. Texture 5000 doesn't exist, yet
  // the start still answers true and an offer follows; the missing texture shows up only later, as
  // an error event.
  static Json Start(const std::string& session) {
    return {{"sessionId", session}, {"textureId", 5000},     {"width", 1280},
            {"height", 720},        {"framesPerSecond", 15}, {"bitrate", 2000000}};
  }
  // Events of the page-share channel, in order.
  std::vector<Json> Events(const std::string& type, const std::string& session = "") {
    // Rebuilt from all the console's lines on each call, so an index stays valid as more events
    // arrive. An empty session matches every id. The data of an event on this channel has to be a
    // JSON object, since value() throws on other types.
    std::vector<Json> found;
    for (const Json& line : console_.lines())
      if (line.value("event", "") == kChannel && line.contains("data") && line["data"].value("type", "") == type &&
          (session.empty() || line["data"].value("sessionId", "") == session))
        found.push_back(line["data"]);
    return found;
  }
  // The nth event of a type and session, waiting for it as lines arrive.
  Json WaitEvent(const std::string& type, const std::string& session, size_t nth = 0) {
    // The predicate below never matches, so each round only lets lines come in for up to 100. 200
    // rounds give 20000 in all, the same limit as Result. A null return means the event never
    // came.
    for (int round = 0; round < 200; ++round) {
      const auto found = Events(type, session);
      if (found.size() > nth) return found[nth];
      console_.waitFor([](const Json&) { return false; }, 100);  // the next lines
    }
    return Json();
  }

  PluginConsoleProcess console_;
};

TEST_F(WebRtcConsole, SessionTableEdgeCases) {
  const std::string longId(129, 's');
  // These rows run while the console has no session at all, so the stop, answer, candidate and
  // target calls have nothing to find.
  const struct {
    const char* what;
    const char* method;
    Json args;
    Json reply;
  } refused[] = {
      {"129-byte id", "startPageShareNativeWebRtc", Start(longId), false},
      {"empty id", "startPageShareNativeWebRtc", Start(""), false},
      {"no bitrate", "startPageShareNativeWebRtc",
       Json{{"sessionId", "x"}, {"textureId", 1}, {"width", 2}, {"height", 2}, {"framesPerSecond", 1}}, false},
      {"width as text", "startPageShareNativeWebRtc",
       [] {
         // Only the type of width changes from a request that is otherwise accepted, so the
         // refusal comes from the text value: "1280" is not converted to a number.
         Json j = Start("x");
         j["width"] = "1280";
         return j;
       }(),
       false},
      {"not a map", "startPageShareNativeWebRtc", Json::array({"p1"}), false},
      {"stop without id", "stopPageShareNativeWebRtc", Json::object(), false},
      {"stop of nothing", "stopPageShareNativeWebRtc", Json{{"sessionId", ""}}, false},
      {"answer of no session", "setPageShareNativeWebRtcAnswer", Json{{"sessionId", "none"}, {"sdp", "v=0"}}, false},
      {"candidate of no session", "addPageShareNativeWebRtcCandidate",
       Json{{"sessionId", "none"}, {"candidate", "c"}, {"sdpMid", "0"}}, false},
      {"target of no session", "setPageShareNativeTalkTarget", Json{{"sessionId", "none"}, {"enabled", false}}, false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Result(c.method, c.args), c.reply);
  }
  // No session id is given, so an offer from any of the refused starts would be found.
  EXPECT_TRUE(Events("offer").empty()) << "no session was made";

  // The same id twice: the first session stops before the second starts; each offers.
  ASSERT_EQ(Result("startPageShareNativeWebRtc", Start("p1")), true);
  // The first offer has to be in before the same id starts again; otherwise offer 1 below could
  // not be told to belong to the second start.
  ASSERT_FALSE(WaitEvent("offer", "p1").is_null());
  ASSERT_EQ(Result("startPageShareNativeWebRtc", Start("p1")), true);
  // Both sessions are called p1 and their events share one list: index 0 is the first session's
  // offer, index 1 the second's.
  ASSERT_FALSE(WaitEvent("offer", "p1", 1).is_null());
  ASSERT_EQ(Result("startPageShareNativeWebRtc", Start("p2")), true);
  ASSERT_FALSE(WaitEvent("offer", "p2").is_null());

  // All rows act on p1, which stays alive throughout; p2 is kept for the unparsable answer.
  // Switching a target off needs no clientPtr, while switching it on with -1 or an unknown client
  // is refused. A candidate may leave out sdpMLineIndex but not sdpMid.
  const struct {
    const char* what;
    const char* method;
    Json args;
    Json reply;
  } calls[] = {
      {"talk off without clientPtr", "setPageShareNativeTalkTarget", Json{{"sessionId", "p1"}, {"enabled", false}},
       true},
      {"listening off", "setPageShareNativeListeningTarget",
       Json{{"sessionId", "p1"}, {"enabled", false}, {"channel", 2}}, true},
      {"listening on clientPtr -1", "setPageShareNativeListeningTarget",
       Json{{"sessionId", "p1"}, {"enabled", true}, {"clientPtr", -1}}, false},
      {"talk on an unknown client", "setPageShareNativeTalkTarget",
       Json{{"sessionId", "p1"}, {"enabled", true}, {"clientPtr", 4242}}, false},
      {"enabled missing", "setPageShareNativeTalkTarget", Json{{"sessionId", "p1"}}, false},
      {"enabled as number", "setPageShareNativeTalkTarget", Json{{"sessionId", "p1"}, {"enabled", 1}}, false},
      {"candidate without sdpMLineIndex", "addPageShareNativeWebRtcCandidate",
       Json{{"sessionId", "p1"},
            {"candidate", "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"},
            {"sdpMid", "video0"}},
       true},
      {"empty candidate", "addPageShareNativeWebRtcCandidate",
       Json{{"sessionId", "p1"}, {"candidate", ""}, {"sdpMid", "0"}}, false},
      {"candidate without sdpMid", "addPageShareNativeWebRtcCandidate", Json{{"sessionId", "p1"}, {"candidate", "c"}},
       false},
      {"empty answer", "setPageShareNativeWebRtcAnswer", Json{{"sessionId", "p1"}, {"sdp", ""}}, false},
      {"answer without sdp", "setPageShareNativeWebRtcAnswer", Json{{"sessionId", "p1"}}, false},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Result(c.method, c.args), c.reply);
  }

  // An unparsable answer: false and one error event.
  EXPECT_EQ(Result("setPageShareNativeWebRtcAnswer", Json{{"sessionId", "p2"}, {"sdp", "nonsense"}}), false);
  const Json error = WaitEvent("error", "p2");
  ASSERT_FALSE(error.is_null());
  // The text carries both the rejected line and the parser's reason, so a change in either breaks
  // this comparison.
  EXPECT_EQ(error["error"], "parse_session_description_failed: line=nonsense, description=Invalid SDP line.");

  // An empty id stops them all; then there is nothing left to stop.
  EXPECT_EQ(Result("stopPageShareNativeWebRtc", Json{{"sessionId", ""}}), true);
  // The stop above took p1 and p2 together, so neither a named stop nor another empty one finds a
  // session.
  EXPECT_EQ(Result("stopPageShareNativeWebRtc", Json{{"sessionId", "p1"}}), false);
  EXPECT_EQ(Result("stopPageShareNativeWebRtc", Json{{"sessionId", ""}}), false);
  // The same call answered true in the table above; it fails now only because p1 is gone.
  EXPECT_EQ(Result("setPageShareNativeTalkTarget", Json{{"sessionId", "p1"}, {"enabled", false}}), false);
  EXPECT_EQ(console_.finish(), 0);
}

// Signalling through the methods and events, as an application relays it to a remote peer.
TEST_F(WebRtcConsole, SignallingWithARemotePeer) {
  WebRtcPeerProcess peer;
  ASSERT_TRUE(peer.start(TVV_BUILD_DIR "/webrtc_peer"));
  ASSERT_EQ(Result("startPageShareNativeWebRtc", Start("p1")), true);
  const Json offer = WaitEvent("offer", "p1");
  ASSERT_FALSE(offer.is_null());
  peer.send({{"type", "offer"}, {"sdp", offer["sdp"]}});
  auto answer = peer.waitFor([](const Json& l) { return l.value("type", "") == "answer"; });
  ASSERT_TRUE(answer);
  // Candidates cross both ways until the connection is up; the peer's go in even before the answer.
  size_t peerSeen = 0, oursSeen = 0;
  // Both sources return their full history, so the two counters make each candidate cross once.
  // peerSeen counts every line of the peer, answers included, while oursSeen counts only p1's
  // candidate events.
  auto relay = [&] {
    const auto lines = peer.lines();
    for (; peerSeen < lines.size(); ++peerSeen) {
      const Json& l = lines[peerSeen];
      if (l.value("type", "") != "candidate") continue;
      EXPECT_EQ(Result("addPageShareNativeWebRtcCandidate", Json{{"sessionId", "p1"},
                                                                 {"candidate", l["candidate"]},
                                                                 {"sdpMid", l["sdpMid"]},
                                                                 {"sdpMLineIndex", l["sdpMLineIndex"]}}),
                true);
    }
    // Read after the loop above, so candidates that arrived while Result was waiting go out in the
    // same pass.
    const auto ours = Events("candidate", "p1");
    for (; oursSeen < ours.size(); ++oursSeen)
      peer.send({{"type", "candidate"},
                 {"candidate", ours[oursSeen]["candidate"]},
                 {"sdpMid", ours[oursSeen]["sdpMid"]},
                 {"sdpMLineIndex", ours[oursSeen].value("sdpMLineIndex", 0)}});
  };
  relay();
  ASSERT_EQ(Result("setPageShareNativeWebRtcAnswer", Json{{"sessionId", "p1"}, {"sdp", (*answer)["sdp"]}}), true);
  // The true reply and this event are separate: the event is what reports the answer as applied.
  ASSERT_FALSE(WaitEvent("answerApplied", "p1").is_null());
  bool connected = false;
  // Candidates keep trickling in on both sides, so each round relays before it waits. The limit is
  // 300 rounds of up to 100.
  for (int round = 0; round < 300 && !connected; ++round) {
    relay();
    connected = console_
                    .waitFor(
                        [](const Json& l) {
                          return l.value("event", "") == kChannel && l.contains("data") &&
                                 l["data"].value("type", "") == "connectionState" &&
                                 l["data"].value("state", "") == "connected";
                        },
                        100)
                    .has_value();
  }
  ASSERT_TRUE(connected);
  // The frame source is refused (no such texture): one error, and the negotiation goes on.
  const Json refused = WaitEvent("error", "p1");
  EXPECT_EQ(refused["error"], "start_i420_frame_source_failed");
  // The peer renegotiates through the offer method.
  const size_t before = peer.count();
  peer.send({{"type", "renegotiate"}});
  auto peerOffer = peer.waitFor([](const Json& l) { return l.value("type", "") == "offer"; }, 20000, before);
  ASSERT_TRUE(peerOffer);
  EXPECT_EQ(Result("setPageShareNativeWebRtcOffer", Json{{"sessionId", "p1"}, {"sdp", (*peerOffer)["sdp"]}}), true);
  // The method replies only true; the answer's SDP comes in this event, for the application to
  // pass on.
  const Json renegotiated = WaitEvent("renegotiationAnswer", "p1");
  ASSERT_FALSE(renegotiated.is_null());
  // A missing sdp reads as empty text and fails the check instead of throwing. The BUNDLE group
  // line is what puts several media sections on one transport.
  EXPECT_NE(renegotiated.value("sdp", "").find("a=group:BUNDLE"), std::string::npos);
  EXPECT_EQ(Result("stopPageShareNativeWebRtc", Json{{"sessionId", "p1"}}), true);
  // The peer goes first: it was started after the console and holds its input open.
  peer.stop();
  EXPECT_EQ(console_.finish(), 0);
}

}  // namespace
