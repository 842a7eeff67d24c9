#pragma once
// Bytes over a connected PeerClient: channel reads and writes with time-outs and traffic
// accounting, CGI requests on channel 0, file transfer on channel 6.
// Codes: -1 no client/interface/session, -3 time-out, -5 bad arguments, -19 the session ended
// during the call, -10001 refused by the qualification probe; others come from the backend.
#include "client/peer_client.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Channel numbers of one session.
enum { CLIENT_CHANNEL_COMMAND = 0, CLIENT_CHANNEL_FILE = 6 };

int client_read(PeerClient *client, int channel, void *buf, int len, int timeoutMs, int *readLen);
int client_write(PeerClient *client, int channel, const void *data, unsigned len, int timeoutMs);
int client_write_internal(PeerClient *client, int channel, const void *data, unsigned len, int timeoutMs,
                          int commandFlag);
// Signed 8-bit result of the backend's buffer check; -11 when no buffer state can be read.
int8_t client_check_buffer(PeerClient *client, int channel, int *writeSize, int *readSize);
// The 8-byte command header and `text` on channel 0.
bool client_write_command(PeerClient *client, const char *text, unsigned len, int timeoutMs);
// "GET /" + cgi + the login parameters.
bool client_write_cgi(PeerClient *client, const char *cgi, int timeoutMs);
// The caller's text as the request, without credentials.
bool client_write_cgi_nvr(PeerClient *client, const char *text, int timeoutMs);
bool client_send_binary_file(PeerClient *client, const char *pathUtf8, int timeoutSeconds);
// CRC-32 (IEEE) of the whole file; the file position is kept. 0 or a negative code.
int file_crc32(FILE *file, uint32_t *crc);
// True when `query` holds exactly one item with the key of `pair` ("key=value") and it equals it.
bool query_has_exact_pair(const char *query, const char *pair);

#ifdef __cplusplus
}
#endif
