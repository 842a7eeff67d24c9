#pragma once
// Network utilities of the engine: random numbers, socket helpers, the broadcast socket, the LAN
// hello, the machine's network cards and the device-id check.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "p2p/qv_p2p/qv_cipher.h"

// Answers of the engine's own helpers besides an index or a count (never an API code).
inline constexpr int QV_NO_INDEX = -1;  // a lookup found nothing, or a list has no room left
inline constexpr int QV_FAILED = -1;    // the helper could not do its work (a socket, a send, a parse)

// base + r mod span, r from the system's CSPRNG (aid, token, uid and ports).
uint32_t _rand_range(uint32_t base, uint32_t span);
// Tests replace the random source to force a port; null restores it.
void qv_rand_override_for_tests(uint32_t (*fn)(uint32_t base, uint32_t span));

// Connects with SO_LINGER 0 and a 1.5 s limit, then back to blocking: 0 or -1.
int _tcp_conn_to(int fd, const char* ip, uint16_t port);
// Waits up to 2 s for readability: 1 readable, 0 time-out, -1 error or invalid socket.
int qv_readable(int fd);
int qv_set_nonblocking(int fd, bool on);
// sendto for IPv4, -1 for any other family.
int qv_sendto(int family, int fd, const void* data, size_t len, const sockaddr_in* to);
// "a.b.c.d" through atoi per part into four bytes; false when there are fewer than four parts.
bool qv_ip_parse(const char* text, uint8_t out[4]);
void qv_ip_text(const uint8_t ip[4], char out[16]);
bool qv_make_addr(const char* ip, uint16_t port, sockaddr_in* out);
// printf into a buffer of the given size, cut to fit; -1 on a format error.
int qv_fmt(char* out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The engine's broadcast socket: 0, -120 (socket or option) or -121 (no port).
int qv_bcast_socket_create();
void qv_bcast_socket_close();
void _lan_hello();
int qv_netcard_refresh();
// Snapshots of the own LAN address (empty text and zeros until learned) and of the net cards.
void qv_own_lan(uint8_t ip4[4], char text[16]);
int qv_netcards(uint8_t out[][4], int max);
void qv_resolvers_setup();
// Device-id check with the engine's key material and app number: 0 or -4; the text is not changed.
int _did_chk(const char* did, qv_did* out);
// What the receive thread does with a datagram on the broadcast socket.
void qv_bcast_received(const uint8_t* data, int len, const sockaddr_in& from);
