// Cutting a channel's byte stream into records, shared by the memory-card and time-line kinds.
#include "app_source_stream.h"

#include "app_source_log.h"

#include <stdlib.h>
#include <string.h>

int app_source_rx_head(app_source_rx *rx, app_source_rx_recv recv, void *context, uint64_t client, const char *unit,
                       const char *fn) {
  int total = 0;
  while (rx->frame.received < APP_SOURCE_HEAD_SIZE) {
    size_t held = size_t(rx->frame.received);
    int r = recv(context, rx->head + held, int(APP_SOURCE_HEAD_SIZE - held));
    if (r < 0) {
      SOURCE_FILE_LOG("PLAY", unit, fn, "clientPtr:%ld ret:%d error", (long)client, r);
      return r;
    }
    if (r == 0) return total;
    total += r;
    held += size_t(r);
    rx->frame.received = held;
    if (held < APP_SOURCE_HEAD_SIZE) continue;
    uint32_t code = app_source_read_u32(rx->head);
    size_t from = 0;
    if (code == APP_SOURCE_START_CODE) {
      app_source_head_decode(rx->head, &rx->frame.head);
      if (rx->frame.head.len <= APP_SOURCE_MAX_LEN) {
        rx->bad_logged = false;
        return total;
      }
      from = 1;  // no record is that long: a header of garbage
    }
    if (!rx->bad_logged) {
      SOURCE_FILE_LOG("PLAY", unit, fn, "clientPtr:%ld start_code:0x%08X error", (long)client, code);
      rx->bad_logged = true;
    }
    // After an impossible length the search starts at byte 1, since the start code at byte 0 would
    // match again and the loop would not advance. If keep is 20 of 32, the last 12 bytes move to
    // the front and 20 more are requested.
    size_t keep = from == 0 ? app_source_sync_block(rx->head)
                            : 1 + app_source_sync_stream(rx->head + 1, APP_SOURCE_HEAD_SIZE - 1);
    held = keep >= APP_SOURCE_HEAD_SIZE ? 0 : APP_SOURCE_HEAD_SIZE - keep;
    memmove(rx->head, rx->head + keep, held);
    memset(rx->head + held, 0, APP_SOURCE_HEAD_SIZE - held);
    rx->frame.received = held;
  }
  return total;
}

// Call only once the header is complete, or the unsigned subtraction below wraps.
int app_source_rx_payload(app_source_rx *rx, app_source_rx_recv recv, void *context) {
  uint64_t len = rx->frame.head.len;
  uint64_t held = rx->frame.received - APP_SOURCE_HEAD_SIZE;
  if (held >= len) return 0;
  // Reallocation happens only before the first payload byte, when the old contents are no longer
  // needed.
  if (held == 0 && rx->frame.capacity < len) {
    free(rx->frame.data);
    rx->frame.data = static_cast<uint8_t *>(malloc(len));
    rx->frame.capacity = rx->frame.data ? len : 0;
    if (!rx->frame.data) return -100;
  }
  int r = recv(context, rx->frame.data + held, int(len - held));
  if (r > 0) rx->frame.received += uint64_t(r);
  return r;
}

bool app_source_rx_complete(const app_source_rx *rx) {
  return rx->frame.received >= APP_SOURCE_HEAD_SIZE && rx->frame.received - APP_SOURCE_HEAD_SIZE >= rx->frame.head.len;
}

// The buffer, segment_started and key_seen survive, so callers reset those flags themselves.
void app_source_rx_clear(app_source_rx *rx) {
  rx->frame.received = 0;
  memset(rx->head, 0, sizeof rx->head);
  memset(&rx->frame.head, 0, sizeof rx->frame.head);
}
