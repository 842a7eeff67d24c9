// The outside P2P library's calls over the process's own engine.
#include "ppcs/ppcs_api.h"

#include "p2p/p2p_api.h"
#include "p2p/p2p_engine.h"
#include "p2p/qv_p2p/qv_cipher.h"
#include "p2p/qv_p2p/qv_config.h"
#include "p2p/qv_p2p/qv_net.h"
#include "p2p/qv_p2p/qv_p2p.h"
#include "ppcs/ppcs_ids.h"
#include "ppcs/ppcs_param.h"
#include "sock/units_log.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char *const kFile = "ppcs_api";

// 1.2.3, build 0.
constexpr uint32_t kApiVersion = 0x01020300u;
// Highest session id accepted here. Ids start at 1 and index the owned array directly, hence its
// extra element; slot 0 stays unused.
constexpr int kEngineSessionMax = 800;
constexpr int kLanOnlyMode = 1;

// What PPCS_Initialize learnt from the engine's configuration: the key material that makes
// engine ids, and the marks of the engine's own init texts.
struct Layer {
  std::mutex mutex;  // Initialize only
  // Set last in PPCS_Initialize. The fields below are written before it and not changed
  // afterwards, so calls that saw it true read them without the mutex.
  std::atomic<bool> initialized{false};
  qv_key_material km{};
  uint32_t appNumber = 0;
  // Four characters compared as raw bytes; the fifth stays zero.
  char initPrefix[5] = {};
  // Stands in for the caller's init text in PPCS_NetworkDetectByServer when that text is not of
  // the engine's form.
  std::string builtinInit;
  // Sessions this layer opened and has not closed, by the engine's generation of each (0: not
  // ours). No call reaches another backend's session, nor a later session that got the id.
  std::atomic<uint32_t> owned[kEngineSessionMax + 1] = {};
};

Layer &layer() {
  static Layer instance;
  return instance;
}

// The acquire load pairs with the release store in PPCS_Initialize: a thread that sees true also
// sees the key material, app number and prefix.
bool ready() { return layer().initialized.load(std::memory_order_acquire); }

// The generation of a session this layer opened, else 0.
uint32_t owned(int32_t session) {
  // The range test must come before the array access, as the id comes straight from the caller; 0,
  // -1 and 801 all give 0.
  if (session < 1 || session > kEngineSessionMax) return 0;
  return layer().owned[session].load(std::memory_order_acquire);
}

// The engine's own codes in this library's numbering; the shared ones pass unchanged.
int32_t fromEngine(int code) {
  switch (code) {
    case QV_ERR_MEMORY:
      return PPCS_ERR_OUT_OF_MEMORY;
    case QV_ERR_INIT_STRING:
      return PPCS_ERR_BAD_SERVER_PARAMETER;
    case QV_ERR_CHANNEL_FULL:
      return PPCS_ERR_REMOTE_BUFFER_FULL;
    case QV_ERR_LENGTH:
    case QV_ERR_TOO_LONG:
      return PPCS_ERR_BAD_ARGUMENT;
    case QV_ERR_SESSION_LIMIT:
      return PPCS_ERR_TOO_MANY_SESSIONS;
    case QV_ERR_BIND:
      return PPCS_ERR_NO_UDP_PORT;
    default:
      // Of the codes not listed above, -100 and lower become the general failure. Anything higher
      // passes as it is, including 0 and positive results: -99 stays -99.
      return code <= -100 ? PPCS_ERR_FAILURE : code;
  }
}

// An init text of the engine's own form goes to the engine; any other (the outside library's
// texts are opaque here) leaves the engine's configured servers in force.
const char *engineInit(const std::string &init) {
  const Layer &l = layer();
  // The size test keeps memcmp inside the text. The returned pointer belongs to init, so the
  // caller must keep that string alive and unchanged while using it.
  if (init.size() >= 4 && std::memcmp(init.data(), l.initPrefix, 4) == 0) return init.c_str();
  return nullptr;
}

