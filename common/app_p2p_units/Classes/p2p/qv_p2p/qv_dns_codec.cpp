// DNS codec: the query and the answer parse (RFC 1035), no I/O.
#include "p2p/qv_p2p/qv_dns.h"

#include <cstring>

#include "p2p/qv_p2p/qv_bytes.h"

using qv::ByteReader;
using qv::ByteWriter;

// Turns a host name into one query datagram and a reply datagram into a bounded record list,
// working on the caller's buffers with no shared state. The builder splits the name at its dots
// into length-prefixed labels. The parser walks the questions and then the answers by offset;
// readName gives it both the text of a name and the offset where the record goes on.
size_t qv_dns_build_query(qv_bytes_out out, uint16_t id, std::string_view name) {
  if (name.empty() || name.size() > QV_DNS_NAME_MAX) return 0;
  ByteWriter w(out);
  w.be16(id).be16(0x0100).be16(1).be16(0).be16(0).be16(0);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // An empty label means a leading or doubled dot. One trailing dot passes, because nothing is
    // left after it: "a.com." and "a.com" give the same bytes.
    if (label.empty() || label.size() > 63) return 0;
    w.u8(uint8_t(label.size())).bytes(label.data(), label.size());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  w.u8(0).be16(1).be16(1);
  return w.ok() ? w.size() : 0;
}

namespace {

// Reads a possibly compressed name at pos; next = position after the name in the record.
bool readName(qv_bytes_in msg, size_t pos, char (&out)[QV_DNS_NAME_MAX + 1], size_t& next) {
  size_t len = 0;
  int jumps = 0;
  bool jumped = false;
  out[0] = '\0';
  for (;;) {
    if (pos >= msg.size()) return false;
    uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size() || ++jumps > QV_DNS_MAX_JUMPS) return false;
      // The record goes on right after its first pointer, wherever later pointers lead, so next is
      // set only once.
      if (!jumped) next = pos + 2;
      jumped = true;
      // The low 14 bits count from the start of the message: C0 0C gives 12, the first byte after
      // the header.
      pos = size_t(b & 0x3F) << 8 | msg[pos + 1];
      continue;
    }
    if (b & 0xC0) return false;  // reserved label types
    if (b == 0) {
      if (!jumped) next = pos + 1;
      out[len] = '\0';
      return true;
    }
    if (pos + 1 + b > msg.size()) return false;
    if (len + (len ? 1 : 0) + b > QV_DNS_NAME_MAX) return false;
    if (len) out[len++] = '.';
    std::memcpy(out + len, msg.data() + pos + 1, b);
    len += b;
    pos += 1 + b;
  }
}

}  // namespace

bool qv_dns_parse_reply(qv_bytes_in msg, qv_dns_reply& out) {
  out.id = 0;
  out.count = 0;
  out.error = false;
  out.question[0] = '\0';
  if (msg.size() < 12) return false;
  ByteReader h(msg);
  out.id = h.be16();
  h.skip(2);
  out.qdcount = h.be16();
  out.ancount = h.be16();
  size_t pos = 12;
  for (int q = 0; q < out.qdcount; ++q) {
    char name[QV_DNS_NAME_MAX + 1];
    size_t next = 0;
    if (!readName(msg, pos, name, next) || next + 4 > msg.size()) return false;
    if (q == 0) std::memcpy(out.question, name, sizeof name);
    pos = next + 4;
  }
  for (int i = 0; i < out.ancount; ++i) {
    char name[QV_DNS_NAME_MAX + 1];
    size_t next = 0;
    // The 10 bytes are type, class, TTL and data length. A broken answer still returns true, so
    // the records gathered before it stay usable.
    if (!readName(msg, pos, name, next) || next + 10 > msg.size()) {
      out.error = true;
      out.error_index = i;
      out.error_dl = 0;
      return true;
    }
    ByteReader r(msg.subspan(next));
    uint16_t type = r.be16();
    r.skip(6);  // class and TTL
    uint16_t dl = r.be16();
    size_t data = next + 10;
    if (data + dl > msg.size()) {
      out.error = true;
      out.error_index = i;
      out.error_dl = dl;
      return true;
    }
    // Advanced before the filters below, so a skipped record does not stop the walk.
    pos = data + dl;
    if (out.count >= QV_DNS_MAX_RECORDS) continue;
    qv_dns_record& rec = out.records[out.count];
    if (type == 1 && dl == 4) {
      std::memcpy(rec.name, name, sizeof name);
      rec.type = 1;
      std::memcpy(rec.a, msg.data() + data, 4);
      ++out.count;
    } else if (type == 5) {
      size_t unused = 0;
      // Read against the whole message, since a pointer in the data may lead outside it. On
      // failure count stays put and the next record reuses the slot.
      if (!readName(msg, data, rec.cname, unused)) continue;
      std::memcpy(rec.name, name, sizeof name);
      rec.type = 5;
      ++out.count;
    }
  }
  return true;
}
