#pragma once
// The session core's boundary. The establishment steps, the answer handlers, the relay and
// fast-link paths, the TCP paths and alive take an input — a tick at time t, a datagram on socket
// k from an address at time t, bytes of a TCP stream, the result of a TCP connect — and leave what
// they want sent in an outbox, each datagram with the time it may leave (long rounds are paced).
// The driver (the engine's threads, the state check's caller) owns the sockets, the clock and the
// waiting: it feeds inputs, makes the blocking connects, sends the outbox and sleeps.
//
// While no input is being handled on a thread (an API call), the same routines send at once and
// read the clock, as before.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct qv_session;

// Which socket a send leaves on.
enum qv_core_via : uint8_t {
  QV_VIA_UDP = 0,       // the session's UDP socket `sock`
  QV_VIA_BCAST = 1,     // the engine's broadcast socket (the session report to the servers)
  QV_VIA_TCP = 2,       // the session's TCP socket (its stream; `to` unused)
  QV_VIA_TCP_SLOT = 3,  // the TCP connection to server `sock` (the TCP connection-data path)
};

struct qv_core_send {
  uint8_t sock;  // the session's UDP socket 0 or 1, or the server index of a TCP slot
  sockaddr_in to;
  uint64_t not_before;  // on the input's clock
  std::vector<uint8_t> bytes;
  qv_core_via via = QV_VIA_UDP;
  int fd = -1;                 // TCP: the socket the bytes belong to; not written once it was replaced
  bool stream_answer = false;  // TCP: a failed write ends the stream (an answer to its probe)
};

// What one input produced.
struct qv_core_out {
  uint64_t now = 0;   // the input's time
  uint64_t pace = 0;  // added to the not-before time of the sends that follow
  std::vector<qv_core_send> sends;
  bool reports = false;      // the link report is due: the driver runs it once the sends are out
  bool tcp_job = false;      // a TCP job was asked for (LAN TCP, TCP relay): the driver wakes the TCP thread
  bool sdp_thread = false;   // the TCP connection-data thread is to start
  bool renew_sock1 = false;  // socket 1 is to be made anew (before the sends)
  std::vector<int> closes;   // descriptors the session let go, closed after the sends
};

// Handling of one input on this thread: the core's clock reads `out.now`, its sends go to `out`.
class qv_core_scope {
 public:
  explicit qv_core_scope(qv_core_out& out);
  ~qv_core_scope();
  qv_core_scope(const qv_core_scope&) = delete;
  qv_core_scope& operator=(const qv_core_scope&) = delete;

 private:
  qv_core_out* prev_;
};

// ---- inputs ----------------------------------------------------------------------------------
// One establishment pass at `now` (the steps that are due); answers the session's next deadline
// (UINT64_MAX when nothing is pending).
uint64_t qv_core_tick(qv_session* s, uint64_t now, qv_core_out& out);
// A datagram on socket `sock` (kind byte first).
void qv_core_datagram(qv_session* s, int sock, const uint8_t* data, int len, const sockaddr_in* from, uint64_t now,
                      qv_core_out& out);

// Bytes read from the session's TCP socket `fd` (the stream of a TCP relay or LAN TCP link): the
// login answer, then length-prefixed records.
void qv_core_tcp_data(qv_session* s, int fd, const uint8_t* data, int len, uint64_t now, qv_core_out& out);
// The session's TCP stream ended (the peer closed it, or it failed); its socket is closed already.
void qv_core_tcp_closed(qv_session* s, uint64_t now, qv_core_out& out);
// Bytes read from the TCP connection to server `slot` (a connection-data answer).
void qv_core_tcp_slot(qv_session* s, int slot, const uint8_t* data, int len, uint64_t now, qv_core_out& out);

// A TCP connection of the session's one TCP socket: the relay's login port, or the device's LAN
// TCP listener. The core starts it and decides on each result; the driver (the TCP thread) makes the
// blocking connect, publishes the socket to the receive thread and writes the first bytes.
enum : int { QV_TCP_NO_JOB = 0, QV_TCP_TO_RELAY = 1, QV_TCP_TO_LAN = 2 };
struct qv_tcp_connect {
  int target;   // QV_TCP_TO_RELAY or QV_TCP_TO_LAN
  char ip[16];  // set by the start
  uint16_t port;
  uint8_t slot;  // the relay's statistics slot
  bool publish;  // set when connected: publish the socket and write `hello`
  uint8_t hello[22];
  uint8_t hello_len;
};
// The TCP job due on the session (a LAN TCP connection first), claimed for the TCP thread.
int qv_core_tcp_job(qv_session* s);
// Starts the job: true when the driver is to connect to c.ip:c.port.
bool qv_core_tcp_start(qv_session* s, qv_tcp_connect& c, uint64_t now, qv_core_out& out);
// The connect's result (`fd` the socket or -1, `rc` 0 when connected, `err` its errno): either
// c.publish is set with the first bytes, or the path goes on without this connection.
void qv_core_tcp_connected(qv_session* s, qv_tcp_connect& c, int fd, int rc, int err, uint64_t now, qv_core_out& out);
// The first bytes were written (or not, with `err`).
void qv_core_tcp_hello_sent(qv_session* s, const qv_tcp_connect& c, int fd, bool sent, int err, uint64_t now,
                            qv_core_out& out);

