#pragma once
// FILE-level lines of the plugin front in the native log (module "peer_link"/"legacy").
#include <zr_log/zr_log.h>

namespace peer_link {

inline ZrLogModule* logModule() {
  static ZrLogModule* const module = zr_log_get_module("peer_link", "legacy");
  return module;
}

}  // namespace peer_link

#define PEER_LINK_LOG(function, ...)                                                                          \
  zr_log_printf(::peer_link::logModule(), ZR_LOG_LEVEL_FILE, "P2P", "peer_link_plugin", __LINE__, (function), \
                __VA_ARGS__)
