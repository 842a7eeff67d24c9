// media_probe live: a camera through the P2P units, a live source over its channels, one JSON
// line per delivered frame.
#include "app_source.h"
#include "app_source_channel_lease.h"
#include "probe_common.h"

#include "client/client_connect.h"
#include "client/client_io.h"
#include "client/peer_client.h"
#include "p2p/qv_p2p/qv_config.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;

// Connects to a camera, logs in, requests its stream and prints the frames a live source delivers
// from it. `openCamera` does the connecting and login and hands over a client that the caller must
// disconnect and release; the replay commands use it too. `runLive` passes that client to the
// source as an integer handle, reads in pull or loader mode, and can meanwhile send talk frames
// from a second thread or claim the channel. Teardown runs backwards: talk thread, claim, source,
// then client.
int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The camera's reply to the login, read from channel 0 (3 s at most).
bool loginAccepted(PeerClient *client) {
  std::string text;
  char buffer[1024];
  auto start = Clock::now();
  // The reply may come in pieces, so text accumulates across reads until the result field shows
  // up. The 3 s limit is checked only between reads.
  while (msSince(start) < 3000 && text.find("result=") == std::string::npos) {
    int got = 0;
    client_read(client, 0, buffer, sizeof buffer, 200, &got);
    text.append(buffer, size_t(got > 0 ? got : 0));
  }
  // Silence, a timeout and a non-zero result all count as refusal.
  return text.find("result=0;") != std::string::npos;
}

// N A-law talk frames of 40 ms, one every 40 ms, each send's result printed.
void sendTalk(app_source *source, int count) {
  app_source_frame frame = {};
  // The buffer must have its 320 bytes before the fill below. At G.711's 8000 bytes per second
  // they last 40 ms, which matches the sending interval.
  app_source_frame_reserve(&frame, 320);
  std::memset(frame.data, 0xD5, 320);  // A-law silence
  frame.head.start_code = APP_SOURCE_START_CODE;
  frame.head.type = APP_SOURCE_TYPE_PCM;
  frame.head.streamid = 1;
  frame.head.len = 320;
  frame.head.reserved27 = 7;  // talk codec: G.711 A-law
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    int r = app_source_send_frame(source, 3, &frame);
    print({{"event", "talk"}, {"index", i}, {"result", r}});
    // The deadline advances from the previous deadline, not from the current time, so the time
    // spent sending does not add up as drift. Frame index 25 is due 1000 ms after the start
    // however long the earlier sends took; after a late send the sleep returns at once.
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
  }
  app_source_frame_free(&frame);
}

}  // namespace

// Null means nothing is left to clean up, because each failure after `client_create` releases the
// client itself. A failed connection is only released, while a refused login is disconnected
// first.
PeerClient *openCamera(const Args &args, std::string &error) {
  std::string id = args.get("id"), param = args.get("param"), password = args.get("password");
  if (id.empty() || password.empty()) {
    error = "the camera needs --id and --password";
    return nullptr;
  }
  // An explicit --param wins; the configuration file is then not even loaded.
  if (param.empty() && args.has("engine-config")) {
    qv::EngineConfig config;
    if (!qv::loadConfig(args.get("engine-config"), config, error)) {
      error = "the engine configuration cannot be read: " + error;
      return nullptr;
    }
    // Set before the client is created, and the final 1 replaces a value already in the
    // environment.
    setenv(qv::kConfigEnv, args.get("engine-config").c_str(), 1);
    param = config.engineInitString;
  }
  PeerClient *client = client_create(id.c_str(), nullptr);
  if (!client) {
    error = "the id " + id + " is not usable";
    return nullptr;
  }
  int state = client_connect(client, 126, param.c_str(), 0, nullptr);
  print({{"event", "connect"}, {"state", state}, {"interface", client_interface_version(client)}});
  if (state != CONNECT_STATUS_ONLINE) {
    client_release_for_traffic(client);
    error = "the camera could not be reached (state " + std::to_string(state) + ")";
    return nullptr;
  }
  // The reply is awaited only if the login request itself succeeded.
  if (!client_login(client, args.get("user", "admin&userId=0").c_str(), password.c_str()) || !loginAccepted(client)) {
    client_disconnect(client);
    client_release_for_traffic(client);
    error = "the camera refused the login";
    return nullptr;
  }
  return client;
}

