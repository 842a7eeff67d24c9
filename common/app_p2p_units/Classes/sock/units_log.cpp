/*
 * Looks up the log module on first use and keeps it in an atomic pointer; a null result isn't
 * kept, so the next call asks again.
 */
#include "sock/units_log.h"

#include <atomic>

ZrLogModule *units_log_module(void) {
  static std::atomic<ZrLogModule *> module{nullptr};
  ZrLogModule *found = module.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = zr_log_get_module("app_p2p_units", "legacy");
    module.store(found, std::memory_order_release);
  }
  return found;
}
