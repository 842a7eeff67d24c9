// Kind 2: one recording that the camera replays from its memory card, on data channel 4 (channel
// 2 over interface version 3), framed by a start marker (type 99) and an end marker (type 100).
#include "app_source_internal.h"
#include "app_source_log.h"
#include "app_source_stream.h"

#include "client/client_io.h"
#include "client/peer_client.h"
#include "peer_client_ref.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char *const kUnit = "app_source_card";

// State of one replay. It starts zeroed from calloc, is changed by load as records arrive, and is
// freed by destroy.
struct Card {
  uint64_t client;
  app_source_file *store;
  app_source_rx rx;
  uint64_t progress_bytes;  // since the stream started
  // Total the caller expects. It is used for the final progress value and the log, not to decide
  // where the stream ends.
  uint64_t card_size;
  bool ended, started;
  int32_t last_error;
  // When set, only a start marker can open the stream; when clear, a fitting video record can open
  // it too.
  bool check_head;
  int cancel;             // atomic
  int32_t last_frame_no;  // last video frame_no seen before the start
  bool record_in_stream;  // the record in progress belongs to the stream
};

// The handle is the client's address kept as an integer. It stays usable because create keeps a
// reference until destroy gives it back.
PeerClient *peer(const Card *c) { return reinterpret_cast<PeerClient *>(static_cast<uintptr_t>(c->client)); }

// Read callback for the app_source_rx helpers: returns the bytes read, 0 when nothing has come
// yet, or -1 on cancel or failure, which makes load end the stream.
int receive(void *context, uint8_t *buf, int n) {
  auto *c = static_cast<Card *>(context);
  if (__atomic_load_n(&c->cancel, __ATOMIC_ACQUIRE)) return -1;
  PeerClient *p = peer(c);
  int got = 0;
  if (client_interface_version(p) == 3) {
    int writeSize = 0, readSize = 0;
    if (client_check_buffer(p, 2, &writeSize, &readSize) != 0) return -1;
    int r = client_read(p, 2, buf, n, 20, &got);
    // -3 does not count as a failure: whatever arrived, perhaps 0 bytes, is handed back and load
    // can be called again.
    if (r == -3) return got;
    return r < 0 ? -1 : got;
  }
  int r = client_read(p, 4, buf, n, 500, &got);
  if (r == -3) return got;
  if (r < 0) {
    // The same error code twice in a row is logged once; a successful read resets last_error, so a
    // later failure is logged again.
    if (r != c->last_error)
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_card_recv_v1", "clientPtr:%ld channel:%d ret:%d error",
                      (long)c->client, 4, r);
    c->last_error = r;
    return -1;
  }
  c->last_error = 0;
  return got;
}

// The stream ends: after its end marker (1), or a receive failure (2: a cut replay must not pass
// for a complete one, nor one cut before its start marker was in for an empty one).
int endStream(Card *c, app_source_frame **out, bool failed) {
  c->ended = true;
  app_source_file_mark_ended(c->store);
  app_source_rx_clear(&c->rx);
  if (out) *out = nullptr;
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_card_loading", "clientPtr:%ld done", (long)c->client);
  return failed ? -2 : -1;
}

