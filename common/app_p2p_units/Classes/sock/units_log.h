#pragma once
// Log lines of the P2P C units: module ("app_p2p_units", "legacy") of the log library.
#include <zr_log/zr_log.h>

#ifdef __cplusplus
extern "C" {
#endif

// The units' module record, looked up once.
ZrLogModule *units_log_module(void);

#ifdef __cplusplus
}
#endif

// `file` is the unit's name as it appears in the line (no folder, no extension).
#define UNITS_LOG(level, tag, file, ...) \
  zr_log_printf(units_log_module(), (level), (tag), (file), __LINE__, __func__, __VA_ARGS__)
