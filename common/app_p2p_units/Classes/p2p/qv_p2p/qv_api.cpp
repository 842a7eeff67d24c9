// Engine entry points: version, hooks, start and stop, connect break.
#include <cstring>

#include "p2p/qv_p2p/qv_engine.h"
#include "p2p/qv_p2p/qv_initstr.h"

namespace {

// Serialises start and stop. Not the engine lock: the worker threads take that one, and stop
// waits for them.
std::mutex g_startStop;

// Overwrites the pointers without freeing them, so it may run only when the engine owns nothing.
// It leaves hooks and initialized alone, so hooks set before Initialize survive it.
void resetState(qv_engine& e) {
  e.cfg = qv::EngineConfig{};
  std::memset(&e.km, 0, sizeof e.km);
  std::memset(&e.msg_key, 0, sizeof e.msg_key);
  e.app_set = false;
  e.uid = 0;
  e.def_hosts = e.def_prefixes = nullptr;
  e.def_servers = nullptr;
  e.def_server_count = 0;
  e.head = e.tail = e.destroy_head = nullptr;
  e.count = 0;
  e.next_id = 1;
  e.marks = nullptr;
  e.dns_head = nullptr;
  e.resolver_count = 0;
  e.dns_pending = false;
  e.dns_deadline = 0;
  e.netcard_count = 0;
  std::memset(e.lan_ip, 0, sizeof e.lan_ip);
  std::memset(e.lan_ip4, 0, sizeof e.lan_ip4);
  e.bcast_fd = -1;
  e.bcast_port = 0;
  e.bcast_buf = nullptr;
  e.running = e.connect_break = e.start_gate = false;
  e.last_start = 0;
  e.epoll_fd = -1;
  e.wakeups = 0;
}

// Nulls the pointers after freeing, so a repeated call cannot free them twice. Initialize also
// calls it when only def_servers has been allocated.
void releaseDefaults(qv_engine& e) {
  _hfree(e.def_hosts);
  _hfree(e.def_prefixes);
  _hfree(e.def_servers);
  e.def_hosts = e.def_prefixes = nullptr;
  e.def_servers = nullptr;
  e.def_server_count = 0;
}

// Loads the defaults of the init string given to Initialize.
int loadInitString(qv_engine& e, const char* text) {
  if (std::strncmp(text, e.km.init_prefix, 4) != 0) return QV_ERR_INIT_STRING;
  auto* fields = static_cast<qv_initstr*>(_hcalloc(1, sizeof(qv_initstr)));
  if (!fields) return QV_ERR_MEMORY;
  int rc = _initstr_prs(text, fields);
  if (rc == 0) {
    e.def_prefixes = qv_strdup(fields->prefixes);
    // A hosts field shorter than 11 characters is left out without an error; the same test below
    // tells that case from a failed copy.
    if (std::strlen(fields->hosts) >= 11) e.def_hosts = qv_strdup(fields->hosts);
    // Splits the list at '-': "a--b" gives a and b, since empty entries are skipped. Entries of 32
    // characters or more are skipped too, and reading stops once QV_MAX_SERVERS are stored.
    for (const char* p = fields->ips; *p && e.def_server_count < QV_MAX_SERVERS;) {
      size_t n = std::strcspn(p, "-");
      if (n > 0 && n < sizeof e.def_servers[0]) {
        std::memcpy(e.def_servers[e.def_server_count], p, n);
        e.def_servers[e.def_server_count][n] = '\0';
        ++e.def_server_count;
      }
      p += n;
      if (*p == '-') ++p;
    }
    // Copies made before a failure stay in the engine; Initialize releases them.
    if (!e.def_prefixes || (std::strlen(fields->hosts) >= 11 && !e.def_hosts)) rc = QV_ERR_MEMORY;
  }
  _hfree(fields);
  return rc;
}

}  // namespace

int _initstr_prs(const char* text, qv_initstr* out) {
  qv_engine& e = qv_eng();
  if (!text || qv_initstr_parse(e.km, text, *out) != 0) return QV_ERR_INIT_STRING;
  // Only the first string parsed after a reset sets k1 and app of the message key; later ones fill
  // out and leave msg_key as it is.
  if (!e.app_set) {
    std::memcpy(e.msg_key.k1, out->k1, 16);
    e.msg_key.app = out->app_number;
    e.app_set = true;
  }
  return 0;
}

extern "C" {

int QVP2P_GetAPIVersion(void) { return QV_P2P_API_VERSION; }

int QVP2P_SetHooks(const qv_p2p_hooks* hooks) {
  if (!hooks) return QV_ERR_INVALID_ARG;
  qv_eng().hooks = *hooks;
  return 0;
}

int QVP2P_Initialize(const char* init_string) {
  qv_engine& e = qv_eng();
  std::lock_guard lock(g_startStop);
  // Tested under the lock and before resetState, which would wipe a running engine.
  if (e.initialized) return QV_ERR_ALREADY_INITIALIZED;
  if (!init_string || std::strlen(init_string) < 60) return QV_ERR_INIT_STRING;
  resetState(e);
  e.def_servers = static_cast<char(*)[32]>(_hcalloc(QV_MAX_SERVERS, 32));
  if (!e.def_servers) return QV_ERR_MEMORY;
  std::string error;
  // An empty error is taken to mean that the key material could not be built. km must be ready
  // before loadInitString, which compares the text with km.init_prefix.
  if (!qv::loadConfig(qv::configPath(), e.cfg, error) || !qv_key_material_build(e.cfg, e.km)) {
    qv_log("{remly ver=%d engine configuration unusable: %s}", QV_P2P_API_VERSION,
           error.empty() ? "bad key pieces" : error.c_str());
    releaseDefaults(e);
    return QV_ERR_INIT_STRING;
  }
  std::memcpy(e.msg_key.iv, e.km.iv, 16);
  if (int rc = loadInitString(e, init_string); rc != 0) {
    releaseDefaults(e);
    return rc;
  }
  return qv_engine_start();
}

int QVP2P_DeInitialize(void) {
  std::lock_guard lock(g_startStop);
  return qv_engine_stop();
}

int QVP2P_Connect_Break(void) {
  qv_eng().connect_break = true;
  return 0;
}

int qv_p2p_builtin_init_string(char* out, int capacity) {
  qv::EngineConfig cfg;
  std::string error;
  if (!out || capacity <= 0 || !qv::loadConfig(qv::configPath(), cfg, error)) return QV_NO_INIT_STRING;
  // Room is needed for the terminating zero, which the returned length leaves out: 100 characters
  // need a capacity of 101.
  if (cfg.engineInitString.size() + 1 > size_t(capacity)) return QV_NO_INIT_STRING;
  std::memcpy(out, cfg.engineInitString.c_str(), cfg.engineInitString.size() + 1);
  return int(cfg.engineInitString.size());
}

}  // extern "C"
