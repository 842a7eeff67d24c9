#pragma once
// Two ends of the channel transport for tests and benchmarks: an in-process pair on a fake clock
// joined by seeded impaired paths (or a simulated TCP stream), and a peer over a real UDP socket
// with its own receive and send threads. Each end plays the session towards its transport: the
// link envelope (kind 13 data, kind 10 close notice), the once-a-second rate report, and the
// enciphering of channel-0 frames that the engine's write does.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impair.h"
#include "p2p/qv_cgt/qv_cgt.h"

namespace cgt_harness {

// Session key and IV for channel-0 frames (AES-128-CBC).
struct ChannelCipher {
  uint8_t key[16];
  uint8_t iv[16];
  static ChannelCipher test_default();
  bool decipher(uint8_t* data, size_t len) const;
  std::vector<uint8_t> encipher(const std::vector<uint8_t>& blocks) const;
  // [code 250][length][data][zero padding to a whole block], enciphered.
  std::vector<uint8_t> seal(const uint8_t* data, size_t len) const;
};

class Host : public qv_cgt_host {
 public:
  explicit Host(std::string name);
  ~Host() override;

  // Creates the transport (TCP mode when tcp is set). False when that failed.
  bool open_transport(bool tcp = false, bool lan = false);
  qv_cgt* cgt() const { return cgt_; }

  // The engine's write: -102 past 2 MiB waiting, channel 0 enciphered when asked, else the
  // transport's result; the data length on success.
  int write(uint8_t channel, const uint8_t* data, int len, bool encipher = false);
  int read(uint8_t channel, uint8_t* buf, int* len, int timeout_ms);
  // One link datagram from the peer (envelope byte first).
  void deliver(const uint8_t* data, size_t len);
  // One TCP record body from the peer; false ends the link.
  bool deliver_record(const uint8_t* data, size_t len);
  // The session's once-a-second statistics step: the kind-11 report from received bytes.
  void link_stats();

  // Settings and observations.
  ChannelCipher cipher = ChannelCipher::test_default();
  std::atomic<uint32_t> peer_ver{20250315};
  std::atomic<unsigned> flags{0};
  std::atomic<int> fail_alloc_at{-1};  // the n-th allocation from now fails (0 = the next)
  std::atomic<bool> tcp_silent{false};
  std::atomic<bool> waiting_reads{false};  // reads wait to be woken instead of looking every 10 ms
  std::atomic<int> close_delay_ms{0};      // a close that takes this long before its status is set
  // With waiting_reads: true once a read of `channel` (the only one running) found nothing and
  // waits to be woken; false when none did within timeout_ms.
  bool await_waiting_reader(uint8_t channel, int timeout_ms = 20000);
  std::vector<std::string> logs() const;
  bool logged(const std::string& needle) const;
  int closed_status() const;
  std::string close_reason() const;
  int close_notices() const { return close_notices_; }
  int traffic_reports() const { return traffic_reports_; }
  uint64_t allocations_live() const { return live_allocs_; }
  uint64_t bytes_live() const { return live_bytes_; }
  uint64_t bytes_peak() const { return peak_bytes_; }
  void reset_peak() { peak_bytes_ = uint64_t(live_bytes_); }

  // qv_cgt_host
  void* alloc(size_t count, size_t size) override;
  void release(void* block) override;
  void log(const char* line) override;
  unsigned log_flags() override { return flags; }
  const char* device_id() override { return name_.c_str(); }
  int session_id() override { return 1; }
  uint32_t session_aid() override { return 4242; }
  int engine_version() override { return 20261103; }
  uint32_t peer_version() override { return peer_ver; }
  int status() override { return status_; }
  void link_send(const uint8_t header[4], const uint8_t* body, int body_len) override;
  bool reader_waits() override;
  bool tcp_link_silent(uint64_t) override { return tcp_silent; }
  void send_close_notice() override;
  void close(int status, const char* reason) override;
  void count_received(uint32_t bytes) override { received_ += bytes; }
  void second_tick(uint32_t) override { ++traffic_reports_; }
  bool decipher(uint8_t* data, size_t len) override { return cipher.decipher(data, len); }
  int tcp_send(const uint8_t*, int) override { return QV_CGT_TCP_ERROR; }
  bool tcp_open() override { return false; }
  void tcp_drop() override {}

 protected:
  // Sends one datagram of the link (envelope included).
  virtual void send_datagram(const uint8_t* data, size_t len) = 0;