// Three engine relay kinds fold into one relay mode, TCP has its own, and an unknown kind reads as
// no mode.
uint8_t modeOfLink(uint8_t linkKind) {
  switch (linkKind) {
    case QV_LINK_LAN:
      return PPCS_MODE_LAN;
    case QV_LINK_P2P:
      return PPCS_MODE_P2P;
    case QV_LINK_DEVICE_RELAY:
    case QV_LINK_PLATFORM_RELAY:
    case QV_LINK_UDP_RELAY:
      return PPCS_MODE_RELAY;
    case QV_LINK_TCP:
      return PPCS_MODE_TCP_RELAY;
    default:
      return PPCS_MODE_NONE;
  }
}

int32_t offlineSeconds(const char *engineId, const char *init) {
  qv_dev_state state;
  // Zeroed because the log line below reads the status and offline time even when the query fails.
  std::memset(&state, 0, sizeof state);
  int result = QVP2P_CheckDevState(engineId, init, nullptr, &state);
  UNITS_LOG(ZR_LOG_LEVEL_FILE, "PPCS", kFile, "offline query id:%s ret:%d status:%d offline:%u", engineId, result,
            state.status, state.offline_time);
  if (result != 0) return fromEngine(result);
  return p2p_offline_seconds(state.offline_time);
}

int32_t unused() { return PPCS_ERR_FAILURE; }

}  // namespace

extern "C" {

uint32_t PPCS_GetAPIVersion(void) { return kApiVersion; }

// Starts the engine first, then reads its configuration, and publishes the result only when
// everything succeeded. A failure leaves initialized false, so the call may be repeated and goes
// through the engine start again.
int32_t PPCS_Initialize(const char *initString) {
  if (initString == nullptr) return PPCS_ERR_BAD_ARGUMENT;
  Layer &l = layer();
  // Held for the whole start, so a second caller waits and then gets the already-initialized code
  // instead of building the key material a second time.
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.initialized.load()) return PPCS_ERR_ALREADY_INITIALIZED;
  int result = p2p_engine_start();
  if (result != 0) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "PPCS", kFile, "engine start result:%d", result);
    return fromEngine(result);
  }
  qv::EngineConfig cfg;
  std::string error;
  // The order matters: keys are built only from a configuration that loaded. The prefix must be
  // exactly four characters, because the copy below and engineInit both work on four bytes.
  if (!qv::loadConfig(qv::configPath(), cfg, error) || !qv_key_material_build(cfg, l.km) ||
      cfg.initPrefix.size() != 4) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "PPCS", kFile, "engine configuration unusable: %s", error.c_str());
    return PPCS_ERR_FAILURE;
  }
  l.appNumber = cfg.appNumber;
  std::memcpy(l.initPrefix, cfg.initPrefix.data(), 4);
  l.builtinInit = cfg.engineInitString;
  l.initialized.store(true, std::memory_order_release);
  return PPCS_OK;
}

// The engine is shared with the own-engine backend: it is never stopped from here.
int32_t PPCS_DeInitialize(void) { return unused(); }
// These entry points refuse whatever their arguments and whether or not PPCS_Initialize has run.
// Sessions are closed through PPCS_ForceClose, not PPCS_Close.
int32_t PPCS_NetworkDetect(ppcs_net_info *, uint16_t) { return unused(); }
int32_t PPCS_QueryDID(const char *, char *, int32_t) { return unused(); }
int32_t PPCS_Share_Bandwidth(char) { return unused(); }
int32_t PPCS_Listen(const char *, uint32_t, uint16_t, char, const char *) { return unused(); }
int32_t PPCS_Listen_Break(void) { return unused(); }
int32_t PPCS_LoginStatus_Check(char *) { return unused(); }
int32_t PPCS_Connect(const char *, uint8_t, uint16_t) { return unused(); }
int32_t PPCS_Close(int32_t) { return unused(); }

