// cgt_bench: goodput and delivery delay of one channel-transport session on loopback, next to a
// TCP connection through the same kernel loss (nftables) in the same run; then the transport
// alone through lossy_link adding 50 ms each way.
//
// Runs as root: it moves itself into a fresh network namespace (only loopback), so nothing it
// sends or drops touches the machine's own network.
//   cgt_bench [--seconds S] [--latency-seconds S] [--losses 0,1,5,10] [--no-proxy]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cgt_harness.h"

using cgt_harness::UdpPeer;
using Clock = std::chrono::steady_clock;

namespace {

// Set from the options in main before a measurement starts and only read after that, so the writer
// thread in latency can use them without a lock.
double g_seconds = 10, g_latency_seconds = 10;

// Sender and receiver run in one process and read the same monotonic clock, so a time stamped by
// one can be subtracted by the other, and a wall-clock change does not disturb the delay.
uint64_t now_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// Runs a command found through PATH and waits for it; returns its exit code, or -1 when a signal
// ended it. The child inherits the network namespace, so ip and nft run this way act on the one
// main has entered.
int run(std::vector<std::string> argv, bool quiet = true) {
  // Text still buffered here would be copied into the child by fork, and the child's freopen would
  // write it out a second time.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      freopen("/dev/null", "w", stdout);
    }
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kernel loss on input: every UDP and TCP packet (or only those to the given ports).
bool set_loss(int pct, const std::vector<uint16_t>& ports = {}) {
  // Each call starts from an empty ruleset, so losses do not add up from one row to the next; a
  // loss of 0 leaves it empty.
  run({"nft", "flush", "ruleset"});
  if (pct <= 0) return true;
  if (run({"nft", "add", "table", "inet", "tvvbench"}) != 0) return false;
  if (run({"nft", "add", "chain", "inet", "tvvbench", "input", "{ type filter hook input priority 0; }"}) != 0)
    return false;
  std::vector<std::string> rule = {"nft", "add", "rule", "inet", "tvvbench", "input"};
  if (ports.empty()) {
    for (const char* t : {"meta", "l4proto", "{ tcp, udp }"}) rule.push_back(t);
  } else {
    // Ports 4000 and 4001 give "{ 4000, 4001 }", one match for UDP packets to either; packets to
    // another port, such as the proxy's, pass untouched.
    std::string set = "{ ";
    for (size_t i = 0; i < ports.size(); ++i) set += (i ? ", " : "") + std::to_string(ports[i]);
    set += " }";
    for (const char* t : {"udp", "dport"}) rule.push_back(t);
    rule.push_back(set);
  }
  // numgen draws 0 to 99 for each packet, so "< 5" drops the draws 0 to 4, about 5 in 100.
  // Acknowledgements come in through the same hook and are dropped like data.
  for (const std::string& t : {std::string("numgen"), std::string("random"), std::string("mod"), std::string("100"),
                               std::string("<"), std::to_string(pct), std::string("drop")})
    rule.push_back(t);
  return run(rule) == 0;
}

struct Latency {
  double p50 = 0, p99 = 0;
  size_t count = 0;
};

// Takes a copy because it sorts. The percentiles are picked without interpolation: 250 delays give
// index 125 for p50 and 247 for p99. An empty list leaves every field at 0, so count tells
// "nothing arrived" from "no delay".
Latency summarize(std::vector<double> v) {
  Latency l;
  l.count = v.size();
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  l.p50 = v[v.size() / 2];
  l.p99 = v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
  return l;
}

// Goodput: a writer thread calls send_some until told to stop; the reader counts what recv_some
// returns for g_seconds.
double goodput(const std::function<void()>& send_some, const std::function<size_t()>& recv_some,
               const std::function<void()>& unblock_writer) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) send_some();
  });
  uint64_t bytes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_seconds));
  while (Clock::now() < end) bytes += recv_some();
  // The last recv_some may wait past the end, so the rate is taken over the time that really
  // passed, not over g_seconds.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // stop is set before the writer is unblocked, so a send that returns then finds the flag and the
  // loop ends. The join must come before the return, since the thread uses stop by reference.
  stop = true;
  unblock_writer();
  writer.join();
  return double(bytes) / secs;
}

// Delivery delay of 1 KB frames sent 25 times a second for g_latency_seconds; each frame carries
// its send time. recv_frame fills one whole frame or returns false after a short wait.
Latency latency(const std::function<void(const uint8_t*)>& send_frame,
                const std::function<bool(uint8_t*)>& recv_frame) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> frame(1024, 0x11);
    auto next = Clock::now();
    const auto end =
        next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_latency_seconds));
    while (Clock::now() < end) {
      uint64_t t = now_us();
      memcpy(frame.data(), &t, 8);
      send_frame(frame.data());
      // Counted from the previous due time, not from now, so one slow send does not lower the
      // average rate. The stamp is taken when a send really begins, so lateness before it is not
      // part of the delay.
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
    done = true;
  });
  std::vector<double> delays;
  std::vector<uint8_t> frame(1024);
  // One less than the usual number of sends: 10 s at 25 a second is 250 frames, and 249 arrivals
  // are enough to stop once the writer is done. If more are missing, give_up ends the wait 5 s
  // after the sending time.
  const size_t expected = size_t(g_latency_seconds * 25) - 1;
  const auto give_up =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g_latency_seconds + 5));
  while (Clock::now() < give_up && !(done && delays.size() >= expected)) {
    if (!recv_frame(frame.data())) continue;
    uint64_t t;
    memcpy(&t, frame.data(), 8);
    delays.push_back(double(now_us() - t) / 1000.0);
  }
  writer.join();
  return summarize(delays);
}

