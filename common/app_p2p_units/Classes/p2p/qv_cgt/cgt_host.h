#pragma once
// What the channel transport needs of the session that owns it. The engine's session implements
// it over its sockets, clock and cipher; the simulators and tests implement it over an in-process
// link and a fake clock. The transport itself opens no socket, reads no clock and starts no thread.
#include <cstddef>
#include <cstdint>

// Results of qv_cgt_host::tcp_send besides a byte count.
inline constexpr int QV_CGT_TCP_AGAIN = -1;  // would block or interrupted: try again later
inline constexpr int QV_CGT_TCP_ERROR = -2;  // the connection is broken

// Bits of qv_cgt_host::log_flags.
inline constexpr unsigned QV_CGT_LOG_VERBOSE = 1;  // every channel-0 packet, acknowledgements
inline constexpr unsigned QV_CGT_LOG_FIRST = 2;    // the first packet sent on each channel

class qv_cgt_host {
 public:
  virtual ~qv_cgt_host() = default;

  // Clock: monotonic milliseconds; sleep is used only by a polling reader.
  virtual uint64_t now_ms() = 0;
  virtual void sleep_ms(unsigned ms) = 0;
  // True when other threads feed the transport while a reader waits: a reader with nothing to
  // read then waits for the next frame, a read break or the transport's end. Otherwise it looks
  // every 10 ms, sleeping through sleep_ms (a simulated link moves its clock there).
  virtual bool reader_waits() { return false; }

  // Zero-filled allocation and its release (the engine's allocation routine).
  virtual void* alloc(size_t count, size_t size) = 0;
  virtual void release(void* block) = 0;

  // One finished log line (already formatted, without newline) and the log configuration.
  virtual void log(const char* line) = 0;
  virtual unsigned log_flags() = 0;

  // Identity for log lines.
  virtual const char* device_id() = 0;
  virtual int session_id() = 0;
  virtual uint32_t session_aid() = 0;
  virtual int engine_version() = 0;

  // The peer's engine version (d.ver), learnt while the link was made.
  virtual uint32_t peer_version() = 0;

  // Session status: 1..6 linked (link kind), 0 connecting, negative: the code that ended it.
  virtual int status() = 0;

  // Wakes the send thread (the engine's send semaphore).
  virtual void wake_sender() = 0;

  // One transport packet as a link data message (inner kind 13, the header as its word).
  virtual void link_send(const uint8_t header[4], const uint8_t* body, int body_len) = 0;

  // TCP link: non-blocking write of raw bytes (a byte count, QV_CGT_TCP_AGAIN or QV_CGT_TCP_ERROR);
  // whether the link's TCP socket is open; marking it closed and closing it.
  virtual int tcp_send(const uint8_t* data, int len) = 0;
  virtual bool tcp_open() = 0;
  virtual void tcp_drop() = 0;

  // True when the session runs over a TCP link whose alive deadline passed more than 12 s ago.
  virtual bool tcp_link_silent(uint64_t now) = 0;

  // The engine's close notice to the peer, and closing the session (state closing, status, text).
  virtual void send_close_notice() = 0;
  virtual void close(int status, const char* reason) = 0;

  // Received payload bytes for the session's statistics.
  virtual void count_received(uint32_t bytes) = 0;

  // Once a second while there is traffic: the current send rate (the traffic-report hook).
  virtual void second_tick(uint32_t send_rate) = 0;

  // Deciphers channel data in place (AES-128-CBC, the session key); len is a multiple of 16.
  virtual bool decipher(uint8_t* data, size_t len) = 0;

  // The transport record is gone (_cgt_free); a host owned by its transport releases itself.
  virtual void detached() {}
};
