#pragma once
/* Log lines of the media sources: plugin "deck_player", module "legacy"; `unit` is the file
 * field ("app_source", "app_source_live", ...), `fn` the function field. */
#include <zr_log/zr_log.h>

#ifdef __cplusplus
extern "C" {
#endif

ZrLogModule *app_source_log_module(void);

#ifdef __cplusplus
}
#endif

#define SOURCE_LOG(level, tag, unit, fn, ...) \
  zr_log_printf(app_source_log_module(), (level), (tag), (unit), __LINE__, (fn), __VA_ARGS__)
#define SOURCE_FILE_LOG(tag, unit, fn, ...) SOURCE_LOG(ZR_LOG_LEVEL_FILE, tag, unit, fn, __VA_ARGS__)
