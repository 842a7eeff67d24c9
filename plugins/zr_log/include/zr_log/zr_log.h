#pragma once
/*
 * The native log of the station: named modules that can be switched on and off, one line layout
 *   "<time> [<LEVEL>] [plugin=<plugin>] [<file>:<line>] <function> :[<tag>] <message>\n"
 * on standard output, a global threshold, a callback for FILE-level lines, and the
 * connection-record file. Every function is safe to call from any thread and never fails
 * towards its caller (bad input is printed as "unknown" or cut).
 */
#include <stdarg.h>
#include <stddef.h>

#define ZR_LOG_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Levels a caller passes; any other number prints as "UNKWN". */
enum {
  ZR_LOG_LEVEL_INFO = 0,
  ZR_LOG_LEVEL_DEBUG = 1,
  ZR_LOG_LEVEL_WARN = 2,
  ZR_LOG_LEVEL_ERROR = 3,
  ZR_LOG_LEVEL_FILE = 4,
};

/* A module record, one per (plugin, module) pair. Opaque; owned by the library and alive until
 * the process ends, so callers may keep the pointer forever. */
typedef struct ZrLogModule ZrLogModule;

/* Finds the record of (plugin, module) (null names count as "unknown") or makes it, enabled, with
 * `allowed` fixed for its life. An existing record is returned unchanged. Null when out of
 * memory. Names are cut to 95 bytes when stored but compared in full: keep them shorter. */
ZR_LOG_EXPORT ZrLogModule* zr_log_register_module(const char* plugin, const char* module, int allowed);
/* zr_log_register_module(plugin, module, 1). */
ZR_LOG_EXPORT ZrLogModule* zr_log_get_module(const char* plugin, const char* module);
/* 1 when the (found or made) record is allowed and enabled; 0 otherwise or out of memory. */
ZR_LOG_EXPORT int zr_log_is_module_enabled(const char* plugin, const char* module);
/* Sets the enabled flag of an allowed record and answers it (0/1); a record that is not allowed
 * stays off and answers 0; -2 when no record could be made. */
ZR_LOG_EXPORT int zr_log_set_module_enabled(const char* plugin, const char* module, int enabled);

/* One line. `module` may be null (no module filter, no "plugin=" part). Dropped when the module
 * is off, or when level < threshold unless it is FILE and a callback is installed. Null file,
 * function or tag print as "unknown"; a null format prints an empty message. */
ZR_LOG_EXPORT void zr_log_printf(ZrLogModule* module, int level, const char* tag, const char* file, int line,
                                 const char* function, const char* format, ...) __attribute__((format(printf, 7, 8)));
ZR_LOG_EXPORT void zr_log_printf_args(ZrLogModule* module, int level, const char* tag, const char* file, int line,
                                      const char* function, const char* format, va_list args)
    __attribute__((format(printf, 7, 0)));
ZR_LOG_EXPORT void zr_printf(int level, const char* tag, const char* file, int line, const char* function,
                             const char* format, ...) __attribute__((format(printf, 6, 7)));
ZR_LOG_EXPORT void zr_printf_args(int level, const char* tag, const char* file, int line, const char* function,
                                  const char* format, va_list args) __attribute__((format(printf, 6, 0)));

/* Lines below `level` are not printed (initially 0). */
ZR_LOG_EXPORT void zr_print_set_level(int level);

/* Installs the FILE-line callback: it receives (context, line) for every FILE-level line of an
 * enabled module, on the logging thread, when both are set. Context and callback change together;
 * nulls remove it. */
typedef void (*ZrLogFileCallback)(void* context, const char* line);
ZR_LOG_EXPORT void zr_print_set_file(void* context, ZrLogFileCallback callback);

/* Where printed text goes instead of standard output: accepted lines, the plugin's notes and
 * hex dumps reach `writer` as (context, text), text being one or more whole lines, each ending
 * with a newline. A host whose standard output is not a log (a desktop program's terminal) sends
 * them to its own log. Context and writer change together; a null writer gives standard output
 * back. FILE-line callbacks are not affected. */
typedef void (*ZrLogWriter)(void* context, const char* text);
ZR_LOG_EXPORT void zr_print_set_writer(void* context, ZrLogWriter writer);

/* Local time "YYYY-MM-DD hh:mm:ss.mmm" (24 bytes with the terminator), cut to `size`. */
ZR_LOG_EXPORT void zr_print_time(char* buffer, int size);

/* Hex dump to standard output (or the writer), 16 bytes a line, no level check. */
ZR_LOG_EXPORT void zr_print_hex(const char* tag, const unsigned char* data, size_t length);

/*
 * Connection-record file: one file per process, opened ("wb", emptied) by the first
 * zr_p2p_set_file2 with a path that opens; records are dropped until then.
 */

/* Replaces the line template when `jsonContent` is not null (cut to 2047 bytes; "" clears it),
 * then opens `path` when it is not null and no file is open yet. */
ZR_LOG_EXPORT void zr_p2p_set_file2(const char* path, const char* jsonContent);
/* Does nothing (kept for callers of the older entry). */
ZR_LOG_EXPORT void zr_p2p_set_file(void);
/* Empties the open file; the next record starts at its beginning. */
ZR_LOG_EXPORT void zr_p2p_reset(void);
/* Flushes the open file. */
ZR_LOG_EXPORT void zr_p2p_fileFlash(void);
/* Writes one record: the template when it fits the caller's conversions, else `format`. No
 * newline is added. level, tag, file, line and function are not used. */
ZR_LOG_EXPORT void zr_printf_p2p(int level, const char* tag, const char* file, int line, const char* function,
                                 const char* format, ...) __attribute__((format(printf, 6, 7)));

#ifdef __cplusplus
}
#endif
