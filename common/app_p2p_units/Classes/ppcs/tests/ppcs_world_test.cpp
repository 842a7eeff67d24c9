// Devices of the outside library's families, reached through its stand-in over the own engine:
// the plugin console (the application's road) against simulated rendezvous servers and a
// simulated camera that serves the engine id of an outside-library id; each case in a network
// namespace of its own.
#include "client/client_connect.h"
#include "engine_sims.h"
#include "p2p/p2p_config.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "console_bytes.h"
#include "plugin_console_process.h"
#include "ppcs/ppcs_api.h"
#include "ppcs/ppcs_ids.h"
#include "p2p/p2p_api.h"
#include "p2p/qv_p2p/qv_p2p.h"

#include <zr_log/zr_log.h>

#include <stdexcept>

#include "p2p/qv_p2p/tests/test_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The mapping pads the seven digits to ABCD-01234567. The prefix is also the one that SetUp lists
// in lan_scan_prefixes, which the LAN-scan cases depend on.
const char *const kOutsideId = "ABCD-1234567-XYZ";
const char *const kPassword = "pw-Outside1";
const char *const kConnectChannel = "peer_link_event_channel/connect";
const char *const kCommandChannel = "peer_link_event_channel/command";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";

// Throws when the id does not map, because an unmapped id would leave the camera and the connect
// with nothing in common.
std::string engineId(const char *outside) {
  char out[PPCS_ENGINE_ID_SIZE];
  if (ppcs_engine_id(qvtest::testKeys(), qvtest::testConfig().appNumber, outside, out) != 0)
    throw std::runtime_error("no engine id");
  return out;
}

// The simulators log after they act: wait until `count` entries of `event` are there (30 s at most:
// a loaded machine).
std::vector<Json> eventsOf(const engine_sims::SimProcess &process, const std::string &event, size_t count = 1) {
  auto found = process.events(event);
  for (int i = 0; i < 3000 && found.size() < count; ++i) {
    usleep(10000);
    found = process.events(event);
  }
  // Running out of time is no error here: the shorter list is returned, so callers have to check
  // its size. It can also hold more than `count` entries.
  return found;
}

// Gives each case a fresh folder, two servers, a camera and a console. SetUp starts only the
// servers and writes the units' configuration; the case then calls startCamera, with its own
// options, and startConsole. Cases act through the console's channels and check the result in the
// simulators' events, the native log and the record file.
struct OutsideWorld : ::testing::Test {
  fs::path folder = [] {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal; the path is copied out before the array goes.
    char name[] = "/tmp/ppcs_world.XXXXXX";
    return fs::path(mkdtemp(name));
  }();
  fs::path nativeLog = folder / "native.log";
  fs::path records = folder / "records.txt";
  engine_sims::SimProcess server1, server2, camera;
  PluginConsoleProcess console;

  void SetUp() override {
    // Has to come before the processes are started, since they inherit the network namespace of
    // the process that starts them.
    ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
    ASSERT_TRUE(engine_sims::startServer(server1, kServerExe, qvtest::testConfigPath(), "127.0.0.2"));
    ASSERT_TRUE(engine_sims::startServer(server2, kServerExe, qvtest::testConfigPath(), "127.0.0.3"));
    // The outside library's own init text: opaque here, and never logged.
    std::ofstream(folder / "p2p_units.conf") << "default_init_string = OPAQUEVENDORTEXTOPAQUEVENDORTEXT:VENDORKEY1\n"
                                                "lan_scan_prefixes = ABCD\n"
                                                "fallback_user = admin\n"
                                                "fallback_password = 135790\n";
  }
  void TearDown() override { fs::remove_all(folder); }

