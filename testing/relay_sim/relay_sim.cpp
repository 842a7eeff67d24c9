/*
 * Stands between an app and a camera: it answers the app over UDP or TCP, opens a matching UDP
 * session to the camera, and passes packets between them. RelaySim::start loads the key, opens the
 * sockets and starts one thread, whose loop in Impl::run polls them and hands input to the session
 * concerned. A link is reported once the app has asked and the camera has acknowledged. The
 * session list belongs to that thread; other threads reach it through bytes written to a pipe,
 * until shutdown has joined it.
 */
#include "relay_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_config.h"
#include "p2p/qv_p2p/qv_wire.h"

namespace relaysim {

namespace {

// Monotonic time for the resend and split timers, so a change of the wall clock cannot disturb
// them. The log takes its stamps from the system clock instead.
uint64_t nowMs() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Returns false unless `ip` is a dotted IPv4 address; names are not resolved.
bool makeAddr(const std::string& ip, uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// Both sides are in network byte order, so they compare without conversion.
bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Adds the flag to those already set; setting O_NONBLOCK alone would clear the others.
void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A UDP socket bound to ip:port (0: any free port); -1 on failure.
int udpSocket(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  if (fd < 0 || !makeAddr(ip, port, a) || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The socket may exist although the address or the bind failed, so it is closed before
    // reporting failure.
    if (fd >= 0) close(fd);
    return -1;
  }
  nonBlocking(fd);
  return fd;
}

// Needed after binding to port 0, where the kernel has picked the port that the app must be told.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Writes all of data on a TCP socket (loopback: a short wait is enough for room).
bool writeAll(int fd, const uint8_t* data, size_t len) {
  size_t done = 0;
  // Up to 2000 rounds with waits of at most 10 ms limit one call to about 20 seconds. The caller
  // is the loop thread, so no other session is served meanwhile.
  for (int spins = 0; done < len && spins < 2000; ++spins) {
    // MSG_NOSIGNAL makes a closed peer an error return; otherwise SIGPIPE could end the process.
    ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    } else {
      return false;
    }
  }
  // False may also mean that part of the data went out. The callers then end the session, since
  // the stream can't be continued at a known place.
  return done == len;
}

// `key` is written after the configuration, the key material and the init string have all been
// accepted, so a failure leaves it untouched and describes itself in `error`.
bool loadKey(const std::string& path, qv_msg_key& key, std::string& error) {
  qv::EngineConfig cfg;
  qv_key_material km{};
  if (!qv::loadConfig(path, cfg, error)) return false;
  if (!qv_key_material_build(cfg, km)) {
    error = "the engine configuration's key pieces are unusable";
    return false;
  }
  auto parsed = std::make_unique<qv_initstr>();
  if (qv_initstr_parse(km, cfg.engineInitString, *parsed) != 0) {
    error = "the engine configuration's init string does not parse";
    return false;
  }
  std::memcpy(key.k1, parsed->k1, 16);
  std::memcpy(key.iv, qv_key_bytes(km.iv), 16);
  key.app = parsed->app_number;
  return true;
}

// One app connection with its camera side. The app uses either the UDP fields or the TCP fields,
// as `tcp` says. The session owns its descriptors, with -1 for none, and closeSession releases
// them.
struct Session {
  uint32_t aid = 0;
  qv_ident id{};
  bool tcp = false;
  // A dead session stays in the list until the end of the loop round, because that round still
  // holds pointers to it.
  bool dead = false;
  // App side, UDP: the relay port of this session and the app's address at it.
  int sportFd = -1;
  uint16_t sport = 0;
  sockaddr_in app{};
  bool appKnown = false;
  // These flags go from false to true once and are not reset, which keeps repeated datagrams from
  // repeating a step.
  bool probeSeen = false, checkSent = false, portAcked = false, linked = false;
  int keeps = 0;
  // App side, TCP.
  int tcpFd = -1;
  std::vector<uint8_t> loginIn;
  // Set in this order as the login proceeds; the joined mode sets the last two together.
  bool loginRead = false, answerSent = false, firstRecordSent = false;
  uint64_t splitAt = 0;  // the second half of a split answer is due
  qv_tcp_reader reader{};
  // Camera side: a socket of its own per session.
  int devFd = -1;
  bool devAcked = false;
  // Open requests sent so far; run stops resending at 30.
  int openSends = 0;
  uint64_t nextOpen = 0;
};

}  // namespace

struct RelaySim::Impl {
  Options opt;
  qv_msg_key key{};
  sockaddr_in device{};
  bool haveDevice = false;
  int udpMain = -1, tcpListen = -1;
  // Pipe into the loop thread: 'q' ends the loop, 'd' closes the TCP sessions.
  int wake[2] = {-1, -1};
  std::thread thread;
  // Held by pointer so that a Session keeps its address when the vector grows. run keeps raw
  // pointers while new sessions are being added.
  std::vector<std::unique_ptr<Session>> sessions;
  std::FILE* log = nullptr;
  std::mutex logMu;