// ---- the transport ----

struct UdpPair {
  UdpPeer a{"BNCA-00000001-AAAAA", "127.0.0.1"}, b{"BNCB-00000002-BBBBB", "127.0.0.1"};
  cgt_harness::LossyLinkProcess proxy;
  // Wires the peers before either starts. Without delay each gets the other's port; with delay a
  // gets the proxy's port, the proxy gets b's, and b is given no peer address here.
  bool start(const std::string& proxy_exe, int delay_ms) {
    if (delay_ms > 0) {
      if (!proxy.start(proxy_exe, b.port(), {"--delay", std::to_string(delay_ms)}, true)) return false;
      a.set_peer("127.0.0.1", proxy.port());
    } else {
      a.set_peer("127.0.0.1", b.port());
      b.set_peer("127.0.0.1", a.port());
    }
    return a.start() && b.start();
  }
};

double cgt_goodput(UdpPair& p) {
  std::vector<uint8_t> frame(32768, 0x3c), buf(65536);
  return goodput(
      [&] {
        // The pause after a negative result keeps repeated failures from turning the writer loop
        // into a spin that takes CPU from the reader.
        if (p.a.write(1, frame.data(), int(frame.size())) < 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] {
        int len = int(buf.size());
        p.b.read(1, buf.data(), &len, 100);
        return size_t(len);
      },
      [] {});
}

Latency cgt_latency(UdpPair& p) {
  return latency([&](const uint8_t* f) { p.a.write(1, f, 1024); },
                 [&](uint8_t* f) {
                   int len = 1024;
                   // Unlike tcp_latency, this keeps no count between calls: a read that returns 0
                   // is taken as one whole frame.
                   return p.b.read(1, f, &len, 200) == 0;
                 });
}

// ---- TCP ----

struct TcpPair {
  int server = -1, client = -1;
  bool open() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return false;
    socklen_t len = sizeof a;
    // The bind used port 0, which lets the kernel pick a free port; this reads back its choice for
    // the connect. One thread can play both sides because the kernel completes the connection in
    // the listen queue, before accept is called.
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    server = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    // Otherwise Nagle's algorithm could hold a 1 KB frame until earlier data is acknowledged, and
    // that wait would show in the delays.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // 200 ms limits on blocked calls bring the goodput writer back to test stop, and the reader
    // back to test its deadline when nothing arrives.
    timeval tv{0, 200000};
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return server >= 0;
  }
  ~TcpPair() {
    if (server >= 0) close(server);
    if (client >= 0) close(client);
  }
};

// The writer may be blocked on a full socket buffer when time is up; shutdown wakes it at once,
// and MSG_NOSIGNAL makes a later send fail with an error instead of raising SIGPIPE.
double tcp_goodput(TcpPair& t) {
  std::vector<uint8_t> out(65536, 0x3c), buf(65536);
  return goodput([&] { send(t.client, out.data(), out.size(), MSG_NOSIGNAL); },
                 [&] {
                   ssize_t n = recv(t.server, buf.data(), buf.size(), 0);
                   return n > 0 ? size_t(n) : size_t(0);
                 },
                 [&] { shutdown(t.client, SHUT_RDWR); });
}

// TCP keeps no frame borders, so have carries the filled part of the current frame across calls:
// 600 bytes and then 424 give false, then true and a reset to 0. This relies on latency passing
// the same buffer each time.
Latency tcp_latency(TcpPair& t) {
  size_t have = 0;
  return latency(
      [&](const uint8_t* f) {
        // send can take part of a frame; the rest must follow before the next frame, or the reader
        // would cut the later ones at the wrong place.
        for (size_t at = 0; at < 1024;) {
          ssize_t n = send(t.client, f + at, 1024 - at, MSG_NOSIGNAL);
          if (n > 0) at += size_t(n);
        }
      },
      [&](uint8_t* f) {
        ssize_t n = recv(t.server, f + have, 1024 - have, 0);
        if (n > 0) have += size_t(n);
        if (have < 1024) return false;
        have = 0;
        return true;
      });
}

