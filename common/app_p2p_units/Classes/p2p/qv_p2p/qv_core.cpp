/*
 * Runs the session's handlers on one input at a time and sends what they produced afterwards.
 * Apart from transport packets, a qv_drive_ function takes the time, calls its qv_core_
 * counterpart, which opens a qv_core_scope so that the thread-local t_out points at the outbox,
 * and then hands that outbox to qv_core_flush. Inside a scope the _se_out family and the _after
 * calls only record; with no scope open they act at once. The flush keeps a fixed order: socket
 * renewal, sends, closes, a broken stream, the TCP job, the connection-data thread, reports.
 */
#include "p2p/qv_p2p/qv_core.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_estab.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_path_parts.h"
#include "p2p/qv_p2p/qv_session.h"
#include "p2p/qv_p2p/qv_wire.h"

namespace {
// Per thread, so an input handled on one thread does not divert the sends of an API call on
// another; null means no input is being handled.
thread_local qv_core_out* t_out = nullptr;
}

// The previous outbox is kept and put back, so scopes may nest.
qv_core_scope::qv_core_scope(qv_core_out& out) : prev_(t_out) { t_out = &out; }
qv_core_scope::~qv_core_scope() { t_out = prev_; }

uint64_t qv_core_now() { return t_out ? t_out->now : qv_now_ms(); }

// A queued datagram answers its length, which only says it was accepted; the socket is looked up
// again at the flush.
int _se_out(qv_session* s, int sock, const void* data, size_t len, const sockaddr_in* to) {
  sock &= 1;
  if (s->udp[sock] < 0 || !to) return QV_FAILED;
  if (!t_out) return qv_sendto(AF_INET, s->udp[sock], data, len, to);
  qv_core_send send{uint8_t(sock), *to, t_out->now + t_out->pace, {}};
  const auto* p = static_cast<const uint8_t*>(data);
  // The bytes are copied, as the caller's buffer need not outlive the call.
  send.bytes.assign(p, p + len);
  t_out->sends.push_back(std::move(send));
  return int(len);
}

namespace {

void queue(const void* data, size_t len, uint8_t sock, const sockaddr_in* to, qv_core_via via, int fd = -1,
           bool streamAnswer = false) {
  qv_core_send send{sock, to ? *to : sockaddr_in{}, t_out->now + t_out->pace, {}, via, fd, streamAnswer};
  const auto* p = static_cast<const uint8_t*>(data);
  send.bytes.assign(p, p + len);
  t_out->sends.push_back(std::move(send));
}

// A full send buffer gives a short count or -1 instead of blocking, and a closed peer gives an
// error instead of SIGPIPE.
int tcpSend(int fd, const void* data, size_t len) { return int(send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT)); }

}  // namespace

int _se_out_bcast(qv_session* s, const void* data, size_t len, const sockaddr_in* to) {
  (void)s;
  if (!to) return QV_FAILED;
  if (!t_out) {
    int fd = qv_eng().bcast_fd;
    return fd >= 0 ? qv_sendto(AF_INET, fd, data, len, to) : QV_FAILED;
  }
  queue(data, len, 0, to, QV_VIA_BCAST);
  return int(len);
}

int _se_out_tcp(qv_session* s, const void* data, size_t len) {
  int fd = s->tcp_fd;
  if (fd < 0) return QV_FAILED;
  if (!t_out) return tcpSend(fd, data, len);
  // No descriptor is pinned here, so the bytes go to whichever stream the session holds at the
  // flush.
  queue(data, len, 0, nullptr, QV_VIA_TCP);
  return int(len);
}

int _se_out_tcp_answer(qv_session* s, int fd, const void* data, size_t len) {
  (void)s;
  if (!t_out) return tcpSend(fd, data, len);
  queue(data, len, 0, nullptr, QV_VIA_TCP, fd, true);
  return int(len);
}

int _se_out_slot(qv_session* s, int slot, const void* data, size_t len) {
  if (slot < 0 || slot >= QV_MAX_SERVERS) return QV_FAILED;
  int fd = s->tcp_slot[slot];
  if (fd < 0) return QV_FAILED;
  if (!t_out) return tcpSend(fd, data, len);
  queue(data, len, uint8_t(slot), nullptr, QV_VIA_TCP_SLOT, fd);
  return int(len);
}

void _se_tcp_job() {
  if (t_out)
    t_out->tcp_job = true;
  else
    qv_wake_tcp_thread();
}

// Inside an input, true only means the start was noted; a thread that cannot start shows up in
// qv_core_flush, which closes the session with QV_ERR_THREAD.
bool _se_tcp_sdp_start_after(qv_session* s) {
  if (!t_out) return _se_tcp_sdp_start(s);
  t_out->sdp_thread = true;
  return true;
}

void _se_close_after(int fd) {
  if (fd < 0) return;
  if (t_out)
    t_out->closes.push_back(fd);
  else
    close(fd);
}

void _se_renew_sock1_after(qv_session* s) {
  if (t_out)
    t_out->renew_sock1 = true;
  else
    _se_renew_sock1(s);
}

void _se_reports_after(qv_session* s) {
  if (t_out)
    t_out->reports = true;
  else
    _se_flush_reports(s);
}

// Pauses add up within one input: at time 1000, the sends after one and two calls of 20 may leave
// at 1020 and 1040.
void _se_pace(unsigned ms) {
  if (t_out)
    t_out->pace += ms;
  else
    qv_sleep_ms(ms);
}

uint64_t qv_core_tick(qv_session* s, uint64_t now, qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  return _se_pro(s);
}

