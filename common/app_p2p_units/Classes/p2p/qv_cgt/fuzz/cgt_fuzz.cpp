// Fuzz target of the channel transport through its host interface: the input is a script of
// steps, each an operation byte, a 16-bit little-endian length and that many bytes. Packets from
// the peer, reads, writes, send rounds and clock steps interleave on a fake clock.
#include <cstdlib>
#include <cstring>

#include "p2p/qv_cgt/qv_cgt.h"

namespace {

class FuzzHost : public qv_cgt_host {
 public:
  uint64_t now = 1000;
  int status_ = 2;
  bool tcp = false;
  uint64_t now_ms() override { return now; }
  void sleep_ms(unsigned ms) override { now += ms; }
  void* alloc(size_t count, size_t size) override { return calloc(count, size); }
  void release(void* block) override { free(block); }
  void log(const char*) override {}
  unsigned log_flags() override { return QV_CGT_LOG_VERBOSE | QV_CGT_LOG_FIRST; }
  const char* device_id() override { return "FUZZ-00000001-AAAAA"; }
  int session_id() override { return 1; }
  uint32_t session_aid() override { return 1; }
  int engine_version() override { return 20261103; }
  uint32_t peer_version() override { return 20250315; }
  int status() override { return status_; }
  void wake_sender() override {}
  void link_send(const uint8_t*, const uint8_t*, int) override {}
  int tcp_send(const uint8_t*, int len) override { return len; }
  bool tcp_open() override { return tcp; }
  void tcp_drop() override { tcp = false; }
  bool tcp_link_silent(uint64_t) override { return false; }
  void send_close_notice() override {}
  void close(int status, const char*) override {
    if (status_ > 0) status_ = status;
  }
  void count_received(uint32_t) override {}
  void second_tick(uint32_t) override {}
  // A stand-in for the session cipher: any whole number of blocks deciphers.
  bool decipher(uint8_t* data, size_t len) override {
    for (size_t i = 0; i < len; ++i) data[i] ^= 0x5a;
    return len % 16 == 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzHost host;
  host.tcp = data[0] & 1;
  qv_cgt* c = _cgt_create(&host);
  if (!c) return 0;
  if (host.tcp && _cgt_tcp_init(c)) c->flags |= QV_CGT_F_TCP;
  if (data[0] & 2) c->extra |= QV_CGT_X_LAN;
  static uint8_t out[70000];
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t op = data[at];
    size_t len = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
    at += 3;
    if (len > size - at) len = size - at;
    const uint8_t* body = data + at;
    at += len;
    switch (op % 5) {
      case 0: {
        // An exact-size copy, so that a read past the packet is caught.
        uint8_t* pkt = static_cast<uint8_t*>(malloc(len ? len : 1));
        if (len) memcpy(pkt, body, len);
        _cgt_rcv_data(c, pkt, int(len));
        free(pkt);
        break;
      }
      case 1: {
        const uint8_t ch = len ? body[0] % QV_CGT_CHANNELS : 0;
        int want = len > 1 ? int(body[1]) << 8 | 1 : 64;
        _cgt_read(c, ch, out, &want, 1);
        break;
      }
      case 2:
        _cgt_write(c, len ? body[0] % QV_CGT_CHANNELS : 1, body, int(len) + 1, 0);
        break;
      case 3:
        _cgt_cacu_snd_bw(c, host.now, 10);
        for (int i = 0; i < 50 && _cgt_snd_se_web(c); ++i) {
        }
        break;
      default:
        host.now += len ? body[0] * 10u : 1000u;
        break;
    }
  }
  _cgt_free(c);
  return 0;
}
