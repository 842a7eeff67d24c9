#include "engine_link.h"

#include "cgt_harness.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr uint64_t kSilenceMs = 10000;
constexpr uint32_t kEncMinVersion = 20240917;
std::atomic<void (*)()> g_waker{nullptr};

}  // namespace

uint64_t engineNowMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void EngineLink::setWaker(void (*wake)()) { g_waker = wake; }

// The transport's host: the device's socket towards the peer, the real clock, the session key.
class EngineLink::Host : public cgt_harness::Host {
 public:
  Host(const EngineLinkParams &p, EngineLink &link)
      : cgt_harness::Host("camera"), fd_(p.fd), peer_(p.peer), link_(link) {
    std::memcpy(cipher.key, p.sessionKey, 16);
    std::memcpy(cipher.iv, p.iv, 16);
    peer_ver = p.appVersion;
    status_ = p.linkKind;
  }
  uint64_t now_ms() override { return engineNowMs(); }
  void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void wake_sender() override {
    if (auto wake = g_waker.load()) wake();
  }
  void log(const char *) override {}
  // The reader sleeps until something arrives: a transport that closes itself wakes it too.
  void close(int status, const char *reason) override {
    cgt_harness::Host::close(status, reason);
    link_.wakeReader();
  }

 protected:
  void send_datagram(const uint8_t *data, size_t len) override {
    sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&peer_), sizeof peer_);
  }

 private:
  int fd_;
  sockaddr_in peer_;
  EngineLink &link_;
};

EngineLink::EngineLink(const EngineLinkParams &params, const CameraAccount &account, const MediaSource &media,
                       SimLog &log, nlohmann::json logExtra)
    : params_(params),
      host_(std::make_unique<Host>(params, *this)),
      state_(account.state),
      rebootsAtStart_(account.state->reboots()),
      talkRead_(media.config.talkRead) {
  service_ = std::make_unique<CameraService>(params.connectionId, account, media, log, *this, ReplyFraming::Command8,
                                             std::move(logExtra));
  lastHeard_ = engineNowMs();
}

EngineLink::~EngineLink() { stop(); }

bool EngineLink::start() {
  if (!host_->open_transport(false, params_.linkKind == 1)) return false;
  reader_ = std::thread(&EngineLink::readLoop, this);
  return true;
}

void EngineLink::stop() {
  if (stopping_.exchange(true)) return;
  if (host_->cgt()) _cgt_stop(host_->cgt());
  wakeReader();
  service_->stopPushes();
  if (reader_.joinable()) reader_.join();
}

void EngineLink::readLoop() {
  pthread_setname_np(pthread_self(), "sim-read");
  // A camera handles a command as soon as it has come in: each channel gives what it holds, and
  // the loop sleeps only while nothing came (a read asking for more than is there would wait for
  // its whole time-out first).
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t seen = 0;
  auto take = [&](uint8_t channel, int &len) {
    const int32_t buffered = _cgt_buffered_bytes(host_->cgt(), channel);
    len = 0;
    if (buffered <= 0) return 0;
    len = int(std::min<size_t>(size_t(buffered), buf.size()));
    return host_->read(channel, buf.data(), &len, 50);
  };
  // A stopped transport ends the loop, as its read would say.
  while (!stopping_ && host_->closed_status() >= 0 && _cgt_active(host_->cgt())) {
    int len = 0;
    int rc = take(0, len);
    if ((rc == 0 || rc == -3) && len > 0 && !service_->onCommandBytes(buf.data(), size_t(len))) break;
    if (rc < 0 && rc != -3) break;
    for (uint8_t channel : {1, 2}) {
      rc = take(channel, len);
      if ((rc == 0 || rc == -3) && len > 0) service_->onData(channel, size_t(len));
    }
    // Talk records; left unread with --no-talk-read, so that the app's queue fills.
    if (talkRead_) {
      rc = take(3, len);
      if ((rc == 0 || rc == -3) && len > 0) service_->onTalkBytes(buf.data(), size_t(len));
    }
    // A channel holding more than one read took goes round again at once.
    bool more = false;
    for (uint8_t channel = 0; channel <= (talkRead_ ? 3 : 2) && !more; ++channel)
      more = _cgt_buffered_bytes(host_->cgt(), channel) > 0;
    // Otherwise until a datagram brings something to read (told by onDatagram) or the
    // transport closes or stops (told by the host and stop()): a camera streaming to many
    // apps must not wake every link's reader for nothing. The time-out is only a safety net.
    std::unique_lock<std::mutex> lock(arrivedMutex_);
    if (!more) arrivedCv_.wait_for(lock, std::chrono::seconds(1), [&] { return arrivals_ != seen || stopping_; });
    seen = arrivals_;
  }
}

