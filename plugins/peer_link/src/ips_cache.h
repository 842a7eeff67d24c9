#pragma once
// The server-address cache: the own engine reports, per device id, the text of its servers; the
// latest text per device is kept in "ips.map" (folder "peer_link" under the local application
// data folder) and handed to the next connect of that device.
//
// File: one line per device, sorted by id: id bytes, TAB, address text, LF. Rewritten whole for
// every report, through a temporary file and a rename, so a reader never sees half a file.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "client/peer_client.h"

namespace peer_link {

// Writes the reports one by one on its own thread, so reporting threads never touch the disk.
class IpsCacheWorker {
 public:
  IpsCacheWorker();   // starts the thread (throws std::system_error when it cannot)
  ~IpsCacheWorker();  // stop()
  IpsCacheWorker(const IpsCacheWorker&) = delete;
  IpsCacheWorker& operator=(const IpsCacheWorker&) = delete;

  // Any thread. Dropped once stop() began.
  void enqueue(std::string deviceId, std::string addresses);
  // Writes what is queued, then ends the thread.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// The worker that onServerIps feeds (null: reports are dropped).
void setIpsCacheWorker(IpsCacheWorker* worker);
// The info callback of the P2P API layer.
void onServerIps(const char* deviceId, const char* addresses);

// The station's local store root (store_folders::localAppData), else the current folder; then
// "peer_link/ips.map".
std::filesystem::path ipsCachePath();
std::map<std::string, std::string> loadCachedIps();
void saveCachedIps(const char* deviceId, const char* addresses);
// The cached text of the client's current device id; empty when there is none.
std::string cachedIpsFor(PeerClient* client);

}  // namespace peer_link
