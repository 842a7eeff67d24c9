// Pipe paths and the packet header.
#include <QString>

#include "ipc_transport.h"

namespace ipc {
namespace {

const std::string kPrefix = "\\\\.\\pipe\\";

// Writes the low byte first, so the wire layout does not depend on the host's byte order: 0x0102
// in two bytes goes out as 02 01.
void Put(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint64_t Get(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t(in[i]) << (8 * i);
  return value;
}

}  // namespace

// "pipe:deck" and "deck" both become \\.\pipe\deck. A path that already carries the prefix is
// kept, so a second pass changes nothing.
std::u16string ToPipePath(const std::string& endpoint) {
  std::string rest = endpoint.rfind("pipe:", 0) == 0 ? endpoint.substr(5) : endpoint;
  if (!(rest.size() > 8 && rest.rfind(kPrefix, 0) == 0)) rest = kPrefix + rest;
  return QString::fromUtf8(rest.data(), qsizetype(rest.size())).toStdU16String();
}

std::string SocketNameOf(const std::u16string& pipePath) {
  const std::string path = QString::fromStdU16String(pipePath).toStdString();
  return path.rfind(kPrefix, 0) == 0 ? path.substr(kPrefix.size()) : path;
}

// The length comes from the argument and packet.length is ignored; the last field ends at 28 + 4 =
// 32 bytes.
void EncodeHeader(const Packet& packet, uint32_t length, uint8_t out[kHeaderSize]) {
  Put(out + 0, kMagic, 4);
  Put(out + 4, kVersion, 2);
  Put(out + 6, packet.type, 2);
  Put(out + 8, packet.flags, 4);
  Put(out + 12, packet.sessionId, 8);
  Put(out + 20, packet.tag, 8);
  Put(out + 28, length, 4);
}

// The fields are filled in even when the header is refused. The length limit bounds the payload
// buffer that the reader allocates from it.
bool DecodeHeader(const uint8_t in[kHeaderSize], Packet* packet) {
  packet->magic = uint32_t(Get(in + 0, 4));
  packet->version = uint16_t(Get(in + 4, 2));
  packet->type = uint16_t(Get(in + 6, 2));
  packet->flags = uint32_t(Get(in + 8, 4));
  packet->sessionId = Get(in + 12, 8);
  packet->tag = Get(in + 20, 8);
  packet->length = uint32_t(Get(in + 28, 4));
  return packet->magic == kMagic && packet->version == kVersion && packet->length <= kMaxPayload;
}

}  // namespace ipc
