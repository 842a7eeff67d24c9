#pragma once
/*
 * A small blocking HTTP/1.1 client for the network source: one GET (or POST without a body) per
 * client object, plain TCP or TLS (mbedtls), the response parsed with http-parser. The body the
 * caller reads is the decoded one, whether the server framed it with Content-Length, with
 * chunks or by closing the connection; a body cut short is a failure, never an end. Results: 0
 * success, negative failure; -2 "try again" (a time-out of the socket or a TLS read that wants
 * more). Nothing is logged here.
 *
 * TLS verifies the server's certificate against the trusted roots: the file named by
 * SSL_CERT_FILE when it is set, else the system bundle (/etc/ssl/certs/ca-certificates.crt).
 *
 * A client is used by one thread, except http_client_abort, which another thread calls to make
 * a blocked read return.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_socket http_socket;

enum { HTTP_SOCKET_TIMEOUT_CONNECT = 0, HTTP_SOCKET_TIMEOUT_SEND = 1, HTTP_SOCKET_TIMEOUT_RECV = 2 };

/* An IPv4 TCP socket with connect, send and receive time-outs of 5000 ms. */
http_socket *http_socket_create(void);
/* 0 connected, -1 failure, -2 the connect time-out passed. */
int http_socket_connect(http_socket *socket, const char *host, const char *port);
/* All n bytes: n, -2 would block (time-out), -1 failure. */
int http_socket_send(http_socket *socket, const void *bytes, size_t n);
/* Bytes read, -1 failure or the peer closed, -2 would block (time-out). */
int http_socket_recv(http_socket *socket, void *buffer, size_t size);
int http_socket_set_timeout(http_socket *socket, int kind, int ms);
/* 1 once a receive met the peer's orderly end of its stream (then -1 is no failure), else 0. */
int http_socket_peer_closed(const http_socket *socket);
/* Shuts the connection (a blocked receive on another thread returns); the handle stays. */
void http_socket_shutdown(http_socket *socket);
void http_socket_close(http_socket *socket);
void http_socket_destroy(http_socket *socket);

typedef struct http_client http_client;

enum { HTTP_METHOD_GET = 0, HTTP_METHOD_POST = 1 };

/* http_client_open, then a host and a path must be present in the URL. */
http_client *http_client_request(int method, const char *url);
/* Parses the URL and prepares the client (TLS state for https): no network traffic. Port "80" or
 * "443" and path "/" when the URL names none. Null for an unusable URL. */
http_client *http_client_open(const char *url);
const char *http_client_host(const http_client *client);
const char *http_client_port(const http_client *client);
const char *http_client_path(const http_client *client);
/* Connects (20 s), shakes hands for https, writes the request head: 0 or -1. */
int http_client_send_request(http_client *client);
/* Reads the response head (over as many reads as it takes, within `size` bytes) and answers the
 * body bytes that came with it, decoded, at the start of `buffer`; 0 none; -1 failure; -2 try
 * again. */
int http_client_read_body(http_client *client, void *buffer, size_t size);
int http_client_status(http_client *client, int *status);
/* The response's Content-Length (0 when it gave none). */
int http_client_content_length(http_client *client, uint64_t *length);
/* 1 when the head gave the body's length (Content-Length), 0 when the body is chunked or runs to
 * the end of the connection, -1 without a head. */
int http_client_length_known(http_client *client);
/* Further body bytes: their count; 0 once the whole body was read (its length, its last chunk, or
 * for a body without either the orderly end of the connection; over TLS only with the peer's
 * close notification); -1 failure, also for a connection that ends inside the body; -2 try
 * again. */
int http_client_read(http_client *client, void *buffer, size_t size);
/* Marks the client closed and shuts its connection, without freeing (any thread). */
void http_client_abort(http_client *client);
/* Aborts when not yet closed, then frees everything. */
void http_client_close(http_client *client);
/* "name: value\r\n": 0, or -1 unless every byte was written. */
int http_client_write_header(http_client *client, const char *name, const char *value);

#ifdef __cplusplus
}
#endif