// The LAN address is filled in before the server parameter is parsed, so a bad parameter returns
// an error with those fields already set.
int32_t PPCS_NetworkDetectByServer(ppcs_net_info *info, uint16_t, const char *serverParam) {
  if (!ready()) return PPCS_ERR_FAILURE;
  if (info == nullptr) return PPCS_ERR_BAD_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  qv_own_lan(nullptr, info->lan_ip);
  info->lan_ip[sizeof info->lan_ip - 1] = '\0';
  // Tells only that a LAN address was found; nothing is sent to test the connection.
  info->internet = info->lan_ip[0] != '\0' ? 1 : 0;
  PpcsServerParam param;
  if (!ppcs_parse_server_param(serverParam, param)) return PPCS_ERR_BAD_SERVER_PARAMETER;
  const char *init = engineInit(param.init);
  qv_initstr fields;
  // host_resolved means that the init text names an address or a host; no lookup is made here. If
  // the text does not parse, it stays 0 and the call still succeeds.
  if (qv_initstr_parse(layer().km, init != nullptr ? init : layer().builtinInit, fields) == 0)
    info->host_resolved =
        (fields.ips != nullptr && fields.ips[0] != '\0') || (fields.hosts != nullptr && fields.hosts[0] != '\0');
  std::memset(&fields, 0, sizeof fields);
  return PPCS_OK;
}

// Turns the id into the engine's form, parses the server parameter, connects, and records the
// session's generation so that later calls accept it.
int32_t PPCS_ConnectByServer(const char *id, uint8_t connectType, uint16_t, const char *serverParam) {
  if (!ready()) return PPCS_ERR_FAILURE;
  if (id == nullptr || id[0] == '\0') return PPCS_ERR_INVALID_ID;
  Layer &l = layer();
  char engineId[PPCS_ENGINE_ID_SIZE];
  if (ppcs_engine_id(l.km, l.appNumber, id, engineId) != 0) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "PPCS", kFile, "id:%s has no engine form", id);
    return PPCS_ERR_INVALID_ID;
  }
  PpcsServerParam param;
  if (!ppcs_parse_server_param(serverParam, param)) {
    UNITS_LOG(ZR_LOG_LEVEL_FILE, "PPCS", kFile, "id:%s server parameter is not a valid LAN-scan form", id);
    return PPCS_ERR_BAD_SERVER_PARAMETER;
  }
  const char *init = engineInit(param.init);
  // This path returns offline seconds or an error, not a session id, and records nothing in owned.
  if (connectType == PPCS_CONNECT_OFFLINE_TIME) return offlineSeconds(engineId, init);
  // skipP2P overrides the caller's type: 126 would otherwise map to mode 0, but becomes mode 1.
  int mode = param.skipP2P ? kLanOnlyMode : connect_mode_to_cmode(connectType);
  UNITS_LOG(ZR_LOG_LEVEL_FILE, "PPCS", kFile,
            "connect id:%s engineId:%s connectType:%d mode:%d lanScan:%d timeout:%d init:%s", id, engineId, connectType,
            mode, param.lanScan ? 1 : 0, param.timeoutSeconds, init != nullptr ? "given" : "configured");
  int result = QVP2P_ConnectByServer(engineId, mode, nullptr, init);
  UNITS_LOG(ZR_LOG_LEVEL_FILE, "PPCS", kFile, "connect id:%s result:%d", id, result);
  if (result >= 1 && result <= kEngineSessionMax) {
    // The generation ties the id to this one session. Later calls hand it back to the engine, so a
    // reused id is not mistaken for it.
    const uint32_t generation = QVP2P_Generation(result);
    if (generation == 0) return PPCS_ERR_INVALID_SESSION;  // already ended and gone
    l.owned[result].store(generation, std::memory_order_release);
    return result;
  }
  // Zero or an id above the limit cannot be tracked in owned, so it is returned as a failure.
  return result < 0 ? fromEngine(result) : PPCS_ERR_FAILURE;
}

int32_t PPCS_Connect_Break(void) {
  if (!ready()) return PPCS_ERR_FAILURE;
  return QVP2P_Connect_Break();
}

