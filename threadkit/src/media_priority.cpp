#include "threadkit/media_priority.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

namespace threadkit {

void runAtMediaPriority(const std::function<void()>& work) {
  errno = 0;
  const int caller = getpriority(PRIO_PROCESS, 0);  // on Linux, of the calling thread
  const int base = errno == 0 ? caller : 0;
  std::exception_ptr failure;
  // A thread of its own: a thread can lower its priority without privilege but never raise it
  // again, so the caller (a pool worker that runs UI-facing tasks next) must keep its own.
  std::thread([&] {
    setpriority(PRIO_PROCESS, 0, std::min(base + kMediaNiceSteps, 19));  // this thread only
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace threadkit
