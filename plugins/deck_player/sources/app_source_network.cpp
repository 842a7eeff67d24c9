// Kind 3: a list of URLs fetched one after the other, whose bodies are recording-file data. Each
// body is cut into records; repeats of records already taken (overlapping bodies) are dropped.
#include "app_source_internal.h"
#include "app_source_log.h"
#include "app_source_stream.h"
#include "http_client.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

const char *const kUnit = "app_source_network";
const size_t kFirstBody = 2048;
const int kLongestRetryS = 30;

struct Net {
  pthread_mutex_t mutex;  // guards req and closing
  http_client *req;
  uint64_t expected, consumed;
  bool open, response_started, closing, body_started;
  uint8_t first[kFirstBody];
  size_t first_fill, first_at;
  char **urls;
  int count, index;
  FILE *cache;
  uint64_t cache_size;
  app_source_file *store;
  app_source_rx rx;
  bool failed, ended, key_seen;
  int64_t last[5];   // channels 0 to 3, audio
  bool read_failed;  // a body read failed (not a try-again)
  bool open_ended;   // the body's length is its end (chunked, or until the connection closes)
  int retry_s;       // the wait before the next try after a failed one: 0, then 1, 2, 4 ... 30
  int64_t retry_at_ms;
};

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A request that failed is tried again later, each wait twice the last, up to 30 s.
void scheduleRetry(Net *n, const char *url) {
  n->retry_s = n->retry_s == 0 ? 1 : (n->retry_s * 2 > kLongestRetryS ? kLongestRetryS : n->retry_s * 2);
  n->retry_at_ms = nowMs() + int64_t(n->retry_s) * 1000;
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_network_process_request", "%s failed: trying again in %d s", url,
                  n->retry_s);
}

// A URL as it may appear in the log: signed URLs carry their secret in the query.
std::string loggable(const char *url) {
  std::string text(url ? url : "");
  size_t cut = text.find_first_of("?#");
  return cut == std::string::npos ? text : text.substr(0, cut) + "?...";
}

void closeRequest(Net *n) {
  pthread_mutex_lock(&n->mutex);
  http_client *req = n->req;
  n->req = nullptr;
  pthread_mutex_unlock(&n->mutex);
  http_client_close(req);
  n->open = n->response_started = n->body_started = false;
  n->first_fill = n->first_at = 0;
}

// 0 the body may be read, -1 try again later, -2 the server refused the URL.
int processRequest(Net *n) {
  const char *url = n->urls[n->index];
  if (!n->open) {
    pthread_mutex_lock(&n->mutex);
    if (n->closing) {
      pthread_mutex_unlock(&n->mutex);
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_network_process_request", "the request is closing");
      return -1;
    }
    n->req = http_client_request(HTTP_METHOD_GET, url);
    pthread_mutex_unlock(&n->mutex);
    if (!n->req) {
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_network_process_request", "cannot make a request for %s",
                      loggable(url).c_str());
      scheduleRetry(n, loggable(url).c_str());
      return -1;
    }
    n->open = true;
  }
  if (!n->response_started) {
    int r = http_client_send_request(n->req);
    if (r != 0) {
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_network_process_request",
                      "sending the request for %s failed (%d): no connection or the certificate was refused",
                      loggable(url).c_str(), r);
      closeRequest(n);
      scheduleRetry(n, loggable(url).c_str());
      return -1;
    }
    n->response_started = true;
  }
  if (n->body_started) return 0;
  int got = http_client_read_body(n->req, n->first, kFirstBody);
  if (got < 0) {
    SOURCE_FILE_LOG("PLAY", kUnit, "app_source_network_process_request", "reading the response of %s failed (%d)",
                    loggable(url).c_str(), got);
    closeRequest(n);
    if (got != -2) scheduleRetry(n, loggable(url).c_str());
    return -1;
  }
  n->first_fill = size_t(got);
  n->first_at = 0;
  int status = 0;
  uint64_t length = 0;
  int r = http_client_status(n->req, &status);
  if (r == 0 && status == 200 && http_client_content_length(n->req, &length) == 0) {
    n->open_ended = http_client_length_known(n->req) == 0;
    // An open-ended body's end is set where it comes.
    n->expected = n->open_ended ? UINT64_MAX : n->expected + length;
    n->body_started = true;
    n->retry_s = 0;
    n->retry_at_ms = 0;
    return 0;
  }
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_network_process_request", "the server answered %s with status %d (%d)",
                  loggable(url).c_str(), status, r);
  closeRequest(n);
  if (status >= 400 && status <= 499) return -2;
  scheduleRetry(n, loggable(url).c_str());
  return -1;
}

