// wakeup_sim: the vendor's wake-up servers on loopback, for the device SDK's wake-up client.
//   wakeup_sim --wifi-port P --mobile-port P --access-key K --signing-key S --log FILE
//              [--device DID=STATE]... [--no-node DID]...
// Two masters (Wi-Fi and mobile) and one node each, all on 127.0.0.1 (port 0 picks a free one).
// The first stdout line is "listening wakeup WIFI_PORT MOBILE_PORT WIFI_NODE_PORT MOBILE_NODE_PORT".
// Frames both ways: a 4-byte big-endian length, then one JSON object. Every received message's
// signature is checked and logged. Standard input: "push wifi|mobile DID EVENT", "drop",
// "send SERVER HEX" (raw bytes to every connection of wifi_master, mobile_master, wifi_node or
// mobile_node). testing/README.md has the rest.
#include "sim_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Largest frame body accepted, 1 MiB inclusive. onReadable() checks it before waiting for the
// body, which bounds how much a length prefix can make it buffer.
constexpr uint32_t kMaxFrame = 1u << 20;
// The handler only sets this flag; run() tests it on each pass of its loop and does the actual
// stopping.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The values are indexes into kServerNames, listeners_, ports_ and the poll tags in run(), and
// open() lists its wanted ports in this order. Masters come first, then nodes; kServers must stay
// last.
enum Server { WifiMaster, MobileMaster, WifiNode, MobileNode, kServers };
const char *const kServerNames[kServers] = {"wifi_master", "mobile_master", "wifi_node", "mobile_node"};
bool isNode(int server) { return server == WifiNode || server == MobileNode; }
// 0 is Wi-Fi, 1 is mobile; the result indexes WakeupSim::states_.
int family(int server) { return server == WifiMaster || server == WifiNode ? 0 : 1; }

// The state words a node answers with, and the pushed events that set them.
const std::set<std::string> kStateWords = {"activation", "sleep", "offline", "ULPC", "power_off", "ULPC2", "LBS"};
// Differs from the state words in one entry: the event "online" sets the state "activation".
const std::set<std::string> kPushEvents = {"online", "sleep", "offline", "ULPC", "power_off", "ULPC2", "LBS"};

// Ports are indexed 0 Wi-Fi, 1 mobile. -1 means not given, which main() refuses, while 0 is a
// valid request for a free port.
struct Options {
  int ports[2] = {-1, -1};
  std::string accessKey, signingKey, logPath;
  std::map<std::string, std::string> devices;  // did -> state word
  std::set<std::string> noNode;
};

// One accepted connection. fd becomes -1 once closed, while the object stays in WakeupSim::conns_.
// `in` holds received bytes that don't yet form a whole frame, so it has to survive between reads.
struct Conn {
  int fd = -1;
  int id = 0;
  int server = 0;
  std::string in;
};

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, which resize() cuts off
// again. A 20-byte SHA-1 MAC gives 4 * 7 + 1 = 29 bytes of room and 28 characters of result.
std::string base64(const unsigned char *data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(size));
  out.resize(size_t(n));
  return out;
}

// The text of a member as it enters the signature: strings without quotes, integers in decimal,
// anything else as compact JSON, so true becomes "true".
std::string valueText(const nlohmann::json &value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return value.dump();
}

// Runs four servers on one thread. run() polls standard input, the listeners and the connections;
// onReadable() cuts the byte stream into frames, onMessage() checks and answers them through
// reply(), and onCommand() injects pushes, drops and raw bytes. open() must succeed before run().
// As nothing here locks, keep every call on that thread.
class WakeupSim {
 public:
  WakeupSim(Options options, SimLog &log) : o_(std::move(options)), log_(log) {
    // Both families start from the same --device states but are kept apart: a push to one leaves
    // the other's answer as it was.
    for (int f = 0; f < 2; ++f) states_[f] = o_.devices;
  }

  bool open();
  int run();

 private:
  int listenOn(int port);
  void accept(int server);
  void onReadable(Conn &conn);
  void onMessage(Conn &conn, const std::string &text);
  bool checkSignature(const nlohmann::ordered_json &message, bool &orderOk) const;
  void reply(Conn &conn, const nlohmann::ordered_json &message);
  void sendFrame(Conn &conn, const std::string &bytes);
  void close(Conn &conn, const char *why);
  void onCommand(const std::string &line);
  // A DID that was neither given by --device nor pushed counts as "offline".
  std::string stateOf(int fam, const std::string &did) const {
    auto it = states_[fam].find(did);
    return it == states_[fam].end() ? "offline" : it->second;
  }

