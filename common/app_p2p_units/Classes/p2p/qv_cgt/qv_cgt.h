#pragma once
// The reliable channel transport of one linked session: 8 channels of numbered, acknowledged
// frames with resends, flow control and paced sending. Every record is zero-filled and allocated
// through the host; the session owns the transport record.
//
// Threads: the receive path calls _cgt_rcv_data; the send thread calls _cgt_cacu_snd_bw and
// _cgt_snd_se_web; application threads call _cgt_write and _cgt_read. No two of the transport's
// locks are ever held together.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "p2p/qv_cgt/cgt_frame.h"  // QV_DATA_CODE
#include "p2p/qv_cgt/cgt_host.h"
#include "p2p/qv_cgt/qv_cgt_result.h"

inline constexpr int QV_CGT_CHANNELS = 8;
inline constexpr int QV_CGT_FRAG_SIZE = 1100;
inline constexpr int QV_CGT_FRAG_HDR = 8;
inline constexpr int QV_CGT_HDR = 4;
inline constexpr int QV_CGT_MAX_PKT = QV_CGT_HDR + QV_CGT_FRAG_HDR + QV_CGT_FRAG_SIZE;  // 1112
inline constexpr int QV_CGT_WINDOW = 600;
inline constexpr int QV_CGT_RING = 2000;
inline constexpr int32_t QV_CGT_RCV_FULL = 0x200000;
inline constexpr int QV_CGT_TCP_BUF = 1200;
inline constexpr int QV_CGT_MAX_SUM = 16383;
// Bytes the frames still being assembled on one channel may hold (buffers, bitmaps, tables).
// The largest frame a writer may send is 2 MiB and the send window keeps at most 600 more
// fragments in flight, so honest traffic stays well below it.
inline constexpr int32_t QV_CGT_RASM_LIMIT = 0x400000;
// Bytes one channel may hold in all, frames being assembled and complete frames not yet read.
// A peer that skips a frame number holds the reader back while it keeps sending; an honest one
// stops at the full bit (2 MiB unread), with at most one largest frame and a send window more.
inline constexpr int32_t QV_CGT_HELD_LIMIT = QV_CGT_RCV_FULL + QV_CGT_RASM_LIMIT;
// Frames are assembled in pieces of this many fragments, so a forged first fragment of a huge
// frame costs at most one piece.
inline constexpr int QV_CGT_PIECE_FRAGS = 64;

// Packet kinds (byte 2 of every transport header).
inline constexpr uint8_t QV_CGT_K_ACK = 8;
inline constexpr uint8_t QV_CGT_K_PROBE = 9;
inline constexpr uint8_t QV_CGT_K_ANSWER = 10;
inline constexpr uint8_t QV_CGT_K_RATE = 11;
inline constexpr uint8_t QV_CGT_K_IGNORED = 12;

// flags byte
inline constexpr uint8_t QV_CGT_F_ACTIVE = 0x10;
inline constexpr uint8_t QV_CGT_F_INIT = 0x20;
inline constexpr uint8_t QV_CGT_F_TCP = 0x40;
inline constexpr uint8_t QV_CGT_F_IDLE = 0x80;
// extra byte
inline constexpr uint8_t QV_CGT_X_HAS_DATA = 0x01;
inline constexpr uint8_t QV_CGT_X_LOW_RATE = 0x02;
inline constexpr uint8_t QV_CGT_X_LAN = 0x04;
inline constexpr uint8_t QV_CGT_X_ANSWER = 0x08;
// step byte
inline constexpr uint8_t QV_CGT_S_ATTACHED = 0x80;

// One fragment: in a channel's send queue, then in the unacknowledged list.
struct qv_cgt_pkt {
  qv_cgt_pkt* next;
  uint8_t* frag;  // 8-byte fragment header (network order) + payload, exactly as sent
  uint64_t last_send;
  uint16_t timeout;
  uint16_t fno;
  uint16_t seq;
  uint16_t frag_len;  // header included
  uint8_t send_count;
  uint8_t nack_count;
  uint8_t channel;
};

// One frame being received or waiting to be read.
struct qv_frm {
  qv_frm* next;
  uint8_t* data;     // the whole frame once complete (and while it fits one piece)
  uint8_t** pieces;  // frames of more than one piece while they are being assembled
  uint8_t* bitmap;   // one bit per fragment; absent for one-fragment frames
  int32_t size;      // bytes received so far; once complete the end of the readable data
  int32_t pos;       // read position
  int32_t reserved;  // bytes held for assembly (QV_CGT_RASM_LIMIT), then as a complete frame
  uint16_t fno;
  uint16_t received;  // low 14 bits fragments received, bit 14 enciphered, bit 15 reading started
  uint16_t total;     // low 14 bits fragments in the frame, bit 14 complete
};
inline constexpr uint16_t QV_FRM_COUNT = 0x3fff;
inline constexpr uint16_t QV_FRM_ENC = 0x4000;
inline constexpr uint16_t QV_FRM_READING = 0x8000;
inline constexpr uint16_t QV_FRM_DONE = 0x4000;

template <class T>
struct qv_cgt_queue {
  std::mutex lock;
  T* head;
  T* tail;
  int32_t count;       // packets, or frames
  int32_t bytes;       // send: queued fragment bytes with headers; receive: unread payload bytes
  int32_t assembling;  // receive lists only: bytes reserved by incomplete frames
  int32_t held;        // receive lists only: buffer bytes of complete frames not yet read
  // Receive lists only: notified when a frame completes and when the transport stops or breaks
  // its reads; a reader that waits on it holds `lock` from its last look until the wait.
  std::condition_variable changed;
};

