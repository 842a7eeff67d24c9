/*
 * Converts connection states to names for display or logs, and plugin numbers to client states.
 */
#include "zsdk/camera_enums.h"

const char *connectStateName(CameraConnectState state) {
  // Must stay in the order of CameraConnectState, whose value is the index.
  static const char *const names[] = {"connecting", "logging", "connected", "timeout", "disconnect",
                                      "password",   "maxUser", "offline",   "illegal", "none"};
  const auto index = static_cast<unsigned>(state);
  return index < sizeof names / sizeof names[0] ? names[index] : "?";
}

ClientConnectState clientConnectStateOf(int64_t number) {
  // Compared in 64 bits before the cast, so 4294967299 is not cut down to 3, which is ONLINE.
  if (number < 0 || number > static_cast<int64_t>(ClientConnectState::CONNECT_STATUS_REMOVE_CLOSE))
    return ClientConnectState::CONNECT_STATUS_INVALID_CLIENT;
  return static_cast<ClientConnectState>(number);
}
