#pragma once
// A seeded impaired path for datagrams: loss, duplication, reordering, delay with jitter and a
// rate limit. The same decisions serve the in-process link of the tests and the UDP proxy
// `lossy_link`; with the same seed and the same traffic they drop the same datagrams.
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

namespace lossy {

struct Impairment {
  double loss_pct = 0;     // datagrams dropped
  double dup_pct = 0;      // datagrams delivered twice
  double reorder_pct = 0;  // datagrams held back so that later ones overtake them
  uint32_t reorder_ms = 20;
  uint32_t delay_ms = 0;    // one-way delay
  uint32_t jitter_ms = 0;   // added uniformly 0..jitter
  uint64_t rate_bps = 0;    // bytes per second leaving the path; 0 = unlimited
  uint32_t queue_ms = 200;  // with a rate limit: backlog beyond this many ms is dropped
  uint64_t seed = 1;
};

struct Datagram {
  uint64_t due_ms;
  uint64_t order;  // ties keep sending order
  std::vector<uint8_t> bytes;
};

class ImpairedPath {
 public:
  explicit ImpairedPath(const Impairment& cfg);

  // Offers one datagram at time now; it comes out of pop_due zero, one or two times.
  void push(uint64_t now_ms, const uint8_t* data, size_t len);
  // Moves every datagram due at now into out (in due order); returns how many.
  size_t pop_due(uint64_t now_ms, std::vector<std::vector<uint8_t>>& out);
  // Time of the next due datagram, or UINT64_MAX.
  uint64_t next_due() const;

  struct Counters {
    uint64_t offered = 0, dropped = 0, duplicated = 0, reordered = 0, delivered = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  struct Later {
    bool operator()(const Datagram& a, const Datagram& b) const {
      return a.due_ms != b.due_ms ? a.due_ms > b.due_ms : a.order > b.order;
    }
  };
  bool chance(double pct);
  uint64_t departure(uint64_t now_ms, size_t len, bool* overflow);

  Impairment cfg_;
  std::mt19937_64 rng_;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> queue_;
  uint64_t order_ = 0;
  double link_free_ms_ = 0;  // when the rate-limited link is next idle
  Counters counters_;
};

}  // namespace lossy
