#pragma once
// The enumerations that cross the device SDK's boundary. Their order is their index, which is
// what cameras, the P2P plugin and the owners compare.
#include <cstdint>

enum class CameraConnectState {
  connecting,
  logging,
  connected,
  timeout,
  disconnect,
  password,
  maxUser,
  offline,
  illegal,
  none,
};

// The P2P client's state; the index is the number the P2P plugin answers and sends.
enum class ClientConnectState {
  CONNECT_STATUS_INVALID_CLIENT,
  CONNECT_STATUS_CONNECTING,
  CONNECT_STATUS_INITIALING,
  CONNECT_STATUS_ONLINE,
  CONNECT_STATUS_CONNECT_FAILED,
  CONNECT_STATUS_DISCONNECT,
  CONNECT_STATUS_INVALID_ID,
  CONNECT_STATUS_OFFLINE,
  CONNECT_STATUS_CONNECT_TIMEOUT,
  CONNECT_STATUS_MAX_SESSION,
  CONNECT_STATUS_MAX,
  CONNECT_STATUS_REMOVE_CLOSE,
};

// The number the stream and resolution commands send.
enum class VideoResolution { high = 1, general = 2, low = 4, superHD = 100 };

// The index is the camera's "flip" value.
enum class VideoDirection { none, mirror, flip, mirrorAndFlip };

enum class DeviceWakeupState { offline, deepSleep, sleep, online, poweroff, microPower, lowPowerOff };

// The index is the "operator" number of a cellular camera's reply.
enum class MobileNetwork { none, china_mobile, china_unicom, china_telecom };

const char *connectStateName(CameraConnectState state);
// A plugin state number outside 0..11 is taken as CONNECT_STATUS_INVALID_CLIENT.
ClientConnectState clientConnectStateOf(int64_t number);