  ~Impl() { shutdown(); }

  // Takes the entry by value because it adds the time stamp. Does nothing without a log file;
  // otherwise it writes one JSON line and flushes it, so a reader sees events as they happen.
  void note(nlohmann::json entry) {
    if (!log) return;
    entry["tm"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string line = entry.dump() + "\n";
    std::lock_guard lock(logMu);
    std::fwrite(line.data(), 1, line.size(), log);
    std::fflush(log);
  }

  // Joins the thread before touching sessions or descriptors, which the loop would otherwise still
  // be using. It also cleans up after a start that failed halfway, and a second call finds nothing
  // left to do.
  void shutdown() {
    if (thread.joinable()) {
      char c = 'q';
      (void)!write(wake[1], &c, 1);
      thread.join();
    }
    for (auto& s : sessions) closeSession(*s, false);
    sessions.clear();
    // Storing -1 as each descriptor is closed keeps a second call from closing a number that has
    // since been reused.
    for (int* fd : {&udpMain, &tcpListen, &wake[0], &wake[1]})
      if (*fd >= 0) close(std::exchange(*fd, -1));
    if (log) std::fclose(std::exchange(log, nullptr));
  }

  // ---- camera side ---------------------------------------------------------------------------

  void toDevice(Session& s, const uint8_t* data, size_t len) {
    // Without a camera address, or before sendOpen has made the socket, the data is dropped
    // silently.
    if (s.devFd >= 0 && haveDevice)
      sendto(s.devFd, data, len, 0, reinterpret_cast<const sockaddr*>(&device), sizeof device);
  }

  // Asks the camera to join the session. The 14 bytes are the type, the session's aid at 1, the
  // prefix at 5, the device number at 9 and the link kind at 13: 6 for TCP, 5 for UDP. The socket
  // is made on the first call and kept for resends.
  void sendOpen(Session& s) {
    if (s.devFd < 0) {
      s.devFd = udpSocket(opt.address, 0);
      if (s.devFd < 0) return;
    }
    uint8_t msg[14];
    msg[0] = kOpen;
    qv::store_le32(msg + 1, s.aid);
    std::memcpy(msg + 5, s.id.prefix, 4);
    qv::store_le32(msg + 9, s.id.devnum);
    msg[13] = s.tcp ? 6 : 5;
    toDevice(s, msg, sizeof msg);
    ++s.openSends;
    s.nextOpen = nowMs() + 200;
    // Resends are not logged, so the log has one open event per session.
    if (s.openSends == 1) note({{"event", "open"}, {"aid", s.aid}, {"tcp", s.tcp}});
  }

  void deviceDatagram(Session& s, const uint8_t* d, size_t n, const sockaddr_in& from) {
    // Datagrams from any address or port other than the configured camera are ignored.
    if (!haveDevice || !sameAddr(from, device) || n < 1) return;
    if (d[0] == kOpenAck) {
      // The acknowledgement must carry this session's aid; a repeated one is ignored.
      if (n < 5 || qv::load_le32(d + 1) != s.aid || s.devAcked) return;
      s.devAcked = true;
      note({{"event", "device_ack"}, {"aid", s.aid}});
      // The app may have been waiting for the camera, so the step that was held back is tried
      // again now.
      if (s.tcp)
        tcpProgress(s);
      else
        udpAnswerProbe(s);
      return;
    }
    // Until the camera has acknowledged, whatever else it sends is dropped.
    if (!s.devAcked) return;
    if (!s.tcp) {
      if (s.appKnown) sendto(s.sportFd, d, n, 0, reinterpret_cast<const sockaddr*>(&s.app), sizeof s.app);
      return;
    }
    // TCP link: transport packets become records; the camera's probes are answered here.
    if (d[0] == 13 && n > 1 && s.firstRecordSent) {
      // Drops the type byte 13 and puts the rest behind a record header. tcpReadable does the
      // reverse. Packets that arrive before firstRecordSent are dropped, so they cannot overtake
      // the login answer.
      uint8_t rec[2 + QV_TCP_RECORD_MAX];
      size_t len = qv_build_tcp_record(rec, nullptr, qv_bytes_in(d + 1, n - 1));
      if (len && !writeAll(s.tcpFd, rec, len)) endTcp(s, "write_failed");
    } else if (d[0] == 11) {
      uint8_t answer = 12;
      toDevice(s, &answer, 1);
    } else if (d[0] == 10) {
      note({{"event", "device_close"}, {"aid", s.aid}});
      endTcp(s, "device_close");
    }
  }

  // ---- app side, UDP -------------------------------------------------------------------------

  Session* findUdp(uint32_t aid) {
    // TCP sessions are skipped even when the aid matches, so an app that uses both ways gets a
    // session for each.
    for (auto& s : sessions)
      if (!s->dead && !s->tcp && s->aid == aid) return s.get();
    return nullptr;
  }

  // Handles the shared relay port, where two kinds of request are answered to their sender.
  // Requests that do not parse get no answer.
  void mainDatagram(const uint8_t* d, size_t n, const sockaddr_in& from) {
    uint8_t out[64];
    if (n >= 1 && d[0] == 112) {
      qv_srly_chk chk;
      if (!qv_parse_srly_chk(qv_bytes_in(d, n), chk)) return;
      qv_srly_chk_ans ans{};
      ans.rver = opt.rver;
      ans.cand_idx = chk.cand_idx;
      ans.bfb = opt.bfb;
      // Limited to QV_MAX_SONS, so a longer option list can't write past the answer's array.
      ans.son_count = uint8_t(std::min<size_t>(opt.sons.size(), QV_MAX_SONS));
      for (size_t i = 0; i < ans.son_count; ++i) std::memcpy(ans.sons[i], opt.sons[i].data(), 4);
      size_t len = qv_build_srly_chk_ans(out, ans);
      sendto(udpMain, out, len, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      note({{"event", "check"}, {"idx", chk.cand_idx}});
    } else if (n >= 1 && d[0] == 26) {
      qv_ident id;
      uint32_t version = 0;
      if (!qv_parse_sport_req(qv_bytes_in(d, n), key, id, version)) return;
      // An app that repeats its request, for example after a lost answer, gets the same session
      // and port again.
      Session* s = findUdp(id.aid);
      if (!s) {
        auto fresh = std::make_unique<Session>();
        fresh->aid = id.aid;
        fresh->id = id;
        fresh->sportFd = udpSocket(opt.address, 0);
        if (fresh->sportFd < 0) return;
        fresh->sport = localPort(fresh->sportFd);
        // Taken before the move; the object itself stays where it is when the list takes
        // ownership.
        s = fresh.get();
        sessions.push_back(std::move(fresh));
      }
      qv_sport_ans ans{s->sport, opt.rver};
      size_t len = qv_build_sport_ans(out, ans);
      sendto(udpMain, out, len, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      note({{"event", "sport"}, {"aid", s->aid}, {"sport", s->sport}, {"version", version}});
    }
  }

  // Called when the app probes and when the camera acknowledges, since either may come last.
  // Whichever call finds the conditions complete sends the answer, and `linked` keeps it to one.
  void udpAnswerProbe(Session& s) {
    if (!s.probeSeen || !s.appKnown || s.linked || !s.devAcked) return;
    if (opt.checkPort && !s.portAcked) return;
    uint8_t through = 75;
    sendto(s.sportFd, &through, 1, 0, reinterpret_cast<const sockaddr*>(&s.app), sizeof s.app);
    s.linked = true;
    note({{"event", "link"}, {"aid", s.aid}, {"kind", 5}});
  }

  void sportDatagram(Session& s, const uint8_t* d, size_t n, const sockaddr_in& from) {
    if (n < 1) return;
    // The latest sender counts as the app, so answers follow it if its address or port changes.
    s.app = from;
    s.appKnown = true;
    uint8_t buf[1300];
    switch (d[0]) {
      case 7:
        if (!s.probeSeen) note({{"event", "probe"}, {"aid", s.aid}});
        s.probeSeen = true;
        // nextOpen starts at 0, so the first probe opens the camera side at once. Later probes
        // send again only when the 200 ms have passed.
        if (!s.devAcked && s.nextOpen <= nowMs()) sendOpen(s);
        // With the port check on, the first probe is answered by the check alone. udpAnswerProbe
        // then holds the link back until message 8 has set portAcked.
        if (opt.checkPort && !s.checkSent) {
          uint8_t check = 72;
          sendto(s.sportFd, &check, 1, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
          s.checkSent = true;
          note({{"event", "check_port"}, {"aid", s.aid}});
          return;
        }
        udpAnswerProbe(s);
        break;
      case 8:
        if (!s.portAcked) note({{"event", "port_ack"}, {"aid", s.aid}, {"len", n}});
        s.portAcked = true;
        break;
      case 0:  // envelope: the inner message goes on as it is
        if (n > 1) toDevice(s, d + 1, n - 1);
        break;
      case 1:  // the app's alive probe, and its answer
      case 2:
        if (n > sizeof buf) return;
        // The type is translated, 1 to 11 and 2 to 12, and the rest is copied, so the length stays
        // n. Anything longer than the buffer is dropped.
        buf[0] = d[0] == 1 ? 11 : 12;
        std::memcpy(buf + 1, d + 1, n - 1);
        toDevice(s, buf, n);
        break;
      case 4:  // relay keep: for the relay alone
        if (s.keeps++ == 0) note({{"event", "keep"}, {"aid", s.aid}});
        break;
      default:
        break;
    }
  }

  // ---- app side, TCP -------------------------------------------------------------------------

  void endTcp(Session& s, const char* why) {
    // Several paths can end the same session; the guard keeps the log to one closing event.
    if (s.dead) return;
    note({{"event", "tcp_closed"}, {"aid", s.aid}, {"why", why}});
    if (s.devFd >= 0) {  // the camera may not have answered the open yet
      uint8_t bye = 10;
      toDevice(s, &bye, 1);
    }
    // Comes last because the goodbye above still needs the camera socket.
    closeSession(s, true);
  }

  void closeSession(Session& s, bool mark) {
    for (int* fd : {&s.sportFd, &s.tcpFd, &s.devFd})
      if (*fd >= 0) close(std::exchange(*fd, -1));
    if (mark) s.dead = true;
  }

  // Sends what the login answer mode calls for, as far as the session allows now.
  void tcpProgress(Session& s) {
    // Can be called at any time and resumes where it stopped: after the login, on the camera's
    // acknowledgement, and from the loop while a split answer is pending.
    if (!s.loginRead || s.dead) return;
    uint8_t ver[4];
    qv::store_le32(ver, opt.login == LoginAnswer::zero ? 0 : opt.rver);
    uint64_t now = nowMs();
    if (!s.answerSent) {
      switch (opt.login) {
        case LoginAnswer::normal:
        case LoginAnswer::zero:
          if (!writeAll(s.tcpFd, ver, 4)) return endTcp(s, "write_failed");
          s.answerSent = true;
          break;
        case LoginAnswer::split:
          // splitAt also records that the first half went out. Two bytes go now and the other two
          // at least 50 ms later, which makes the app cope with an answer arriving in pieces.
          if (!s.splitAt) {
            if (!writeAll(s.tcpFd, ver, 2)) return endTcp(s, "write_failed");
            s.splitAt = now + 50;
            return;
          }
          if (now < s.splitAt) return;
          if (!writeAll(s.tcpFd, ver + 2, 2)) return endTcp(s, "write_failed");
          s.answerSent = true;
          break;
        case LoginAnswer::joined:
          // Waits for the camera so that the four answer bytes and the first record, two zero
          // bytes, leave in a single write.
          if (!s.devAcked) return;
          {
            uint8_t both[6] = {ver[0], ver[1], ver[2], ver[3], 0, 0};
            if (!writeAll(s.tcpFd, both, sizeof both)) return endTcp(s, "write_failed");
          }
          s.answerSent = s.firstRecordSent = true;
          note({{"event", "link"}, {"aid", s.aid}, {"kind", 6}});
          return;
      }
      note({{"event", "login_answer"}, {"aid", s.aid}, {"mode", int(opt.login)}});
    }
    // In zero mode the session stops here and never reports a link. In the other modes this waits
    // for the camera's acknowledgement.
    if (opt.login == LoginAnswer::zero || s.firstRecordSent || !s.devAcked) return;
    uint8_t probe[2];
    qv_build_tcp_alive(probe, false);
    if (!writeAll(s.tcpFd, probe, 2)) return endTcp(s, "write_failed");
    // From here on deviceDatagram lets the camera's packets through to the app.
    s.firstRecordSent = true;
    note({{"event", "link"}, {"aid", s.aid}, {"kind", 6}});
  }

  void tcpReadable(Session& s) {
    uint8_t buf[4096];
    ssize_t n = recv(s.tcpFd, buf, sizeof buf, MSG_DONTWAIT);
    // A result of 0 means the app closed its end. The three excepted errors are temporary and
    // leave the session open.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return endTcp(s, "app_closed");
    if (n < 0) return;
    qv_bytes_in in(buf, size_t(n));
    if (!s.loginRead) {
      // Takes no more than the 22 login bytes. If 10 bytes arrive and then 30, the second call
      // takes 12 and leaves 18 for the record reader below.
      size_t take = std::min(in.size(), 22 - s.loginIn.size());
      s.loginIn.insert(s.loginIn.end(), in.begin(), in.begin() + take);
      in = in.subspan(take);
      if (s.loginIn.size() < 22) return;
      uint8_t side = 0;
      uint32_t version = 0;
      if (!qv_parse_tcp_login(s.loginIn, key, s.id, side, version)) {
        note({{"event", "bad_login"}});
        return endTcp(s, "bad_login");
      }
      s.aid = s.id.aid;
      s.loginRead = true;
      note({{"event", "login"}, {"aid", s.aid}, {"side", side}, {"version", version}});
      sendOpen(s);
      tcpProgress(s);
    }
    // One read may hold several records or part of one; the reader in the session carries its
    // state over to the next read. The `dead` test matters because tcpProgress above may have
    // ended the session.
    while (!s.dead && !in.empty()) {
      qv_bytes_in record;
      switch (qv_tcp_reader_feed(s.reader, in, record)) {
        case QV_TCP_NEED_MORE:
          break;
        case QV_TCP_PROBE: {
          uint8_t answer[2];
          qv_build_tcp_alive(answer, true);
          if (!writeAll(s.tcpFd, answer, 2)) return endTcp(s, "write_failed");
          break;
        }
        case QV_TCP_PROBE_ANSWER:
          break;
        case QV_TCP_RECORD: {
          uint8_t pkt[1 + QV_TCP_RECORD_MAX];
          pkt[0] = 13;
          std::memcpy(pkt + 1, record.data(), record.size());
          // Records that arrive before the camera has acknowledged are dropped, not queued.
          if (s.devAcked) toDevice(s, pkt, record.size() + 1);
          break;
        }
        case QV_TCP_BAD_LENGTH:
          // With a bad length the start of the next record is unknown, so the connection is ended.
          return endTcp(s, "bad_record");
      }
    }
  }

  void acceptTcp() {
    // The non-blocking flag is what lets writeAll wait with its own limit. One connection is
    // accepted per round; others stay queued and poll reports them again.
    int fd = accept4(tcpListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    // Sends small writes at once, so the halves of a split answer are not held back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = std::make_unique<Session>();
    s->tcp = true;
    s->tcpFd = fd;
    sessions.push_back(std::move(s));
    note({{"event", "tcp_accept"}});
  }

  // ---- the loop ------------------------------------------------------------------------------

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Session*, int>> owners;  // per pollfd: session and which socket
    uint8_t buf[2048];
    for (;;) {
      fds.clear();
      owners.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({udpMain, POLLIN, 0});
      fds.push_back({tcpListen, POLLIN, 0});
      // Fills the places of the three fixed sockets so that owners[i] always belongs to fds[i].
      owners.resize(3, {nullptr, 0});
      for (auto& s : sessions) {
        if (s->dead) continue;
        for (int which = 0; which < 3; ++which) {
          int fd = which == 0 ? s->sportFd : which == 1 ? s->tcpFd : s->devFd;
          if (fd < 0) continue;
          fds.push_back({fd, POLLIN, 0});
          owners.push_back({s.get(), which});
        }
      }
      // The 20 ms limit keeps the timers below running when no traffic arrives.
      poll(fds.data(), fds.size(), 20);
      if (fds[0].revents & POLLIN) {
        char c = 0;
        if (read(wake[0], &c, 1) == 1 && c == 'q') return;
        // endTcp marks sessions dead without removing them, so the list can be walked while they
        // are closed.
        if (c == 'd')
          for (auto& s : sessions)
            if (s->tcp && !s->dead) endTcp(*s, "dropped");
      }
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      if (fds[1].revents & POLLIN) {
        ssize_t n;
        while ((n = recvfrom(udpMain, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen)) >=
               0)
          mainDatagram(buf, size_t(n), from);
      }
      if (fds[2].revents & POLLIN) acceptTcp();
      for (size_t i = 3; i < fds.size(); ++i) {
        auto [s, which] = owners[i];
        // A session may have been ended earlier in this round, and its poll result then refers to
        // a closed descriptor.
        if (s->dead || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (which == 1) {
          tcpReadable(*s);
          continue;
        }
        int fd = which == 0 ? s->sportFd : s->devFd;
        ssize_t n;
        // `dead` is tested before each read because deviceDatagram can close the socket that `fd`
        // still names.
        while (!s->dead && fd >= 0 &&
               (n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen)) >= 0) {
          if (which == 0)
            sportDatagram(*s, buf, size_t(n), from);
          else
            deviceDatagram(*s, buf, size_t(n), from);
        }
      }
      uint64_t now = nowMs();
      for (auto& s : sessions) {
        if (s->dead) continue;
        if (s->tcp && s->splitAt && !s->answerSent) tcpProgress(*s);
        // Repeats an unanswered open up to 30 sends, about six seconds at 200 ms apart.
        if (s->devFd >= 0 && !s->devAcked && s->openSends < 30 && now >= s->nextOpen) sendOpen(*s);
      }
      // The one place where the loop removes sessions, after the last use of the round's pointers.
      std::erase_if(sessions, [](const auto& s) { return s->dead; });
    }
  }
};

RelaySim::RelaySim() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it.
RelaySim::~RelaySim() = default;

// A failed start leaves what it has opened in Impl, and shutdown releases it.
bool RelaySim::start(const Options& options, std::string& error) {
  Impl& m = *impl_;
  m.opt = options;
  if (!loadKey(options.engineConfig, m.key, error)) return false;
  if (!options.device.empty()) {
    auto colon = options.device.rfind(':');
    // A missing colon or a port that is not a number gives 0, which the range test below refuses.
    int port = colon == std::string::npos ? 0 : std::atoi(options.device.c_str() + colon + 1);
    if (port <= 0 || port > 65535 || !makeAddr(options.device.substr(0, colon), uint16_t(port), m.device)) {
      error = "the camera address must be IP:PORT";
      return false;
    }
    m.haveDevice = true;
  }
  if (!options.logPath.empty() && !(m.log = std::fopen(options.logPath.c_str(), "ab"))) {
    error = "cannot open the log file " + options.logPath;
    return false;
  }
  m.udpMain = udpSocket(options.address, QV_PORT_RELAY);
  if (m.udpMain < 0) {
    error = "cannot bind UDP " + options.address + ":65000";
    return false;
  }
  m.tcpListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  int one = 1;
  // Allows a restart to bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(m.tcpListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (m.tcpListen < 0 || !makeAddr(options.address, QV_PORT_TCP_RELAY, a) ||
      bind(m.tcpListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m.tcpListen, 16) != 0) {
    error = "cannot listen on TCP " + options.address + ":65526";
    return false;
  }
  // A connection may vanish between poll and accept; a blocking accept would then stop the whole
  // loop.
  nonBlocking(m.tcpListen);
  if (pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "cannot make a pipe";
    return false;
  }
  m.note({{"event", "listening"}, {"address", options.address}});
  // Started last, when everything the loop uses is in place. The reference stays valid because
  // shutdown joins the thread before Impl is destroyed.
  m.thread = std::thread([&m] { m.run(); });
  return true;
}

void RelaySim::stop() { impl_->shutdown(); }

// Called from other threads, so it leaves the sessions alone and writes a byte for the loop to act
// on. Before a start there is no pipe and nothing happens.
void RelaySim::dropTcp() {
  char c = 'd';
  if (impl_->wake[1] >= 0) (void)!write(impl_->wake[1], &c, 1);
}

// The match is exact, including case, and `out` keeps its value when the name is unknown.
bool parseLoginAnswer(const std::string& text, LoginAnswer& out) {
  static const std::pair<const char*, LoginAnswer> names[] = {{"normal", LoginAnswer::normal},
                                                              {"split", LoginAnswer::split},
                                                              {"joined", LoginAnswer::joined},
                                                              {"zero", LoginAnswer::zero}};
  for (auto& [name, value] : names)
    if (text == name) {
      out = value;
      return true;
    }
  return false;
}

}  // namespace relaysim
