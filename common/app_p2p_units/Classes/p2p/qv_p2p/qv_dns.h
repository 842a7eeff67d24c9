#pragma once
// The engine's own DNS client: the query and answer codec (pure) and the cache with its answer
// store and system-resolver fallback (engine side).
#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "p2p/qv_p2p/qv_wire.h"

inline constexpr int QV_DNS_NAME_MAX = 127;
inline constexpr int QV_DNS_MAX_RECORDS = 32;
inline constexpr int QV_DNS_MAX_JUMPS = 16;      // compression pointers followed per name
inline constexpr int QV_DNS_SESSION_IDS = 850;   // query ids below are session ids
inline constexpr int QV_DNS_IGNORED_IDS = 1720;  // ids from here on touch nothing

// RFC 1035 query for an A record, recursion desired: its size, or 0 for a name that cannot be sent.
size_t qv_dns_build_query(qv_bytes_out out, uint16_t id, std::string_view name);

struct qv_dns_record {
  char name[QV_DNS_NAME_MAX + 1];
  uint16_t type;                    // 1 A, 5 CNAME (others are skipped)
  uint8_t a[4];                     // type 1
  char cname[QV_DNS_NAME_MAX + 1];  // type 5
};
struct qv_dns_reply {
  uint16_t id;
  uint16_t qdcount, ancount;
  char question[QV_DNS_NAME_MAX + 1];  // the first question's name
  int count;
  qv_dns_record records[QV_DNS_MAX_RECORDS];
  bool error;                 // the parse ended early on a malformed record
  int error_index, error_dl;  // answer index and data length when a record overran the datagram
};
// Never reads past the datagram, never writes past a name buffer, follows at most
// QV_DNS_MAX_JUMPS pointers per name. False when the header or the question is unreadable.
bool qv_dns_parse_reply(qv_bytes_in msg, qv_dns_reply& out);

// ---- engine side -----------------------------------------------------------------------------
struct qv_dns_entry;
// Cache lookup by exact name (under the engine lock): the entry when it counts as a hit, else
// null (and the name is marked for lookup).
qv_dns_entry* qv_dns_lookup(const char* name);
int _dns_qry(const char* name, int id, int resolver_index);
// A datagram from port 53: the number of A records stored.
int _dns_prs_rpns(const uint8_t* data, const sockaddr_in* from, int len);
void qv_dns_store(int id, const char* name, const char* addr);
bool qv_dns_from_resolver(const sockaddr_in& from);
// On the TCP thread: once the pending deadline passed, starts a round of the system resolver for
// the names still unanswered (on a thread of its own; one round at a time).
void qv_dns_fallback();
struct addrinfo;
// Tests stand in for the system resolver (getaddrinfo's form; what it returns is not freed);
// null restores it.
void qv_dns_system_resolver_for_tests(int (*fn)(const char*, const char*, const addrinfo*, addrinfo**));
void qv_dns_free_all();