// The caller's info is written only after the engine confirmed the session; a refusal leaves it
// untouched.
int32_t PPCS_Check(int32_t session, ppcs_session_info *info) {
  if (!ready()) return PPCS_ERR_FAILURE;
  if (info == nullptr) return PPCS_ERR_BAD_ARGUMENT;
  const uint32_t generation = owned(session);
  if (generation == 0) return PPCS_ERR_INVALID_SESSION;
  qv_session_info record;
  std::memset(&record, 0, sizeof record);
  int result = QVP2P_CheckGen(session, generation, &record);
  if (result != 0) return fromEngine(result);
  std::memset(info, 0, sizeof *info);
  info->socket = record.socket;
  // Copies one byte less than each destination holds, and the memset above leaves that last byte
  // zero, so the texts are terminated even when the source fills its field. The record's arrays
  // must be at least as long as these copies.
  std::memcpy(info->remote_address, record.remote_address, sizeof info->remote_address - 1);
  std::memcpy(info->local_address, record.local_address, sizeof info->local_address - 1);
  std::memcpy(info->device_id, record.device_id, sizeof info->device_id - 1);
  info->side = 0;
  info->mode = modeOfLink(record.link_kind);
  return PPCS_OK;
}

int32_t PPCS_ForceClose(int32_t session) {
  if (!ready()) return PPCS_ERR_FAILURE;
  const uint32_t generation = owned(session);
  if (generation == 0) return PPCS_ERR_INVALID_SESSION;
  // Cleared before the engine closes the session. Once closed, the id may go to a new connect on
  // another thread, and a later store of 0 would wipe that session's generation. A second close
  // gets the invalid-session code.
  layer().owned[session].store(0, std::memory_order_release);
  return fromEngine(QVP2P_CloseGen(session, generation));
}

int32_t PPCS_Write(int32_t session, uint8_t channel, const void *data, int32_t length) {
  if (!ready()) return PPCS_ERR_FAILURE;
  const uint32_t generation = owned(session);
  if (generation == 0) return PPCS_ERR_INVALID_SESSION;
  return fromEngine(QVP2P_WriteGen(session, generation, channel, static_cast<const uint8_t *>(data), length));
}

int32_t PPCS_Read(int32_t session, uint8_t channel, void *buffer, int32_t *length, uint32_t timeoutMs) {
  const uint32_t generation = ready() ? owned(session) : 0;
  // If initialization completes between the two ready() calls, generation is still 0 and the
  // session is refused as invalid.
  int32_t refusal = !ready() ? PPCS_ERR_FAILURE : generation == 0 ? PPCS_ERR_INVALID_SESSION : PPCS_OK;
  if (refusal != PPCS_OK) {
    // Reports no bytes on refusal, so a caller that looks only at the length does not use stale
    // buffer contents.
    if (length != nullptr) *length = 0;
    return refusal;
  }
  // Clamped because the engine takes a signed int: 0xFFFFFFFF would otherwise turn into -1. The
  // cap is about 24.8 days.
  int timeout = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : int(timeoutMs);
  int result = QVP2P_ReadGen(session, generation, channel, static_cast<uint8_t *>(buffer), length, timeout);
  // The session may end after the owned check, so the engine's own refusal clears the length too.
  // Other results leave it as the engine set it.
  if (result == QV_ERR_INVALID_SESSION && length != nullptr) *length = 0;
  return fromEngine(result);
}

int32_t PPCS_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeSize, uint32_t *readSize) {
  if (!ready()) return PPCS_ERR_FAILURE;
  const uint32_t generation = owned(session);
  if (generation == 0) return PPCS_ERR_INVALID_SESSION;
  // Kept in the engine's numbering for the comparison below; fromEngine would already have turned
  // a full channel into the remote-buffer-full error.
  int result = QVP2P_Check_BufferGen(session, generation, channel, writeSize, readSize);
  // A full send side is told by the sizes, as the library does; it is no failure.
  return result == QV_ERR_CHANNEL_FULL ? PPCS_OK : fromEngine(result);
}

}  // extern "C"
