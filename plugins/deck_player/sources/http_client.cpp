// The HTTP/HTTPS client of the network source: URL splitting and the response head with
// http-parser, TLS with mbedtls.
#include "http_client.h"

#include <http_parser.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

const char *const kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The members point at each other once set up: ssl at conf, conf at roots and drbg, drbg at
// entropy. They therefore live and die together at one heap address and must not be copied or
// moved.
struct Tls {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt roots;
};

// Monotonic time, so a change of the wall clock cannot stretch or cut short the handshake
// deadline.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Owns socket, parser and tls, which http_client_close frees. The flags follow the exchange:
// head_written lets the status and length getters answer, headers_done opens http_client_read,
// message_complete ends the body. Only `closed` is meant to be touched by a second thread.
struct http_client {
  std::string host, port, path;
  int method;
  bool has_host, has_port, has_path;
  bool https;
  bool default_port;  // the port is the scheme's own
  http_socket *socket;
  http_parser *parser;
  http_parser_settings settings;
  uint64_t content_length;
  bool length_known, headers_done, message_complete;
  char *out;  // where the parser's body bytes go, and how many are there
  size_t out_len;
  Tls *tls;
  bool request_line_written, headers_written, head_written;
  int closed;  // atomic
};

namespace {

// The acquire load pairs with the release store in http_client_abort.
bool isClosed(http_client *c) { return __atomic_load_n(&c->closed, __ATOMIC_ACQUIRE) != 0; }

int tlsSend(void *context, const unsigned char *bytes, size_t n) {
  auto *c = static_cast<http_client *>(context);
  int r = http_socket_send(c->socket, bytes, n);
  if (r == -2) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return r < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : r;
}

// A time-out becomes WANT_READ, which the callers treat as "try again". The peer's bare end of
// stream arrives from the socket as -1 and so turns into a failure here: over TLS only a close
// notification, seen by rawRead, counts as an end.
int tlsRecv(void *context, unsigned char *buffer, size_t size) {
  auto *c = static_cast<http_client *>(context);
  int r = http_socket_recv(c->socket, buffer, size);
  if (r == -2) return MBEDTLS_ERR_SSL_WANT_READ;
  return r < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : r;
}

void freeTls(Tls *t) {
  if (!t) return;
  mbedtls_ssl_free(&t->ssl);
  mbedtls_ssl_config_free(&t->conf);
  mbedtls_ctr_drbg_free(&t->drbg);
  mbedtls_entropy_free(&t->entropy);
  mbedtls_x509_crt_free(&t->roots);
  delete t;
}

// On false the half-built state stays in c->tls, and http_client_close frees it.
bool setUpTls(http_client *c) {
  Tls *t = new (std::nothrow) Tls;
  if (!t) return false;
  // All five are initialised before the first step that can fail, because freeTls frees all five
  // whichever step was reached.
  mbedtls_ssl_init(&t->ssl);
  mbedtls_ssl_config_init(&t->conf);
  mbedtls_ctr_drbg_init(&t->drbg);
  mbedtls_entropy_init(&t->entropy);
  mbedtls_x509_crt_init(&t->roots);
  c->tls = t;
  static const char kPersonal[] = "ssl_client";
  if (mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy,
                            reinterpret_cast<const unsigned char *>(kPersonal), sizeof kPersonal - 1) != 0)
    return false;
  // The defaults come before the mbedtls_ssl_conf_* calls below, which adjust what this fills in.
  if (mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return false;
  // An empty SSL_CERT_FILE counts as unset. The parse returns a positive count when some
  // certificates could not be read, which passes; a version still 0 means that not one was loaded,
  // which fails.
  const char *roots = getenv("SSL_CERT_FILE");
  if (!roots || !*roots) roots = kSystemRoots;
  // A bundle may hold a certificate mbedtls cannot read; what it can read is enough.
  if (mbedtls_x509_crt_parse_file(&t->roots, roots) < 0 || t->roots.version == 0) return false;
  mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&t->conf, &t->roots, nullptr);
  mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->drbg);
  if (mbedtls_ssl_setup(&t->ssl, &t->conf) != 0) return false;
  // The name is both sent to the server and compared with its certificate, so it must be the host
  // of the URL.
  if (mbedtls_ssl_set_hostname(&t->ssl, c->host.c_str()) != 0) return false;
  // The client is the context handed to tlsSend and tlsRecv. No receive callback with a time-out
  // is given, so waiting is bounded by the socket's own time-outs.
  mbedtls_ssl_set_bio(&t->ssl, c, tlsSend, tlsRecv, nullptr);
  return true;
}

