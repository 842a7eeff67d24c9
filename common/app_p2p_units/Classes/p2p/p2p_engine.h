#pragma once
// The one own P2P engine of the process. Every backend that rides on it (the own-engine table and
// the outside library's stand-in) starts it here, so it is started once, with one hook record.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Installs the API layer's hooks and starts the engine with the built-in engine init string.
// 0 when the engine runs (also when it already ran), else the engine's negative code.
int p2p_engine_start(void);

// Seconds since the moment a device went offline as the servers report it (Unix seconds, 0 while
// online); 0 for a moment not in the past.
int p2p_offline_seconds(uint64_t offlineTime);

#ifdef __cplusplus
}
#endif
