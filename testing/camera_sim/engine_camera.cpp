/*
 * Runs the simulated devices on one epoll loop and one send thread. Hub::run() drains the UDP
 * sockets, picks a handler by the socket's tag and calls tick() about every 20 ms for
 * registrations, punches and dead links. An app gets its EngineLink by a LAN broadcast, by a
 * server's notice followed by a hole punch, or by a relay. The loop thread alone changes the link
 * lists, under linksMu_, and the send thread copies them under the same lock before each round;
 * pending apps and LAN sightings belong to the loop thread and need no lock.
 */
#include "engine_camera.h"

#include "engine_link.h"
#include "sim_signal.h"

#include "p2p/qv_p2p/qv_bytes.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr uint64_t kRegisterEveryMs = 1000;
constexpr uint64_t kPunchEveryMs = 100;
constexpr uint64_t kPendingMs = 10000;  // how long an app named by a server is punched towards
constexpr uint32_t kLibraryVersion = 20261103;

// The handler just sets this flag; run() tests it before each wait and does the whole shutdown on
// its own thread.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

constexpr uint64_t kRoundMs = 10;  // the send thread's round while a link has data
constexpr uint64_t kTickMs = 20;   // registrations, punches, deaths, the second's work
constexpr int kReceiveBatch = 16;  // datagrams taken from a socket per call

// The send thread paces in rounds of 10 ms while any link has something queued or in flight; a
// write then needs no wake, the next round takes it. Only a send thread asleep (nothing anywhere
// to send) is woken.
std::mutex g_wakeMu;
std::condition_variable g_wakeCv;
// Remembers a wake that comes while the send thread is still in a round. Without it, data queued
// between the round's end and the sleep would wait for the one-second time-out.
bool g_woken = false;
bool g_senderAsleep = false;
void wakeSender() {
  bool asleep;
  {
    std::lock_guard<std::mutex> lock(g_wakeMu);
    g_woken = true;
    asleep = g_senderAsleep;
  }
  // A send thread that is not asleep needs no notify: it tests g_woken under the same mutex before
  // it sleeps.
  if (asleep) g_wakeCv.notify_one();
}