// The TCP connection-data thread asks the servers that did not answer over UDP, one blocking
// connect after the other; the core says which server is next and decides on each result.
void qv_core_sdp_begin(qv_session* s, uint64_t now, qv_core_out& out);
// The next server to connect, from index `from` on, or QV_NO_INDEX when the thread is done.
int qv_core_sdp_next(qv_session* s, int from);
// Server i's connect result (`watched`: the connected socket is watched by the receive thread);
// true when it is the server's connection now, its request in the outbox. `req` is scratch of the
// session's extra data length + 35 bytes.
bool qv_core_sdp_connected(qv_session* s, int i, int fd, int rc, int err, bool watched, uint8_t* req, uint64_t now,
                           qv_core_out& out);
// The thread's end: whether any server was connected.
void qv_core_sdp_end(qv_session* s, bool anyConnected, uint64_t now, qv_core_out& out);

// The device state check, on the caller's thread. One look of its wait for the UDP passes: going
// on, done, or the servers that stayed silent are to be asked over TCP.
enum : int { QV_STATE_GOING = 0, QV_STATE_DONE = 1, QV_STATE_ASK_TCP = 2 };
int qv_core_state_look(qv_session* s);
// The TCP phase: the request (false when it cannot be built), then server after server (its
// address in ip, its index in the request) until an answer ends the check.
inline constexpr int QV_STATE_TCP_REQ = 20;
bool qv_core_state_tcp_begin(qv_session* s, uint8_t req[QV_STATE_TCP_REQ]);
int qv_core_state_tcp_next(qv_session* s, int from, char ip[16], uint8_t req[QV_STATE_TCP_REQ]);
// Server i's answer as read (len 0: none): true when the check is done.
bool qv_core_state_tcp_answer(qv_session* s, int i, const uint8_t* data, int len);

// One look of the API's synchronous connect wait at `now`, under the session lock: the wait goes
// on, or is done with *result (the link's session id, 1 for mode 7, or the session's failure), or
// timed out (reported). `w` is the wait's own state: its start, moved on while the session waits
// for the start gate and by the extra time a TCP relay connect asks for.
struct qv_connect_wait {
  uint64_t start;
  uint32_t bonus_seen;
};
enum : int { QV_WAIT_GOING = 0, QV_WAIT_DONE = 1, QV_WAIT_TIMED_OUT = 2 };
int qv_core_connect_look(qv_session* s, uint64_t now, qv_connect_wait& w, int* result);

// ---- the driver ------------------------------------------------------------------------------
// A pass or a datagram at the monotonic time now, its sends sent (the alive and receive threads).
// The transport's own packets (kind 13) go straight to the transport, which has its own core.
uint64_t qv_drive_tick(qv_session* s);
void qv_drive_datagram(qv_session* s, int sock, const uint8_t* data, int len, const sockaddr_in* from);
void qv_drive_tcp_data(qv_session* s, int fd, const uint8_t* data, int len);
void qv_drive_tcp_closed(qv_session* s);
void qv_drive_tcp_slot(qv_session* s, int slot, const uint8_t* data, int len);
// Sends the outbox on the session's sockets under the session lock, each datagram not before its
// time (measured from `started`, the monotonic time the input was taken at), then runs the link
// report when one is due; empties it.
void qv_core_flush(qv_session* s, qv_core_out& out, uint64_t started);

// ---- used inside the core --------------------------------------------------------------------
// The input's time, or the monotonic clock outside an input.
uint64_t qv_core_now();
// A datagram on the session's socket `sock`: into the outbox (its length), or sent at once outside
// an input. -1 when that socket is closed.
int _se_out(qv_session* s, int sock, const void* data, size_t len, const sockaddr_in* to);
// The same on the engine's broadcast socket, and on the session's TCP stream (bytes as they are).
int _se_out_bcast(qv_session* s, const void* data, size_t len, const sockaddr_in* to);
int _se_out_tcp(qv_session* s, const void* data, size_t len);
// The answer to a probe of the TCP stream `fd`: when it cannot be written the stream ends.
int _se_out_tcp_answer(qv_session* s, int fd, const void* data, size_t len);
// The same on the TCP connection to server `slot`.
int _se_out_slot(qv_session* s, int slot, const void* data, size_t len);
// A TCP job was flagged on the session: marked in the outbox, or the TCP thread woken at once.
void _se_tcp_job();
// The TCP connection-data thread is to start: marked in the outbox (true), or started at once.
bool _se_tcp_sdp_start_after(qv_session* s);
// A descriptor the session no longer holds (already taken out of its field): into the outbox, or
// closed at once outside an input. The driver closes it after the sends, so its number cannot be
// reused by a new socket while the input's sends go out.
void _se_close_after(int fd);
// Socket 1 is to be made anew on a fresh port: marked in the outbox, or done at once.
void _se_renew_sock1_after(qv_session* s);
// The sends that follow leave `ms` later (a pause in a long round).
void _se_pace(unsigned ms);
// The link report (connect result, server addresses) after the input: marked in the outbox, or
// run at once outside an input.
void _se_reports_after(qv_session* s);
