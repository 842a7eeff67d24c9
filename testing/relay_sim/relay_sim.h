#pragma once
// A simulated relay server on one loopback address: UDP port 65000 (relay check, relay port) with
// one relay port per session, and TCP port 65526 (TCP relay login and records). It forwards every
// session to the camera named by `device` (the camera's relay port, see testing/README.md).
// Runs on a thread of its own; the relay_sim program wraps it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace relaysim {

// Messages between the relay and the camera (ours; the app side is the engine's own protocol).
inline constexpr uint8_t kOpen = 200;     // relay -> camera: [200][aid][prefix 4][number][link kind]
inline constexpr uint8_t kOpenAck = 201;  // camera -> relay: [201][aid]

// How the relay answers a TCP login.
enum class LoginAnswer {
  normal,  // the 4-byte version at once; the first record once the camera took the session
  split,   // the version in two segments of 2 bytes, 50 ms apart
  joined,  // once the camera took the session: the version and the first record in one segment
  zero,    // the value 0 (a refused login); the connection stays open
};

struct Options {
  std::string address = "127.0.0.4";
  std::string engineConfig;                  // deployment configuration (message key and app number)
  std::string device;                        // "IP:PORT" of the camera's relay port; empty: nobody to reach
  bool checkPort = false;                    // the first probe of a session gets 72 ("check port")
  uint8_t bfb = 10;                          // load figure in the relay check answer
  std::vector<std::array<uint8_t, 4>> sons;  // relay servers named in the check answer
  uint32_t rver = 20250101;
  LoginAnswer login = LoginAnswer::normal;
  std::string logPath;  // JSON lines; empty: no log
};

class RelaySim {
 public:
  RelaySim();
  ~RelaySim();
  RelaySim(const RelaySim&) = delete;
  RelaySim& operator=(const RelaySim&) = delete;

  // Binds both ports and starts the thread; false with one sentence in `error`.
  bool start(const Options& options, std::string& error);
  void stop();
  // Closes every TCP connection of the app side (a lost TCP link) and tells the camera.
  void dropTcp();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool parseLoginAnswer(const std::string& text, LoginAnswer& out);

}  // namespace relaysim