  void startCamera(std::vector<std::string> extra = {}) {
    // The camera knows only the engine id. A connect by the outside id can reach it only if the
    // layer maps that id to the same text.
    ASSERT_TRUE(engine_sims::startCamera(camera, kCameraExe, qvtest::testConfigPath(),
                                         {{engineId(kOutsideId), kPassword}}, extra));
    // Registered with both servers before the first connect.
    ASSERT_FALSE(eventsOf(server1, "register").empty());
    ASSERT_FALSE(eventsOf(server2, "register").empty());
  }
  void startConsole() {
    ASSERT_TRUE(console.start(
        TVV_BUILD_DIR "/plugin_console", {"--log", nativeLog.string(), "--linger-ms", "300"},
        {"LOCALAPPDATA=" + (folder / "local").string(), "TWK_P2P_UNITS_CONFIG=" + (folder / "p2p_units.conf").string(),
         "TWK_QV_P2P_CONFIG=" + qvtest::testConfigPath()}));
    // Subscribed before a client exists, so that no event of a later connect or login is missed.
    console.send({{"listen", kConnectChannel}, {"args", "connect"}});
    console.send({{"listen", kCommandChannel}, {"args", "command"}});
  }
  Json call(const std::string &method, const Json &args, const std::string &channel = "peer_link_channel") {
    return console.reply(console.call(channel, method, args), 40000)["result"];
  }
  Json native(const std::string &name, const Json &args) { return console.reply(console.native(name, args))["result"]; }
  int64_t create() { return call("client_create", {kOutsideId, nullptr}).get<int64_t>(); }
  std::string logText() {
    std::ifstream in(nativeLog);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  size_t logCount(const std::string &needle) {
    size_t n = 0;
    std::ifstream in(nativeLog);
    // Adds one for each matching line, however often the needle occurs in it.
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  std::vector<Json> recordLines() {
    std::ifstream in(records);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<Json> out;
    std::string text = all.str();
    // Records stand back to back with no separator, so the text is cut between '}' and '{'. In
    // {"a":1}{"b":2} the match is at 6, the first piece is the 7 characters from 0, and the next
    // starts at 7. This holds only while no record has "}{" inside a string.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find("}{", at);
      size_t stop = end == std::string::npos ? text.size() : end + 1;
      out.push_back(Json::parse(text.substr(at, stop - at)));
      at = stop;
    }
    return out;
  }
};

TEST_F(OutsideWorld, OutsideIdConnectsThroughTheEngine) {
  startCamera();
  startConsole();
  // Named before the connect, so that the records checked at the end land in this file.
  ASSERT_EQ(call("zr_p2p_file_path", {records.string(), ""}, "zr_log/method"), true);
  const int64_t h = create();
  ASSERT_NE(h, 0);
  EXPECT_EQ(call("client_connect", {h, true, "", 126, 0}), 3);
  EXPECT_EQ(call("client_check_mode", {h}), (Json{true, 1})) << "a LAN link is a direct one";
  // The low 32 bits hold the library's result, here 0 for success; the failing cases further down
  // have the same upper word and a negative code in the low one.
  EXPECT_EQ(native("client_get_last_connect_error_info", {h}), uint64_t(1) << 32);
  EXPECT_EQ(call("client_login", {h, "admin", kPassword}), true);
  // Waits for a command event with three members that belongs to this handle, passing over others.
  Json reply = console.event(kCommandChannel, [h](const Json &d) { return d.size() == 3 && d[0] == h; });
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply[1], 24577);

  auto links = eventsOf(camera, "link_up");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["device"], engineId(kOutsideId));
  auto requests = eventsOf(camera, "request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["login"], "ok");

  ASSERT_EQ(call("zr_p2p_file_flash", Json::array(), "zr_log/method"), true);
  auto lines = recordLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["conn_type"], 0);
  EXPECT_EQ(lines[1]["conn_type"], 1);
  EXPECT_EQ(lines[1]["a_ver"], 123) << "1.2.3.0: 3 + 2 x 10 + 1 x 100";
  EXPECT_EQ(lines[1]["status"], 1);
  EXPECT_EQ(lines[1]["syid"], kOutsideId);

  EXPECT_EQ(call("client_destroy", {h}), "true");
  // The console is ended before its log is searched, so that the search covers the whole run.
  EXPECT_EQ(console.finish(), 0);
  EXPECT_EQ(logText().find("VENDORKEY1"), std::string::npos) << "the init text is a secret";
}