struct qv_cgt_ack {
  qv_cgt_ack* next;
  uint8_t body[6];  // fno, seq, payload length (network order)
};

struct ltAck {
  qv_cgt_ack* head;
  qv_cgt_ack* tail;
  int32_t count;
};

struct qv_cgt {
  qv_cgt_host* session;
  uint8_t* tcp_buf;
  qv_cgt_queue<qv_cgt_pkt>* snd_queues;  // channel count + 1; the last is the unacknowledged list
  qv_cgt_queue<qv_frm>* rcv_lists;       // channel count
  uint16_t* ring;
  ltAck* acks;

  uint64_t next_probe;
  uint64_t last_head_resend;
  uint64_t pkts_received;
  uint64_t dups_received;
  uint64_t backoff_start, min_rtt_reset, last_tick, peak_time, holdoff_end, low_rate_end, low_rate_gate, last_sample,
      last_second;
  uint64_t tcp_blocked_until;
  uint64_t peer_full_since;

  uint32_t acked_in_tick, target_rate, bw_estimate, rate_history[10];
  uint32_t peer_rate_a, peer_rate_b;
  uint32_t cur_rate, round_bytes, round_budget, bytes_since_sample, peak_peer_rate;

  int32_t unacked_bytes[QV_CGT_CHANNELS];
  uint16_t next_wfno[QV_CGT_CHANNELS];
  uint16_t rfno[QV_CGT_CHANNELS];
  uint16_t frag_size;
  uint16_t curr_seq;
  uint16_t rmt_nt_seq;
  uint16_t rcv_base;
  uint16_t ring_pos;
  uint16_t ring_size;
  uint16_t window;
  uint16_t tcp_pending;
  uint16_t tcp_offset;
  uint16_t srtt, rttvar, rto, last_rtt, min_rtt;

  uint8_t rmt_cnl_full;
  uint8_t rcv_cnl_full;
  uint8_t read_break;
  uint8_t write_logged, full_logged, first_send_logged;
  uint8_t peer_loss;
  uint8_t tcp_wouldblock;
  uint8_t channel_byte;  // low 4 bits channel count, high 4 bits next round-robin channel
  uint8_t flags;
  uint8_t rate_byte;  // bits 1..3 rate state, high 4 bits history index
  // The step byte's growth step (send thread) and repeated-base count (receive thread) live in
  // separate bytes so that neither thread's update can undo the other's.
  uint8_t step_byte;  // growth step (bits 0..3) and the attached bit
  uint8_t repeated_base;
  uint8_t extra;
  uint8_t ack_log_count;
};

// Creation for a session whose link just came up: the record with its owner, the attached bit,
// channel count, window and ring size, then _cgt_init. Null when memory is short (the record is
// then gone and the caller closes the session). _cgt_free releases everything and the record.
qv_cgt* _cgt_create(qv_cgt_host* session);
void _cgt_free(qv_cgt* cgt);

bool _cgt_init(qv_cgt* cgt);
bool _cgt_tcp_init(qv_cgt* cgt);
void _cgt_release(qv_cgt* cgt);

// Queues one frame (len counts the flag byte that becomes its first byte): 0, QV_CGT_NO_MEMORY,
// QV_CGT_INVALID_ARG or QV_CGT_INACTIVE (qv_cgt_result.h).
int _cgt_write(qv_cgt* cgt, uint8_t channel, const uint8_t* data, int len, uint8_t flag);

// Reads *len bytes of the channel's frames: 0 with *len filled; -3 on time-out or read break
// with the bytes obtained; the session's negative status (or -11) with *len 0 when it failed.
int _cgt_read(qv_cgt* cgt, uint8_t channel, uint8_t* buf, int* len, int timeout_ms);
int _cgt_del_frm(qv_cgt* cgt, uint8_t channel, uint16_t fno);

bool _cgt_rcv_data(qv_cgt* cgt, const uint8_t* pkt, int len);
bool _cgt_snd_se_web(qv_cgt* cgt);
int _cgt_cacu_snd_bw(qv_cgt* cgt, uint64_t now, uint32_t round_ms);
void _cgt_cls_conn(qv_cgt* cgt, const char* reason);

// The send thread's test: something to send and budget left in this round.
bool _cgt_wants_send(const qv_cgt* cgt);

// Clears active and sets every read-break bit (a close by the application).
void _cgt_stop(qv_cgt* cgt);

// The peer rate report (kind 11, 13 bytes) with this transport's header.
int _cgt_rate_report(qv_cgt* cgt, uint8_t out[13], uint32_t mean, uint32_t peak);

// Counters the engine reads per channel.
int32_t _cgt_queued_bytes(qv_cgt* cgt, uint8_t channel);
int32_t _cgt_unacked_bytes(qv_cgt* cgt, uint8_t channel);
int32_t _cgt_buffered_bytes(qv_cgt* cgt, uint8_t channel);
bool _cgt_active(const qv_cgt* cgt);
// The link kind, set by the session's threads while the transport's threads read the flags.
void _cgt_set_tcp(qv_cgt* cgt, bool tcp);
void _cgt_set_lan(qv_cgt* cgt);
// Receive state the receive thread moves on: the next expected sequence number, packets so far.
uint16_t _cgt_rcv_base(const qv_cgt* cgt);
uint64_t _cgt_packets_received(const qv_cgt* cgt);
