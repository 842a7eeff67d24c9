// peer_link_channel as the application drives it: JSON lines through the plugin console (real
// codec, headless engine, the host's registration order) against the simulated camera.
#include "camera_sim_process.h"
#include "console_bytes.h"
#include "plugin_console_process.h"
#include "request_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char* const kPassword = "pw4sim";
// The prefix before the first dash matches direct_prefix in the configuration that SetUp writes.
const char* const kDeviceId = "DSKT-00000001-SIMUL";
const char* const kConnectChannel = "peer_link_event_channel/connect";
const char* const kCommandChannel = "peer_link_event_channel/command";

// The error object the plugin answers with: code and details are the same in all the cases here,
// and the code is a string, so only the message tells the errors apart.
Json argumentError(const std::string& message) {
  return {{"code", "-1"}, {"message", message}, {"details", "参数错误"}};
}

// Gives each test its own temporary folder, simulated camera and console process, so handles, logs
// and cached addresses do not carry over from one test to the next.
struct PeerLinkConsole : ::testing::Test {
  fs::path folder = [] {
    char name[] = "/tmp/peer_link_console.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  // Initialized from `folder`, so it must stay declared after it.
  fs::path nativeLog = folder / "native.log";
  CameraSimProcess camera;
  PluginConsoleProcess console;

  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the console starts and is pointed at it.
    std::ofstream(folder / "p2p_units.conf") << "direct_prefix = DSKT\n"
                                                "direct_address = 127.0.0.1:1\n"
                                                "fallback_user = admin\n"
                                                "fallback_password = 135790\n";
    ASSERT_TRUE(camera.start(TVV_BUILD_DIR "/camera_sim", kPassword));
    // LOCALAPPDATA points into the test's folder, which keeps the address cache of the user
    // running the tests out of the results.
    ASSERT_TRUE(console.start(TVV_BUILD_DIR "/plugin_console", {"--log", nativeLog.string(), "--linger-ms", "300"},
                              {"LOCALAPPDATA=" + (folder / "local").string(),
                               "TWK_P2P_UNITS_CONFIG=" + (folder / "p2p_units.conf").string()}));
  }
  void TearDown() override { fs::remove_all(folder); }