  Options o_;
  SimLog &log_;
  int listeners_[kServers] = {-1, -1, -1, -1};
  int ports_[kServers] = {0, 0, 0, 0};
  // Only ever appended to. run() keeps indexes into it during a pass and onCommand() closes
  // connections while iterating, so erasing entries in close() would break both. The unique_ptr
  // keeps each Conn at its address when the vector grows.
  std::vector<std::unique_ptr<Conn>> conns_;
  int nextConn_ = 1;
  std::map<std::string, std::string> states_[2];
  std::string stdinBuffer_;
};

int WakeupSim::listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  // Lets a fixed port be bound again soon after a previous run, while old connections still linger
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "wakeup_sim: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WakeupSim::open() {
  // Only the masters' ports can be chosen; the nodes take free ones, since clients learn a node's
  // port from the master's answer.
  const int wanted[kServers] = {o_.ports[0], o_.ports[1], 0, 0};
  for (int s = 0; s < kServers; ++s) {
    listeners_[s] = listenOn(wanted[s]);
    if (listeners_[s] < 0) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Reads back the port really bound, which matters when 0 was asked for. The announcement and
    // the getDeviceInfo answers both use ports_.
    getsockname(listeners_[s], reinterpret_cast<sockaddr *>(&a), &len);
    ports_[s] = ntohs(a.sin_port);
  }
  return true;
}

void WakeupSim::accept(int server) {
  for (;;) {
    // Takes every waiting connection until accept4 fails, which relies on the listener being
    // non-blocking. An accepted socket doesn't inherit that flag on Linux, so it is requested
    // again here; onReadable() needs it.
    int fd = accept4(listeners_[server], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->id = nextConn_++;
    conn->server = server;
    log_.write({{"event", "connect"}, {"server", kServerNames[server]}, {"conn", conn->id}});
    conns_.push_back(std::move(conn));
  }
}

// Safe to repeat: a second call finds fd at -1 and neither closes nor logs again.
void WakeupSim::close(Conn &conn, const char *why) {
  if (conn.fd < 0) return;
  ::close(conn.fd);
  conn.fd = -1;
  log_.write({{"event", "disconnect"}, {"server", kServerNames[conn.server]}, {"conn", conn.id}, {"why", why}});
}

void WakeupSim::sendFrame(Conn &conn, const std::string &bytes) {
  if (conn.fd < 0) return;
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(conn.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += size_t(n);
      continue;
    }
    // The socket is non-blocking, so a full send buffer shows up as EAGAIN. Waiting up to a second
    // for room avoids spinning; the loop then goes on from `at`, so a partly sent frame is not
    // started over.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{conn.fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    close(conn, "send_failed");
    return;
  }
}

void WakeupSim::reply(Conn &conn, const nlohmann::ordered_json &message) {
  const std::string text = message.dump();
  std::string frame(4, '\0');
  const uint32_t n = uint32_t(text.size());
  // Most significant byte first: a text of 300 bytes (0x12C) gets the prefix 00 00 01 2C. The
  // length counts the text without these four bytes.
  for (int b = 0; b < 4; ++b) frame[size_t(b)] = char((n >> (24 - 8 * b)) & 0xFF);
  sendFrame(conn, frame + text);
  log_.write({{"event", "sent"}, {"server", kServerNames[conn.server]}, {"conn", conn.id}, {"text", text}});
}

