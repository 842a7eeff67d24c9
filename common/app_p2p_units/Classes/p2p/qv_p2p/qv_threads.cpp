// The engine's four worker threads: alive and steps, receive, TCP connect, send.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/qv_cgt/qv_cgt.h"
#include "p2p/qv_p2p/qv_core.h"
#include "p2p/qv_p2p/qv_dns.h"
#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p_parts.h"
#include "p2p/qv_p2p/qv_session.h"

namespace {

// A pass over the table: the sessions it holds stay alive until it is released.
struct TablePass {
  qv_session* items[QV_SESSION_LIMIT];
  int n = _se_snapshot(items, QV_SESSION_LIMIT);
  // Releasing in the destructor covers each way out of the block, so no session stays held by
  // accident.
  ~TablePass() {
    for (int i = 0; i < n; ++i) _se_put(items[i]);
  }
};

void threadEnd(int index) { qv_eng().threads[index].state = 3; }

// Moves a closed session from the table to the destroy list.
void retire(qv_session* s, uint64_t now) {
  qv_engine& e = qv_eng();
  // Code that needs both locks has to take them in this order, or two threads could block each
  // other.
  std::lock_guard lock(e.lock);
  std::lock_guard table(e.table_mu);
  qv_session* prev = nullptr;
  for (qv_session* t = e.head; t; prev = t, t = t->tnext) {
    if (t != s) continue;
    (prev ? prev->tnext : e.head) = t->tnext;
    // If the last session leaves, the tail moves back to its predecessor, which is null when the
    // list becomes empty.
    if (e.tail == t) e.tail = prev;
    if (e.count > 0) --e.count;
    // The record stays for at least two more seconds: retired at 10000, it is not handed over
    // before 12000.
    s->busy_deadline = now + 2000;
    s->dnext = e.destroy_head;
    e.destroy_head = s;
    return;
  }
}

void closingDeadline(qv_session* s, uint64_t now) {
  if (now < s->close_deadline) return;
  qv_engine& e = qv_eng();
  s->state = QV_ST_CLOSED;
  int count;
  {
    std::lock_guard table(e.table_mu);
    // Copied under the lock so that neither the log nor the hook below runs with the table locked.
    count = e.count;
  }
  qv_log("{remly %s ver=%d sess=%d uid=%u aid=%u cmode=%d ---destroy--- tcp=%d status=%d time=%ds sess_size=%d}",
         s->did, QV_P2P_API_VERSION, s->id, e.uid, s->aid, s->cmode, int(s->tcp_link.load()), int(s->status.load()),
         int((now - s->connect_start) / 1000), count);
  // The result is reported to asynchronous callers, and to others only while unsettled. A session
  // closed through the API gets no call. The caller's table pass keeps the record alive during the
  // hook.
  auto hook = e.hooks.connect_result;
  if ((s->is_async || !s->settled) && hook && s->status != QV_ERR_CLOSED_BY_API)
    hook(s->id, s->status, -1, s->user_token);
}

// Hands destroy-list records whose grace period passed to _se_dty.
void destroyDue(uint64_t now) {
  qv_engine& e = qv_eng();
  qv_session* ready[QV_SESSION_LIMIT];
  int n = 0;
  {
    std::lock_guard table(e.table_mu);
    // The pointer to the link lets the head and the inner records be unlinked in the same way.
    qv_session** link = &e.destroy_head;
    while (*link && n < QV_SESSION_LIMIT) {
      qv_session* s = *link;
      if (s->in_use <= 0 && now >= s->busy_deadline) {
        *link = s->dnext;
        ready[n++] = s;
      } else {
        link = &s->dnext;
      }
    }
  }
  // The records are handed over with the table unlocked, since a destroy may have to wait for the
  // session's connection-data thread. After a true result the record must not be touched.
  for (int i = 0; i < n; ++i) {
    if (_se_dty(ready[i])) continue;
    std::lock_guard table(e.table_mu);  // not yet: back on the list for a later pass
    ready[i]->dnext = e.destroy_head;
    e.destroy_head = ready[i];
  }
}

}  // namespace

void qv_start_session(qv_session* s) {
  qv_engine& e = qv_eng();
  uint64_t now = qv_now_ms();
  e.start_gate = true;
  e.last_start = now;
  qv_log("{remly %s ver=%d sess=%d uid=%u aid=%u ==========start conn cmode=%d==========}", s->did, QV_P2P_API_VERSION,
         s->id, e.uid, s->aid, s->cmode);
  _se_arm_phases(s);
  // The connect and send threads act on active sessions only, so the phases have to be armed
  // before this state becomes visible.
  s->state = QV_ST_ACTIVE;
  s->connect_start = now;
  _lan_hello();
  qv_drive_tick(s);
}