  // `argument` chooses which kind of event arrives, and `channel` only where it arrives; the two
  // can be crossed.
  void listen(const std::string& channel, const std::string& argument) {
    console.send({{"listen", channel}, {"args", argument}});
  }
  void listenBoth() {
    listen(kConnectChannel, "connect");
    listen(kCommandChannel, "command");
  }
  // Returns the whole reply object, so a caller can look at "result", "error" or "notImplemented".
  Json call(const std::string& method, const Json& args) {
    return console.reply(console.call("peer_link_channel", method, args));
  }
  int64_t create() {
    Json reply = call("client_create", {kDeviceId, nullptr});
    // gtest's ASSERT macros need a function returning void, so this helper can only EXPECT.
    EXPECT_TRUE(reply["result"].is_number_integer()) << reply;
    return reply["result"].get<int64_t>();
  }
  // Connects with type 126 and returns the bare result: 3 when the camera answers, 4 when it has
  // been killed.
  Json connect(int64_t h, int serverMode = 0) {
    return call("client_connect", {h, true, camera.address(), 126, serverMode})["result"];
  }
  // Compares the whole array, so a command event, which has three elements, cannot match.
  static bool isConnectEvent(const Json& data, int64_t h, int state) { return data == Json{h, state}; }
  // Counts what the console has printed so far. The total is final only after finish(), which is
  // why the tests call that first.
  size_t connectEvents(int64_t h, int state) {
    size_t n = 0;
    for (auto& line : console.lines())
      n += line.value("event", "") == kConnectChannel && isConnectEvent(line["data"], h, state);
    return n;
  }
  // Reads the log afresh on each call, so later calls see lines added since; a log that does not
  // exist yet gives an empty list.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::ifstream in(nativeLog);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts lines, not occurrences. The needle matches anywhere in a line, so a handle needs the
  // text after it, or 12 would also match 123.
  size_t logCount(const std::string& needle) {
    size_t n = 0;
    for (auto& line : logLines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  // The client record was freed: every reference taken on it was dropped.
  size_t freed(int64_t h) { return logCount("clientPtr:" + std::to_string(h) + " free after final reference"); }
};

TEST_F(PeerLinkConsole, ConnectLoginAndTheCameraReplyArrivesAsACommandEvent) {
  listenBoth();
  const int64_t h = create();
  ASSERT_NE(h, 0);
  EXPECT_EQ(connect(h), 3);
  EXPECT_EQ(call("client_login", {h, "admin", kPassword})["result"], true);

  const std::string request = "GET /get_status.cgi?name=admin&loginuse=admin&loginpas=pw4sim&user=admin&pwd=135790&";
  // A command event is [handle, command, bytes]; the size test keeps a two-element connect event
  // out.
  Json reply = console.event(kCommandChannel, [h](const Json& d) { return d.size() == 3 && d[0] == h; });
  ASSERT_EQ(reply.size(), 3u) << "no command event";
  // 24577 is 0x6001, the command that also stands in the first two bytes of the frame.
  EXPECT_EQ(reply[1], 24577);
  const std::vector<uint8_t> data = console_bytes::bytesOf(reply[2]);
  ASSERT_GE(data.size(), 22u);
  EXPECT_EQ(data[0] | data[1] << 8, 0x6001) << "the 22-byte header comes first";
  // The last byte is widened to unsigned before its shift: as a promoted int, a value of 0x80 or
  // more would not fit after moving up 24 bits.
  const uint32_t length = data[2] | data[3] << 8 | data[4] << 16 | uint32_t(data[5]) << 24;
  EXPECT_EQ(length, data.size() - 22);
  const std::string text(data.begin() + 22, data.end());
  // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
  EXPECT_EQ(text.rfind("result=0;deviceid=DSKT-00000001-SIMUL;", 0), 0u) << text;

  auto requests = camera.events("request");
  ASSERT_EQ(requests.size(), 1u);
  // The digest covers the entire request, so the order of the parameters and the trailing
  // ampersand count as well.
  EXPECT_EQ(requests[0]["sha256"], requestSha256Hex(request)) << requests[0]["text"];
  EXPECT_EQ(requests[0]["login"], "ok");

  // Destroy answers with the string "true", unlike login, which answers with a boolean.
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  // The event comes from the read loop and not from the destroy call: the loop's next step finds
  // the handle no longer live, logs it and ends with [h, 5].
  EXPECT_FALSE(console.event(kConnectChannel, [h](const Json& d) { return isConnectEvent(d, h, 5); }).is_null());
  // Waits for the process to end, so that the counts below see the whole output and the whole log.
  EXPECT_EQ(console.finish(), 0);
  EXPECT_EQ(connectEvents(h, 5), 1u);
  EXPECT_EQ(logCount("clientPtr:" + std::to_string(h) + " is destroy error"), 1u) << "the loop saw the destroy";
  EXPECT_EQ(freed(h), 1u);
  // Replies can carry passwords: the log names the command and the length, never the text.
  EXPECT_EQ(logCount("commad_recived_v3:24577 len:" + std::to_string(length)), 1u);
  EXPECT_EQ(logCount("deviceid=DSKT"), 0u);
}

// Quiet loops wait together: each still wakes for its own reply, and a destroy while they wait
// ends only the destroyed one's loop.
TEST_F(PeerLinkConsole, QuietLoopsWakeForTheirOwnRepliesAndEndOnDestroy) {
  listenBoth();
  const int64_t first = create();
  const int64_t second = create();
  const int64_t third = create();
  for (int64_t h : {first, second, third}) ASSERT_EQ(connect(h), 3);
  // The watch task looks at the parked loops about every 10 ms, so this leaves room for many
  // rounds with all three waiting.
  usleep(200 * 1000);  // every loop has found its channel empty and waits
  auto replyFor = [&](int64_t h) {
    return console.event(kCommandChannel, [h](const Json& d) { return d.size() == 3 && d[0] == h; });
  };
  // Only the second loop gets bytes, so the watch has to pick it out from between two others that
  // stay parked.
  ASSERT_EQ(call("client_login", {second, "admin", kPassword})["result"], true);
  EXPECT_EQ(replyFor(second)[1], 24577) << "the waiting loop did not wake for its reply";
  EXPECT_EQ(call("client_destroy", {first})["result"], "true");
  EXPECT_FALSE(
      console.event(kConnectChannel, [first](const Json& d) { return isConnectEvent(d, first, 5); }).is_null());
  // Gives the watch several more rounds after the destroy, so the third loop must survive being
  // taken out and parked again before its reply comes.
  usleep(100 * 1000);
  ASSERT_EQ(call("client_login", {third, "admin", kPassword})["result"], true);
  EXPECT_EQ(replyFor(third)[1], 24577) << "a loop still waiting was lost with the destroyed one";
  for (int64_t h : {second, third}) EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
  for (int64_t h : {first, second, third}) {
    SCOPED_TRACE(h);
    // One event for each loop: the loops that had woken for a reply end just as the one that only
    // waited.
    EXPECT_EQ(connectEvents(h, 5), 1u);
    EXPECT_EQ(logCount("clientPtr:" + std::to_string(h) + " is destroy error"), 1u);
    EXPECT_EQ(freed(h), 1u);
  }
  EXPECT_EQ(camera.events("request").size(), 2u) << "one login request each for the second and third";
}

TEST_F(PeerLinkConsole, ErrorRepliesNameTheMethodAndTheHandle) {
  const int64_t h = create();
  // No create returned this value, so it has the form of a handle but is not live.
  const int64_t dead = h + 8;
  const std::string live = std::to_string(h);
  // The rows fix the order of the checks. A live handle with bad arguments gives "error", but a
  // dead one gives "is destroy error" even when its arguments are bad or the method is unknown. An
  // argument that is not a list names no handle, and an empty list or a plain 5 is reported as
  // handle 0.
  const struct {
    const char* method;
    Json args;
    Json error;  // null: not implemented
  } cases[] = {
      {"client_check_buffer", {h, "0"}, argumentError("client_check_buffer clientPtr:" + live + " error")},
      {"client_check_buffer", {h, {{"$int64", 0}}}, argumentError("client_check_buffer clientPtr:" + live + " error")},
      {"client_setvuid", {h, 5}, argumentError("client_setvuid clientPtr:" + live + " error")},
      {"client_connect", {h, true, camera.address()}, argumentError("client_connect clientPtr:" + live + " error")},
      {"client_write", {h, 0, "not bytes", 100}, argumentError("client_write clientPtr:" + live + " error")},
      {"client_write_cig", {h, "get_status.cgi?"}, argumentError("client_write_cig clientPtr:" + live + " error")},
      {"client_login", "not a list", argumentError("client_login error")},
      {"client_login", Json::array(), argumentError("client_login clientPtr:0 is destroy error")},
      {"client_login", {5, "a", "b"}, argumentError("client_login clientPtr:0 is destroy error")},
      {"client_login",
       {dead, "a", "b"},
       argumentError("client_login clientPtr:" + std::to_string(dead) + " is destroy error")},
      {"client_login",
       {dead, 1},
       argumentError("client_login clientPtr:" + std::to_string(dead) + " is destroy error")},
      {"client_fly", {h}, Json()},
      {"client_fly", {dead}, argumentError("client_fly clientPtr:" + std::to_string(dead) + " is destroy error")},
      {"client_fly", nullptr, argumentError("client_fly error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    Json reply = call(c.method, c.args);
    if (c.error.is_null())
      EXPECT_EQ(reply.value("notImplemented", false), true) << reply;
    else
      EXPECT_EQ(reply["error"], c.error);
  }
  // Answers at once on an unconnected client.
  Json buffer = call("client_check_buffer", {h, 0})["result"];
  ASSERT_EQ(buffer.size(), 3u);
  // A negative check is the value that ends a read loop; here it is simply returned to the caller
  // as a result.
  EXPECT_LT(buffer[0].get<int>(), 0);
  EXPECT_EQ(call("client_check_mode", {h})["result"], (Json{false, 0}));
  // Well-formed arguments on an unconnected client give the result false and not an argument
  // error.
  EXPECT_EQ(call("client_write_cig", {h, "get_status.cgi?", 5})["result"], false);

  // Destroy gives the same answer to a live handle, a repeated one, a dead one, an empty list and
  // something that is no list. Only the first round has a client to drop.
  for (Json args : {Json{h}, Json{h}, Json{dead}, Json::array(), Json("x")})
    EXPECT_EQ(call("client_destroy", args)["result"], "true");
  EXPECT_EQ(call("client_disconnect", {h})["error"],
            argumentError("client_disconnect clientPtr:" + live + " is destroy error"));
  EXPECT_EQ(console.finish(), 0);
  EXPECT_EQ(freed(h), 1u) << "an error path kept a reference";
}

TEST_F(PeerLinkConsole, CreateNeedsTwoElementsAndHandleZeroIsNeverLive) {
  EXPECT_EQ(call("client_create", {kDeviceId})["result"], 0);
  EXPECT_EQ(call("client_create", {"", nullptr})["result"], 0);
  EXPECT_EQ(call("client_create", {42, nullptr})["result"], 0);
  // The tagged form sends the zero as a 64-bit integer, the width a handle has, so it is refused
  // for its value.
  EXPECT_EQ(call("client_disconnect", {{{"$int64", 0}}})["error"],
            argumentError("client_disconnect clientPtr:0 is destroy error"));
  // Stands before the create below, so that only the three refused calls can have left such a
  // line.
  EXPECT_EQ(logCount("did:" + std::string(kDeviceId) + " clientPtr:"), 0u) << "created nothing";
  const int64_t h = create();
  EXPECT_NE(h, 0);
  EXPECT_EQ(call("client_setvuid", {h, "VUID0001"})["result"], true);
}

TEST_F(PeerLinkConsole, KilledCameraGivesExactlyOneDisconnectEvent) {
  listenBoth();
  const int64_t h = create();
  ASSERT_EQ(connect(h), 3);
  camera.kill();
  EXPECT_FALSE(console.event(kConnectChannel, [h](const Json& d) { return isConnectEvent(d, h, 5); }).is_null());
  // endLoop disconnects before it posts the event, so once the event is here the mode already
  // reads as not connected.
  EXPECT_EQ(call("client_check_mode", {h})["result"], (Json{false, 0})) << "the loop disconnected";
  // The loop's end leaves the handle registered; this call is what gives up the registry's
  // reference.
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
  // The loop had ended before the destroy, so the destroy adds no second event.
  EXPECT_EQ(connectEvents(h, 5), 1u);
  EXPECT_EQ(freed(h), 1u);
}

TEST_F(PeerLinkConsole, FailedConnectStartsNoLoopAndKeepsNoReference) {
  listenBoth();
  const int64_t h = create();
  camera.kill();
  // With 4 no loop was started, hence no [h, 5] follows, not even after the destroy.
  EXPECT_EQ(connect(h), 4);
  EXPECT_EQ(call("client_destroy", {h})["result"], "true");
  EXPECT_EQ(console.finish(), 0);
  EXPECT_EQ(connectEvents(h, 5), 0u);
  EXPECT_EQ(freed(h), 1u);
}

TEST_F(PeerLinkConsole, TheListenArgumentPicksTheSink) {
  // Nothing listens with "connect" here, so the connect channel carries command events only.
  listen(kConnectChannel, "command");
  const int64_t h = create();
  ASSERT_EQ(connect(h), 3);
  ASSERT_EQ(call("client_login", {h, "admin", kPassword})["result"], true);
  Json reply = console.event(kConnectChannel, [h](const Json& d) { return d.size() == 3 && d[0] == h; });
  EXPECT_EQ(reply[1], 24577) << "the command event came on the channel listened to with \"command\"";
}

TEST_F(PeerLinkConsole, ConnectTypeAndServerModeFallBackToTheirDefaults) {
  const int64_t h = create();
  // The type is not a number and the server mode is left out; the log shows 126 (0x7E) and 0 in
  // their places.
  EXPECT_EQ(call("client_connect", {h, true, camera.address(), "not a number"})["result"], 3);
  EXPECT_EQ(console.finish(), 0);
  EXPECT_EQ(logCount("clientPtr:" + std::to_string(h) + " p2p_type:0 connectByseriveby"), 1u);
  EXPECT_EQ(logCount("clientPtr:" + std::to_string(h) + " clientId:" + kDeviceId + " connectType:0x7E"), 2u)
      << "the start and end lines of a connect of type 126";
}

TEST_F(PeerLinkConsole, CachedServerAddressesGoToTheConnectUnlessServerModeIsOne) {
  fs::create_directories(folder / "local" / "peer_link");
  // Written before the first connect, because the connect looks the device up in this file.
  std::ofstream(folder / "local" / "peer_link" / "ips.map")
      << std::string(kDeviceId) + "\t127.0.0.9:65200\nDSKT-00000002-SIMUL\tother\n";
  // Both clients have the same device id, so the server mode is the only thing that can make their
  // connects differ.
  const int64_t cached = create();
  const int64_t uncached = create();
  EXPECT_EQ(connect(cached, 0), 3);
  EXPECT_EQ(connect(uncached, 1), 3);
  EXPECT_EQ(console.finish(), 0);
  EXPECT_EQ(logCount("clientPtr:" + std::to_string(cached) + " p2p_type:0 connectByseriveby cs/qv ips:127.0.0.9:65200"),
            1u);
  // The file does hold an entry for this device; mode 1 leaves it unused, and the log shows NULL.
  EXPECT_EQ(logCount("clientPtr:" + std::to_string(uncached) + " p2p_type:1 connectByseriveby cs/qv ips:NULL"), 1u);
}

}  // namespace
