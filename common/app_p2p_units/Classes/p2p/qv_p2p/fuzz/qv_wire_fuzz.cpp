// Fuzz target over every parser of the engine's codec: wire messages, DNS answers, the TCP record
// reader, enciphered frames, init strings and the configuration text.
#include "p2p/qv_p2p/fuzz/parse_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv_fuzz_parse_all(data, size);
  return 0;
}
