#pragma once
// What the simulated rendezvous server and the simulated cameras say to each other (our own
// signalling, beside the engine's messages on the same UDP port 65200), and the deployment keys
// both read from the engine configuration. Layouts: testing/README.md, section p2p_server_sim.
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_wire.h"

namespace sim {

inline constexpr uint8_t kRegister = 230;    // camera -> server, every second per device
inline constexpr uint8_t kRegistered = 231;  // server -> camera
inline constexpr uint8_t kAppWaiting = 232;  // server -> camera: an app asks for the device

// Keys and servers of one deployment (the engine configuration file and its init string).
struct Deployment {
  qv_key_material km{};
  qv_msg_key key{};
  std::vector<std::string> servers;  // the engine init string's server addresses
};
// False with one sentence in `error` when the file or its init string is unusable.
bool loadDeployment(const std::string &path, Deployment &out, std::string &error);
// The device's prefix and number from its id (check code verified); false for a bad id.
bool parseDeviceId(const Deployment &d, const std::string &id, qv_ident &out);
// The id written out again: "PREFIX-NNNNNNNN-CODE".
std::string deviceIdText(const Deployment &d, const qv_ident &id);

struct Register {
  qv_ident id;  // aid 0
  uint32_t d_ver = 0, p_ver = 0;
  bool full = false;  // the device has no session left
};
size_t buildRegister(qv_bytes_out out, const qv_msg_key &key, const Register &m);
bool parseRegister(qv_bytes_in msg, const qv_msg_key &key, Register &m);

size_t buildRegistered(qv_bytes_out out, const qv_msg_key &key, const qv_ident &id);
bool parseRegistered(qv_bytes_in msg, const qv_msg_key &key, qv_ident &id);

struct AppWaiting {
  qv_ident id;  // the app session's aid
  uint32_t token = 0;
  uint8_t sock_idx = 0;  // which of the app's sockets the address belongs to
  uint8_t ip[4] = {};
  uint16_t port = 0;
  uint8_t cmode = 0;
  uint32_t version = 0, uid = 0;
};
size_t buildAppWaiting(qv_bytes_out out, const qv_msg_key &key, const AppWaiting &m);
bool parseAppWaiting(qv_bytes_in msg, const qv_msg_key &key, AppWaiting &m);

}  // namespace sim