// One step of the replay: 1 with a record in *out, 0 when the caller should call again, -1 at the
// end, -2 on failure. A record may take several calls, since the partial header or payload stays
// in rx between them.
int load(void *kind, uint64_t *progress, uint64_t *bytes, app_source_frame **out) {
  auto *c = static_cast<Card *>(kind);
  if (c->ended) return -1;
  if (progress) *progress = c->progress_bytes;
  app_source_rx &rx = c->rx;
  if (rx.frame.received < APP_SOURCE_HEAD_SIZE) {
    int r = app_source_rx_head(&rx, receive, c, c->client, kUnit, "app_source_card_process_head");
    if (r < 0) return endStream(c, out, true);
    if (bytes) *bytes += uint64_t(r);
    if (rx.frame.received < APP_SOURCE_HEAD_SIZE) return 0;
    const app_source_frame_head &h = rx.frame.head;
    if (h.type == APP_SOURCE_TYPE_SEGMENT_END) {
      // An end marker that comes before any start cannot close this stream, so it is dropped and
      // reading goes on.
      if (!c->started) {
        app_source_rx_clear(&rx);
        return 0;
      }
      // Progress jumps to the announced size, so a finished replay reads as complete even if the
      // counted bytes differ.
      c->progress_bytes = c->card_size;
      if (progress) *progress = c->card_size;
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_card_loading", "clientPtr:%ld 0x64 done", (long)c->client);
      return endStream(c, out, false);
    }
    if (h.type == APP_SOURCE_TYPE_SEGMENT_START) {
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_card_loading", "clientPtr:%ld 0x63 start", (long)c->client);
      c->started = true;
      c->progress_bytes = 0;
      if (progress) *progress = 0;
      app_source_rx_clear(&rx);
      return 0;
    }
    // Judged once per record, when its header is complete.
    if (!c->started && !c->check_head && app_source_frame_kind(&rx.frame) == APP_SOURCE_KIND_VIDEO) {
      // A record that continues the previous numbering is taken for the tail of something earlier.
      // After frame 57, frame 58 is skipped, while frame 3 opens the stream unless its type is one
      // of the two named here.
      bool tail = int32_t(h.frame_no) == c->last_frame_no + 1 || h.type == APP_SOURCE_TYPE_H264 ||
                  h.type == APP_SOURCE_TYPE_H265;
      if (!tail) c->started = true;
      c->last_frame_no = int32_t(h.frame_no);
    }
    // Fixed for the whole record, because its payload may arrive over later calls. A skipped
    // record must still be read to its end to keep the channel aligned on headers.
    c->record_in_stream = c->started;
    if (c->record_in_stream) c->progress_bytes += APP_SOURCE_HEAD_SIZE;
  }
  int r = app_source_rx_payload(&rx, receive, c);
  if (r < 0)  // -100: no room for the record
    return endStream(c, out, true);
  if (bytes) *bytes += uint64_t(r);
  if (c->record_in_stream) c->progress_bytes += uint64_t(r);
  if (progress) *progress = c->progress_bytes;
  if (!app_source_rx_complete(&rx)) return 0;
  // Makes the next call start on a new header. The payload buffer is kept, so *out points into
  // this Card and holds good until the next load.
  rx.frame.received = 0;
  rx.frame.head.start_code = 0;
  if (!c->record_in_stream) return 0;
  // The gate's state lives in the store; a record it turns down has been counted in the progress
  // but is not handed out.
  if (app_source_record_gate(&app_source_file_key_seen(c->store)[0], &rx.frame) == 0) return 0;
  if (out) *out = &rx.frame;
  return 1;
}

// The storage operations below work on the backing file alone; load is the one that reads from the
// client.
int64_t write(void *k, app_source_frame *f) { return app_source_file_write(static_cast<Card *>(k)->store, f); }
int64_t read(void *k, app_source_frame *f) { return app_source_file_read(static_cast<Card *>(k)->store, f); }
int seek(void *k, uint64_t offset) { return app_source_file_seek(static_cast<Card *>(k)->store, offset); }
int rewindTime(void *k, app_source_frame *f) { return app_source_file_rewind_time(static_cast<Card *>(k)->store, f); }
void flush(void *k) { app_source_file_flush(static_cast<Card *>(k)->store); }
int saveAs(void *k, FILE *file) { return app_source_file_save_as(static_cast<Card *>(k)->store, file); }
int64_t scan(void *k, app_source_file_predicate p, void *v) {
  return app_source_file_scan(static_cast<Card *>(k)->store, p, v);
}
// Atomic, so another thread may call it during a load. The flag stays set, and receive looks at it
// before each read; a read already under way is not cut short.
void cancel(void *k) { __atomic_store_n(&static_cast<Card *>(k)->cancel, 1, __ATOMIC_RELEASE); }

void destroy(void *k) {
  auto *c = static_cast<Card *>(k);
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_card_destroy", "source:%p", (void *)c);
  // Gives back the reference that create kept, and must come before the Card holding the handle is
  // freed.
  client_release_for_traffic(peer(c));
  app_source_file_destroy(c->store);
  free(c->rx.frame.data);
  free(c);
}

}  // namespace

// Returns null, with *ops untouched, when the handle names no client or memory runs out. Until
// held.release() the reference belongs to held, so the early returns drop it by themselves.
void *app_source_card_create(uint64_t *client, uint64_t *card_size, int *check_head, app_source_ops *ops) {
  deck_player::PeerClientRef held = deck_player::PeerClientRef::Find(client ? int64_t(*client) : 0);
  if (!held) return nullptr;
  auto *c = static_cast<Card *>(calloc(1, sizeof(Card)));
  if (!c) return nullptr;
  c->store = app_source_file_create(nullptr);
  if (!c->store) {
    free(c);
    return nullptr;
  }
  c->client = *client;
  c->card_size = card_size ? *card_size : 0;
  c->check_head = check_head && *check_head != 0;
  // With -2 the expected successor is -1, so a first frame numbered 0 is not mistaken for a
  // continuation.
  c->last_frame_no = -2;
  held.release();  // dropped by destroy
  *ops = app_source_ops{load, write, read, seek, rewindTime, cancel, destroy, flush, saveAs, scan};
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_card_create", "source:%p card_size:%d check_head:%d", (void *)c,
                  int(c->card_size), c->check_head ? 1 : 0);
  return c;
}
