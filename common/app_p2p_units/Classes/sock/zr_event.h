#pragma once
// Wake-up object between application threads and the socket worker threads.
#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zr_event {
  uint8_t valid;  // cleared by zr_event_invalidate; waits then answer -1
  uint8_t woken;  // set by a broadcast
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on the monotonic clock
  int32_t state;        // 1 = signalled
} zr_event;

int zr_event_init(zr_event *event);
void zr_event_destroy(zr_event *event);
// State 1, wakes one waiter.
void zr_event_signal(zr_event *event);
// Sets woken and `state`, wakes every waiter.
void zr_event_broadcast(zr_event *event, int32_t state);
// 0 when signalled, 1 when woken by a broadcast (which stays in force for later waits), -2 after
// `timeoutMs` (0 = no limit), -1 on an error or an invalidated event. State is 0 afterwards.
int zr_event_wait(zr_event *event, uint32_t timeoutMs);
// Marks the event unusable and wakes every waiter.
void zr_event_invalidate(zr_event *event);

#ifdef __cplusplus
}
#endif