// HMAC-SHA1 over name + value of every member but "signature", in ascending name order, keyed
// with the signing key; the access key must be this deployment's; the signing members come last,
// in the order AccessKey, timestamp, sign, signature.
bool WakeupSim::checkSignature(const nlohmann::ordered_json &message, bool &orderOk) const {
  std::vector<std::string> names;
  for (auto it = message.begin(); it != message.end(); ++it) names.push_back(it.key());
  const std::vector<std::string> tail = {"AccessKey", "timestamp", "sign", "signature"};
  // Set before any early return, so the log has a meaningful order_ok for a message with a bad
  // signature too. The size test comes first because names.end() - 4 is invalid with fewer names.
  // The order doesn't affect the return value.
  orderOk = names.size() >= tail.size() && std::equal(tail.begin(), tail.end(), names.end() - long(tail.size()));
  if (!message.contains("signature") || !message["signature"].is_string() || !message.contains("AccessKey") ||
      message["AccessKey"] != o_.accessKey || !message.contains("timestamp") ||
      !message["timestamp"].is_number_integer() || !message.contains("sign") || !message["sign"].is_number_integer())
    return false;
  // Valid values are 0 to 9998; 9999 is already refused.
  const long long sign = message["sign"].get<long long>();
  if (sign < 0 || sign > 9998) return false;
  // Member names are ASCII here: byte order is the order of UTF-16 code units.
  std::map<std::string, std::string> sorted;
  // The map sorts by name, with capitals before small letters. For event=getStatus, did=D1,
  // AccessKey=K, timestamp=5 and sign=7 the signed text is
  // "AccessKeyKdidD1eventgetStatussign7timestamp5".
  for (auto it = message.begin(); it != message.end(); ++it)
    if (it.key() != "signature") sorted[it.key()] = valueText(it.value());
  std::string text;
  for (const auto &[name, value] : sorted) text += name + value;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), o_.signingKey.data(), int(o_.signingKey.size()),
       reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac, &macLen);
  return base64(mac, macLen) == message["signature"].get<std::string>();
}

void WakeupSim::onMessage(Conn &conn, const std::string &text) {
  // The ordered type keeps members as they came; plain nlohmann::json would sort them and make the
  // order check meaningless. With exceptions off, bad JSON comes back as a discarded value.
  auto message = nlohmann::ordered_json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    log_.write({{"event", "frame_error"}, {"conn", conn.id}, {"why", "not a JSON object"}});
    return;
  }
  bool orderOk = false;
  const bool signatureOk = checkSignature(message, orderOk);
  const std::string event = message.value("event", "");
  const std::string did =
      message.contains("did") && message["did"].is_string() ? message["did"].get<std::string>() : "";
  // Logged before the signature decides anything, so a test can also see the messages that get no
  // answer.
  log_.write({{"event", "message"},
              {"server", kServerNames[conn.server]},
              {"conn", conn.id},
              {"message_event", event},
              {"did", did},
              {"signature_ok", signatureOk},
              {"order_ok", orderOk},
              {"text", text}});
  if (!signatureOk) return;  // the servers ignore what they cannot trust
  const int fam = family(conn.server);
  // A master answers one request only, getDeviceInfo with a DID, and points to the node of its own
  // family. A DID from --no-node gets ret 0 and no address.
  if (!isNode(conn.server)) {
    if (event != "getDeviceInfo" || did.empty()) return;
    nlohmann::ordered_json answer;
    answer["event"] = "getDeviceInfo";
    if (o_.noNode.count(did)) {
      answer["ret"] = 0;
    } else {
      answer["ret"] = 1;
      answer["node_ip"] = "127.0.0.1";
      answer["node_port"] = ports_[fam == 0 ? WifiNode : MobileNode];
    }
    answer["did"] = did;
    reply(conn, answer);
    return;
  }
  // A node echoes the event name. The state is under "deviceStatus" for toDevice and "status" for
  // getStatus; any other event, or either of these without a DID, gets no reply.
  nlohmann::ordered_json answer;
  answer["event"] = event;
  if (event == "register") {
    answer["ret"] = 1;
  } else if (event == "toDevice" && !did.empty()) {
    answer["did"] = did;
    answer["deviceStatus"] = stateOf(fam, did);
  } else if (event == "getStatus" && !did.empty()) {
    answer["did"] = did;
    answer["status"] = stateOf(fam, did);
  } else {
    return;
  }
  reply(conn, answer);
}