void _thd_alive() {
  qv_engine& e = qv_eng();
  qv_log("{remly ver=%d _thd_alive() start}", QV_P2P_API_VERSION);
  uint64_t nextHello = 0;
  while (e.running) {
    uint64_t now = qv_now_ms();
    if (now >= nextHello) {
      _lan_hello();
      nextHello = now + 5000;
    }
    // The gate spaces out starts. If A and B both wait, A starts and closes the gate, and B holds
    // it closed for up to 30 seconds. Then a pass ends without a holder, the gate opens, and the
    // next pass starts B. If A waits alone, the gate opens at the end of the same pass.
    bool gateHeld = false;
    {
      TablePass pass;
      for (int i = 0; i < pass.n && e.running; ++i) {
        qv_session* s = pass.items[i];
        now = qv_now_ms();
        switch (s->state) {
          case QV_ST_CLOSED:
            // A connect job may still be using the session on the TCP thread, so it stays in the
            // table until the job is cleared.
            if (!s->tcp_job) retire(s, now);
            break;
          case QV_ST_CLOSING:
            closingDeadline(s, now);
            break;
          case QV_ST_WAITING:
            if (!e.start_gate)
              qv_start_session(s);
            else if (now - e.last_start < 30000)
              gateHeld = true;
            break;
          default:
            qv_drive_tick(s);
            break;
        }
      }
    }
    if (!gateHeld) e.start_gate = false;
    // Comes after the block above, so this pass no longer holds the sessions that may be
    // destroyed.
    destroyDue(qv_now_ms());
    qv_sleep_ms(20);
  }
  qv_log("{remly ver=%d _thd_alive() end}", QV_P2P_API_VERSION);
  threadEnd(0);
}

