/*
 * Runs the cgt transport without a full session around it. Host owns one transport, feeds it
 * incoming packets through deliver() and keeps its log, its close status and a count of its
 * memory. SimPair joins two hosts in the caller's thread on a virtual clock, where each tick()
 * delivers what is due and then lets both ends send; UdpPeer runs one host on a real socket with a
 * receiving and a sending thread. Both send through send_round(). LossyLinkProcess starts the link
 * program as a child and learns its port from its output.
 */
#include "cgt_harness.h"

#include "p2p/qv_p2p/qv_cipher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace cgt_harness {

ChannelCipher ChannelCipher::test_default() {
  ChannelCipher c{};
  for (int i = 0; i < 16; ++i) {
    c.key[i] = uint8_t(0x30 + i * 7);
    c.iv[i] = uint8_t("0123456789ABCDEF"[i]);
  }
  return c;
}

bool ChannelCipher::decipher(uint8_t* data, size_t len) const { return qv_aes128_cbc_decrypt(key, iv, data, len); }

std::vector<uint8_t> ChannelCipher::seal(const uint8_t* data, size_t len) const {
  std::vector<uint8_t> out(qv_enc_frame_size(len));
  out.resize(qv_enc_frame_build(key, iv, data, len, out.data(), out.size()));
  return out;
}

std::vector<uint8_t> ChannelCipher::encipher(const std::vector<uint8_t>& blocks) const {
  std::vector<uint8_t> out = blocks;
  qv_aes128_cbc_encrypt(key, iv, out.data(), out.size());
  return out;
}

Host::Host(std::string name) : name_(std::move(name)) {}

Host::~Host() { _cgt_free(cgt_); }

bool Host::open_transport(bool tcp, bool lan) {
  cgt_ = _cgt_create(this);
  if (!cgt_) return false;
  if (lan) cgt_->extra |= QV_CGT_X_LAN;
  if (tcp) {
    if (!_cgt_tcp_init(cgt_)) return false;
    cgt_->flags |= QV_CGT_F_TCP;
  }
  return true;
}

int Host::write(uint8_t ch, const uint8_t* data, int len, bool encipher) {
  // The size of the new data isn't in this sum, so a write that starts at the limit is still taken
  // whole, and a refused one queues nothing.
  if (_cgt_queued_bytes(cgt_, ch) + _cgt_unacked_bytes(cgt_, ch) > 2097151) return -102;
  int r;
  if (encipher && ch == 0) {
    std::vector<uint8_t> sealed = cipher.seal(data, size_t(len));
    r = _cgt_write(cgt_, ch, sealed.data(), int(sealed.size()) + 1, 1);
  } else {
    r = _cgt_write(cgt_, ch, data, len + 1, 0);
  }
  return r < 0 ? r : len;
}

int Host::read(uint8_t ch, uint8_t* buf, int* len, int timeout_ms) { return _cgt_read(cgt_, ch, buf, len, timeout_ms); }

void Host::deliver(const uint8_t* data, size_t len) {
  if (len < 1 || !cgt_) return;
  if (data[0] == 13) {
    _cgt_rcv_data(cgt_, data + 1, int(len - 1));
  } else if (data[0] == 10 && status_ > 0) {
    _cgt_stop(cgt_);
    close(-12, "=== rmt close me ===");
  }
}

bool Host::deliver_record(const uint8_t* data, size_t len) { return _cgt_rcv_data(cgt_, data, int(len)); }

void Host::link_stats() {
  if (!cgt_ || !_cgt_active(cgt_) || cgt_->pkts_received <= 1) return;
  // Read and cleared in one step, so that what arrives meanwhile falls into the next call's
  // number.
  uint32_t v = received_.exchange(0);
  // slots_ is a ring of the last ten samples. When the one about to be replaced is under half the
  // new one, all take the new value, so a jump shows in the mean at once: with slots at 300 and v
  // = 800 the mean becomes 800, where replacing one slot would give 350.
  if (slots_[slot_] < v / 2)
    for (uint32_t& s : slots_) s = v;
  slots_[slot_] = v;
  slot_ = (slot_ + 1) % 10;
  uint64_t sum = 0;
  uint32_t count = 0, peak = 0;
  for (uint32_t s : slots_) {
    if (s) {
      sum += s;
      ++count;
    }
    if (s > peak) peak = s;
  }
  // The transport's sending thread sets flags meanwhile (atomically, as it reads them).
  const uint8_t flags = std::atomic_ref<uint8_t>(cgt_->flags).load(std::memory_order_relaxed);
  if ((flags & QV_CGT_F_TCP) || sum == 0 || status_ < 1) return;
  uint8_t report[13];
  // The mean leaves out empty slots: 900, 300 and eight zeros report a mean of 600 and a peak of
  // 900.
  _cgt_rate_report(cgt_, report, uint32_t(sum / count), peak);
  link_send(report, report + 4, 9);
}