// Body bytes, never beyond the expected end: from the first-body buffer, then from the client. A
// try-again ends the receive with what was taken.
int takeBody(void *context, uint8_t *buf, int want) {
  auto *n = static_cast<Net *>(context);
  uint64_t left = n->expected - n->consumed;
  size_t wanted = size_t(want) < left ? size_t(want) : size_t(left);
  size_t taken = 0;
  if (n->first_at < n->first_fill) {
    size_t m = n->first_fill - n->first_at;
    if (m > wanted) m = wanted;
    memcpy(buf, n->first + n->first_at, m);
    n->first_at += m;
    taken = m;
  }
  while (taken < wanted) {
    int r = http_client_read(n->req, buf + taken, wanted - taken);
    if (r == -2) break;
    if (r == 0 && n->open_ended) {
      // The whole body is in: its end is here.
      n->open_ended = false;
      n->expected = n->consumed + taken;
      break;
    }
    if (r <= 0) {
      n->read_failed = true;
      break;
    }
    taken += size_t(r);
  }
  n->consumed += taken;
  if (taken == 0 && n->read_failed) return -1;
  return int(taken);
}

int end(Net *n, uint64_t *progress, app_source_frame **out) {
  n->ended = true;
  app_source_file_mark_ended(n->store);
  app_source_rx_clear(&n->rx);
  closeRequest(n);
  if (out) *out = nullptr;
  if (n->failed) return -2;
  if (progress) *progress = 100;
  return -1;
}

// 0 with the next URL's request to come, or the end after the last.
int nextUrl(Net *n, uint64_t *progress, app_source_frame **out) {
  n->index++;
  n->consumed = n->expected;
  if (n->index >= n->count) return end(n, progress, out);
  closeRequest(n);
  app_source_rx_clear(&n->rx);
  return 0;
}

int64_t &tracker(Net *n, const app_source_frame_head &h, int kind) {
  if (kind != APP_SOURCE_KIND_VIDEO) return n->last[4];
  if (h.version >= 0x84 && h.version <= 0x86 && h.channel == h.version - 0x83) return n->last[h.channel];
  return n->last[0];
}

int load(void *kind, uint64_t *progress, uint64_t *bytes, app_source_frame **out) {
  auto *n = static_cast<Net *>(kind);
  if (n->ended) return -1;
  // After a failed try: reported as failed (-3) until the next one is due.
  if (!n->open && n->retry_at_ms != 0 && nowMs() < n->retry_at_ms && !n->closing) return -3;
  int r = processRequest(n);
  if (r == -2 || (r < 0 && n->closing)) {
    n->failed = true;
    return end(n, progress, out);
  }
  if (r < 0) {
    closeRequest(n);
    return n->retry_at_ms != 0 ? -3 : 0;
  }
  if (n->consumed == n->expected) return nextUrl(n, progress, out);
  app_source_rx &rx = n->rx;
  n->read_failed = false;
  if (rx.frame.received < APP_SOURCE_HEAD_SIZE) {
    if (n->expected - n->consumed < APP_SOURCE_HEAD_SIZE - rx.frame.received) {
      n->failed = true;  // the body ends inside a record
      return end(n, progress, out);
    }
    uint64_t before = n->consumed;
    int h = app_source_rx_head(&rx, takeBody, n, 0, kUnit, "app_source_network_process_head");
    if (bytes) *bytes += n->consumed - before;
    if (h < 0 || n->read_failed) {
      n->failed = true;
      return end(n, progress, out);
    }
    if (n->consumed == n->expected && rx.frame.received < APP_SOURCE_HEAD_SIZE) {
      if (rx.frame.received == 0) return nextUrl(n, progress, out);
      n->failed = true;  // the body ends inside a record's head
      return end(n, progress, out);
    }
    if (rx.frame.received < APP_SOURCE_HEAD_SIZE) return 0;
    if (rx.frame.head.len > n->expected - n->consumed) {
      n->failed = true;  // the payload runs past the body
      return end(n, progress, out);
    }
  }
  uint64_t before = n->consumed;
  int p = app_source_rx_payload(&rx, takeBody, n);
  if (bytes) *bytes += n->consumed - before;
  if (p == -100 || p < 0 || n->read_failed) {
    n->failed = true;
    return end(n, progress, out);
  }
  if (progress && n->open_ended)
    *progress = uint64_t(double(n->index) / double(n->count) * 100.0);
  else if (progress && n->expected > 0)
    *progress = uint64_t(double(n->index + 1) / double(n->count) * double(n->consumed) / double(n->expected) * 100.0);
  if (!app_source_rx_complete(&rx)) {
    if (n->consumed != n->expected) return 0;
    n->failed = true;  // the body ends inside a record
    return end(n, progress, out);
  }
  rx.frame.received = 0;
  rx.frame.head.start_code = 0;
  const app_source_frame_head &head = rx.frame.head;
  if (!n->key_seen) {
    if (!app_source_type_is_key(head.type)) return 0;
    n->key_seen = true;
    for (int64_t &last : n->last) last = -1;
  }
  int64_t &last = tracker(n, head, app_source_frame_kind(&rx.frame));
  if (int64_t(head.frame_no) < last) return 0;  // already taken from an earlier body
  last = int64_t(head.frame_no);
  *out = &rx.frame;
  return 1;
}

