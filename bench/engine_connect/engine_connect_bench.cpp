// engine_connect_bench: how long the P2P units take from client_create to state 3 (online) through
// the own engine: over the LAN route and over the rendezvous servers (median of N connects each),
// and with 16 simulated cameras connected at once.
//
// Runs as root: it moves itself into a fresh network namespace (only loopback) and starts
// p2p_server_sim and camera_sim there.
//   engine_connect_bench [--connects N] [--cameras N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_connect.h"
#include "client/peer_client.h"
#include "engine_sims.h"
#include "p2p/qv_p2p/qv_config.h"
#include "sim_signal.h"

namespace {

using Clock = std::chrono::steady_clock;

// The figures; the units' own log and prints go to standard output, which is silenced.
std::FILE* g_out = stdout;

const std::string kConfig = TVV_SOURCE_DIR "/testing/p2p_cfg/test_deployment.conf";
const std::string kServerExe = TVV_BUILD_DIR "/p2p_server_sim";
const std::string kCameraExe = TVV_BUILD_DIR "/camera_sim";

// Filled in once by main before any connect and only read afterwards, so the connecting threads
// can share it without a lock.
struct World {
  sim::Deployment deployment;
  std::string init;

  // The device id of number n in the test deployment ("TEST-NNNNNNNN-CCCCC").
  std::string deviceId(uint32_t n) const {
    // The modulo keeps the number to eight digits, so the text is 12 characters plus the
    // terminator and fits: 12345678 gives "TEST12345678".
    char first[16];
    std::snprintf(first, sizeof first, "TEST%08u", n % 100000000u);
    char code[6] = {};
    qv_did_code(deployment.km, deployment.key.app, first, code);
    // Skipping four characters drops the "TEST" in front of the digits, as the dashed form puts
    // its own prefix there. The check code is computed over the undashed text.
    return std::string("TEST-") + (first + 4) + "-" + code;
  }
};

// One connect through the units: milliseconds from client_create to the answer, or -1.
double connectOnce(const World& w, const std::string& id, int* state) {
  // The time covers creation and connect; disconnect and release come after ms is taken and do not
  // count.
  auto start = Clock::now();
  PeerClient* client = client_create(id.c_str(), nullptr);
  // *state is left alone here, so the caller must preset it to something other than 3, as
  // sequential does with 0.
  if (!client) return -1;
  *state = client_connect(client, 126, w.init.c_str(), 0, nullptr);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  client_disconnect(client);
  client_release_for_traffic(client);
  return ms;
}

// Takes a copy because it sorts. An even count averages the middle pair: {1, 4, 2, 3} gives 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The times hold successful connects alone; failures appear just as a count and do not pull the
// median. With no success at all the figures print as 0.
void report(const char* what, const std::vector<double>& ms, int failures) {
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::fprintf(g_out, "%-34s n=%zu failed=%d median=%.1f ms min=%.1f ms max=%.1f ms\n", what, ms.size(), failures,
               median(ms), sorted.empty() ? 0 : sorted.front(), sorted.empty() ? 0 : sorted.back());
}

// Connects one after another to the same device, so each starts only when the previous client has
// been released and the pause has passed.
void sequential(const World& w, const char* what, const std::string& id, int connects) {
  std::vector<double> times;
  int failures = 0;
  for (int i = 0; i < connects; ++i) {
    int state = 0;
    double ms = connectOnce(w, id, &state);
    if (state == 3)
      times.push_back(ms);
    else
      ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the camera lets the link go
  }
  report(what, times, failures);
}

// Polls up to 500 times with 10 ms between, so it gives up after about 5 s. It counts all register
// events the server has logged so far, which is why later callers must include the earlier
// cameras.
bool waitRegistered(engine_sims::SimProcess& server, size_t devices) {
  for (int i = 0; i < 500; ++i) {
    if (server.events("register").size() >= devices) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int connects = 20, cameras = 16;
  // Arguments are taken in pairs; an unknown option is skipped with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--connects")) connects = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--cameras")) cameras = std::clamp(std::atoi(argv[i + 1]), 1, 64);
  }
  // The order matters: pending text is flushed, g_out gets its own duplicate of the original
  // output, and only then is descriptor 1 pointed at /dev/null. Duplicating later would silence
  // the figures too.
  std::fflush(stdout);
  g_out = fdopen(dup(1), "w");
  setvbuf(g_out, nullptr, _IOLBF, 0);
  if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
  // Comes before the simulators are started, because child processes inherit the network namespace
  // of their parent.
  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "engine_connect_bench: needs root (a network namespace of its own)\n");
    return 2;
  }
  World w;
  std::string error;
  qv::EngineConfig cfg;
  if (!sim::loadDeployment(kConfig, w.deployment, error) || !qv::loadConfig(kConfig, cfg, error)) {
    std::fprintf(stderr, "engine_connect_bench: %s\n", error.c_str());
    return 1;
  }
  w.init = cfg.engineInitString;
  std::string units = engine_sims::tempFile("bench_units_conf");
  std::ofstream(units) << "engine_prefixes = TEST\nfallback_user = admin\n";
  // The environment is set before main starts its connecting threads, since setenv must not run
  // while another thread may be reading the environment.
  setenv(qv::kConfigEnv, kConfig.c_str(), 1);
  setenv("TWK_P2P_UNITS_CONFIG", units.c_str(), 1);

  const std::string one = w.deviceId(12345678);
  {
    // No server has been started at this point, so these connects can't go through one. The block
    // limits the camera's lifetime, because the next one uses the same device id.
    engine_sims::SimProcess camera;
    if (!engine_sims::startCamera(camera, kCameraExe, kConfig, {{one, "bench-pw"}})) return 1;
    sequential(w, "LAN route (create to state 3)", one, connects);
  }
  engine_sims::SimProcess server2, server3;
  if (!engine_sims::startServer(server2, kServerExe, kConfig, "127.0.0.2") ||
      !engine_sims::startServer(server3, kServerExe, kConfig, "127.0.0.3"))
    return 1;
  {
    engine_sims::SimProcess camera;
    // Both servers must have logged the camera first; otherwise the first connects would also
    // measure its registration.
    if (!engine_sims::startCamera(camera, kCameraExe, kConfig, {{one, "bench-pw"}}, {"--no-lan"}) ||
        !waitRegistered(server2, 1) || !waitRegistered(server3, 1))
      return 1;
    sequential(w, "server route (create to state 3)", one, connects);
  }
  std::vector<std::pair<std::string, std::string>> devices;
  // The numbers start at 30000000, away from the single camera's 12345678, so no id is used twice.
  for (int i = 0; i < cameras; ++i) devices.emplace_back(w.deviceId(30000000 + uint32_t(i)), "bench-pw");
  engine_sims::SimProcess many;
  // The extra one is the registration left from the --no-lan camera: with 16 cameras, each server
  // must have logged 17.
  if (!engine_sims::startCamera(many, kCameraExe, kConfig, devices) || !waitRegistered(server2, size_t(cameras) + 1) ||
      !waitRegistered(server3, size_t(cameras) + 1))
    return 1;
  // The vectors get their full size up front and each thread writes only its own index, so no lock
  // is needed and no element moves.
  std::vector<double> times(size_t(cameras), -1);
  std::vector<int> states(size_t(cameras), 0);
  std::vector<PeerClient*> clients(size_t(cameras), nullptr);
  // One start time serves all threads, so each figure also includes the wait until its thread got
  // going.
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < cameras; ++i)
    threads.emplace_back([&, i] {
      PeerClient* client = client_create(devices[size_t(i)].first.c_str(), nullptr);
      clients[size_t(i)] = client;
      if (!client) return;
      states[size_t(i)] = client_connect(client, 126, w.init.c_str(), 0, nullptr);
      times[size_t(i)] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    });
  for (auto& t : threads) t.join();
  // Taken after every join, so it is the time of the slowest connect, failed ones included.
  double all = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::vector<double> ok;
  int failures = 0;
  for (int i = 0; i < cameras; ++i) {
    if (states[size_t(i)] == 3)
      ok.push_back(times[size_t(i)]);
    else
      ++failures;
  }
  char what[64];
  std::snprintf(what, sizeof what, "%d cameras at once (each)", cameras);
  report(what, ok, failures);
  std::fprintf(g_out, "%-34s %.1f ms until all were online\n", "", all);
  // Clients are released only here, after all threads are done, so the early links stay up while
  // the later ones connect. Entries whose creation failed are null.
  for (PeerClient* c : clients)
    if (c) {
      client_disconnect(c);
      client_release_for_traffic(c);
    }
  std::remove(units.c_str());
  return failures ? 1 : 0;
}