// Type 123, with a prefix listed in lan_scan_prefixes, makes the units pass the JSON parameter.
// The log lines show it on its way down to the engine, and the simulators show which road was
// taken.
TEST_F(OutsideWorld, LanScanFormKeepsTheConnectOnTheLan) {
  startCamera();
  startConsole();
  const int64_t h = create();
  EXPECT_EQ(call("client_connect", {h, true, "", 123, 0}), 3);
  EXPECT_EQ(logCount("ppcs lan_scan ===123"), 1u);
  EXPECT_EQ(logCount("lanScan:1 timeout:20"), 1u) << "the JSON parameter form reached the library";
  EXPECT_EQ(logCount("mode:1 lanScan:1"), 1u) << "SkipP2P: the engine's LAN-only mode";
  EXPECT_FALSE(eventsOf(camera, "lan_hole").empty());
  // Read at once instead of through eventsOf, which would wait its full 30 s for an entry that
  // must not come.
  EXPECT_TRUE(server1.events("sdp").empty()) << "no server was asked";
  EXPECT_EQ(console.finish(), 0);
}

TEST_F(OutsideWorld, LanScanFormDoesNotFallBackToTheServers) {
  // The camera is silent on the LAN but still registers with both servers, so a wrong fall-back to
  // them would succeed and show up as state 3.
  startCamera({"--no-lan"});
  startConsole();
  const int64_t h = create();
  EXPECT_EQ(call("client_connect", {h, true, "", 123, 0}), 7) << "device offline on the LAN";
  // uint32_t(-6) is 0xFFFFFFFA. Without the cast, sign extension would fill the upper word with
  // ones and hide the 1 there.
  EXPECT_EQ(native("client_get_last_connect_error_info", {h}), (uint64_t(1) << 32) | uint32_t(-6));
  // Other connect types use the servers.
  EXPECT_EQ(call("client_connect", {h, true, "", 126, 0}), 3);
  EXPECT_EQ(call("client_check_mode", {h}), (Json{true, 1})) << "a punched hole is a direct link";
  EXPECT_EQ(console.finish(), 0);
}

TEST_F(OutsideWorld, TrafficSnapshotsOnChannelsTwoAndThree) {
  startCamera();
  startConsole();
  const int64_t h = create();
  ASSERT_EQ(call("client_connect", {h, true, "", 126, 0}), 3);
  // Switched on before the first write, so that all three writes are counted.
  ASSERT_EQ(native("client_set_traffic_accounting", {h, true}), true);
  EXPECT_EQ(call("client_write", {h, 2, console_bytes::bytesJson(std::string(1000, 'b')), 2000}), 1000);
  EXPECT_EQ(call("client_write", {h, 3, console_bytes::bytesJson(std::string(300, 'c')), 2000}), 300);
  EXPECT_EQ(call("client_write", {h, 2, console_bytes::bytesJson(std::string(24, 'd')), 2000}), 24);
  // Channel 2 adds up its two writes, 1000 + 24 = 1024; the 300 of channel 3 are kept apart.
  EXPECT_EQ(native("client_peek_traffic_snapshot_channel", {h, 2}), (Json{true, 1024, 0}));
  EXPECT_EQ(native("client_peek_traffic_snapshot_channel", {h, 3}), (Json{true, 300, 0}));
  // Peek leaves the count alone, so take still finds 300; take then clears it, which the last peek
  // sees as 0.
  EXPECT_EQ(native("client_take_traffic_snapshot_channel", {h, 3}), (Json{true, 300, 0}));
  // Expects 1024, without the 300 just taken from channel 3.
  EXPECT_EQ(native("client_get_traffic_bytes", {h}), (Json{true, 1024, 0}));
  EXPECT_EQ(native("client_peek_traffic_snapshot_channel", {h, 3}), (Json{true, 0, 0}));
  EXPECT_EQ(console.finish(), 0);
}