namespace {

void sessionReadable(int fd, uint8_t* work) {
  int which = -1;
  qv_session* s = _se_get_by_fd(fd, &which);
  if (!s) {
    // Nobody receives on it (a session that is waiting or closing): drop what arrived, and
    // stop watching a connection that ended.
    ssize_t r = recv(fd, work, QV_RECV_BUF, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      epoll_ctl(qv_eng().epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  if (which == QV_FD_UDP0 || which == QV_FD_UDP1) {
    // The limit keeps one busy socket from shutting out the others that became readable.
    for (int k = 0; k < 64; ++k) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t r = recvfrom(fd, s->rbuf[which], QV_RECV_BUF, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r < 1) continue;  // an error report of an earlier send, or an empty datagram
      std::memcpy(work, s->rbuf[which], size_t(r));
      qv_drive_datagram(s, which, work, int(r), &from);
    }
  } else if (which == QV_FD_TCP) {
    ssize_t r = recv(fd, work, QV_RECV_BUF, MSG_DONTWAIT);
    if (r > 0) {
      qv_drive_tcp_data(s, fd, work, int(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      int expected = fd;
      // Closes only if the session still holds this descriptor. If another thread has already
      // taken it out, the number may belong to a new connection by now.
      if (s->tcp_fd.compare_exchange_strong(expected, -1)) close(fd);
      qv_drive_tcp_closed(s);
    }
  } else {
    int slot = which - QV_FD_SLOT;
    ssize_t r = recv(fd, work, 130, MSG_DONTWAIT);
    if (r > 0) {
      qv_drive_tcp_slot(s, slot, work, int(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      int expected = fd;
      if (s->tcp_slot[slot].compare_exchange_strong(expected, -1)) close(fd);
    }
  }
  // Matches the _se_get_by_fd above, so each branch has to run down to here without an early
  // return.
  _se_put(s);
}

}  // namespace

void _thd_select_udp() {
  qv_engine& e = qv_eng();
  qv_log("{remly ver=%d _thd_select_udp() start}", QV_P2P_API_VERSION);
  auto* work = static_cast<uint8_t*>(_hcalloc(1, QV_RECV_BUF));
  if (!work) {
    qv_log("{remly ver=%d _thd_select_udp create buff fail}", QV_P2P_API_VERSION);
    threadEnd(1);
    return;
  }
  epoll_event events[64];
  while (e.running) {
    // The time-out lets the loop look at the running flag twice a second even when nothing
    // arrives. An error gives a negative count and skips the loop below.
    int n = epoll_wait(e.epoll_fd, events, 64, 500);
    for (int i = 0; i < n && e.running; ++i) {
      int fd = events[i].data.fd;
      if (fd != e.bcast_fd) {
        sessionReadable(fd, work);
        continue;
      }
      for (int k = 0; k < 64; ++k) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t r = recvfrom(fd, e.bcast_buf, QV_RECV_BUF, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) continue;
        std::memcpy(work, e.bcast_buf, size_t(r));
        qv_bcast_received(work, int(r), from);
      }
    }
  }
  _hfree(work);
  qv_log("{remly ver=%d _thd_select_udp() end}", QV_P2P_API_VERSION);
  threadEnd(1);
}

void _thd_tcp_conn() {
  qv_engine& e = qv_eng();
  qv_log("{remly ver=%d _thd_tcp_conn() start}", QV_P2P_API_VERSION);
  int idle = 0;
  while (e.running) {
    qv_dns_fallback();
    bool worked = false;
    {
      TablePass pass;
      for (int i = 0; i < pass.n && e.running; ++i) {
        qv_session* s = pass.items[i];
        if (s->state != QV_ST_ACTIVE) continue;
        const int job = qv_core_tcp_job(s);
        if (job == QV_TCP_TO_LAN) _se_app_lan_tcp_conn(s);
        if (job == QV_TCP_TO_RELAY) _se_tcp_conn(s);
        if (job != QV_TCP_NO_JOB) {
          // Cleared only after the connect function has returned, because the alive thread retires
          // a closed session as soon as this is zero.
          s->tcp_job = 0;
          worked = true;
        }
      }
    }
    // Three idle passes sleep 50 ms each, and the fourth waits on the semaphore for up to a
    // second. A pass with work starts the count again.
    if (!worked && ++idle >= 4) {
      idle = 0;
      e.tcp_sem.wait_for(1000);
    } else {
      if (worked) idle = 0;
      qv_sleep_ms(50);
    }
  }
  qv_log("{remly ver=%d _thd_tcp_conn() end}", QV_P2P_API_VERSION);
  threadEnd(2);
}

void _thd_send_data() {
  qv_engine& e = qv_eng();
  qv_log("{remly ver=%d _thd_send_data() start}", QV_P2P_API_VERSION);
  uint64_t previous = qv_now_ms();
  while (e.running) {
    uint64_t now = qv_now_ms();
    int64_t elapsed = int64_t(now - previous);
    previous = now;
    // The cycle follows the time since the last pass within 10 to 15 ms: 8 gives 10, 13 gives 13
    // and 40 gives 15, so a long stall does not count in full.
    uint32_t cycle = uint32_t(10 + std::min<int64_t>(std::max<int64_t>(elapsed - 10, 0), 5));
    bool waiting = false;
    bool sent = false;
    {
      // The block ends before the sleeps below, so no session is held while this thread rests.
      TablePass pass;
      qv_session* linked[QV_SESSION_LIMIT];
      int n = 0;
      for (int i = 0; i < pass.n; ++i) {
        qv_session* s = pass.items[i];
        if (s->state != QV_ST_ACTIVE || !s->link_up || !s->cgt || !_cgt_active(s->cgt)) continue;
        s->busy_deadline = now + 2000;
        _cgt_cacu_snd_bw(s->cgt, now, cycle);
        waiting |= _cgt_wants_send(s->cgt);
        linked[n++] = s;
      }
      // The sessions take turns with one send call each, so one with much data cannot keep the
      // rest waiting. The rounds end when nobody sends any more.
      for (bool again = waiting; again && e.running;) {
        again = false;
        for (int i = 0; i < n; ++i)
          if (_cgt_wants_send(linked[i]->cgt) && _cgt_snd_se_web(linked[i]->cgt)) again = sent = true;
      }
    }
    if (sent) {
      uint64_t took = qv_now_ms() - now;
      // Fills a short pass up to about 10 ms: after 3 ms it sleeps 7, after 5 or more it goes on
      // at once.
      if (took < 5) qv_sleep_ms(unsigned(10 - took));
    } else {
      qv_sleep_ms(10);
      // The long wait is only for when no session wants to send. One that wants to but could not
      // is tried again after the 10 ms.
      if (!waiting && e.wakeups == 0) e.send_sem.wait_for(1000);
    }
  }
  qv_log("{remly ver=%d _thd_send_data() end}", QV_P2P_API_VERSION);
  threadEnd(3);
}
