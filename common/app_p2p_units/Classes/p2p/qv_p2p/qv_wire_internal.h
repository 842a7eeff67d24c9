#pragma once
// Helpers shared by the codec's files.
#include <cstring>

#include "p2p/qv_p2p/qv_bytes.h"
#include "p2p/qv_p2p/qv_wire.h"

namespace qv::wire {

using qv::load_le16;
using qv::load_le32;
using qv::store_le16;
using qv::store_le32;

// Four little-endian words, the third given as four raw bytes (the device prefix), or the
// prefix in another position: the caller lays the 16 bytes out and this seals them.
void sealBlock(const qv_msg_key& key, uint8_t block[16]);
bool unsealBlock(const qv_msg_key& key, const uint8_t* in, uint8_t block[16]);

void identBlock(const qv_msg_key& key, const qv_ident& id, uint8_t block[16]);  // app, aid, prefix, number

inline bool hasKind(qv_bytes_in msg, uint8_t kind, size_t minLen) {
  return msg.size() >= minLen && msg.size() >= 1 && msg[0] == kind;
}
inline void copy4(uint8_t dst[4], const uint8_t* src) { std::memcpy(dst, src, 4); }

}  // namespace qv::wire