void WakeupSim::onReadable(Conn &conn) {
  char buf[65536];
  // Drains the socket until it has no more to give, then the second loop takes out complete
  // frames. One read may bring several frames or only part of one.
  for (;;) {
    ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
    if (n == 0) {
      close(conn, "peer_closed");
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) close(conn, "read_failed");
      break;
    }
    conn.in.append(buf, size_t(n));
  }
  // onMessage() can close the connection when its reply fails, so fd is tested again before each
  // frame.
  while (conn.fd >= 0 && conn.in.size() >= 4) {
    // The uint8_t casts stop bytes from 0x80 up being sign-extended where char is signed. The
    // bytes 00 00 00 02 7B 7D give length 2 and the text "{}".
    const uint32_t len = uint32_t(uint8_t(conn.in[0])) << 24 | uint32_t(uint8_t(conn.in[1])) << 16 |
                         uint32_t(uint8_t(conn.in[2])) << 8 | uint32_t(uint8_t(conn.in[3]));
    if (len > kMaxFrame) {
      log_.write({{"event", "frame_error"}, {"conn", conn.id}, {"why", "length over 1 MiB"}});
      close(conn, "frame_too_long");
      return;
    }
    // Incomplete: the bytes stay in conn.in until more arrive. 4u + len can't wrap because len is
    // at most kMaxFrame here.
    if (conn.in.size() < 4u + len) break;
    const std::string text = conn.in.substr(4, len);
    conn.in.erase(0, 4u + len);
    // An empty frame is logged and skipped and the connection lives on, unlike one that is too
    // long, after which the stream is given up.
    if (len == 0) {
      log_.write({{"event", "frame_error"}, {"conn", conn.id}, {"why", "empty frame"}});
      continue;
    }
    onMessage(conn, text);
  }
}

void WakeupSim::onCommand(const std::string &line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "drop") {
    int dropped = 0;
    for (auto &conn : conns_)
      if (conn->fd >= 0) {
        close(*conn, "drop");
        ++dropped;
      }
    log_.write({{"event", "command"}, {"verb", "drop"}, {"conns", dropped}});
    return;
  }
  if (verb == "push") {
    std::string familyName, did, event;
    in >> familyName >> did >> event;
    if ((familyName != "wifi" && familyName != "mobile") || did.empty() || !kPushEvents.count(event)) {
      log_.write({{"event", "bad_command"}, {"line", line}});
      return;
    }
    const int fam = familyName == "wifi" ? 0 : 1;
    // Stored before anything is sent and even if no node connection exists, so a later getStatus
    // sees it. "push wifi D1 online" stores "activation" but sends the event "online".
    states_[fam][did] = event == "online" ? "activation" : event;
    nlohmann::ordered_json message;
    message["event"] = event;
    message["did"] = did;
    int sent = 0;
    for (auto &conn : conns_)
      if (conn->fd >= 0 && conn->server == (fam == 0 ? WifiNode : MobileNode)) {
        reply(*conn, message);
        ++sent;
      }
    log_.write({{"event", "command"},
                {"verb", "push"},
                {"family", familyName},
                {"did", did},
                {"push", event},
                {"conns", sent}});
    return;
  }
  if (verb == "send") {
    std::string server, hex;
    in >> server >> hex;
    int target = -1;
    for (int s = 0; s < kServers; ++s)
      if (server == kServerNames[s]) target = s;
    std::string bytes;
    // Needs a known server name and an even, non-zero number of digits. Nothing is sent unless
    // every pair parses: "00000002" becomes the four bytes 00 00 00 02.
    bool ok = target >= 0 && hex.size() % 2 == 0 && !hex.empty();
    for (size_t i = 0; ok && i < hex.size(); i += 2) {
      char *end = nullptr;
      const std::string pair = hex.substr(i, 2);
      long value = std::strtol(pair.c_str(), &end, 16);
      ok = end && *end == '\0';
      bytes.push_back(char(value));
    }
    if (!ok) {
      log_.write({{"event", "bad_command"}, {"line", line}});
      return;
    }
    int sent = 0;
    for (auto &conn : conns_)
      if (conn->fd >= 0 && conn->server == target) {
        // Goes out without a length prefix, unlike reply(), so a test can send broken or partial
        // frames.
        sendFrame(*conn, bytes);
        ++sent;
      }
    log_.write({{"event", "command"}, {"verb", "send"}, {"server", server}, {"bytes", bytes.size()}, {"conns", sent}});
    return;
  }
  log_.write({{"event", "bad_command"}, {"line", line}});
}