int onHeadersComplete(http_parser *parser) {
  auto *c = static_cast<http_client *>(parser->data);
  // http-parser reports "no Content-Length" as the largest value.
  c->length_known = parser->content_length != ULLONG_MAX && !(parser->flags & F_CHUNKED);
  // http_client_content_length hands out this 0 both for "Content-Length: 0" and for no length at
  // all; length_known tells them apart.
  c->content_length = c->length_known ? uint64_t(parser->content_length) : 0;
  c->headers_done = true;
  return 0;
}

// Decoded body bytes never outrun the raw bytes they come from, so they are moved down within
// the same buffer.
int onBody(http_parser *parser, const char *at, size_t length) {
  // `out` is set only while parseInPlace runs; a body callback at another time makes the parser
  // stop with an error. Source and target may overlap, hence memmove.
  auto *c = static_cast<http_client *>(parser->data);
  if (!c->out) return -1;
  memmove(c->out + c->out_len, at, length);
  c->out_len += length;
  return 0;
}

// The pause makes http_parser_execute return early with HPE_PAUSED, which parseInPlace accepts as
// success because message_complete is set first.
int onMessageComplete(http_parser *parser) {
  auto *c = static_cast<http_client *>(parser->data);
  c->message_complete = true;
  // Whatever follows the body is not read.
  http_parser_pause(parser, 1);
  return 0;
}

// Parses `n` raw bytes at `bytes`, the body going to the start of `bytes`: its length, or -1.
int parseInPlace(http_client *c, char *bytes, size_t n) {
  // onBody appends from here, dropping head and chunk framing. For the raw bytes "5\r\nhello\r\n"
  // the buffer then starts with "hello" and the result is 5, not 10.
  c->out = bytes;
  c->out_len = 0;
  size_t parsed = http_parser_execute(c->parser, &c->settings, bytes, n);
  c->out = nullptr;
  enum http_errno error = HTTP_PARSER_ERRNO(c->parser);
  if (error == HPE_PAUSED && c->message_complete) return int(c->out_len);
  if (error != HPE_OK || parsed != n) return -1;
  return int(c->out_len);
}

// The end of the connection: an end of the body only where the body runs to it.
int parseEnd(http_client *c) {
  // A zero-length execute tells http-parser that the stream ended. It then completes a body that
  // has neither length nor chunks; inside a counted or chunked body it reports an error instead,
  // message_complete stays false and the cut body is a failure.
  if (c->message_complete) return 0;
  http_parser_execute(c->parser, &c->settings, nullptr, 0);
  return c->message_complete ? 0 : -1;
}

// Answers 0 only when the whole text was written. Over TLS one write may take just a part, so
// `done` moves on by what was taken; on a WANT code it stays, since mbedtls expects the call
// repeated with the same arguments.
int writeText(http_client *c, const std::string &text) {
  if (c->https) {
    size_t done = 0;
    while (done < text.size()) {
      int r = mbedtls_ssl_write(&c->tls->ssl, reinterpret_cast<const unsigned char *>(text.data()) + done,
                                text.size() - done);
      if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (r <= 0) return -1;
      done += size_t(r);
    }
    return 0;
  }
  return http_socket_send(c->socket, text.data(), text.size()) == int(text.size()) ? 0 : -1;
}

// Brings both transports to one set of results: bytes read, -2 for try again, -1 for failure. 0
// comes only from a TLS close notification; a plain connection's end is -1, and http_client_read
// asks the socket whether it was orderly.
int rawRead(http_client *c, void *buffer, size_t size) {
  if (isClosed(c)) return -1;
  if (!c->https) return http_socket_recv(c->socket, buffer, size);
  int r = mbedtls_ssl_read(&c->tls->ssl, static_cast<unsigned char *>(buffer), size);
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return -2;
  if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
  return r < 0 ? -1 : r;
}

}  // namespace