std::string text(const sockaddr_in &a) {
  char ip[16];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool sameAddr(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Returns a bound, non-blocking socket that the caller owns, or -1. Port 0 lets the kernel choose
// a free port; shared allows other sockets to bind the same one.
int udpSocket(uint16_t port, bool shared) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An app a server named: where to punch, and what its session's key is made of.
struct PendingApp {
  uint32_t token = 0;
  uint32_t version = 0;
  // One address for each of the app's two sockets, indexed by the low bit of the notice's
  // sock_idx. Both have flags stay false when the server gave no address; the entry then still
  // holds the token a relay link needs.
  sockaddr_in addrs[2]{};
  bool have[2] = {false, false};
  uint64_t until = 0;
  uint64_t lastPunch = 0;
};

// State of one simulated camera. Its punched and LAN links all send through fd, so they are told
// apart by the peer's address; relay links use the hub's relay socket instead.
struct Device {
  EngineDeviceOptions options;
  CameraAccount account;
  qv_ident ident{};
  int fd = -1;
  uint16_t port = 0;
  // Earliest time of the next registration; 0 asks for one at the next tick.
  uint64_t nextRegister = 0;
  std::map<uint32_t, PendingApp> pending;  // by the app session's aid
  std::map<uint32_t, uint64_t> lanSeen;    // aids answered on the LAN
  std::vector<std::shared_ptr<EngineLink>> links;
};

class Hub {
 public:
  Hub(const EngineCameraOptions &options, const MediaSource &media, SimLog &log, sim::Deployment deployment)
      : options_(options), media_(media), log_(log), d_(std::move(deployment)) {}

  int run();

 private:
  bool open();
  void onDeviceDatagram(Device &dev, const uint8_t *data, size_t len, const sockaddr_in &from);
  void onLanDatagram(const uint8_t *data, size_t len, const sockaddr_in &from);
  void onAppWaiting(Device &dev, qv_bytes_in msg, const sockaddr_in &from);
  void onRelayDatagram(const uint8_t *data, size_t len, const sockaddr_in &from);
  void registerDevice(Device &dev, uint64_t now);
  void tick(uint64_t now);
  // Callers hold linksMu_, as it reads the link list.
  bool full(const Device &dev) const { return int(dev.links.size()) >= options_.maxSessions; }
  void startLink(Device &dev, const sockaddr_in &peer, uint8_t kind, uint32_t aid, uint32_t token, uint32_t version,
                 int fd = -1);
  void sendLoop();
  void sendTo(const Device &dev, const uint8_t *data, size_t len, const sockaddr_in &to) {
    if (len) sendto(dev.fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  bool fromServer(const sockaddr_in &from) const;

  // The options, media and log are references and must outlive the hub.
  const EngineCameraOptions &options_;
  const MediaSource &media_;
  SimLog &log_;
  sim::Deployment d_;
  std::vector<std::unique_ptr<Device>> devices_;
  int lanFds_[2] = {-1, -1};
  int relayFd_ = -1;  // sessions opened by relays (testing/README.md, relay_sim)
  int epoll_ = -1;
  int nextConn_ = 1;
  std::mutex linksMu_;  // guards every device's link list against the send thread
  std::atomic<bool> running_{true};
  uint64_t nextSecond_ = 0;
};

bool Hub::open() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  // The tag tells run() which socket is readable: the device's index, 1000 and 1001 for the LAN
  // ports, 2000 for the relay port. Device indexes must therefore stay below 1000.
  auto watch = [&](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  };
  for (size_t i = 0; i < options_.devices.size(); ++i) {
    auto dev = std::make_unique<Device>();
    dev->options = options_.devices[i];
    dev->account.user = options_.user;
    dev->account.password = dev->options.password;
    dev->account.deviceId = dev->options.id;
    dev->account.statusOverrides = options_.statusOverrides;
    // The device's own answers go after the common ones, which they are to override.
    dev->account.statusOverrides.insert(dev->account.statusOverrides.end(), dev->options.statusOverrides.begin(),
                                        dev->options.statusOverrides.end());
    dev->account.silentCgis = options_.silentCgis;
    dev->account.cardErased = options_.cardErased;
    dev->account.state->setRestartMs(options_.restartMs);
    if (!sim::parseDeviceId(d_, dev->options.id, dev->ident)) {
      std::fprintf(stderr, "camera_sim: '%s' is not a valid device id of this deployment\n", dev->options.id.c_str());
      return false;
    }
    dev->fd = udpSocket(0, false);
    if (dev->fd < 0) {
      std::fprintf(stderr, "camera_sim: cannot open a UDP socket: %s\n", std::strerror(errno));
      return false;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose, for the "listening" record.
    getsockname(dev->fd, reinterpret_cast<sockaddr *>(&a), &len);
    dev->port = ntohs(a.sin_port);
    watch(dev->fd, i);
    devices_.push_back(std::move(dev));
  }
  if (options_.relayPort > 0) {
    relayFd_ = udpSocket(uint16_t(options_.relayPort), false);
    if (relayFd_ < 0) {
      std::fprintf(stderr, "camera_sim: relay port %d unavailable: %s\n", options_.relayPort, std::strerror(errno));
      return false;
    }
    watch(relayFd_, 2000);
  }
  if (options_.lan) {
    // Several cameras (and processes) share the LAN ports: broadcasts reach them all.
    lanFds_[0] = udpSocket(QV_PORT_LAN_A, true);
    lanFds_[1] = udpSocket(QV_PORT_LAN_B, true);
    // A LAN port that cannot be opened is reported and left out, and the camera runs on; a relay
    // port that was asked for and cannot be opened ends the start.
    for (int k = 0; k < 2; ++k) {
      if (lanFds_[k] >= 0)
        watch(lanFds_[k], 1000 + k);
      else
        std::fprintf(stderr, "camera_sim: LAN port %d unavailable: %s\n", k ? QV_PORT_LAN_B : QV_PORT_LAN_A,
                     std::strerror(errno));
    }
  }
  return true;
}

bool Hub::fromServer(const sockaddr_in &from) const {
  // Both the port and the address must match: an app on a server's host with another port does not
  // count as a server.
  if (ntohs(from.sin_port) != QV_PORT_SERVER) return false;
  char ip[16];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  for (const std::string &s : d_.servers)
    if (s == ip) return true;
  return false;
}

void Hub::registerDevice(Device &dev, uint64_t now) {
  // While the device restarts, nextRegister stays as it is, so the registration goes out at the
  // first tick after the restart.
  if (now < dev.nextRegister || dev.account.state->restarting(now)) return;
  dev.nextRegister = now + kRegisterEveryMs;
  sim::Register r;
  r.id = dev.ident;
  r.d_ver = options_.deviceVersion;
  r.p_ver = kLibraryVersion;
  {
    std::lock_guard<std::mutex> lock(linksMu_);
    // Lets the servers know that no session is free; startLink() and tick() reset nextRegister
    // when this may have changed.
    r.full = full(dev);
  }
  uint8_t msg[64];
  size_t n = sim::buildRegister(msg, d_.key, r);
  for (const std::string &server : d_.servers) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(QV_PORT_SERVER);
    // inet_pton takes numeric IPv4 addresses; a host name in the list is skipped.
    if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) == 1) sendTo(dev, msg, n, to);
  }
}

// Builds, starts and lists a link to peer. A negative fd means the device's own socket; a relay
// link passes the relay socket. Callers check for a free session first, as this method does not.
void Hub::startLink(Device &dev, const sockaddr_in &peer, uint8_t kind, uint32_t aid, uint32_t token, uint32_t version,
                    int fd) {
  EngineLinkParams p;
  p.connectionId = nextConn_++;
  p.fd = fd >= 0 ? fd : dev.fd;
  p.peer = peer;
  p.linkKind = kind;
  // The key depends on the app's token, so it differs from session to session, while the iv is the
  // deployment's and the same for all links.
  qv_session_key_derive(token, d_.key.k1, d_.km.marker, p.sessionKey);
  std::memcpy(p.iv, d_.key.iv, 16);
  p.appVersion = version;
  nlohmann::json extra = {{"device", dev.options.id}};
  auto link = std::make_shared<EngineLink>(p, dev.account, media_, log_, extra);
  if (!link->start()) {
    log_.write({{"event", "link_failed"}, {"device", dev.options.id}, {"conn", p.connectionId}});
    return;
  }
  {
    // The link enters the list after start() has succeeded, so the send thread and tick() do not
    // meet one without an open transport.
    std::lock_guard<std::mutex> lock(linksMu_);
    dev.links.push_back(link);
  }
  log_.write({{"event", "link_up"},
              {"device", dev.options.id},
              {"conn", p.connectionId},
              {"kind", kind},
              {"aid", aid},
              {"peer", text(peer)}});
  dev.nextRegister = 0;  // tell the servers at once when this was the last free session
}

void Hub::onLanDatagram(const uint8_t *data, size_t len, const sockaddr_in &from) {
  qv_ident id;
  uint32_t token = 0, version = 0;
  if (!qv_parse_lan_hole(qv_bytes_in(data, len), d_.key, id, token, version)) return;
  // The LAN sockets serve all devices, so the one meant is found by number and prefix; a broadcast
  // for some other camera falls through without an answer.
  for (auto &dev : devices_) {
    if (dev->ident.devnum != id.devnum || std::memcmp(dev->ident.prefix, id.prefix, 4) != 0) continue;
    if (dev->account.state->restarting(engineNowMs())) return;
    if (dev->lanSeen.count(id.aid)) return;  // the broadcast comes several times per round
    // Noted before the test for a free session: an app refused here is not considered again until
    // tick() drops the entry after 60 s.
    dev->lanSeen[id.aid] = engineNowMs();
    bool isFull;
    {
      std::lock_guard<std::mutex> lock(linksMu_);
      isFull = full(*dev);
    }
    log_.write(
        {{"event", "lan_hole"}, {"device", dev->options.id}, {"aid", id.aid}, {"app", text(from)}, {"full", isFull}});
    if (isFull) return;
    uint8_t answer[9];
    // Sent from the device's own socket rather than the LAN one, so that the app sees as sender
    // the port the link will use.
    sendTo(*dev, answer, qv_build_aid_ver(answer, 21, id.aid, options_.deviceVersion), from);
    startLink(*dev, from, 1, id.aid, token, version);
    return;
  }
}

void Hub::onAppWaiting(Device &dev, qv_bytes_in msg, const sockaddr_in &from) {
  sim::AppWaiting w;
  // Just a configured server may name an app, and the notice must be for this device.
  if (!fromServer(from) || !sim::parseAppWaiting(msg, d_.key, w) || w.id.devnum != dev.ident.devnum) return;
  // Creates the entry or refreshes it: notices for sockets 0 and 1 of one app fill the two
  // addresses of the same entry, and each notice extends its life by 10 s.
  PendingApp &app = dev.pending[w.id.aid];
  app.token = w.token;
  app.version = w.version;
  app.until = engineNowMs() + kPendingMs;
  int k = w.sock_idx & 1;
  if (w.port == 0) {  // told over TCP: no address to punch, only the key for a relay link
    log_.write({{"event", "app_waiting"}, {"device", dev.options.id}, {"aid", w.id.aid}, {"server", text(from)}});
    return;
  }
  app.addrs[k] = sockaddr_in{};
  app.addrs[k].sin_family = AF_INET;
  std::memcpy(&app.addrs[k].sin_addr, w.ip, 4);
  app.addrs[k].sin_port = htons(w.port);
  app.have[k] = true;
  log_.write({{"event", "app_waiting"},
              {"device", dev.options.id},
              {"aid", w.id.aid},
              {"sock", k},
              {"app", text(app.addrs[k])},
              {"server", text(from)}});
  // The entry stays even without hole punching, because onRelayDatagram() takes the token from it.
  if (!options_.hole) return;
  const uint8_t hole = 16;
  // The first punch goes out at once instead of waiting for tick(), which repeats it about every
  // 100 ms.
  sendTo(dev, &hole, 1, app.addrs[k]);
}

// A relay opens a session of an app a server named: the relay's socket becomes the link's peer,
// with the framing of a direct link.
void Hub::onRelayDatagram(const uint8_t *data, size_t len, const sockaddr_in &from) {
  std::shared_ptr<EngineLink> link;
  {
    // The relay socket is shared as well, so the sender is looked for among the links of all
    // devices.
    std::lock_guard<std::mutex> lock(linksMu_);
    for (auto &dev : devices_)
      for (auto &l : dev->links)
        if (sameAddr(l->peer(), from)) link = l;
  }
  if (link) {
    // An open request repeated on a running link is no transport data and is dropped.
    if (len > 0 && data[0] != 200) link->onDatagram(data, len);
    return;
  }
  // An open request is 14 bytes: the kind 200, the app's aid at 1, the device prefix at 5, the
  // device number at 9 and a link kind at 13, which is just logged. Both numbers are
  // little-endian.
  if (len != 14 || data[0] != 200) return;
  uint32_t aid = qv::load_le32(data + 1);
  uint32_t devnum = qv::load_le32(data + 9);
  for (auto &dev : devices_) {
    if (dev->ident.devnum != devnum || std::memcmp(dev->ident.prefix, data + 5, 4) != 0) continue;
    if (dev->account.state->restarting(engineNowMs())) return;
    auto app = dev->pending.find(aid);
    bool isFull;
    {
      std::lock_guard<std::mutex> lock(linksMu_);
      isFull = full(*dev);
    }
    log_.write({{"event", "relay_open"},
                {"device", dev->options.id},
                {"aid", aid},
                {"kind", data[13]},
                {"relay", text(from)},
                {"known", app != dev->pending.end()},
                {"full", isFull}});
    // A relay cannot open a session for an app that no server has named: there would be no token
    // to make the key from.
    if (app == dev->pending.end() || isFull) return;
    // The answer repeats the aid bytes as they came.
    uint8_t ack[5] = {201, data[1], data[2], data[3], data[4]};
    sendto(relayFd_, ack, sizeof ack, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    startLink(*dev, from, 2, aid, app->second.token, app->second.version, relayFd_);
    // Erased last, since startLink() reads the token and version through this iterator.
    dev->pending.erase(app);
    return;
  }
}

void Hub::onDeviceDatagram(Device &dev, const uint8_t *data, size_t len, const sockaddr_in &from) {
  std::shared_ptr<EngineLink> link;
  {
    std::lock_guard<std::mutex> lock(linksMu_);
    for (auto &l : dev.links)
      if (sameAddr(l->peer(), from)) link = l;
  }
  // A restarting camera hears nothing; its old links are down by then.
  if (!link && dev.account.state->restarting(engineNowMs())) {
    // Apps named before the restart are forgotten; a server has to name them again.
    dev.pending.clear();
    return;
  }
  // There is a first byte, because run() drops empty datagrams.
  uint8_t kind = data[0];
  // Server kinds are handled first, so they do not reach a link. A registration's answer needs no
  // action.
  if (kind == sim::kRegistered || kind == sim::kAppWaiting) {
    if (kind == sim::kAppWaiting) onAppWaiting(dev, qv_bytes_in(data, len), from);
    return;
  }
  // The app's hole byte and its channel choice come from an address a server named.
  PendingApp *app = nullptr;
  uint32_t aid = 0;
  // Finds the waiting app by either of its addresses. The pointer refers into the map and is valid
  // until the entry is erased.
  for (auto &[key, p] : dev.pending)
    for (int k = 0; k < 2; ++k)
      if (p.have[k] && sameAddr(p.addrs[k], from)) {
        app = &p;
        aid = key;
      }
  if (!options_.hole && !link) return;  // refuses hole punching: only relays reach it
  // Answers the app's hole byte from the same socket, which shows it that the path works in both
  // directions.
  if (kind == 15 && app && !link) {
    const uint8_t hole = 16;
    sendTo(dev, &hole, 1, from);
    return;
  }
  // The channel choice is the two bytes 20, 2. The first one turns the pending app into a link; a
  // repeated one, sent perhaps because the confirmation was lost, finds the link and is just
  // confirmed again.
  if (kind == 20 && len == 2 && data[1] == 2 && (app || link)) {
    const uint8_t confirm = 20;
    if (!link) {
      bool isFull;
      {
        std::lock_guard<std::mutex> lock(linksMu_);
        isFull = full(dev);
      }
      if (isFull) return;
      // With no link, the condition above guarantees that app is set. The entry is erased after
      // the call, which still reads from it.
      startLink(dev, from, 2, aid, app->token, app->version);
      dev.pending.erase(aid);
    }
    sendTo(dev, &confirm, 1, from);
    return;
  }
  if (link) link->onDatagram(data, len);
}

// The periodic work, on the loop thread. For each device it registers, punches, forgets old apps
// and takes down dead links, then once a second lets the remaining links probe their peers.
void Hub::tick(uint64_t now) {
  for (auto &dev : devices_) {
    registerDevice(*dev, now);
    for (auto it = dev->pending.begin(); it != dev->pending.end();) {
      PendingApp &p = it->second;
      if (now > p.until) {
        it = dev->pending.erase(it);
        continue;
      }
      // lastPunch starts at 0, so a new entry is normally punched at the next tick too.
      if (options_.hole && now - p.lastPunch >= kPunchEveryMs) {
        p.lastPunch = now;
        const uint8_t hole = 16;
        for (int k = 0; k < 2; ++k)
          if (p.have[k]) sendTo(*dev, &hole, 1, p.addrs[k]);
      }
      ++it;
    }
    // After a minute an aid is forgotten and a broadcast carrying it is answered again.
    for (auto it = dev->lanSeen.begin(); it != dev->lanSeen.end();)
      it = now - it->second > 60000 ? dev->lanSeen.erase(it) : std::next(it);
    std::vector<std::shared_ptr<EngineLink>> gone;
    {
      std::lock_guard<std::mutex> lock(linksMu_);
      for (auto it = dev->links.begin(); it != dev->links.end();) {
        if (const char *why = (*it)->deathReason(now)) {
          log_.write({{"event", "link_down"}, {"device", dev->options.id}, {"conn", (*it)->id()}, {"reason", why}});
          // A restarting camera tells its apps, as at its own stop.
          if (std::strcmp(why, "reboot") == 0) (*it)->sendCloseNotice();
          gone.push_back(*it);
          it = dev->links.erase(it);
        } else {
          ++it;
        }
      }
    }
    // stop() joins the link's reader thread, so it runs after linksMu_ is released; otherwise the
    // send thread would wait for that as well.
    for (auto &l : gone) l->stop();
    // A session is free again. This device's registration for the current tick has already had its
    // turn, so the servers hear it at the next one.
    if (!gone.empty()) dev->nextRegister = 0;
  }
  if (now >= nextSecond_) {
    nextSecond_ = now + 1000;
    std::lock_guard<std::mutex> lock(linksMu_);
    for (auto &dev : devices_)
      for (auto &l : dev->links) l->everySecond();
  }
}

void Hub::sendLoop() {
  pthread_setname_np(pthread_self(), "sim-send");  // names for perf and top
  std::vector<std::shared_ptr<EngineLink>> links;
  uint64_t last = engineNowMs();
  while (running_) {
    links.clear();
    {
      // The copied pointers keep the links alive through the round, so sending needs no lock and
      // tick() can remove a link meanwhile.
      std::lock_guard<std::mutex> lock(linksMu_);
      for (auto &dev : devices_) links.insert(links.end(), dev->links.begin(), dev->links.end());
    }
    const auto started = std::chrono::steady_clock::now();
    const uint64_t now = engineNowMs();
    // A late round may send up to 5 ms more, as the engine's own send thread does.
    const uint64_t late = now - last > kRoundMs ? now - last - kRoundMs : 0;
    last = now;
    bool busy = false;
    // The |= calls sendRound() on each link even when busy is already true; a short-circuiting ||
    // would starve the links after the first busy one.
    for (auto &l : links) busy |= l->sendRound(now, uint32_t(kRoundMs + std::min<uint64_t>(late, 5)));
    links.clear();  // a link taken down meanwhile is not kept alive by this thread
    std::unique_lock<std::mutex> lock(g_wakeMu);
    if (busy) {
      // The deadline counts from the round's start, so the time spent sending does not stretch the
      // 10 ms. New data does not end this wait early.
      g_wakeCv.wait_until(lock, started + std::chrono::milliseconds(kRoundMs), [this] { return !running_; });
    } else {
      g_senderAsleep = true;
      // g_senderAsleep is set under the mutex that the wait releases, so a writer sees either a
      // sleeper to notify or a thread that has yet to test g_woken.
      g_wakeCv.wait_for(lock, std::chrono::seconds(1), [this] { return g_woken || !running_; });
      g_senderAsleep = false;
    }
    g_woken = false;
  }
}

int Hub::run() {
  if (!open()) return 1;
  for (auto &dev : devices_) {
    std::string colours = colourWords(media_.config, dev->options.id);
    log_.write({{"event", "listening"}, {"device", dev->options.id}, {"port", dev->port}, {"colors", colours}});
    std::printf("listening engine %s %s\n", dev->options.id.c_str(), colours.c_str());
  }
  // Output to a pipe is buffered; without the flush a program waiting for the "listening" lines
  // would not see them.
  std::fflush(stdout);
  // Set before the first datagram is handled, so that links have it from their start.
  EngineLink::setWaker(wakeSender);
  std::thread sender(&Hub::sendLoop, this);
  // Several datagrams a call: a streaming camera hears an acknowledgement for every one it sends.
  struct Slot {
    // A longer datagram is cut to this size.
    uint8_t bytes[2048];
    sockaddr_in from;
    iovec iov;
  };
  std::vector<Slot> slots(kReceiveBatch);
  mmsghdr msgs[kReceiveBatch];
  // Zero makes the first wait return at once and the first tick run, so registrations go out
  // without delay.
  uint64_t nextTick = 0;
  while (!g_stop) {
    epoll_event events[32];
    const uint64_t before = engineNowMs();
    // Waits no longer than to the next tick: 15 ms when that is due at 120 and it is now 105. A
    // signal ends the wait with -1, which skips the loop below.
    int n = epoll_wait(epoll_, events, 32, nextTick > before ? int(nextTick - before) : 0);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      // Turns the tag given in open() back into the socket.
      int fd = tag == 2000 ? relayFd_ : tag >= 1000 ? lanFds_[tag - 1000] : devices_[tag]->fd;
      for (;;) {
        // The headers are filled anew for each call, because recvmmsg() overwrites the address
        // length and the flags.
        for (int k = 0; k < kReceiveBatch; ++k) {
          slots[size_t(k)].iov = {slots[size_t(k)].bytes, sizeof slots[size_t(k)].bytes};
          msgs[k] = {};
          msgs[k].msg_hdr.msg_name = &slots[size_t(k)].from;
          msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          msgs[k].msg_hdr.msg_iov = &slots[size_t(k)].iov;
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd, msgs, kReceiveBatch, MSG_DONTWAIT, nullptr);
        // With nothing waiting, got is -1: this loop does not run and the test below leaves the
        // drain loop.
        for (int k = 0; k < got; ++k) {
          const uint8_t *buf = slots[size_t(k)].bytes;
          const size_t len = msgs[k].msg_len;
          const sockaddr_in &from = slots[size_t(k)].from;
          // The handlers read the first byte without a length check, so empty datagrams stop here.
          if (len == 0) continue;
          if (tag == 2000)
            onRelayDatagram(buf, len, from);
          else if (tag >= 1000)
            onLanDatagram(buf, len, from);
          else
            onDeviceDatagram(*devices_[tag], buf, len, from);
        }
        if (got < kReceiveBatch) break;  // drained (what comes meanwhile wakes the wait again)
      }
    }
    // The periodic work on its own clock, not after every datagram.
    const uint64_t now = engineNowMs();
    if (now >= nextTick) {
      tick(now);
      nextTick = now + kTickMs;
    }
  }
  // Every app hears that the camera goes away.
  std::vector<std::shared_ptr<EngineLink>> all;
  {
    std::lock_guard<std::mutex> lock(linksMu_);
    for (auto &dev : devices_) {
      for (auto &l : dev->links) {
        // The notice goes out before the transport is stopped and while the socket is still open.
        l->sendCloseNotice();
        log_.write({{"event", "link_down"}, {"device", dev->options.id}, {"conn", l->id()}, {"reason", "camera_stop"}});
      }
      // Keeps the links alive past the clear(), so that they can be stopped below without the
      // lock.
      all.insert(all.end(), dev->links.begin(), dev->links.end());
      dev->links.clear();
    }
  }
  // Cleared before the wake, so that a woken send thread finds it false. One that is pacing is not
  // notified and leaves at the end of its 10 ms round.
  running_ = false;
  wakeSender();
  sender.join();
  // The send thread has ended by now, so no round is running on a link that is being stopped.
  for (auto &l : all) l->stop();
  return 0;
}

}  // namespace

int runEngineCameras(const EngineCameraOptions &options, const MediaSource &media, SimLog &log) {
  sim::Deployment deployment;
  std::string error;
  // A bad configuration ends the run with status 1 before any socket is opened.
  if (!sim::loadDeployment(options.configPath, deployment, error)) {
    std::fprintf(stderr, "camera_sim: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  // Installed before the hub opens its sockets: a signal during the start is remembered, and run()
  // then goes straight to its orderly end.
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  Hub hub(options, media, log, std::move(deployment));
  return hub.run();
}
