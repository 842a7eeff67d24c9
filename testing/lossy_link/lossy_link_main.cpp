// lossy_link: a seeded user-space UDP proxy that drops, duplicates, reorders, delays and
// rate-limits datagrams in both directions. One client at a time: the first datagram on the
// listening address names the client; everything the target answers goes back to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "impair.h"

namespace {

// Set by the signal handler and tested once per turn of the main loop. sig_atomic_t is a type that
// a handler may write without tearing.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Milliseconds on the steady clock, so a change of the wall clock cannot move due times or the end
// of the run.
uint64_t now_ms() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Splits at the last colon and takes a dotted IPv4 address, not a host name. Port 0 is accepted,
// which lets bind choose a free port for the listening side.
bool parse_addr(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string ip = text.substr(0, colon);
  char* end = nullptr;
  long port = strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(uint16_t(port));
  return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

bool is_loopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

void usage() {
  fprintf(stderr,
          "usage: lossy_link --listen IP:PORT --target IP:PORT [--loss PCT] [--dup PCT] [--reorder PCT]\n"
          "                  [--reorder-ms MS] [--delay MS] [--jitter MS] [--rate BYTES_PER_S] [--queue-ms MS]\n"
          "                  [--seed N] [--duration S]\n"
          "Both addresses must be loopback addresses (127.0.0.0/8).\n");
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in listen_addr{}, target{};
  bool have_listen = false, have_target = false;
  lossy::Impairment cfg;
  double duration_s = 0;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Every option takes a value, so a last word standing alone is an error.
    if (i + 1 >= argc) {
      fprintf(stderr, "lossy_link: %s needs a value\n", k.c_str());
      usage();
      return 2;
    }
    std::string v = argv[++i];
    char* end = nullptr;
    double num = strtod(v.c_str(), &end);
    bool numeric = end && *end == '\0' && num >= 0;
    if (k == "--listen") {
      have_listen = parse_addr(v, &listen_addr);
    } else if (k == "--target") {
      have_target = parse_addr(v, &target);
    } else if (!numeric) {
      fprintf(stderr, "lossy_link: %s wants a non-negative number, not \"%s\"\n", k.c_str(), v.c_str());
      return 2;
    } else if (k == "--loss") {
      cfg.loss_pct = num;
    } else if (k == "--dup") {
      cfg.dup_pct = num;
    } else if (k == "--reorder") {
      cfg.reorder_pct = num;
    } else if (k == "--reorder-ms") {
      cfg.reorder_ms = uint32_t(num);
    } else if (k == "--delay") {
      cfg.delay_ms = uint32_t(num);
    } else if (k == "--jitter") {
      cfg.jitter_ms = uint32_t(num);
    } else if (k == "--rate") {
      cfg.rate_bps = uint64_t(num);
    } else if (k == "--queue-ms") {
      cfg.queue_ms = uint32_t(num);
    } else if (k == "--seed") {
      cfg.seed = uint64_t(num);
    } else if (k == "--duration") {
      duration_s = num;
    } else {
      fprintf(stderr, "lossy_link: unknown option %s\n", k.c_str());
      usage();
      return 2;
    }
  }
  if (!have_listen || !have_target) {
    fprintf(stderr, "lossy_link: --listen and --target are required as IP:PORT\n");
    usage();
    return 2;
  }
  // Checked before any socket exists, so the proxy neither listens on nor sends to another
  // machine.
  if (!is_loopback(listen_addr) || !is_loopback(target)) {
    fprintf(stderr, "lossy_link: only loopback addresses are allowed\n");
    return 2;
  }

  // front faces the client and back faces the target. back is not bound here; the system gives it
  // a port at its first send, and the target's answers come back to that port.
  int front = socket(AF_INET, SOCK_DGRAM, 0);
  int back = socket(AF_INET, SOCK_DGRAM, 0);
  // Asks for 4 MiB each way so that bursts wait in the kernel. A datagram lost there would be
  // missing from the counters and would spoil the seeded replay.
  int buf = 4 << 20;
  for (int fd : {front, back}) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  if (bind(front, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) != 0) {
    perror("lossy_link: bind");
    return 1;
  }
  socklen_t alen = sizeof listen_addr;
  // Reads the address back because with port 0 the real port is known only after bind.
  getsockname(front, reinterpret_cast<sockaddr*>(&listen_addr), &alen);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &listen_addr.sin_addr, ip, sizeof ip);
  printf("listening lossy_link %s:%d\n", ip, ntohs(listen_addr.sin_port));
  // Standard output is block-buffered when it is a pipe, so without the flush a parent waiting for
  // this line would not see it.
  fflush(stdout);

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  lossy::Impairment up = cfg, down = cfg;
  // A different seed for the way back keeps the two directions from making the same decisions in
  // step.
  down.seed = cfg.seed + 1;
  lossy::ImpairedPath to_target(up), to_client(down);
  sockaddr_in client{};
  bool have_client = false;
  // 0 means no time limit; the loop then runs until a signal arrives.
  const uint64_t stop_at = duration_s > 0 ? now_ms() + uint64_t(duration_s * 1000) : 0;
  std::vector<uint8_t> data(65536);
  std::vector<std::vector<uint8_t>> due;

  while (!g_stop && (!stop_at || now_ms() < stop_at)) {
    uint64_t now = now_ms();
    uint64_t next = std::min(to_target.next_due(), to_client.next_due());
    // Something due in 12 ms gives a wait of 12, something due in 300 ms gives 50. Testing next <=
    // now first avoids an unsigned wrap, and the cap keeps the "nothing queued" value of
    // UINT64_MAX out of the int. It also bounds how late the stop flag or the time limit is
    // noticed.
    int wait = next <= now ? 0 : next - now > 50 ? 50 : int(next - now);
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    poll(fds, 2, wait);
    // Read again after the wait, or arrivals would be stamped up to 50 ms too early and due
    // datagrams would be held for another turn.
    now = now_ms();
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      // One datagram per socket and turn; if more are waiting, the next poll returns at once. An
      // empty datagram (n == 0) is valid UDP and is forwarded too.
      ssize_t n = recvfrom(front, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n >= 0) {
        if (!have_client) {
          client = from;
          have_client = true;
        }
        // Datagrams from another sender are discarded before push, so they neither appear in the
        // counters nor use up random draws.
        if (from.sin_addr.s_addr == client.sin_addr.s_addr && from.sin_port == client.sin_port)
          to_target.push(now, data.data(), size_t(n));
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = recv(back, data.data(), data.size(), 0);
      if (n >= 0 && have_client) to_client.push(now, data.data(), size_t(n));
    }
    due.clear();
    to_target.pop_due(now, due);
    for (auto& d : due) sendto(back, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    due.clear();
    to_client.pop_due(now, due);
    // client is set by now if there is anything to send, since to_client is filled only once
    // have_client is true.
    for (auto& d : due) sendto(front, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
  }

  // dropped covers both random loss and queue overflow. With 10 offered, 1 dropped and 2
  // duplicated, 11 are delivered once the queue has drained; what is still queued at the stop is
  // not in delivered.
  for (auto* p : {&to_target, &to_client}) {
    const auto& c = p->counters();
    fprintf(stderr, "lossy_link %s: offered %llu dropped %llu duplicated %llu reordered %llu delivered %llu\n",
            p == &to_target ? "to target" : "to client", (unsigned long long)c.offered, (unsigned long long)c.dropped,
            (unsigned long long)c.duplicated, (unsigned long long)c.reordered, (unsigned long long)c.delivered);
  }
  close(front);
  close(back);
  return 0;
}
