/*
 * Builds a wake-up flag from a mutex and a condition variable. A signal sets state and one wait
 * consumes it, while a broadcast or an invalidation sets a lasting mark that later waits also see.
 * Because these are stored under the mutex, a wake-up sent before the wait begins isn't lost.
 */
#include "sock/zr_event.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

int zr_event_init(zr_event *event) {
  if (event == NULL) return -1;
  // Stays 0 until both the mutex and the condition variable exist.
  event->valid = 0;
  event->woken = 0;
  event->state = 0;
  if (pthread_mutex_init(&event->mutex, NULL) != 0) return -1;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock that zr_event_wait uses for its deadline; changes of the wall clock then
  // don't affect waits.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&event->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_destroy(&event->mutex);
    return -1;
  }
  event->valid = 1;
  return 0;
}

void zr_event_destroy(zr_event *event) {
  if (event == NULL) return;
  pthread_cond_destroy(&event->cond);
  pthread_mutex_destroy(&event->mutex);
}

void zr_event_signal(zr_event *event) {
  pthread_mutex_lock(&event->mutex);
  // This is a flag and not a counter: several signals before a wait release just one wait.
  event->state = 1;
  pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

void zr_event_broadcast(zr_event *event, int32_t state) {
  pthread_mutex_lock(&event->mutex);
  event->woken = 1;
  event->state = state;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

void zr_event_invalidate(zr_event *event) {
  pthread_mutex_lock(&event->mutex);
  event->valid = 0;
  event->woken = 1;
  pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

int zr_event_wait(zr_event *event, uint32_t timeoutMs) {
  pthread_mutex_lock(&event->mutex);
  if (!event->valid) {
    pthread_mutex_unlock(&event->mutex);
    return -1;
  }
  struct timespec deadline;
  if (timeoutMs != 0) {
    // The deadline is absolute and set once, so repeated wake-ups in the loop don't extend the
    // wait.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    // Nanoseconds must stay below one second: at 0.7 s, a timeout of 1500 ms gives 1200000000,
    // which carries to one more second and 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  // A broadcast stays in force: it marks a close, and a waiter that comes after it must not
  // sleep through it.
  int result = 0;
  // Condition variables may wake without cause, so the flags decide and not the return from the
  // wait.
  while (event->state != 1 && !event->woken && event->valid) {
    int rc = timeoutMs == 0 ? pthread_cond_wait(&event->cond, &event->mutex)
                            : pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
    if (rc == ETIMEDOUT) {
      result = -2;
      break;
    }
    if (rc != 0) {
      if (timeoutMs != 0) printf("\npthread_cond_timedwait error:%d\n", rc);
      result = -1;
      break;
    }
  }
  // Invalidation outranks a signal, and a signal outranks a broadcast, so a broadcast with state 1
  // gives 0 to the first wait and 1 to the next.
  if (result == 0 && !event->valid)
    result = -1;
  else if (result == 0 && event->state != 1)
    result = 1;
  // Consumes the signal but leaves woken set.
  event->state = 0;
  pthread_mutex_unlock(&event->mutex);
  return result;
}