std::vector<std::string> Host::logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

bool Host::logged(const std::string& needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : logs_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

bool Host::reader_waits() {
  {
    std::lock_guard lock(looks_mu_);
    ++empty_looks_;
  }
  looks_cv_.notify_all();
  return waiting_reads;
}

bool Host::await_waiting_reader(uint8_t channel, int timeout_ms) {
  std::unique_lock lock(looks_mu_);
  if (!looks_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return empty_looks_ > 0; })) return false;
  // Released before the list's lock is taken: the reader takes these two locks in the other order,
  // list first, so holding both here could leave each thread waiting for the other.
  lock.unlock();
  // The reader holds its list's lock from that look until it waits: once the lock is free here,
  // it waits.
  { std::lock_guard list(cgt_->rcv_lists[channel].lock); }
  return true;
}

int Host::closed_status() const { return status_ < 0 ? int(status_) : 0; }

std::string Host::close_reason() const {
  std::lock_guard lock(mu_);
  return close_reason_;
}

void* Host::alloc(size_t count, size_t size) {
  int n = fail_alloc_at.load();
  // Counts down to one planned failure: at 2, two calls pass, the third gives null and leaves -1,
  // which turns the countdown off. On a lost exchange n is loaded anew.
  while (n >= 0 && !fail_alloc_at.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 0) return nullptr;
  // A size word in front of each block lets the tests see how much the transport holds.
  const size_t bytes = count * size;
  // Sixteen bytes for an 8-byte word, so that the returned address keeps a 16-byte alignment that
  // calloc gave; release() steps back by the same amount.
  auto* p = static_cast<uint64_t*>(calloc(1, bytes + 16));
  if (!p) return nullptr;
  p[0] = bytes;
  ++live_allocs_;
  uint64_t live = live_bytes_ += bytes;
  uint64_t peak = peak_bytes_;
  while (live > peak && !peak_bytes_.compare_exchange_weak(peak, live)) {
  }
  return p + 2;
}

void Host::release(void* block) {
  if (!block) return;
  auto* p = static_cast<uint64_t*>(block) - 2;
  --live_allocs_;
  live_bytes_ -= p[0];
  free(p);
}

void Host::log(const char* line) {
  std::lock_guard lock(mu_);
  if (logs_.size() < 100000) logs_.emplace_back(line);
}

void Host::link_send(const uint8_t header[4], const uint8_t* body, int body_len) {
  // Holds the type byte, the header of 4 and the body, so body_len may be at most QV_CGT_MAX_PKT -
  // 4.
  uint8_t d[1 + QV_CGT_MAX_PKT];
  d[0] = 13;
  memcpy(d + 1, header, 4);
  if (body_len > 0) memcpy(d + 5, body, size_t(body_len));
  send_datagram(d, size_t(5 + body_len));
}

void Host::send_close_notice() {
  ++close_notices_;
  const uint8_t notice = 10;
  send_datagram(&notice, 1);
}

void Host::close(int status, const char* reason) {
  if (close_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(close_delay_ms));
  std::lock_guard lock(mu_);
  if (status_ < 0) return;  // the first close is the one that counts
  status_ = status;
  close_reason_ = reason;
}

bool send_round(qv_cgt* cgt, uint64_t now, uint32_t round_ms) {
  if (!_cgt_active(cgt)) return false;
  _cgt_cacu_snd_bw(cgt, now, round_ms);
  bool sent = false;
  while (_cgt_wants_send(cgt) && _cgt_snd_se_web(cgt)) sent = true;
  return sent;
}

// ---- in-process pair ----

uint64_t SimEnd::now_ms() { return pair_->now; }

