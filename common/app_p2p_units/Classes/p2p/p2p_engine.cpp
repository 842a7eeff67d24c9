/*
 * Starts the shared engine at most once per process and converts a device's offline moment into a
 * duration. The start mutex is held through the whole start, so a concurrent second caller waits
 * and then sees the finished result.
 */
#include "p2p/p2p_engine.h"

#include "p2p/p2p_api.h"
#include "p2p/qv_p2p/qv_p2p.h"
#include "sock/units_log.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *const kFile = "p2p_engine";

enum { INIT_STRING_CAP = 2048 };

static pthread_mutex_t g_start_mutex = PTHREAD_MUTEX_INITIALIZER;
static bool g_started = false;

// The engine's threads use the crypto library and the log: they must end before the process
// tears those down, or a thread may run in freed state at exit.
static void stop_at_exit(void) { QVP2P_DeInitialize(); }

int p2p_engine_start(void) {
  pthread_mutex_lock(&g_start_mutex);
  if (g_started) {
    pthread_mutex_unlock(&g_start_mutex);
    return 0;
  }
  qv_p2p_hooks hooks;
  memset(&hooks, 0, sizeof hooks);
  hooks.log = qv_p2p_error;
  hooks.connect_result = qv_p2p_connect_func;
  hooks.server_addresses = qv_p2p_ips_func;
  QVP2P_SetHooks(&hooks);
  char init[INIT_STRING_CAP];
  // If no built-in string is available the buffer becomes empty, and the engine's own answer
  // decides the result.
  if (qv_p2p_builtin_init_string(init, sizeof init) < 0) init[0] = '\0';
  int result = QVP2P_Initialize(init);
  // Wipes the init string from the stack; a plain memset before the buffer goes out of use could
  // be optimised away.
  explicit_bzero(init, sizeof init);
  if (result == QV_ERR_ALREADY_INITIALIZED) result = 0;
  if (result == 0) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "P2P_QV", kFile, "QVP2P_Initialize  result:%d result:%d", 0, 0);
    // Set only on success, so a failed start can be tried again.
    g_started = true;
    atexit(stop_at_exit);
  }
  pthread_mutex_unlock(&g_start_mutex);
  return result;
}

int p2p_offline_seconds(uint64_t offlineTime) {
  time_t now = time(NULL);
  // Compared before subtracting, because the unsigned difference would wrap for a future moment.
  if (offlineTime == 0 || (uint64_t)now <= offlineTime) return 0;
  uint64_t seconds = (uint64_t)now - offlineTime;
  return seconds > 0x7FFFFFFF ? 0x7FFFFFFF : (int)seconds;
}
