/*
 * Binds one transport instance to one engine session by answering the transport's callbacks from
 * the session's fields and the engine's helpers. Attaching allocates a host, hands it to the
 * transport, and from then on the transport reaches the session through that host. Other session
 * code shares values with it through the atomics in info. The host keeps a plain pointer to the
 * session, so the session must outlive it.
 */
#include "p2p/qv_p2p/qv_cgt_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_session.h"

// The transport's results reach the engine's callers unchanged: they must be its codes.
static_assert(QV_CGT_TIMEOUT == QV_ERR_TIMEOUT && QV_CGT_INVALID_ARG == QV_ERR_INVALID_ARG &&
              QV_CGT_INACTIVE == QV_ERR_INVALID_SESSION && QV_CGT_NO_MEMORY == QV_ERR_MEMORY);

namespace {

class SessionHost final : public qv_cgt_host {
 public:
  explicit SessionHost(qv_session* s) : s_(s) {}
  qv_cgt_session_info info;

  uint64_t now_ms() override { return qv_now_ms(); }
  void sleep_ms(unsigned ms) override { qv_sleep_ms(ms); }
  // The engine's receive paths feed the transport on their own threads.
  bool reader_waits() override { return true; }
  void* alloc(size_t count, size_t size) override { return _hcalloc(count, size); }
  void release(void* block) override { _hfree(block); }
  void log(const char* line) override { qv_log("%s", line); }
  unsigned log_flags() override { return info.log_flags; }
  const char* device_id() override { return s_->did; }
  int session_id() override { return s_->id; }
  uint32_t session_aid() override { return s_->aid; }
  int engine_version() override { return QV_P2P_API_VERSION; }
  uint32_t peer_version() override { return info.peer_version; }
  int status() override { return s_->status; }
  void wake_sender() override { qv_wake_send_thread(); }

  void link_send(const uint8_t header[4], const uint8_t* body, int body_len) override {
    uint8_t buf[QV_RECV_BUF];
    _se_link_send(s_, buf, 13, header, body, body_len);
  }

  int tcp_send(const uint8_t* data, int len) override {
    // Read once, so the check and the send use the same descriptor even if tcp_drop() swaps it
    // meanwhile.
    int fd = s_->tcp_fd;
    if (fd < 0) return QV_CGT_TCP_ERROR;
    ssize_t n = send(fd, data, size_t(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return int(n);
    // A full socket buffer or an interrupted call leaves the connection usable, so the transport
    // is told to try again instead of getting an error.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return QV_CGT_TCP_AGAIN;
    return QV_CGT_TCP_ERROR;
  }
  bool tcp_open() override { return s_->tcp_fd >= 0; }
  void tcp_drop() override {
    // The exchange hands the descriptor to one caller only, so two concurrent drops cannot close
    // it twice.
    int fd = s_->tcp_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  // Silent means more than 12 seconds past the deadline: with a deadline of 50000 ms, the first
  // silent moment is 62001.
  bool tcp_link_silent(uint64_t now) override { return s_->tcp_link && info.alive_deadline + 12000 < now; }
  void send_close_notice() override { _se_send_close_notice(s_); }
  void close(int status, const char* reason) override { _se_cls(s_, status, reason); }
  void count_received(uint32_t bytes) override { info.received += bytes; }

  void second_tick(uint32_t send_rate) override {
    auto hook = qv_eng().hooks.traffic;
    // The counter is read and cleared in one step, so bytes counted meanwhile fall into the next
    // report. Without a hook it is not cleared.
    if (hook) hook(s_->id, send_rate, info.received.exchange(0), s_->user_token);
  }

  bool decipher(uint8_t* data, size_t len) override {
    return qv_aes128_cbc_decrypt(s_->session_key, qv_eng().msg_key.iv, data, len);
  }

  // Undoes _cgt_attach by hand: the object was built with placement new in an _hcalloc block, so
  // plain delete would not match. Nothing may touch the host after this call.
  void detached() override {
    this->~SessionHost();
    _hfree(this);
  }

 private:
  qv_session* s_;
};

}  // namespace

qv_cgt* _cgt_attach(qv_session* s) {
  void* mem = _hcalloc(1, sizeof(SessionHost));
  if (!mem) {
    _se_cls(s, QV_ERR_SESSION_MEMORY, "se cgt init alloc fail");
    return nullptr;
  }
  auto* host = new (mem) SessionHost(s);
  qv_cgt* cgt = _cgt_create(host);
  if (!cgt) {
    // No transport took the host over, so it is released here.
    host->detached();
    return nullptr;
  }
  return cgt;
}

qv_cgt_session_info* _cgt_session_info(qv_cgt* cgt) {
  // Gives null when the transport's host is of another class; cgt itself must not be null.
  auto* host = dynamic_cast<SessionHost*>(cgt->session);
  return host ? &host->info : nullptr;
}