void SimEnd::sleep_ms(unsigned ms) {
  // A call from within a tick only moves the clock on, since run_ms there would start ticks inside
  // a tick and clear running_ too early. Outside a run it plays the time through, so packets
  // arrive meanwhile.
  if (pair_->running_)
    pair_->now += ms;
  else
    pair_->run_ms(ms);
}

void SimEnd::send_datagram(const uint8_t* data, size_t len) {
  if (pair_->tap) pair_->tap(side_, data, len);
  if (pair_->tcp) {
    // On a TCP link the session writes the close notice and reports as records; the transport
    // writes its own records through tcp_send.
    return;
  }
  pair_->paths_[side_]->push(pair_->now, data, len);
}

int SimEnd::tcp_send(const uint8_t* data, int len) {
  if (!tcp_up_) return QV_CGT_TCP_ERROR;
  int room = tcp_room;
  if (room <= 0) return QV_CGT_TCP_AGAIN;
  // Takes what fits: with room for 1000, a write of 1400 returns 1000 and the caller keeps the
  // other 400. tick() gives the room back once the bytes are due.
  int n = len < room ? len : room;
  tcp_room -= n;
  pair_->streams_[side_].push_back({pair_->now + 1, std::vector<uint8_t>(data, data + n)});
  return n;
}

SimPair::SimPair(const lossy::Impairment& a_to_b, const lossy::Impairment& b_to_a, bool tcp_link)
    : a(this, "SIMA-00000001-AAAAA", 0), b(this, "SIMB-00000002-BBBBB", 1), tcp(tcp_link) {
  paths_[0] = std::make_unique<lossy::ImpairedPath>(a_to_b);
  paths_[1] = std::make_unique<lossy::ImpairedPath>(b_to_a);
  a.open_transport(tcp);
  b.open_transport(tcp);
  next_round_ = now;
  next_second_ = now + 1000;
}

void SimPair::tick() {
  ++now;
  SimEnd* ends[2] = {&a, &b};
  std::vector<std::vector<uint8_t>> due;
  for (int from = 0; from < 2; ++from) {
    due.clear();
    paths_[from]->pop_due(now, due);
    for (auto& d : due) ends[1 - from]->deliver(d.data(), d.size());

    auto& stream = streams_[from];
    auto& g = gather_[from];
    while (!stream.empty() && stream.front().due <= now) {
      ends[from]->tcp_room += int(stream.front().bytes.size());
      g.insert(g.end(), stream.front().bytes.begin(), stream.front().bytes.end());
      stream.pop_front();
    }
    size_t at = 0;
    while (g.size() - at >= 2) {
      // Each record is led by its length in two bytes, low byte first: 2C 01 means 300, so 302
      // bytes must be there. A length of 0 or 0xffff has no body and is stepped over.
      size_t len = size_t(g[at]) | size_t(g[at + 1]) << 8;
      if (len == 0 || len == 0xffff) {
        at += 2;
        continue;
      }
      if (len >= 1200) {  // a stream error ends the link
        ends[1 - from]->tcp_up_ = false;
        g.clear();
        at = 0;
        break;
      }
      // The rest of this record hasn't come yet; its bytes stay in the buffer, length included,
      // for a later tick.
      if (g.size() - at - 2 < len) break;
      if (!ends[1 - from]->deliver_record(g.data() + at + 2, len)) ends[1 - from]->tcp_up_ = false;
      at += 2 + len;
    }
    g.erase(g.begin(), g.begin() + long(at));
  }
  if (rounds && now >= next_round_) {
    send_round(a.cgt(), now, 10);
    send_round(b.cgt(), now, 10);
    next_round_ = now + 10;
  }
  if (now >= next_second_) {
    a.link_stats();
    b.link_stats();
    next_second_ = now + 1000;
  }
}

void SimPair::run_ms(uint64_t ms) {
  running_ = true;
  for (uint64_t i = 0; i < ms; ++i) tick();
  running_ = false;
}

bool SimPair::run_until(const std::function<bool()>& done, uint64_t max_ms) {
  for (uint64_t i = 0; i < max_ms; ++i) {
    if (done()) return true;
    run_ms(1);
  }
  return done();
}

// ---- UDP peer ----

