/*
 * Loads the keys and server list of one deployment, turns device ids into idents and back, and
 * packs and unpacks the signalling messages. loadDeployment comes first, since the id functions
 * work from its key material and app number. Each message starts with a seal of QV_SEAL_LEN bytes
 * that carries the type and the ident; a fixed body follows, except in the registered answer,
 * which is the seal alone. A failed build answers 0, and a parser refuses a message of the wrong
 * length, type or seal.
 */
#include "sim_signal.h"

#include <cstdio>
#include <cstring>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_config.h"

namespace sim {

bool loadDeployment(const std::string &path, Deployment &out, std::string &error) {
  qv::EngineConfig cfg;
  if (!qv::loadConfig(path, cfg, error)) return false;
  // Filled locally and moved out only at the end, so a failure leaves the caller's deployment as
  // it was.
  Deployment d;
  if (!qv_key_material_build(cfg, d.km)) {
    error = "The key pieces of '" + path + "' are unusable.";
    return false;
  }
  auto *fields = new qv_initstr();
  bool ok = qv_initstr_parse(d.km, cfg.engineInitString, *fields) == 0;
  if (ok) {
    std::memcpy(d.key.k1, fields->k1, 16);
    std::memcpy(d.key.iv, d.km.iv, 16);
    d.key.app = fields->app_number;
    // Splits the address list at dashes: "a-b" gives a and b, and so does "a--b", because empty
    // pieces are skipped. Each entry copies its characters and so outlives fields.
    for (const char *p = fields->ips; p && *p;) {
      size_t n = std::strcspn(p, "-");
      if (n > 0) d.servers.emplace_back(p, n);
      p += n;
      if (*p == '-') ++p;
    }
  }
  delete fields;
  if (!ok) {
    error = "The engine init string of '" + path + "' is unusable.";
    return false;
  }
  out = std::move(d);
  return true;
}

bool parseDeviceId(const Deployment &d, const std::string &id, qv_ident &out) {
  qv_did did{};
  if (qv_did_check(d.km, d.key.app, id.c_str(), &did) != 0) return false;
  out = qv_ident{};
  std::memcpy(out.prefix, did.prefix, 4);
  out.devnum = did.number;
  return true;
}

std::string deviceIdText(const Deployment &d, const qv_ident &id) {
  char first[13];
  // The number is kept to eight digits (123456789 becomes 23456789), so prefix and number fill
  // twelve characters plus the terminator.
  std::snprintf(first, sizeof first, "%.4s%08u", reinterpret_cast<const char *>(id.prefix),
                unsigned(id.devnum % 100000000u));
  char code[5];
  qv_did_code(d.km, d.key.app, first, code);
  return std::string(first, 4) + "-" + std::string(first + 4, 8) + "-" + std::string(code, 5);
}

size_t buildRegister(qv_bytes_out out, const qv_msg_key &key, const Register &m) {
  if (!qv_msg_seal(out, key, m.id, kRegister)) return 0;
  qv::ByteWriter w(out.subspan(QV_SEAL_LEN));
  w.le32(m.d_ver).le32(m.p_ver).u8(m.full ? 1 : 0);
  return w.ok() ? QV_SEAL_LEN + w.size() : 0;
}

bool parseRegister(qv_bytes_in msg, const qv_msg_key &key, Register &m) {
  m = Register{};
  // The body is 4 + 4 + 1 bytes. Size is tested first, so msg[0] is read only when it exists.
  if (msg.size() != QV_SEAL_LEN + 9 || msg[0] != kRegister || !qv_read_seal(msg, key, m.id)) return false;
  qv::ByteReader r(msg.subspan(QV_SEAL_LEN));
  m.d_ver = r.le32();
  m.p_ver = r.le32();
  m.full = r.u8() & 1;
  return r.ok();
}

size_t buildRegistered(qv_bytes_out out, const qv_msg_key &key, const qv_ident &id) {
  return qv_msg_seal(out, key, id, kRegistered);
}

bool parseRegistered(qv_bytes_in msg, const qv_msg_key &key, qv_ident &id) {
  return msg.size() == QV_SEAL_LEN && msg[0] == kRegistered && qv_read_seal(msg, key, id);
}

size_t buildAppWaiting(qv_bytes_out out, const qv_msg_key &key, const AppWaiting &m) {
  if (!qv_msg_seal(out, key, m.id, kAppWaiting)) return 0;
  qv::ByteWriter w(out.subspan(QV_SEAL_LEN));
  w.le32(m.token).u8(m.sock_idx).bytes(m.ip, 4).le16(m.port).u8(m.cmode).le32(m.version).le32(m.uid);
  return w.ok() ? QV_SEAL_LEN + w.size() : 0;
}

bool parseAppWaiting(qv_bytes_in msg, const qv_msg_key &key, AppWaiting &m) {
  m = AppWaiting{};
  // The body's 20 bytes are 4 + 1 + 4 + 2 + 1 + 4 + 4, read below in the order buildAppWaiting
  // writes them.
  if (msg.size() != QV_SEAL_LEN + 20 || msg[0] != kAppWaiting || !qv_read_seal(msg, key, m.id)) return false;
  qv::ByteReader r(msg.subspan(QV_SEAL_LEN));
  m.token = r.le32();
  m.sock_idx = r.u8();
  r.bytes(m.ip, 4);
  m.port = r.le16();
  m.cmode = r.u8();
  m.version = r.le32();
  m.uid = r.le32();
  return r.ok();
}

}  // namespace sim