// Runs measure on a fresh transport pair (through lossy_link adding delay_ms when above 0; with
// last-hop loss set once the ports are known when last_hop_loss is given).
template <class F>
auto with_udp(const std::string& proxy_exe, int delay_ms, std::optional<int> last_hop_loss, F measure)
    -> decltype(measure(std::declval<UdpPair&>())) {
  UdpPair p;
  // Only packets to the two peers' own ports are dropped, so with the proxy between them a packet
  // meets this loss once, on its way out of the proxy and not on its way in.
  if (last_hop_loss) set_loss(*last_hop_loss, {p.a.port(), p.b.port()});
  // -1 fits both result types: a goodput of -1, or a Latency whose p50 is -1. In the proxy runs
  // main tests the goodput for it.
  if (!p.start(proxy_exe, delay_ms)) return decltype(measure(p)){-1};
  return measure(p);
}

template <class F>
auto with_tcp(F measure) -> decltype(measure(std::declval<TcpPair&>())) {
  TcpPair t;
  t.open();
  return measure(t);
}

// Lets main find lossy_link beside this program whatever the working directory. readlink adds no
// terminating zero, so n sets the length: "/x/build/cgt_bench" becomes "/x/build".
std::string exe_dir(const char* argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p = n > 0 ? std::string(buf, size_t(n)) : std::string(argv0);
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> losses = {0, 1, 5, 10};
  bool with_proxy = true;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--no-proxy") {
      with_proxy = false;
    } else if (i + 1 < argc && k == "--seconds") {
      g_seconds = atof(argv[++i]);
    } else if (i + 1 < argc && k == "--latency-seconds") {
      g_latency_seconds = atof(argv[++i]);
    } else if (i + 1 < argc && k == "--losses") {
      losses.clear();
      std::string list = argv[++i];
      // "0,5" puts at on 0, then 2, then 4, which is past the size of 3 and ends the loop. An
      // empty entry, as after a trailing comma, counts as 0.
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        losses.push_back(atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      fprintf(stderr, "usage: cgt_bench [--seconds S] [--latency-seconds S] [--losses 0,1,5,10] [--no-proxy]\n");
      return 2;
    }
  }
  // Must come before the first ip or nft call and the first socket: what this thread creates from
  // here on belongs to the new namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    perror("cgt_bench: a private network namespace is needed (run as root)");
    return 1;
  }
  if (run({"ip", "link", "set", "lo", "up"}) != 0) {
    fprintf(stderr, "cgt_bench: cannot bring up loopback\n");
    return 1;
  }
  const std::string proxy_exe = exe_dir(argv[0]) + "/lossy_link";
  signal(SIGPIPE, SIG_IGN);

  printf(
      "channel transport vs TCP on loopback, nftables input loss; goodput over %.0f s, delay of 1 KB "
      "frames at 25/s over %.0f s\n",
      g_seconds, g_latency_seconds);
  printf("%5s | %12s %12s %7s | %9s %9s | %9s %9s\n", "loss", "cgt KB/s", "tcp KB/s", "ratio", "cgt p50", "cgt p99",
         "tcp p50", "tcp p99");
  for (int loss : losses) {
    if (!set_loss(loss)) {
      fprintf(stderr, "cgt_bench: nft failed\n");
      return 1;
    }
    // A fresh session or connection for every measurement.
    const double g_cgt = with_udp(proxy_exe, 0, {}, cgt_goodput);
    const double g_tcp = with_tcp(tcp_goodput);
    const Latency l_cgt = with_udp(proxy_exe, 0, {}, cgt_latency);
    const Latency l_tcp = with_tcp(tcp_latency);
    printf("%4d%% | %12.0f %12.0f %7.3f | %7.1fms %7.1fms | %7.1fms %7.1fms\n", loss, g_cgt / 1024, g_tcp / 1024,
           g_tcp > 0 ? g_cgt / g_tcp : 0.0, l_cgt.p50, l_cgt.p99, l_tcp.p50, l_tcp.p99);
    // A row takes about 40 s with the default times, so it is pushed out at once, even into a
    // pipe.
    fflush(stdout);
  }
  if (with_proxy) {
    printf(
        "\nchannel transport through lossy_link adding 50 ms each way (loss by nftables on the last hop of each "
        "direction)\n");
    printf("%5s | %12s | %9s %9s\n", "loss", "cgt KB/s", "cgt p50", "cgt p99");
    for (int loss : losses) {
      // The rule left from the first table matches every UDP packet; with_udp replaces it with one
      // for this pair's ports.
      const double g = with_udp(proxy_exe, 50, std::optional<int>(loss), cgt_goodput);
      const Latency l = with_udp(proxy_exe, 50, std::optional<int>(loss), cgt_latency);
      if (g < 0) {
        fprintf(stderr, "cgt_bench: cannot start %s\n", proxy_exe.c_str());
        return 1;
      }
      printf("%4d%% | %12.0f | %7.1fms %7.1fms\n", loss, g / 1024, l.p50, l.p99);
      fflush(stdout);
    }
  }
  run({"nft", "flush", "ruleset"});
  return 0;
}
