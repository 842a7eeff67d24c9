// Entry points on a session: data on its channels, its buffer state, its addresses and closing.
#include <arpa/inet.h>

#include <cstring>

#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

// The two limits meet: a backlog above kMaxWrite is the same as one of at least kChannelFull, so
// write and the buffer check agree on when a channel is full.
constexpr int kMaxWrite = 2097151;
constexpr int32_t kChannelFull = 2097152;
constexpr uint32_t kEncMinVersion = 20240917;

// Established, linked and not closing.
bool linked(const qv_session* s) { return s->link_up && s->status >= QV_LINK_LAN && s->state > QV_ST_CLOSING; }

// Holds a session for the length of one call (it stays alive while held); with a generation,
// only the session of that generation.
class Held {
 public:
  // A generation of 0 accepts whatever session has the id. On a mismatch the session is given back
  // at once and get() returns null, as for an unknown id.
  explicit Held(int id, uint32_t generation = 0) : s_(_se_get(id)) {
    if (s_ && generation != 0 && s_->generation != generation) {
      _se_put(s_);
      s_ = nullptr;
    }
  }
  ~Held() { _se_put(s_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  qv_session* get() const { return s_; }

 private:
  qv_session* s_;
};

int32_t waiting(qv_cgt* cgt, int channel) {
  return _cgt_queued_bytes(cgt, uint8_t(channel)) + _cgt_unacked_bytes(cgt, uint8_t(channel));
}

}  // namespace

extern "C" {

int QVP2P_CloseGen(int session, uint32_t generation) {
  if (!qv_eng().initialized) return QV_ERR_NOT_INITIALIZED;
  Held held(session, generation);
  qv_session* s = held.get();
  if (!s) return QV_ERR_INVALID_SESSION;
  // Declared after held, so it is released first; the session must not be given back while its
  // mutex is still locked.
  std::lock_guard lock(s->lock);
  // A session that already failed or was closed answers with that status, so a second close does
  // not repeat the steps below.
  if (s->status < 0) return s->status;
  if (s->status == QV_STATUS_CONNECTING || s->state <= QV_ST_CLOSING) return QV_ERR_INVALID_SESSION;
  qv_log("{remly %s ver=%d qv_p2p_close() sess=%d uid=%u aid=%u}", s->did, QV_P2P_API_VERSION, s->id, qv_eng().uid,
         s->aid);
  s->closed_by_api = true;
  if (s->link_up && (!s->tcp_link || s->tcp_fd < 0)) _se_send_close_notice(s);
  s->status = QV_ERR_CLOSED_BY_API;
  _se_stop_transport(s);  // after the status: a reader it wakes answers the close
  s->close_deadline = qv_now_ms() + 1000;
  s->state = QV_ST_CLOSING;
  return 0;
}

// Works without the session lock: the read may wait for its timeout, and CloseGen needs that lock
// to stop the transport and wake it. The held session keeps s alive meanwhile. length carries the
// buffer size in and the count of bytes read out.
int QVP2P_ReadGen(int session, uint32_t generation, int channel, uint8_t* buffer, int* length, int timeout_ms) {
  if (!qv_eng().initialized) return QV_ERR_NOT_INITIALIZED;
  if (!buffer || !length || channel < 0 || channel >= QV_CHANNELS || timeout_ms < 0) return QV_ERR_INVALID_ARG;
  if (*length <= 0) return QV_ERR_LENGTH;
  Held held(session, generation);
  qv_session* s = held.get();
  if (!s) return QV_ERR_INVALID_SESSION;
  if (s->status < 0) {
    *length = 0;
    return s->status;
  }
  if (!linked(s) || !s->cgt) {
    *length = 0;
    return QV_ERR_INVALID_SESSION;
  }
  s->busy_deadline = qv_now_ms() + 2000;
  return _cgt_read(s->cgt, uint8_t(channel), buffer, length, timeout_ms);
}

int QVP2P_WriteGen(int session, uint32_t generation, int channel, const uint8_t* data, int length) {
  if (!qv_eng().initialized) return QV_ERR_NOT_INITIALIZED;
  if (length < 1) return QV_ERR_LENGTH;
  if (length > kMaxWrite) return QV_ERR_TOO_LONG;
  if (!data || channel < 0 || channel >= QV_CHANNELS) return QV_ERR_INVALID_ARG;
  Held held(session, generation);
  qv_session* s = held.get();
  // A close through the API is reported first, then a failure status, and only then the general
  // answer, so the caller learns the closer reason even when the transport is no longer active.
  if (!s || !s->cgt || !_cgt_active(s->cgt)) {
    if (s && s->closed_by_api) return QV_ERR_CLOSED_BY_API;
    if (s && s->status < 0) return s->status;
    return QV_ERR_INVALID_SESSION;
  }
  if (s->closed_by_api) return QV_ERR_CLOSED_BY_API;
  if (s->status < 0) return s->status;
  if (!linked(s)) return QV_ERR_INVALID_SESSION;
  // The new length is not counted, so a backlog of 2097151 still lets in one more write of up to
  // 2097151 bytes.
  if (waiting(s->cgt, channel) > kMaxWrite) return QV_ERR_CHANNEL_FULL;
  s->busy_deadline = qv_now_ms() + 2000;
  // Only channel 0 is enciphered, and only for a version above the limit; a d_ver equal to it
  // stays plain.
  bool enc = channel == 0 && s->es.d_ver > kEncMinVersion;
  // write_logged has a bit per channel, so only the first write on each is logged; channel 2 uses
  // the bit of value 4.
  if (!(s->es.write_logged >> channel & 1)) {
    s->es.write_logged |= uint8_t(1u << channel);
    qv_log("{remly %s ver=%d qv_p2p_write() sess=%d aid=%u cnl=%d enc=%d ---send data_len=%d----}", s->did,
           QV_P2P_API_VERSION, s->id, s->aid, channel, int(enc), length);
  }
  int rc;
  if (enc) {
    size_t cap = qv_enc_frame_size(size_t(length));
    auto* frame = static_cast<uint8_t*>(_hcalloc(1, cap));
    if (!frame) return QV_ERR_MEMORY;
    size_t n = qv_enc_frame_build(s->session_key, qv_eng().msg_key.iv, data, size_t(length), frame, cap);
    // The length counts the flag byte that travels ahead of the data, hence the + 1 here and in
    // the plain case. frame is freed straight after, so _cgt_write must be done with it when it
    // returns.
    rc = n ? _cgt_write(s->cgt, 0, frame, int(n) + 1, 1) : QV_ERR_MEMORY;
    _hfree(frame);
  } else {
    rc = _cgt_write(s->cgt, uint8_t(channel), data, length + 1, 0);
  }
  // Reports the caller's byte count, not the size of the enciphered frame.
  return rc < 0 ? rc : length;
}

int QVP2P_Check_BufferGen(int session, uint32_t generation, int channel, uint32_t* write_size, uint32_t* read_size) {
  if (!qv_eng().initialized) return QV_ERR_NOT_INITIALIZED;
  if (channel < 0 || channel >= QV_CHANNELS) return QV_ERR_INVALID_ARG;
  Held held(session, generation);
  qv_session* s = held.get();
  if (!s) return QV_ERR_INVALID_SESSION;
  if (s->status < 0) return s->status;
  if (!linked(s)) return QV_ERR_INVALID_SESSION;
  if (!s->cgt) return 0;
  int32_t w = waiting(s->cgt, channel);
  if (write_size) *write_size = uint32_t(w);
  if (read_size) *read_size = uint32_t(_cgt_buffered_bytes(s->cgt, uint8_t(channel)));
  return w >= kChannelFull ? QV_ERR_CHANNEL_FULL : 0;
}

// A failed session still gets an answer here, unlike in the read, write and buffer calls; its
// link_kind is then 0.
int QVP2P_CheckGen(int session, uint32_t generation, qv_session_info* info) {
  if (!qv_eng().initialized) return QV_ERR_NOT_INITIALIZED;
  if (!info) return QV_ERR_INVALID_ARG;
  Held held(session, generation);
  qv_session* s = held.get();
  if (!s) return QV_ERR_INVALID_SESSION;
  s->busy_deadline = qv_now_ms() + 2000;
  std::memset(info, 0, sizeof *info);
  std::lock_guard lock(s->lock);  // the link's socket and address move on the engine's threads
  info->socket = s->tcp_link ? int(s->tcp_fd) : int(s->udp[s->link.sock()]);
  qv_fmt(info->remote_address, sizeof info->remote_address, "%s", s->es.rmt_ip);
  qv_own_lan(nullptr, info->local_address);
  qv_fmt(info->device_id, sizeof info->device_id, "%s", s->did);
  info->side = 0;
  int status = s->status;
  info->link_kind = status >= QV_LINK_LAN && status <= QV_LINK_TCP ? uint8_t(status) : 0;
  return 0;
}

// 0 means no such session, but the Gen calls take 0 as any generation, so test the result before
// passing it on.
uint32_t QVP2P_Generation(int session) {
  if (!qv_eng().initialized) return 0;
  Held held(session);
  return held.get() ? held.get()->generation : 0;
}

int QVP2P_Close(int session) { return QVP2P_CloseGen(session, 0); }
int QVP2P_Read(int session, int channel, uint8_t* buffer, int* length, int timeout_ms) {
  return QVP2P_ReadGen(session, 0, channel, buffer, length, timeout_ms);
}
int QVP2P_Write(int session, int channel, const uint8_t* data, int length) {
  return QVP2P_WriteGen(session, 0, channel, data, length);
}
int QVP2P_Check_Buffer(int session, int channel, uint32_t* write_size, uint32_t* read_size) {
  return QVP2P_Check_BufferGen(session, 0, channel, write_size, read_size);
}
int QVP2P_Check(int session, qv_session_info* info) { return QVP2P_CheckGen(session, 0, info); }

}  // extern "C"