TEST_F(OutsideWorld, OfflineTimeQueryAnswersSecondsOffline) {
  startCamera();
  startConsole();
  const int64_t h = create();
  // For type 121 the answer is a number of seconds and not a connect state.
  EXPECT_EQ(call("client_connect", {h, true, "", 121, 0}), 0) << "online: not offline at all";
  camera.kill();  // the servers forget the device 3 s after its last registration
  // Both servers must have dropped the device before the next query, since one that still held it
  // as online could answer 0.
  ASSERT_EQ(eventsOf(server1, "offline").size(), 1u);
  ASSERT_EQ(eventsOf(server2, "offline").size(), 1u);
  const Json seconds = call("client_connect", {h, true, "", 121, 0});
  ASSERT_TRUE(seconds.is_number_integer()) << seconds;
  // The device counts as offline some 3 s after its last registration, so the answer lies near
  // that; the upper bound leaves room for a slow machine.
  EXPECT_GE(seconds.get<int>(), 2);
  EXPECT_LE(seconds.get<int>(), 60);
  EXPECT_TRUE(camera.events("link_up").empty()) << "the query makes no connect";
  EXPECT_EQ(console.finish(), 0);
}

// A handle of this layer names one session: once that session has ended on the camera's side and
// the engine has given its id to a session of another camera (opened by another backend), the
// handle reaches nothing, in this process.
TEST_F(OutsideWorld, StaleHandleNeverReachesALaterSessionWithItsId) {
  setenv("TWK_QV_P2P_CONFIG", qvtest::testConfigPath().c_str(), 1);
  startCamera();
  ASSERT_EQ(PPCS_Initialize("an opaque text"), PPCS_OK);
  const int32_t h = PPCS_ConnectByServer(kOutsideId, 126, 0, "");
  ASSERT_GE(h, 1);
  // Shows that the handle works while its session lives, so the refusals further down come from
  // its being stale.
  ASSERT_EQ(PPCS_Write(h, 1, "x", 1), 1);
  camera.terminate();  // it says goodbye: the session ends on the camera's side
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    // Generation 0 means that the engine holds no session under this id. The loop waits up to 1500
    // x 10 ms = 15 s.
    gone = QVP2P_Generation(h) == 0;
    if (!gone) usleep(10000);
  }
  ASSERT_TRUE(gone) << "the engine let the ended session go";

  const std::string other = engineId("ABCD-7654321-XYZ");
  engine_sims::SimProcess otherCamera;
  ASSERT_TRUE(engine_sims::startCamera(otherCamera, kCameraExe, qvtest::testConfigPath(), {{other, kPassword}}));
  // The first camera's entry is already in each log, so only a second one shows that the other
  // camera has registered.
  ASSERT_EQ(eventsOf(server1, "register", 2).size(), 2u);
  ASSERT_EQ(eventsOf(server2, "register", 2).size(), 2u);
  qv_eng().next_id = h;  // the id comes round again
  // Opened on the engine directly, past this layer, as another backend would do. The layer thus
  // hears nothing of the new session and has to notice by itself that the id has changed hands.
  const int s = QVP2P_ConnectByServer(other.c_str(), connect_mode_to_cmode(126), nullptr, nullptr);
  // Without the same id the checks below would prove nothing: the handle would be refused merely
  // because no session had that number.
  ASSERT_EQ(s, h);

  char buffer[8];
  int32_t length = sizeof buffer;
  ppcs_session_info info{};
  // Started at 9 so that the 0 checked later cannot be a left-over start value.
  uint32_t writeSize = 9, readSize = 9;
  EXPECT_EQ(PPCS_Write(h, 1, "stale", 5), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(PPCS_Read(h, 1, buffer, &length, 10), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(PPCS_Check(h, &info), PPCS_ERR_INVALID_SESSION);
  EXPECT_EQ(PPCS_Check_Buffer(h, 1, &writeSize, &readSize), PPCS_ERR_INVALID_SESSION);
  // The gravest case: a close that went by the number alone would end the other camera's session.
  EXPECT_EQ(PPCS_ForceClose(h), PPCS_ERR_INVALID_SESSION);

  // The new session is untouched: still linked, nothing of the stale handle queued on it.
  qv_session_info record{};
  ASSERT_EQ(QVP2P_Check(s, &record), 0);
  EXPECT_EQ(std::string(record.device_id), other);
  EXPECT_EQ(QVP2P_Check_Buffer(s, 1, &writeSize, &readSize), 0);
  EXPECT_EQ(writeSize, 0u);
  EXPECT_EQ(QVP2P_Write(s, 1, reinterpret_cast<const uint8_t *>("own"), 3), 3);
  EXPECT_EQ(QVP2P_Close(s), 0);
}

// FILE-level lines of this process's units.
struct Lines {
  // One collector for the process, built on first use and kept until exit, so a line logged late
  // by another thread still finds it.
  static Lines &get() {
    static Lines lines;
    return lines;
  }
  static void onLine(void *, const char *line) {
    // Lines may arrive on the connecting thread while the test's thread is searching in has(), so
    // both take the lock.
    std::lock_guard<std::mutex> lock(get().mutex);
    get().text.emplace_back(line);
  }
  bool has(const std::string &needle) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto &line : text)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> text;
};

