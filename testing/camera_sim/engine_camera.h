#pragma once
// The engine side of the simulated camera: one or more devices, each with its id, password and
// own UDP socket. A device registers with the deployment's rendezvous servers, answers the LAN
// hole broadcast, punches towards an app the server names and confirms the P2P channel; every
// link then carries the camera's channels over the engine's transport.
#include "camera_service.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

struct EngineDeviceOptions {
  std::string id;
  std::string password;
  // --device-status KEY=VALUE after the device's --id: its own answers, over those of --status
  // (one camera of several has a memory card, the others none).
  std::vector<std::pair<std::string, std::string>> statusOverrides{};
};

struct EngineCameraOptions {
  std::string configPath;  // the engine's deployment configuration
  std::vector<EngineDeviceOptions> devices;
  std::string user = "admin";
  uint32_t deviceVersion = 20261103;  // d.ver the devices report
  int maxSessions = 4;                // links per device; more are refused ("session max")
  bool lan = true;                    // answer the LAN hole broadcast
  bool hole = true;                   // punch towards apps (false: only relays reach the camera)
  int relayPort = -1;                 // UDP port on 127.0.0.1 where relays open sessions; -1 none
  uint64_t restartMs = 0;             // how long a restarting device stays away (CameraState)
  std::vector<std::pair<std::string, std::string>> statusOverrides;  // --status KEY=VALUE
  std::set<std::string> silentCgis;                                  // --silent-cgi NAME
  std::function<void(const std::string &)> cardErased;               // each device's, see CameraAccount
};

// Runs until SIGTERM or SIGINT (each link then gets a close notice). Prints one line
// "listening engine ID" per device first. Returns the process exit status.
int runEngineCameras(const EngineCameraOptions &options, const MediaSource &media, SimLog &log);
