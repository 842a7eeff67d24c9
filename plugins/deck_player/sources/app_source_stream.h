#pragma once
/* Records cut from a P2P channel's byte stream (memory-card and time-line replays): one receive
 * slot holds the record in progress, its header bytes and the bad-start-code state. */
#include "app_source_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_source_rx {
  app_source_frame frame; /* frame.received counts header and payload bytes */
  uint8_t head[APP_SOURCE_HEAD_SIZE];
  bool bad_logged; /* a wrong start code was logged; cleared by a good header */
} app_source_rx;

/* Receives up to n bytes into buf: the bytes received, 0 none, negative failure. */
typedef int (*app_source_rx_recv)(void *context, uint8_t *buf, int n);

/* Until 32 bytes beginning with the start code are held (headers that claim more than
 * APP_SOURCE_MAX_LEN are garbage). Answers the bytes received in this call, or the receive's
 * negative answer (logged "clientPtr:%ld ret:%d error"). `unit` and `fn` name the log lines. */
int app_source_rx_head(app_source_rx *rx, app_source_rx_recv recv, void *context, uint64_t client, const char *unit,
                       const char *fn);
/* The rest of the payload (buffer grown to exactly len): bytes received, 0, negative failure, or
 * -100 when the buffer cannot be grown. */
int app_source_rx_payload(app_source_rx *rx, app_source_rx_recv recv, void *context);
bool app_source_rx_complete(const app_source_rx *rx);
/* Forgets the record in progress (header and counts). */
void app_source_rx_clear(app_source_rx *rx);

#ifdef __cplusplus
}
#endif
