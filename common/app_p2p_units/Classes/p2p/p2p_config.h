#pragma once
// Deployment settings of the P2P units: the init strings by device-id prefix, the prefix sets
// that pick a backend, the direct-socket default address and the device fallback account.
//
// Read once, on first use, from the "key = value" file named by TWK_P2P_UNITS_CONFIG, else
// "p2p_units.conf" beside this library (format: testing/README.md, section camera_sim). A
// missing or invalid file leaves the built-in defaults: no init strings, own-engine prefix
// "TEST", direct-socket prefix "DSKT" at 10.10.10.1:15203, fallback user "admin" with no
// password. Init strings and the fallback password are secrets of the deployment: never logged.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { P2P_PREFIX_SET_MAX = 8 };

typedef struct p2p_init_row {
  char prefix[8];  // 3 or 4 characters
  const char *init_string;
} p2p_init_row;

typedef struct p2p_prefix_set {
  size_t count;
  char prefix[P2P_PREFIX_SET_MAX][8];
} p2p_prefix_set;

typedef struct p2p_config {
  size_t init_count;
  const p2p_init_row *init_rows;  // looked up in order
  const char *default_init_string;
  p2p_prefix_set v2_prefixes;      // the unlinked second library
  char direct_prefix[8];           // the direct-socket family
  p2p_prefix_set engine_prefixes;  // the own engine
  p2p_prefix_set lan_scan_prefixes;
  char direct_host[64];  // default camera address of the direct socket
  uint16_t direct_port;
  char fallback_user[257];
  char fallback_password[64];
} p2p_config;

// The settings in force; never null. The record stays valid for the life of the process.
const p2p_config *p2p_config_get(void);
// Replaces the settings with those of a file / text. 0, or -1 when the file cannot be read, -2
// when the text is not valid (the settings in force stay then).
int p2p_config_load_file(const char *path);
int p2p_config_load_text(const char *json);

#ifdef __cplusplus
}
#endif