  std::string name_;
  qv_cgt* cgt_ = nullptr;
  std::atomic<int> status_{2};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> logs_;
  std::string close_reason_;
  std::atomic<int> close_notices_{0};
  std::atomic<int> traffic_reports_{0};
  std::atomic<uint64_t> live_allocs_{0};
  std::atomic<uint64_t> live_bytes_{0};
  std::atomic<uint64_t> peak_bytes_{0};
  std::atomic<uint32_t> received_{0};
  uint32_t slots_[10] = {};
  int slot_ = 0;
  std::mutex looks_mu_;
  std::condition_variable looks_cv_;
  int empty_looks_ = 0;  // reads that found nothing to take
};

// One send round of the engine's send thread for one transport: pacing, then send steps while
// there is something to send and budget left. True when something was sent.
bool send_round(qv_cgt* cgt, uint64_t now, uint32_t round_ms);

class SimPair;

class SimEnd : public Host {
 public:
  SimEnd(SimPair* pair, std::string name, int side) : Host(std::move(name)), pair_(pair), side_(side) {}
  uint64_t now_ms() override;
  void sleep_ms(unsigned ms) override;
  void wake_sender() override {}
  int tcp_send(const uint8_t* data, int len) override;
  bool tcp_open() override { return tcp_up_; }
  void tcp_drop() override { tcp_up_ = false; }
  std::atomic<int> tcp_room{1 << 20};  // bytes the simulated socket accepts before it would block
  bool tcp_up_ = true;

 protected:
  void send_datagram(const uint8_t* data, size_t len) override;

 private:
  SimPair* pair_;
  int side_;
};

// Two ends on one fake clock. Time moves only in run_ms (or in a waiting read of an end).
class SimPair {
 public:
  SimPair(const lossy::Impairment& a_to_b, const lossy::Impairment& b_to_a, bool tcp = false);
  SimEnd a, b;
  uint64_t now = 1000;
  bool tcp;
  bool rounds = true;  // run the send rounds (tests of single steps turn them off)
  // Sees every datagram an end sends (side 0 is a), before the path impairs it.
  std::function<void(int side, const uint8_t* data, size_t len)> tap;

  // Advances the clock ms milliseconds: datagrams fall due, send rounds run every 10 ms, rate
  // reports every 1000 ms.
  void run_ms(uint64_t ms);
  // Runs until done() or max_ms passed; true when done.
  bool run_until(const std::function<bool()>& done, uint64_t max_ms);
  lossy::ImpairedPath& path(int from_side) { return *paths_[from_side]; }

 private:
  friend class SimEnd;
  void tick();
  std::unique_ptr<lossy::ImpairedPath> paths_[2];
  struct Chunk {
    uint64_t due;
    std::vector<uint8_t> bytes;
  };
  std::deque<Chunk> streams_[2];  // TCP bytes towards side (1 - from)
  std::vector<uint8_t> gather_[2];
  uint64_t next_round_ = 0, next_second_ = 0;
  bool running_ = false;
};

// A transport end over a real UDP socket on loopback.
class UdpPeer : public Host {
 public:
  UdpPeer(std::string name, const std::string& bind_ip, uint16_t port = 0);
  ~UdpPeer() override;
  uint16_t port() const { return port_; }
  // The peer's address; without it the first datagram's sender becomes the peer.
  void set_peer(const std::string& ip, uint16_t port);
  bool start();
  void stop();

  uint64_t now_ms() override;
  void sleep_ms(unsigned ms) override;
  void wake_sender() override;

 protected:
  void send_datagram(const uint8_t* data, size_t len) override;

 private:
  void receive_loop();
  void send_loop();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex peer_mu_;
  bool have_peer_ = false;
  uint8_t peer_addr_[16] = {};  // sockaddr_in
  std::atomic<bool> running_{false};
  std::thread rx_, tx_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

// A lossy_link proxy process in front of target_port on 127.0.0.1; stopped (SIGTERM) when the
// object goes. start() waits for its "listening" line and learns its port.
class LossyLinkProcess {
 public:
  ~LossyLinkProcess();
  // quiet: its closing counters on standard error are dropped.
  bool start(const std::string& exe, uint16_t target_port, const std::vector<std::string>& options, bool quiet = false);
  uint16_t port() const { return port_; }

 private:
  int pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace cgt_harness
