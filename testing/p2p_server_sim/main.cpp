// p2p_server_sim: a rendezvous server of the own P2P engine on one loopback address.
//   p2p_server_sim --engine-config FILE --address 127.0.0.2 [--log FILE] [--relay IP ...] [--silent-udp]
//                  [--cloud http://127.0.0.1:PORT]
// Cameras (camera_sim's engine side) register their devices with it; an app's connection-data
// request (kind 119) is answered with the device's state and address, and the camera is told
// where the app is so that both sides punch. The same requests are answered over TCP (port 65527).
// With --cloud, the fake cloud hears when a device comes online here or goes offline.
// The first stdout line is "listening server ADDRESS".
#include "cloud_post.h"
#include "cloud_presence.h"
#include "sim_signal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kOnlineWindowMs = 3000;  // a device counts as online this long after it registered

// The handler does no more than set this flag, the kind of object a signal handler may write.
// Server::run() looks at it on each pass.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Ages and timeouts are measured on the steady clock, so setting the system time cannot make
// devices drop out or stay online.
uint64_t nowMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What is known of one device. An entry is created by a registration or by --offline and is kept
// after the device goes offline, so that state queries can still be given the time it left.
struct Device {
  sockaddr_in addr{};
  uint32_t dVer = 0, pVer = 0;
  bool full = false;
  bool online = false;
  uint64_t lastSeen = 0;       // steady ms
  int64_t registeredAtMs = 0;  // wall-clock ms of the latest registration, what the cloud is told
  uint64_t offlineSince = 0;   // Unix seconds; 0 while online
  std::string idText;          // the full device id, once the cloud is told of it
};

struct ServerOptions {
  std::vector<std::array<uint8_t, 4>> relays;  // relay candidates named to apps
  bool silentUdp = false;                      // apps' UDP requests go unanswered
  // --offline ID=SECONDS: devices known offline since that many seconds before the start
  std::vector<std::pair<std::string, uint64_t>> offline;
  int cloudPort = 0;  // --cloud: the fake cloud on 127.0.0.1 hears of devices coming and going
};

// One thread serves everything: run() waits on the UDP socket, the TCP listener and the accepted
// connections, and passes each message to a handler chosen by its kind byte. Registrations fill
// devices_, the requests of apps read it, and sweep() marks silent devices offline. Because only
// this thread touches the maps, they need no lock; cloud_ alone has a thread of its own.
class Server {
 public:
  Server(sim::Deployment deployment, std::string address, int fd, int tcpFd, ServerOptions options, std::FILE *log)
      : d_(std::move(deployment)),
        address_(std::move(address)),
        fd_(fd),
        tcpFd_(tcpFd),
        options_(std::move(options)),
        log_(log) {
    inet_pton(AF_INET, address_.c_str(), ownIp_);
    // Reads the member options_, since the parameter of the same content has been moved from by
    // now.
    if (options_.cloudPort > 0) cloud_ = std::make_unique<sim::CloudPresence>(options_.cloudPort, address_);
    const uint64_t now = uint64_t(std::time(nullptr));
    for (const auto &[id, seconds] : options_.offline) {
      qv_ident ident{};
      if (!sim::parseDeviceId(d_, id, ident)) continue;
      Device &dev = devices_[key(ident)];
      dev.online = false;
      // With now = 1700000000 and 60 seconds the device left at 1699999940. A span reaching back
      // past the epoch gives 1, because 0 already means online or never seen.
      dev.offlineSince = seconds < now ? now - seconds : 1;
    }
  }

  // False when an --offline id is not one of this deployment.
  bool offlineIdsValid() const {
    for (const auto &[id, seconds] : options_.offline) {
      qv_ident ident{};
      if (!sim::parseDeviceId(d_, id, ident)) return false;
    }
    return true;
  }

