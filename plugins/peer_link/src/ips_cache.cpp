#include "ips_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "plugin_log.h"
#include "store_folders/store_folders.h"

namespace peer_link {

namespace {

const char* const kSaveFunction = "peer_link::saveCachedIps";

std::atomic<IpsCacheWorker*> g_worker{nullptr};
// Orders the rewrites of this process: each reads the file, changes one line and writes it back.
// Connects read without it: a rewrite replaces the file with a rename, so a reader sees the old
// file or the new one whole, and never waits behind a rewrite whose disk is slow (fsync).
std::mutex g_fileMutex;

std::map<std::string, std::string> readMap(const std::filesystem::path& path) {
  std::map<std::string, std::string> map;
  std::ifstream in(path, std::ios::binary);
  if (!in) return map;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const size_t tab = all.find('\t', at);
    if (tab != std::string::npos && tab > at && tab < end)
      map[all.substr(at, tab - at)] = all.substr(tab + 1, end - tab - 1);
    at = end + 1;
  }
  return map;
}

bool writeAll(int fd, const std::string& text) {
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= size_t(n);
  }
  return true;
}

// The whole map into a temporary file beside the cache, then renamed over it.
bool writeLocked(const std::filesystem::path& path, const std::map<std::string, std::string>& map) {
  std::string text;
  for (const auto& [id, addresses] : map) text += id + '\t' + addresses + '\n';
  std::string temporary = path.string() + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    PEER_LINK_LOG(kSaveFunction, "open ips cache file failed");
    return false;
  }
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    PEER_LINK_LOG(kSaveFunction, "write ips cache file failed:%d", errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

IpsCacheWorker::IpsCacheWorker() : thread_([this] { run(); }) {}

IpsCacheWorker::~IpsCacheWorker() { stop(); }

void IpsCacheWorker::enqueue(std::string deviceId, std::string addresses) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    queue_.emplace_back(std::move(deviceId), std::move(addresses));
  }
  wake_.notify_one();
}

void IpsCacheWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void IpsCacheWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
    if (queue_.empty()) return;  // stopping, and everything is written
    auto [deviceId, addresses] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    saveCachedIps(deviceId.c_str(), addresses.c_str());
    lock.lock();
  }
}

void setIpsCacheWorker(IpsCacheWorker* worker) { g_worker.store(worker); }

void onServerIps(const char* deviceId, const char* addresses) {
  if (!deviceId || !*deviceId || !addresses || !*addresses) return;
  if (IpsCacheWorker* worker = g_worker.load()) worker->enqueue(deviceId, addresses);
}

std::filesystem::path ipsCachePath() {
  std::filesystem::path base = store_folders::localAppData();
  if (base.empty()) base = ".";
  return base / "peer_link" / "ips.map";
}

std::map<std::string, std::string> loadCachedIps() { return readMap(ipsCachePath()); }

void saveCachedIps(const char* deviceId, const char* addresses) {
  if (!deviceId || !*deviceId || !addresses || !*addresses) return;
  // A tab or line feed in the id, or a line feed in the text, would write lines that set the
  // servers of another device.
  if (std::strpbrk(deviceId, "\t\n") || std::strchr(addresses, '\n')) {
    PEER_LINK_LOG(kSaveFunction, "ips cache report dropped: line break or tab");
    return;
  }
  std::lock_guard<std::mutex> lock(g_fileMutex);
  const std::filesystem::path path = ipsCachePath();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    PEER_LINK_LOG(kSaveFunction, "create ips cache directory failed:%d", error.value());
    return;
  }
  std::map<std::string, std::string> map = readMap(path);
  map[deviceId] = addresses;
  writeLocked(path, map);
}

std::string cachedIpsFor(PeerClient* client) {
  char deviceId[64] = {};
  if (!client || !client_copy_id(client, deviceId, sizeof deviceId) || !deviceId[0]) return {};
  const std::map<std::string, std::string> map = loadCachedIps();
  auto found = map.find(deviceId);
  return found == map.end() ? std::string() : found->second;
}

}  // namespace peer_link