void qv_core_datagram(qv_session* s, int sock, const uint8_t* data, int len, const sockaddr_in* from, uint64_t now,
                      qv_core_out& out) {
  if (len < 1 || !data) return;
  out.now = now;
  qv_core_scope scope(out);
  _se_recv_work(s, sock, data[0], data + 1, len - 1, from, now);
}

void qv_core_flush(qv_session* s, qv_core_out& out, uint64_t started) {
  int endedStream = -1;
  if (out.renew_sock1) {
    // Before the sends: those the input meant for socket 1 leave on the new one.
    out.renew_sock1 = false;
    std::lock_guard lock(s->lock);
    _se_renew_sock1(s);
  }
  if (!out.sends.empty()) {
    // Under the session lock, as the sends were before: a socket closed meanwhile is -1 here,
    // never a descriptor number reused by something else.
    std::lock_guard lock(s->lock);
    for (const qv_core_send& send : out.sends) {
      // With started and out.now both 5000 and not_before 5040, the send waits until 5040; if the
      // earlier entries took until 5050, it leaves at once.
      uint64_t due = started + (send.not_before > out.now ? send.not_before - out.now : 0);
      uint64_t now = qv_now_ms();
      if (now < due) qv_sleep_ms(unsigned(due - now));
      if (send.via == QV_VIA_TCP || send.via == QV_VIA_TCP_SLOT) {
        int fd = send.via == QV_VIA_TCP ? int(s->tcp_fd) : int(s->tcp_slot[send.sock]);
        // Bytes meant for a replaced socket are dropped, since they would land in the middle of
        // another stream.
        if (fd < 0 || (send.fd >= 0 && fd != send.fd)) continue;
        const int n = tcpSend(fd, send.bytes.data(), send.bytes.size());
        // The end is only noted here and handled after the loop, because _se_tcp_stream_error may
        // fill an outbox of its own.
        if (send.stream_answer && n != int(send.bytes.size())) endedStream = fd;
        continue;
      }
      int fd = send.via == QV_VIA_BCAST ? int(qv_eng().bcast_fd) : int(s->udp[send.sock]);
      if (fd >= 0) qv_sendto(AF_INET, fd, send.bytes.data(), send.bytes.size(), &send.to);
    }
    out.sends.clear();
    out.pace = 0;
  }
  for (int fd : out.closes) close(fd);
  out.closes.clear();
  if (endedStream >= 0) {
    // The stream's probe could not be answered: it ends as after a bad record.
    qv_core_out more;
    more.now = qv_now_ms();
    {
      qv_core_scope scope(more);
      _se_tcp_stream_error(s, endedStream, 1);
    }
    // The second outbox is flushed on its own, outside the lock taken for the sends and before the
    // remaining flags of the first.
    qv_core_flush(s, more, more.now);
  }
  if (out.tcp_job) {
    out.tcp_job = false;
    qv_wake_tcp_thread();
  }
  if (out.sdp_thread) {
    out.sdp_thread = false;
    if (!_se_tcp_sdp_start(s)) {
      std::lock_guard lock(s->lock);
      _se_cls(s, QV_ERR_THREAD, "tcp sdp thread create fail");
    }
  }
  if (out.reports) {
    out.reports = false;
    _se_flush_reports(s);
  }
}

void qv_core_tcp_data(qv_session* s, int fd, const uint8_t* data, int len, uint64_t now, qv_core_out& out) {
  if (len < 1 || !data) return;
  out.now = now;
  qv_core_scope scope(out);
  _se_rcv_tcp_data_win(s, data, fd, len);
}

void qv_core_tcp_closed(qv_session* s, uint64_t now, qv_core_out& out) {
  out.now = now;
  qv_core_scope scope(out);
  _se_tcp_conn_close(s);
}

void qv_core_tcp_slot(qv_session* s, int slot, const uint8_t* data, int len, uint64_t now, qv_core_out& out) {
  if (len < 1 || !data) return;
  out.now = now;
  qv_core_scope scope(out);
  _se_rcv_tcp_sdp(s, slot, data, len);
}

void qv_drive_tcp_data(qv_session* s, int fd, const uint8_t* data, int len) {
  qv_core_out out;
  // One reading serves as the input's time and as the flush's start, so pauses are measured from
  // when the input was taken.
  const uint64_t now = qv_now_ms();
  qv_core_tcp_data(s, fd, data, len, now, out);
  qv_core_flush(s, out, now);
}

void qv_drive_tcp_closed(qv_session* s) {
  qv_core_out out;
  const uint64_t now = qv_now_ms();
  qv_core_tcp_closed(s, now, out);
  qv_core_flush(s, out, now);
}

void qv_drive_tcp_slot(qv_session* s, int slot, const uint8_t* data, int len) {
  qv_core_out out;
  const uint64_t now = qv_now_ms();
  qv_core_tcp_slot(s, slot, data, len, now, out);
  qv_core_flush(s, out, now);
}

uint64_t qv_drive_tick(qv_session* s) {
  qv_core_out out;
  const uint64_t now = qv_now_ms();
  const uint64_t next = qv_core_tick(s, now, out);
  qv_core_flush(s, out, now);
  return next;
}

void qv_drive_datagram(qv_session* s, int sock, const uint8_t* data, int len, const sockaddr_in* from) {
  const uint64_t now = qv_now_ms();
  if (len < 1 || !data) return;
  // No scope is opened here, so sends made through _se_out leave at once and qv_core_now reads the
  // running clock.
  if (data[0] == QV_K_TRANSPORT) {
    _se_recv_work(s, sock, data[0], data + 1, len - 1, from, now);
    return;
  }
  qv_core_out out;
  qv_core_datagram(s, sock, data, len, from, now, out);
  qv_core_flush(s, out, now);
}