int runLive(const Args &args) {
  std::string mode = args.get("mode", "pull");
  if (mode != "pull" && mode != "loader") return fail("the mode is pull or loader");
  long frames = args.number("frames", 0), seconds = args.number("seconds", 0);
  // Without a positive limit the run stops after 150 frames. If both are given the frame count
  // decides and the seconds are ignored, as the loop's first test shows.
  if (frames <= 0 && seconds <= 0) frames = 150;
  long claimAt = args.number("claim-at", -1), releaseAt = args.number("release-at", -1);
  long talk = args.number("talk", 0);

  std::string error;
  PeerClient *client = openCamera(args, error);
  if (!client) return fail(error);
  std::string live = "livestream.cgi?streamid=10&substream=" + args.get("substream", "2") + "&";
  bool ok = client_write_cgi(client, live.c_str(), 5000);
  if (ok && args.flag("audio")) ok = client_write_cgi(client, "audiostream.cgi?streamid=7&", 5000);
  if (!ok) {
    client_disconnect(client);
    client_release_for_traffic(client);
    return fail("the stream requests could not be written");
  }

  // The same number identifies the camera to the source and to the channel claim calls below. The
  // source receives the address of this variable, not the number itself.
  uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(client));
  void *sourceArgs[] = {&handle};
  app_source *source = app_source_create(APP_SOURCE_KIND_LIVE, sourceArgs, 1, nullptr);
  if (!source) {
    client_disconnect(client);
    client_release_for_traffic(client);
    return fail("no live source");
  }
  RecordWriter zr;
  if (args.has("zr") && !zr.open(args.get("zr"))) return fail("cannot write " + args.get("zr"));
  bool pull = mode == "pull";
  // The start call has to match the read calls in the loop, which choose by the same `pull` flag.
  pull ? app_source_start_live(source) : app_source_start(source);
  std::thread talker;
  // A separate thread keeps the 40 ms pace independent of the reads. It uses the same source, so
  // it must be joined before the source is destroyed.
  if (talk > 0) talker = std::thread(sendTalk, source, int(talk));

  app_source_frame video = {}, audio = {};
  long videoCount = 0;
  int endResult = 0;
  bool claimed = false, released = false;
  const uint64_t requestId = 1;
  auto start = Clock::now();
  for (;;) {
    int64_t now = msSince(start);
    if (frames > 0 ? videoCount >= frames : now >= seconds * 1000) break;
    // Times are milliseconds since the loop began, and each action happens once. With --claim-at
    // 2000 --release-at 1000 both fire in the first pass at or after 2000 ms, claim first, because
    // a release requires a claim.
    if (claimAt >= 0 && !claimed && now >= claimAt) {
      claimed = true;
      print({{"event", "claim"}, {"result", app_source_channel_external_claim(handle, requestId)}});
    }
    if (claimed && !released && releaseAt >= 0 && now >= releaseAt) {
      released = true;
      // The grant is queried before the release, while the request still stands.
      print({{"event", "release"}, {"granted", app_source_channel_external_granted(handle, requestId)}});
      app_source_channel_external_release(handle, requestId);
    }
    int64_t r = pull ? app_source_video_read_live(source, &video) : app_source_video_read(source, &video);
    if (r > 0) {
      ++videoCount;
      print(frameJson("video", video));
      if (args.has("zr")) zr.write(video);
    }
    int64_t a = pull ? app_source_voice_read_live(source, &audio) : app_source_voice_read(source, &audio);
    if (a > 0) {
      print(frameJson("audio", audio));
      if (args.has("zr")) zr.write(audio);
    }
    // Pull mode ends on a negative video result, which becomes the reported result. Loader mode
    // ignores that and looks at the load state below, negated so that it also reads as a negative
    // end code.
    if (r < 0 && pull) {
      endResult = int(r);
      break;
    }
    if (!pull && r <= 0 && a <= 0) {
      app_source_status status = {};
      app_source_info(source, &status);
      if (status.load_state == APP_SOURCE_FAILED || status.load_state == APP_SOURCE_INPUT_ENDED) {
        endResult = -int(status.load_state);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits for all talk frames: 250 of them take about 10 s, so the end line can come well after
  // the last video frame.
  if (talker.joinable()) talker.join();
  // Gives back a claim that the loop ended too early to release.
  if (claimed && !released) app_source_channel_external_release(handle, requestId);
  app_source_status status = {};
  app_source_info(source, &status);
  print({{"event", "end"}, {"video", videoCount}, {"result", endResult}, {"load_state", status.load_state}});
  app_source_destroy(source);
  app_source_frame_free(&video);
  app_source_frame_free(&audio);
  // Commits only after the last frame, since this step gives the finished recording its final
  // name.
  bool written = !args.has("zr") || zr.commit();
  client_disconnect(client);
  client_release_for_traffic(client);
  return written ? 0 : fail("the recording could not be written");
}

}  // namespace probe