  void run() {
    uint8_t buf[1500];
    while (!g_stop) {
      // Built anew on each pass because connections come and go in between. The first two places
      // are fixed, and the loop below counts on connections starting at index 2.
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
      for (auto &[fd, pending] : conns_) fds.push_back({fd, POLLIN, 0});
      // The 100 ms limit lets the stop flag and sweep() get their turn without traffic; a silent
      // device is thus noticed soon after its 3000 ms have passed.
      if (poll(fds.data(), fds.size(), 100) > 0) {
        if (fds[0].revents & POLLIN) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
          if (n > 0) onDatagram(qv_bytes_in(buf, size_t(n)), from);
        }
        if (tcpFd_ >= 0 && (fds[1].revents & POLLIN)) {
          int c = accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
          // Indexing creates an empty buffer for the connection. It is polled from the next pass
          // on, as fds was filled before.
          if (c >= 0) conns_[c];
        }
        // Goes through the fds copy rather than conns_, because onTcpReadable may erase the
        // connection it is called for.
        for (size_t i = 2; i < fds.size(); ++i)
          if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) onTcpReadable(fds[i].fd);
      }
      sweep();
    }
    // Closes the accepted connections only; the two sockets passed to the constructor are closed
    // by main().
    for (auto &[fd, pending] : conns_) close(fd);
  }

 private:
  // The prefix fills the upper 32 bits and the device number the lower ones, so the same device
  // maps to one entry whatever aid a request carries. The prefix is copied in host byte order,
  // which also shows in the "device" numbers of the log.
  static uint64_t key(const qv_ident &id) {
    uint32_t prefix;
    std::memcpy(&prefix, id.prefix, 4);
    return uint64_t(prefix) << 32 | id.devnum;
  }

  static std::string text(const sockaddr_in &a) {
    char ip[16];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }

  // Writes one JSON object per line and flushes it at once, so that a test can read the events
  // while the server is running. Without --log this does nothing.
  void logLine(nlohmann::json entry) {
    if (!log_) return;
    entry["tm"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::fprintf(log_, "%s\n", entry.dump().c_str());
    std::fflush(log_);
  }

  // Sends from the bound socket, so the peer sees the answer come from the address it wrote to. A
  // length of 0 sends nothing, which lets the builders' results be passed in directly.
  void sendTo(const uint8_t *data, size_t len, const sockaddr_in &to) {
    if (len) sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }

  // Devices that stopped registering go offline; the moment is kept for the state answers.
  void sweep() {
    uint64_t now = nowMs();
    for (auto &[k, dev] : devices_)
      if (dev.online && now - dev.lastSeen > kOnlineWindowMs) {
        // Clearing the flag makes this happen once per absence; the next registration sets it
        // again.
        dev.online = false;
        // Dated back to the last registration rather than to this check: after 3050 ms of silence
        // the whole seconds, 3, are subtracted from the current time.
        dev.offlineSince = uint64_t(std::time(nullptr)) - (now - dev.lastSeen) / 1000;
        logLine({{"event", "offline"}, {"device", k}});
        // idText is filled by then, since with a cloud the registration that brought the device
        // online has set it.
        if (cloud_) cloud_->report(dev.idText, false, dev.registeredAtMs);
      }
    // Forgetting a notice after 30 s allows the same app socket to be announced to the camera
    // again.
    for (auto it = notified_.begin(); it != notified_.end();)
      it = now - it->second > 30000 ? notified_.erase(it) : std::next(it);
  }

  // The first byte is the kind; run() passes on only datagrams of at least one byte. Kinds not
  // listed are dropped without an answer.
  void onDatagram(qv_bytes_in msg, const sockaddr_in &from) {
    switch (msg[0]) {
      case sim::kRegister:
        onRegister(msg, from);
        break;
      case 119:
        // --silent-udp mutes this kind and 121 only. Cameras still register, and the TCP side
        // still answers, so an app can be tested on its TCP path.
        if (!options_.silentUdp) onSdpRequest(msg, from);
        break;
      case 41:
        logLine({{"event", "relay_notice"}, {"from", text(from)}});
        break;
      case 46:
        onRelayDevRequest(msg, from);
        break;
      case 124:
        onOnlineNotice(msg, from);
        break;
      case 121:
        if (!options_.silentUdp) onStateQuery(msg, from);
        break;
      case 44:
      case 74:
        logLine({{"event", "report"}, {"kind", msg[0]}, {"from", text(from)}});
        break;
      default:
        break;
    }
  }

  void onRegister(qv_bytes_in msg, const sockaddr_in &from) {
    sim::Register r;
    if (!sim::parseRegister(msg, d_.key, r)) return;
    Device &dev = devices_[key(r.id)];
    // Has to be read before online is set below, or the change from offline to online would be
    // lost.
    const bool cameOnline = !dev.online;
    // A repeated registration from the same address is not logged; a first one, a return or a
    // changed address is.
    bool fresh = cameOnline || text(dev.addr) != text(from);
    dev.addr = from;
    dev.dVer = r.d_ver;
    dev.pVer = r.p_ver;
    dev.full = r.full;
    dev.online = true;
    dev.lastSeen = nowMs();
    dev.registeredAtMs = wallMs();
    dev.offlineSince = 0;
    if (fresh) logLine({{"event", "register"}, {"device", key(r.id)}, {"addr", text(from)}});
    // The cloud hears only of the change to online, not of each repeated registration.
    if (cameOnline && cloud_) {
      if (dev.idText.empty()) dev.idText = sim::deviceIdText(d_, r.id);
      cloud_->report(dev.idText, true, dev.registeredAtMs);
    }
    uint8_t out[QV_SEAL_LEN];
    // Repeated registrations are acknowledged too, and the answer goes out after the device's
    // entry is up to date.
    sendTo(out, sim::buildRegistered(out, d_.key, r.id), from);
  }

  // Null covers both a device never seen and one that went offline. The pointer stays good while
  // other devices are added, because std::map does not move its entries.
  Device *onlineDevice(const qv_ident &id) {
    auto it = devices_.find(key(id));
    return it != devices_.end() && it->second.online ? &it->second : nullptr;
  }

  // For a device that can be reached the app gets two datagrams: status 1 with this server, the
  // versions and the relays, then status 4 with the camera's own address. A device that is missing
  // or full gets a single answer, status 0 or 5.
  void onSdpRequest(qv_bytes_in msg, const sockaddr_in &from) {
    qv_sdp_req req;
    if (!qv_parse_sdp_req(msg, d_.key, req)) return;
    Device *dev = onlineDevice(req.id);
    logLine({{"event", "sdp"},
             {"aid", req.id.aid},
             {"sock", req.sock_idx},
             {"from", text(from)},
             {"known", dev != nullptr}});
    qv_sdp_ans a{};
    a.svr_idx = req.svr_idx;
    uint8_t out[128];
    if (!dev) {
      a.status = 0;  // not here: the device never registered or went offline
      sendTo(out, qv_build_sdp_ans(out, a), from);
      return;
    }
    if (dev->full) {
      a.status = 5;
      sendTo(out, qv_build_sdp_ans(out, a), from);
      return;
    }
    // The camera hears of the app first, so that its hole bytes meet the app's.
    uint64_t note = uint64_t(req.id.aid) << 1 | (req.sock_idx & 1);
    // An app that repeats its request is answered each time, but the camera is told once per aid
    // and socket until sweep() drops the note.
    if (!notified_.count(note)) {
      notified_[note] = nowMs();
      sim::AppWaiting w;
      w.id = req.id;
      w.token = req.token;
      w.sock_idx = req.sock_idx;
      std::memcpy(w.ip, &from.sin_addr, 4);
      w.port = ntohs(from.sin_port);
      w.cmode = req.cmode;
      w.version = req.version;
      w.uid = req.uid;
      uint8_t sig[64];
      sendTo(sig, sim::buildAppWaiting(sig, d_.key, w), dev->addr);
    }
    a.a_wk = true;
    a.online_count = 1;
    std::memcpy(a.online[0], ownIp_, 4);
    a.has_versions = true;
    a.status = 1;
    a.p_ver = dev->pVer;
    a.d_ver = dev->dVer;
    a.fast = 9;  // no fast server here
    // More --relay options than the answer has room for are cut off here, so the copy below stays
    // inside the candidates array.
    a.candidate_count = uint8_t(std::min<size_t>(options_.relays.size(), QV_MAX_RELAY_CANDIDATES));
    for (size_t i = 0; i < a.candidate_count; ++i) std::memcpy(a.candidates[i], options_.relays[i].data(), 4);
    sendTo(out, qv_build_sdp_ans(out, a), from);
    // The same structure is reused for the second answer, so the relay list is emptied; the
    // server, version and index fields carry over.
    a.candidate_count = 0;
    a.status = 4;
    // Indexes 0 to 2 are kept and larger ones use slot 2, so 5 becomes 2.
    a.addr_slot = uint8_t(req.svr_idx < 3 ? req.svr_idx : 2);
    a.dev_sock = req.sock_idx & 1;
    a.dev_port = ntohs(dev->addr.sin_port);
    std::memcpy(a.dev_ip, &dev->addr.sin_addr, 4);
    sendTo(out, qv_build_sdp_ans(out, a), from);
  }

  // ---- TCP (port 65527): requests are [u16 length][body], answers one write each -----------

  void onTcpReadable(int fd) {
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // 0 means the peer closed; would-block and interrupted are no errors and leave the connection
    // as it is. The buffer is erased together with the descriptor, because the system may give the
    // same number to a later connection, which must start empty.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close(fd);
      conns_.erase(fd);
      return;
    }
    if (n < 0) return;
    std::vector<uint8_t> &in = conns_[fd];
    in.insert(in.end(), buf, buf + n);
    // One read may bring part of a request or several at once, so bytes collect in the buffer and
    // every complete request is taken off its front.
    while (in.size() >= 2) {
      // The length is little-endian and does not count its own two bytes: 05 01 means 5 + 256 =
      // 261, so 263 bytes must be there.
      size_t len = 2 + size_t(in[0] | in[1] << 8);
      if (in.size() < len) break;
      onTcpRequest(fd, qv_bytes_in(in.data(), len));
      // Removed only after the handler returns, since the message it was given is a view into this
      // buffer.
      in.erase(in.begin(), in.begin() + long(len));
    }
  }

  void onTcpRequest(int fd, qv_bytes_in msg) {
    // A body of length 0 leaves just the two length bytes and has no kind byte at index 2.
    if (msg.size() < 3) return;
    uint8_t out[256];
    // Stays 0 for the kinds that get no answer, and the send at the end is then skipped.
    size_t n = 0;
    switch (msg[2]) {
      // The TCP form of the connection request: everything fits in one answer, with status 1 when
      // the device can be reached, 5 when it is full and 0 when it is not here. The notice to the
      // camera still goes out over UDP, and unlike the UDP form it is sent for every request.
      case 37: {
        qv_tcp_sdp_req req;
        if (!qv_parse_tcp_sdp_req(msg, d_.key, req)) return;
        Device *dev = onlineDevice(req.id);
        logLine({{"event", "tcp_sdp"}, {"aid", req.id.aid}, {"known", dev != nullptr}});
        qv_tcp_sdp_ans a{};
        a.svr_idx = req.svr_idx;
        if (dev && !dev->full) {
          sim::AppWaiting w;
          w.id = req.id;
          w.token = req.token;
          w.cmode = req.cmode;
          w.version = req.version;
          w.uid = req.uid;
          uint8_t sig[64];
          sendTo(sig, sim::buildAppWaiting(sig, d_.key, w), dev->addr);
          a.status = 1;
          a.is_wk = true;
          a.online_count = 1;
          std::memcpy(a.online[0], ownIp_, 4);
          a.p_ver = dev->pVer;
          a.d_ver = dev->dVer;
        } else {
          a.status = dev ? 5 : 0;
        }
        // The addresses are laid end to end so that they can be viewed as 4-byte arrays: two
        // relays make 8 bytes and a view of two entries. The vector must live until the answer is
        // built, and any status but 1 names no relays.
        std::vector<uint8_t> relays;
        for (const auto &r : options_.relays) relays.insert(relays.end(), r.begin(), r.end());
        n = qv_build_tcp_sdp_ans(out, a,
                                 std::span<const uint8_t[4]>(reinterpret_cast<const uint8_t(*)[4]>(relays.data()),
                                                             a.status == 1 ? options_.relays.size() : 0));
        break;
      }
      case 38: {
        qv_tcp_ntfy_srlys m;
        if (!qv_parse_tcp_ntfy_srlys(msg, m)) return;
        logLine({{"event", "tcp_relay_notice"}, {"aid", m.id.aid}, {"relays", m.count}});
        qv_tcp_sdp_ans a{};
        a.status = 2;  // the device goes to the relay: so does the app
        n = qv_build_tcp_sdp_ans(out, a, {});
        break;
      }
      case 39: {
        qv_ident id;
        uint8_t idx = 0;
        if (!qv_parse_tcp_state_req(msg, d_.key, id, idx)) return;
        // Looks in the map itself instead of using onlineDevice, because a device that is offline
        // still has an offline time to report.
        auto it = devices_.find(key(id));
        bool online = it != devices_.end() && it->second.online;
        qv_tcp_state_ans a{};
        a.state = online ? 3 : 2;
        a.svr_idx = idx;
        a.online = online;
        a.status = online ? 1 : 0;
        a.offline_time = it != devices_.end() ? it->second.offlineSince : 0;
        n = qv_build_tcp_state_ans(out, a);
        logLine({{"event", "tcp_state"}, {"device", key(id)}, {"online", online}});
        break;
      }
      case 9:
        logLine({{"event", "report"}, {"kind", 9}, {"tcp", true}});
        break;
      default:
        break;
    }
    // If the app has already hung up, MSG_NOSIGNAL makes this an error return instead of a
    // SIGPIPE; the closed connection is then cleaned up by onTcpReadable.
    if (n) send(fd, out, n, MSG_NOSIGNAL);
  }

  // No relay devices here.
  void onRelayDevRequest(qv_bytes_in msg, const sockaddr_in &from) {
    qv_rdev_req req;
    if (!qv_parse_rdev_req(msg, d_.key, req)) return;
    // The answer is left zeroed, and the request is parsed only to decide whether it deserves one.
    qv_rdev_ans a{};
    uint8_t out[16];
    sendTo(out, qv_build_rdev_ans(out, a), from);
  }

  // Acknowledges the notice by returning its index and leaves the device table alone; only
  // registrations bring a device online.
  void onOnlineNotice(qv_bytes_in msg, const sockaddr_in &from) {
    qv_ident id;
    uint8_t idx = 0;
    if (!qv_parse_online_ntfy(msg, d_.key, id, idx)) return;
    uint8_t out[4];
    sendTo(out, qv_build_online_ack(out, idx), from);
  }

  // State byte 3 online, 2 offline; status 1 online, 0 offline; the offline time is the Unix
  // second the device went offline (0 while online or never seen).
  void onStateQuery(qv_bytes_in msg, const sockaddr_in &from) {
    qv_ident id;
    uint8_t idx = 0;
    if (!qv_parse_state_qry(msg, d_.key, id, idx)) return;
    // find() rather than indexing, so that asking about an unknown device does not add it to the
    // table.
    auto it = devices_.find(key(id));
    bool online = it != devices_.end() && it->second.online;
    qv_state_ans a{};
    a.extra_value = online ? 3 : 2;
    a.svr_idx = idx;
    a.online = online;
    a.state_value = online ? 1 : 0;
    a.offline_time = it != devices_.end() ? it->second.offlineSince : 0;
    uint8_t out[64];
    sendTo(out, qv_build_state_ans(out, a), from);
  }

  sim::Deployment d_;
  std::string address_;
  uint8_t ownIp_[4] = {};
  int fd_;
  int tcpFd_;
  ServerOptions options_;
  std::map<int, std::vector<uint8_t>> conns_;  // TCP connections and their unread bytes
  std::FILE *log_;
  std::map<uint64_t, Device> devices_;
  std::map<uint64_t, uint64_t> notified_;  // (aid, socket) -> when the camera was told
  std::unique_ptr<sim::CloudPresence> cloud_;
};