http_client *http_client_open(const char *url) {
  if (!url) return nullptr;
  http_parser_url u;
  http_parser_url_init(&u);
  size_t length = strlen(url);
  if (http_parser_parse_url(url, length, 0, &u) != 0 || !(u.field_set & (1 << UF_SCHEMA))) return nullptr;
  // The parentheses matter: they zero the plain members, so the flags start false and
  // http_client_close can run on a client whose tls or parser was never made.
  auto *c = new (std::nothrow) http_client();
  if (!c) return nullptr;
  auto part = [&](int field) { return std::string(url + u.field_data[field].off, u.field_data[field].len); };
  std::string scheme = part(UF_SCHEMA);
  for (char &ch : scheme) ch = char(tolower(static_cast<unsigned char>(ch)));
  c->https = scheme.rfind("https", 0) == 0;
  c->has_host = (u.field_set & (1 << UF_HOST)) && u.field_data[UF_HOST].len > 0;
  c->has_port = (u.field_set & (1 << UF_PORT)) != 0;
  c->has_path = (u.field_set & (1 << UF_PATH)) && u.field_data[UF_PATH].len > 0;
  c->host = c->has_host ? part(UF_HOST) : std::string();
  const char *defaultPort = c->https ? "443" : "80";
  c->port = c->has_port ? part(UF_PORT) : std::string(defaultPort);
  c->default_port = c->port == defaultPort;
  c->path = c->has_path ? std::string(url + u.field_data[UF_PATH].off) : std::string("/");
  c->socket = http_socket_create();
  if (!c->socket || (c->https && !setUpTls(c))) {
    http_client_close(c);
    return nullptr;
  }
  return c;
}

http_client *http_client_request(int method, const char *url) {
  http_client *c = http_client_open(url);
  if (!c) return nullptr;
  // http_client_open fills in "/" for a missing path, so the has_ flags are needed to see what the
  // URL really held.
  if (!c->has_host || !c->has_path) {
    http_client_close(c);
    return nullptr;
  }
  c->method = method;
  return c;
}

const char *http_client_host(const http_client *c) { return c ? c->host.c_str() : nullptr; }
const char *http_client_port(const http_client *c) { return c ? c->port.c_str() : nullptr; }
const char *http_client_path(const http_client *c) { return c ? c->path.c_str() : nullptr; }

int http_client_write_header(http_client *c, const char *name, const char *value) {
  if (!c || !name || !value || isClosed(c)) return -1;
  return writeText(c, std::string(name) + ": " + value + "\r\n");
}

int http_client_send_request(http_client *c) {
  if (!c || !c->socket || isClosed(c)) return -1;
  // The connect time-out is only read by http_socket_connect, so it has to be set before that
  // call.
  http_socket_set_timeout(c->socket, HTTP_SOCKET_TIMEOUT_CONNECT, 20000);
  http_socket_set_timeout(c->socket, HTTP_SOCKET_TIMEOUT_RECV, 10000);
  http_socket_set_timeout(c->socket, HTTP_SOCKET_TIMEOUT_SEND, 10000);
  if (http_socket_connect(c->socket, c->host.c_str(), c->port.c_str()) != 0) return -1;
  if (c->https) {
    // A server that stays silent fails the handshake after the connect time-out.
    int64_t deadline = nowMs() + 20000;
    // A silent server makes the socket's receive time out after 10 s, which comes back as
    // WANT_READ; that is what brings the loop round to look at isClosed and the deadline again.
    for (;;) {
      if (isClosed(c)) return -1;
      int r = mbedtls_ssl_handshake(&c->tls->ssl);
      if (r == 0) break;
      if ((r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) || nowMs() > deadline) return -1;
    }
  }
  if (isClosed(c)) return -1;
  if (!c->request_line_written) {
    if (writeText(c, std::string(c->method == HTTP_METHOD_POST ? "POST " : "GET ") + c->path + " HTTP/1.1\r\n") != 0)
      return -1;
    c->request_line_written = true;
  }
  if (!c->headers_written) {
    // The port belongs to the host header when it is not the scheme's own.
    std::string host = c->default_port ? c->host : c->host + ":" + c->port;
    // "Connection: close" fits one request per client and lets a body without a length end with
    // the connection.
    if (http_client_write_header(c, "Host", host.c_str()) != 0 ||
        http_client_write_header(c, "Connection", "close") != 0)
      return -1;
    c->headers_written = true;
  }
  if (!c->head_written) {
    if (writeText(c, "\r\n") != 0) return -1;
    c->head_written = true;
  }
  // The callbacks reach the client through parser->data, so it is set before any bytes are parsed.
  if (!c->parser) {
    c->parser = static_cast<http_parser *>(calloc(1, sizeof(http_parser)));
    if (!c->parser) return -1;
    http_parser_init(c->parser, HTTP_RESPONSE);
    c->parser->data = c;
    http_parser_settings_init(&c->settings);
    c->settings.on_headers_complete = onHeadersComplete;
    c->settings.on_body = onBody;
    c->settings.on_message_complete = onMessageComplete;
  }
  return 0;
}