void EngineLink::wakeReader() {
  std::lock_guard<std::mutex> lock(arrivedMutex_);
  ++arrivals_;
  arrivedCv_.notify_all();
}

ChannelOut::Offer EngineLink::offer(uint8_t channel, const std::string &bytes) {
  if (stopping_ || host_->closed_status() < 0) return Offer::Gone;
  const bool enc = channel == 0 && params_.appVersion > kEncMinVersion;
  const int rc = host_->write(channel, reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()), enc);
  return rc >= 0 ? Offer::Sent : rc == -102 ? Offer::Full : Offer::Gone;
}

bool EngineLink::send(uint8_t channel, const std::string &bytes) {
  for (;;) {
    switch (offer(channel, bytes)) {
      case Offer::Sent:
        return true;
      case Offer::Gone:
        return false;
      case Offer::Full:
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // wait for room
        break;
    }
  }
}

void EngineLink::onDatagram(const uint8_t *data, size_t len) {
  if (len < 1 || stopping_) return;
  lastHeard_ = engineNowMs();
  switch (data[0]) {
    case 13: {
      host_->deliver(data, len);
      // Most datagrams of a streaming link only acknowledge what the camera sent (a kind
      // byte, not a channel, after the envelope and the sequence number): the reader wakes only
      // when a channel it reads holds something.
      if (len > 3 && data[3] >= QV_CGT_CHANNELS) break;
      bool readable = false;
      for (uint8_t channel = 0; channel <= 3 && !readable; ++channel)
        readable = _cgt_buffered_bytes(host_->cgt(), channel) > 0;
      if (readable) wakeReader();
      break;
    }
    case 10: {
      peerClosed_ = true;
      if (host_->cgt()) _cgt_stop(host_->cgt());
      wakeReader();
      break;
    }
    case 11: {
      const uint8_t answer = 12;
      sendto(params_.fd, &answer, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&params_.peer),
             sizeof params_.peer);
      break;
    }
    default:
      break;  // 12 (alive answer): being heard is enough
  }
}

bool EngineLink::sendRound(uint64_t now, uint32_t roundMs) {
  if (stopping_ || !host_->cgt()) return false;
  cgt_harness::send_round(host_->cgt(), now, roundMs);
  // What the round's pacing step found: something queued, unacknowledged or to acknowledge.
  return (std::atomic_ref<uint8_t>(host_->cgt()->extra).load(std::memory_order_relaxed) & QV_CGT_X_HAS_DATA) != 0;
}

void EngineLink::everySecond() {
  if (stopping_ || !host_->cgt()) return;
  uint8_t probe[3] = {11, 0, 0};
  if (_cgt_active(host_->cgt())) {
    probe[1] = uint8_t(host_->cgt()->rcv_base >> 8);
    probe[2] = uint8_t(host_->cgt()->rcv_base);
  }
  sendto(params_.fd, probe, sizeof probe, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&params_.peer),
         sizeof params_.peer);
  host_->link_stats();
}

bool EngineLink::dead(uint64_t now) const { return deathReason(now) != nullptr; }

const char *EngineLink::deathReason(uint64_t now) const {
  if (peerClosed_) return "remote_close";
  if (now - lastHeard_ > kSilenceMs) return "alive_timeout";
  if (host_->closed_status() < 0) return "transport_closed";
  if (state_->reboots() != rebootsAtStart_ && now >= state_->rebootAt() + CameraState::kRebootDelayMs) return "reboot";
  return nullptr;
}

void EngineLink::drop() {
  // The close notice overtakes data still in flight: what was sent is delivered first (5 s at most).
  uint64_t deadline = engineNowMs() + 5000;
  auto inFlight = [this] {
    int32_t bytes = 0;
    for (uint8_t channel = 0; channel < 8; ++channel)
      bytes += _cgt_queued_bytes(host_->cgt(), channel) + _cgt_unacked_bytes(host_->cgt(), channel);
    return bytes;
  };
  while (!stopping_ && host_->cgt() && engineNowMs() < deadline && inFlight() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sendCloseNotice();
  peerClosed_ = true;
}

void EngineLink::sendCloseNotice() {
  const uint8_t notice = 10;
  sendto(params_.fd, &notice, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&params_.peer), sizeof params_.peer);
}