// The text is printed before returning, so callers may pass the c_str() of a temporary string.
int usage(const char *why) {
  std::fprintf(stderr,
               "p2p_server_sim: %s\nusage: p2p_server_sim --engine-config FILE --address IP [--log FILE] "
               "[--relay IP ...] [--silent-udp] [--offline ID=SECONDS ...] [--cloud http://127.0.0.1:PORT]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string configPath, address, logPath;
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Handled before the check for a value, because this is the one option without one.
    if (arg == "--silent-udp") {
      options.silentUdp = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--engine-config")
      configPath = value;
    else if (arg == "--address")
      address = value;
    else if (arg == "--log")
      logPath = value;
    else if (arg == "--offline") {
      const size_t eq = value.find('=');
      char *end = nullptr;
      const unsigned long long seconds = eq == std::string::npos ? 0 : std::strtoull(value.c_str() + eq + 1, &end, 10);
      // "ID=60" passes; "60", "=60", "ID=" and "ID=6s" are refused. The test for a missing '='
      // comes first, since end is still null in that case and must not be read.
      if (eq == std::string::npos || eq == 0 || end == value.c_str() + eq + 1 || *end != '\0')
        return usage("--offline takes ID=SECONDS");
      options.offline.emplace_back(value.substr(0, eq), uint64_t(seconds));
    } else if (arg == "--cloud") {
      options.cloudPort = sim::cloudPort(value);
      if (options.cloudPort == 0) return usage("--cloud takes the fake cloud's origin, http://127.0.0.1:PORT");
    } else if (arg == "--relay") {
      std::array<uint8_t, 4> ip{};
      if (inet_pton(AF_INET, value.c_str(), ip.data()) != 1) return usage("--relay takes an IPv4 address");
      options.relays.push_back(ip);
    } else
      return usage(("unknown option " + arg).c_str());
  }
  if (configPath.empty() || address.empty()) return usage("--engine-config and --address are required");
  in_addr probe{};
  if (inet_pton(AF_INET, address.c_str(), &probe) != 1 || (ntohl(probe.s_addr) >> 24) != 127)
    return usage("the address must be a loopback IPv4 address (127.x.x.x)");
  sim::Deployment deployment;
  std::string error;
  if (!sim::loadDeployment(configPath, deployment, error)) {
    std::fprintf(stderr, "p2p_server_sim: %s\n", error.c_str());
    return 1;
  }
  std::FILE *log = nullptr;
  // Opened for appending, so lines already in the file are kept.
  if (!logPath.empty() && !(log = std::fopen(logPath.c_str(), "ab"))) return usage("the log file cannot be opened");

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(QV_PORT_SERVER);
  addr.sin_addr = probe;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "p2p_server_sim: cannot listen on %s:%d: %s\n", address.c_str(), QV_PORT_SERVER,
                 std::strerror(errno));
    return 1;
  }
  int tcpFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind the TCP port again while connections of the previous run are
  // still in TIME_WAIT.
  setsockopt(tcpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only the port changes; the family and the address are those of the UDP socket.
  addr.sin_port = htons(QV_PORT_TCP_SERVER);
  if (bind(tcpFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(tcpFd, 16) != 0) {
    std::fprintf(stderr, "p2p_server_sim: cannot listen on TCP %s:%d: %s\n", address.c_str(), QV_PORT_TCP_SERVER,
                 std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Tests and benchmarks start us as a child: never outlive them, also when they are killed
  // (a server left behind holds its address and answers the next run's cameras).
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Printed only after both sockets are bound, so a parent that waits for this line can send at
  // once; early datagrams wait in the socket until run() reads them. The flush is needed because
  // output to a pipe is buffered.
  std::printf("listening server %s\n", address.c_str());
  std::fflush(stdout);
  Server server(std::move(deployment), address, fd, tcpFd, std::move(options), log);
  if (!server.offlineIdsValid()) {
    std::fprintf(stderr, "p2p_server_sim: an --offline id is not a device id of this deployment\n");
    return 1;
  }
  server.run();
  // The sockets and the log can be closed while the Server object still exists, because its loop
  // has ended and its destruction uses none of them.
  close(tcpFd);
  close(fd);
  if (log) std::fclose(log);
  return 0;
}