// Collects raw bytes in the caller's buffer until the head is whole, then parses head and first
// body bytes in one go, leaving just the body at the start.
int http_client_read_body(http_client *c, void *buffer, size_t size) {
  if (!c || !buffer || size == 0 || !c->parser) return -1;
  auto *bytes = static_cast<char *>(buffer);
  size_t held = 0;
  for (;;) {
    int r = rawRead(c, bytes + held, size - held);
    // Once part of the head is held, a time-out is a failure too: `held` is local, so a second
    // call could not carry on from it.
    if (r <= 0) return held == 0 ? r : -1;
    // Steps back three bytes, as the empty line may be split between reads: with 10 bytes held
    // that end in "\r\n\r", the search starts at 7 and finds the mark when "\n" comes.
    size_t searchFrom = held >= 3 ? held - 3 : 0;
    held += size_t(r);
    // The head ends at the first empty line; it may come over several reads.
    const char *end = static_cast<const char *>(memmem(bytes + searchFrom, held - searchFrom, "\r\n\r\n", 4));
    if (!end) {
      if (held == size) return -1;  // a head larger than the buffer
      continue;
    }
    int body = parseInPlace(c, bytes, held);
    if (body < 0 || !c->headers_done) return -1;
    return body;
  }
}

// Before a head was parsed this succeeds with status 0.
int http_client_status(http_client *c, int *status) {
  if (!c || !status || !c->head_written || !c->parser) return -1;
  *status = int(c->parser->status_code);
  return 0;
}

int http_client_content_length(http_client *c, uint64_t *length) {
  if (!c || !length || !c->head_written || !c->parser) return -1;
  *length = c->content_length;
  return 0;
}

int http_client_length_known(http_client *c) {
  if (!c || !c->headers_done) return -1;
  return c->length_known ? 1 : 0;
}

int http_client_read(http_client *c, void *buffer, size_t size) {
  if (!c || !buffer || !c->headers_done) return -1;
  if (c->message_complete) return 0;
  for (;;) {
    int r = rawRead(c, buffer, size);
    if (r == -2) return -2;
    // Over TLS only the peer's close notification is an orderly end; a plain connection's
    // end of stream is one.
    bool ended = r == 0 || (r < 0 && !c->https && !isClosed(c) && http_socket_peer_closed(c->socket));
    // An abort on this side also makes the receive see an end of stream, so isClosed is part of
    // the test: otherwise an aborted read could pass for the end of a body that runs to the close.
    if (ended) return parseEnd(c);
    if (r < 0) return -1;
    int body = parseInPlace(c, static_cast<char *>(buffer), size_t(r));
    // Returning 0 here would tell the caller that the body is over, so it is returned only when
    // message_complete says so.
    if (body != 0 || c->message_complete) return body;
    // Only framing so far (a chunk's size line): read on.
  }
}

void http_client_abort(http_client *c) {
  if (!c) return;
  // Set before the shutdown, so a reader woken by it already finds the client closed.
  __atomic_store_n(&c->closed, 1, __ATOMIC_RELEASE);
  // Only shut here: the descriptor stays until close, so a read on another thread cannot meet a
  // reused one.
  http_socket_shutdown(c->socket);
}

// Also cleans up a client that http_client_open could not finish, as each step accepts null. No
// other thread may still use the client, abort included.
void http_client_close(http_client *c) {
  if (!c) return;
  if (!isClosed(c)) http_client_abort(c);
  http_socket_destroy(c->socket);
  freeTls(c->tls);
  free(c->parser);
  delete c;
}