int WakeupSim::run() {
  std::printf("listening wakeup %d %d %d %d\n", ports_[WifiMaster], ports_[MobileMaster], ports_[WifiNode],
              ports_[MobileNode]);
  // Standard output is fully buffered on a pipe; without the flush a parent process waiting for
  // this line would not get it. The listeners are already bound by then, so clients may connect at
  // once.
  std::fflush(stdout);
  log_.write({{"event", "listening"},
              {"wifi_master", ports_[WifiMaster]},
              {"mobile_master", ports_[MobileMaster]},
              {"wifi_node", ports_[WifiNode]},
              {"mobile_node", ports_[MobileNode]}});
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  bool stdinOpen = true;
  while (!g_stop) {
    std::vector<pollfd> fds;
    // Runs parallel to fds and says what each entry stands for. Connection tags start at 100 to
    // stay clear of the listener numbers: the tag 102 is conns_[2].
    std::vector<int> what;  // -1 stdin, 0..3 listener, 100+i connection
    if (stdinOpen) {
      fds.push_back({0, POLLIN, 0});
      what.push_back(-1);
    }
    for (int s = 0; s < kServers; ++s) {
      fds.push_back({listeners_[s], POLLIN, 0});
      what.push_back(s);
    }
    for (size_t i = 0; i < conns_.size(); ++i)
      if (conns_[i]->fd >= 0) {
        fds.push_back({conns_[i]->fd, POLLIN, 0});
        what.push_back(100 + int(i));
      }
    // The 200 ms timeout bounds how long a stop request can go unnoticed. After EINTR all revents
    // are still 0 from their initialisation, so the pass handles nothing and the loop tests g_stop
    // again.
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      if (what[k] == -1) {
        char buf[4096];
        ssize_t n = read(0, buf, sizeof buf);
        if (n == 0) {
          // End of input doesn't stop the servers. It only leaves the poll set, where it would
          // report ready on every pass.
          stdinOpen = false;
          continue;
        }
        if (n < 0) continue;
        stdinBuffer_.append(buf, size_t(n));
        size_t nl;
        // A command runs only once its newline is in; an unfinished line waits in stdinBuffer_ for
        // the next read.
        while ((nl = stdinBuffer_.find('\n')) != std::string::npos) {
          std::string line = stdinBuffer_.substr(0, nl);
          stdinBuffer_.erase(0, nl + 1);
          if (!line.empty()) onCommand(line);
        }
      } else if (what[k] < 100) {
        accept(what[k]);
      } else {
        Conn &conn = *conns_[size_t(what[k] - 100)];
        // A "drop" handled earlier in this same pass may have closed the connection after poll
        // reported it.
        if (conn.fd >= 0) onReadable(conn);
      }
    }
  }
  return 0;
}

int usage(const char *why) {
  std::fprintf(stderr,
               "wakeup_sim: %s\nusage: wakeup_sim --wifi-port P --mobile-port P --access-key K --signing-key S "
               "--log FILE [--device DID=STATE]... [--no-node DID]...\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes exactly one value, so a last argument standing alone is an error whatever
    // its name.
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--wifi-port" || arg == "--mobile-port") {
      char *end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The empty string needs its own test: strtol leaves `end` at its terminator, which would
      // otherwise pass as port 0.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return usage("a port is a number from 0 to 65535");
      o.ports[arg == "--wifi-port" ? 0 : 1] = int(port);
    } else if (arg == "--access-key") {
      o.accessKey = value;
    } else if (arg == "--signing-key") {
      o.signingKey = value;
    } else if (arg == "--log") {
      o.logPath = value;
    } else if (arg == "--device") {
      // Splits at the first '='. An empty DID or a state word outside kStateWords ends the program
      // with usage, so a misspelt state is caught at the start.
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || !kStateWords.count(value.substr(eq + 1)))
        return usage(
            "--device takes DID=STATE with STATE one of activation, sleep, offline, ULPC, "
            "power_off, ULPC2, LBS");
      o.devices[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (arg == "--no-node") {
      o.noNode.insert(value);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (o.ports[0] < 0 || o.ports[1] < 0 || o.accessKey.empty() || o.signingKey.empty() || o.logPath.empty())
    return usage("--wifi-port, --mobile-port, --access-key, --signing-key and --log are required");
  // Declared before the simulator, which keeps a reference to it, so it is also destroyed after
  // it.
  SimLog log;
  if (!log.open(o.logPath)) return usage("the log file cannot be opened");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A write to a closed pipe or socket then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  WakeupSim sim(std::move(o), log);
  // Exit status 1 means a port could not be bound, 2 comes from usage(), and 0 follows a stop by
  // signal or a failed poll.
  if (!sim.open()) return 1;
  return sim.run();
}
