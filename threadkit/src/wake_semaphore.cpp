#include "threadkit/wake_semaphore.h"

#include <cerrno>
#include <exception>

namespace threadkit {

WakeSemaphore::WakeSemaphore(unsigned initial) {
  if (sem_init(&sem_, 0, initial) != 0) std::terminate();
}

WakeSemaphore::~WakeSemaphore() { sem_destroy(&sem_); }

void WakeSemaphore::release(std::ptrdiff_t count) {
  for (; count > 0; --count)
    if (sem_post(&sem_) != 0) std::terminate();  // only past SEM_VALUE_MAX counts
}

void WakeSemaphore::acquire() {
  while (sem_wait(&sem_) != 0)
    if (errno != EINTR) std::terminate();
}

}  // namespace threadkit