UdpPeer::UdpPeer(std::string name, const std::string& bind_ip, uint16_t port) : Host(std::move(name)) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr);
  // Port 0 lets the system choose, so the real port is read back. If bind fails port_ isn't set
  // here, and start() refuses a zero.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
}

UdpPeer::~UdpPeer() {
  // The threads use the socket closed here and the transport that Host's destructor frees, so they
  // end first.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::set_peer(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::lock_guard lock(peer_mu_);
  memcpy(peer_addr_, &a, sizeof a);
  have_peer_ = true;
}

bool UdpPeer::start() {
  if (fd_ < 0 || port_ == 0 || !open_transport()) return false;
  running_ = true;
  rx_ = std::thread([this] { receive_loop(); });
  tx_ = std::thread([this] { send_loop(); });
  return true;
}

void UdpPeer::stop() {
  if (!running_.exchange(false)) return;
  // The sender may be in its one-second wait, so it is woken; the receiver sees the flag after its
  // poll, within about 100 ms.
  wake_sender();
  if (rx_.joinable()) rx_.join();
  if (tx_.joinable()) tx_.join();
}

uint64_t UdpPeer::now_ms() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void UdpPeer::sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void UdpPeer::wake_sender() {
  {
    std::lock_guard lock(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_one();
}

void UdpPeer::send_datagram(const uint8_t* data, size_t len) {
  sockaddr_in a;
  {
    std::lock_guard lock(peer_mu_);
    if (!have_peer_) return;
    memcpy(&a, peer_addr_, sizeof a);
  }
  sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void UdpPeer::receive_loop() {
  uint8_t buf[2048];
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    {
      std::lock_guard lock(peer_mu_);
      if (!have_peer_) {
        memcpy(peer_addr_, &from, sizeof from);
        have_peer_ = true;
      }
    }
    deliver(buf, size_t(n));
  }
}

void UdpPeer::send_loop() {
  uint64_t prev = now_ms();
  uint64_t next_stats = prev + 1000;
  while (running_) {
    const uint64_t start = now_ms();
    const uint64_t elapsed = start - prev;
    prev = start;
    // The time since the last round, held between 10 and 15 ms: 7 gives 10, 12 gives 12, 40 gives
    // 15. The test for less than 10 comes first because the unsigned subtraction would wrap.
    const uint32_t cycle = 10 + uint32_t(elapsed < 10 ? 0 : elapsed - 10 > 5 ? 5 : elapsed - 10);
    const bool sent = send_round(cgt_, start, cycle);
    if (start >= next_stats) {
      link_stats();
      next_stats = start + 1000;
    }
    const uint64_t took = now_ms() - start;
    if (sent) {
      if (took < 5) sleep_ms(unsigned(10 - took));
      continue;
    }
    sleep_ms(10);
    std::unique_lock lock(wake_mu_);
    // With nothing to send the thread sleeps until wake_sender(), but no longer than a second, so
    // link_stats still runs.
    if (!(cgt_->extra & QV_CGT_X_HAS_DATA) && !woken_)
      wake_cv_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return woken_ || !running_; });
    woken_ = false;
  }
}

// ---- lossy_link process ----

LossyLinkProcess::~LossyLinkProcess() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool LossyLinkProcess::start(const std::string& exe, uint16_t target_port, const std::vector<std::string>& options,
                             bool quiet) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;  // no other child keeps this pipe open
  std::vector<std::string> argv = {exe, "--listen", "127.0.0.1:0", "--target",
                                   "127.0.0.1:" + std::to_string(target_port)};
  argv.insert(argv.end(), options.begin(), options.end());
  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    // The copy made by dup2 has no close-on-exec mark, so descriptor 1 outlives execv while the
    // pipe's own two ends close there.
    dup2(out[1], 1);
    if (quiet && !freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  ::close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[128] = {};
  int port = 0;
  // Waits for the child's first line, which carries the port it got for its port 0. If the child
  // ends before printing, the read meets the end of the pipe and start() returns false.
  bool ok = f && fgets(line, sizeof line, f) && sscanf(line, "listening lossy_link 127.0.0.1:%d", &port) == 1;
  if (f) fclose(f);
  port_ = uint16_t(port);
  return ok && pid_ > 0 && port > 0;
}

}  // namespace cgt_harness
