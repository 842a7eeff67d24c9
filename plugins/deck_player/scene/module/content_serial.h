#pragma once
// "tvv_content_serial", answered by every source of our module: a number that changes whenever
// what the source draws changes (a new picture in its texture, new settings or overlay lines),
// and only then. Renderers draw a scene again only when it changed; a source without the proc
// counts as changing in every frame.
#include <obs.h>
#include <stdint.h>

#define PPCS_CONTENT_SERIAL_PROC "tvv_content_serial"
#define PPCS_CONTENT_SERIAL_PROC_DECL "void tvv_content_serial(out int serial)"

static inline bool PpcsContentSerial(obs_source_t *source, uint64_t *serial) {
  if (!source) return false;
  uint8_t stack[128];
  calldata_t cd;
  calldata_init_fixed(&cd, stack, sizeof(stack));
  calldata_set_int(&cd, "serial", 0);
  if (!proc_handler_call(obs_source_get_proc_handler(source), PPCS_CONTENT_SERIAL_PROC, &cd)) return false;
  *serial = (uint64_t)calldata_int(&cd, "serial");
  return true;
}
