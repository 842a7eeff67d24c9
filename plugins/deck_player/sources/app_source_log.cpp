/*
 * Looks the module up once, on the first call, then reuses it.
 */
#include "app_source_log.h"

ZrLogModule *app_source_log_module(void) {
  static ZrLogModule *module = zr_log_get_module("deck_player", "legacy");
  return module;
}