void cancel(void *kind) {
  auto *n = static_cast<Net *>(kind);
  pthread_mutex_lock(&n->mutex);
  if (!n->closing) {
    n->closing = true;
    http_client_abort(n->req);
  }
  pthread_mutex_unlock(&n->mutex);
}

void closeCache(Net *n) {
  if (n->cache) {
    fflush(n->cache);
    fclose(n->cache);
    n->cache = nullptr;
  }
}

void destroy(void *kind) {
  auto *n = static_cast<Net *>(kind);
  cancel(n);
  closeRequest(n);
  pthread_mutex_destroy(&n->mutex);
  closeCache(n);
  free(n->rx.frame.data);
  app_source_file_destroy(n->store);
  for (int i = 0; i < n->count; ++i) free(n->urls[i]);
  free(n->urls);
  free(n);
}

int64_t write(void *k, app_source_frame *f) { return app_source_file_write(static_cast<Net *>(k)->store, f); }
int64_t read(void *k, app_source_frame *f) { return app_source_file_read(static_cast<Net *>(k)->store, f); }
int seek(void *k, uint64_t offset) { return app_source_file_seek(static_cast<Net *>(k)->store, offset); }
int rewindTime(void *k, app_source_frame *f) { return app_source_file_rewind_time(static_cast<Net *>(k)->store, f); }
void flush(void *k) { app_source_file_flush(static_cast<Net *>(k)->store); }
int saveAs(void *k, FILE *file) { return app_source_file_save_as(static_cast<Net *>(k)->store, file); }

}  // namespace

void *app_source_network_create(const char *const *urls, int count, const char *name, app_source_ops *ops) {
  if (!urls || count <= 0) return nullptr;
  auto *n = static_cast<Net *>(calloc(1, sizeof(Net)));
  if (!n) return nullptr;
  pthread_mutex_init(&n->mutex, nullptr);
  n->urls = static_cast<char **>(calloc(size_t(count), sizeof(char *)));
  bool ok = n->urls != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    n->urls[i] = urls[i] ? strdup(urls[i]) : nullptr;
    ok = n->urls[i] != nullptr;
    n->count = i + 1;
  }
  if (ok) n->store = app_source_file_create(nullptr);
  if (ok && n->store && name && *name) {
    // Created when missing; the source itself never writes it.
    n->cache = fopen(name, "ab+");
    if (n->cache) {
      fseek(n->cache, 0, SEEK_END);
      long size = ftell(n->cache);
      n->cache_size = size > 0 ? uint64_t(size) : 0;
    }
    ok = n->cache != nullptr;
  }
  if (!ok || !n->store) {
    destroy(n);
    return nullptr;
  }
  *ops = app_source_ops{load, write, read, seek, rewindTime, cancel, destroy, flush, saveAs, nullptr};
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_network_create", "source:%p urls:%d", (void *)n, count);
  return n;
}

int app_source_network_close_cache(void *kind) {
  closeCache(static_cast<Net *>(kind));
  return 0;
}