// In this process (the engine's clock is moved, not waited for): no server answers, the engine's
// connect wait runs out, the version-1 table adds its network check to the log.
TEST(OutsideSilence, TimeOutLogsTheNetworkCheckAndGivesState8) {
  // Entered before the connecting thread is started: on Linux a new thread inherits the network
  // namespace of its creator. No simulator runs in it, so nothing answers.
  ASSERT_TRUE(engine_sims::enterPrivateNetwork()) << "a network namespace of its own is needed";
  setenv("TWK_QV_P2P_CONFIG", qvtest::testConfigPath().c_str(), 1);
  zr_print_set_level(5);
  zr_print_set_file(&Lines::get(), &Lines::onLine);
  ASSERT_EQ(p2p_config_load_text("default_init_string = OPAQUEVENDORTEXT:VENDORKEY1\n"), 0);
  PeerClient *client = client_create(kOutsideId, nullptr);
  ASSERT_NE(client, nullptr);
  int state = -1;
  // client_connect blocks until its wait is over, so it gets a thread of its own while this one
  // moves the clock. state is read only after the join.
  std::thread connect([&] { state = client_connect(client, 126, "", 0, nullptr); });
  // Polls for up to 1000 x 10 ms = 10 s for the line that shows the connect has gone through its
  // server rounds; only then is the clock moved.
  const bool asked = [] {
    for (int i = 0; i < 1000; ++i) {
      if (Lines::get().has("udp not all up svr, start tcp get sdp")) return true;
      usleep(10000);
    }
    return false;
  }();
  // A check that does not return: leaving the test here would destroy a thread not yet joined,
  // which ends the process.
  EXPECT_TRUE(asked) << "the servers' rounds ran out";
  qv_clock_advance_for_tests(31000);
  connect.join();
  EXPECT_EQ(state, CONNECT_STATUS_CONNECT_TIMEOUT);
  // The low word is -3, PPCS_ERR_TIMEOUT, and not the -6 of an offline device, because no server
  // was there to say so.
  EXPECT_EQ(client_get_last_connect_error_info(client), (uint64_t(1) << 32) | uint32_t(-3));
  EXPECT_TRUE(Lines::get().has("netInfo ret:0 internet:"));
  // hostResolved is 1 because the configuration names servers, even though none of them answers;
  // the other two are not measured and stay 0.
  EXPECT_TRUE(Lines::get().has("hostResolved:1 serverHello:0 natType:0"));
  EXPECT_FALSE(Lines::get().has("VENDORKEY1"));
  // The hook is taken out again so that later lines of this process no longer go to the collector.
  zr_print_set_file(nullptr, nullptr);
  client_release_for_traffic(client);
}

}  // namespace
