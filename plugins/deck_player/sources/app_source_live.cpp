// Kind 1: the live receiver. Video records arrive on data channel 1 and audio on channel 2 (both
// on channel 1 over interface version 3); channel 2 is read only under the live lease. The byte
// stream is cut into records, garbage is skipped by resynchronisation, nothing is handed on
// before a key frame, and times are normalised.
#include "app_source_channel_lease.h"
#include "app_source_internal.h"
#include "app_source_live_pictures.h"
#include "app_source_log.h"

#include "client/client_io.h"
#include "client/peer_client.h"
#include "peer_client_ref.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

namespace {

const char *const kUnit = "app_source_live";
const int kYield = -10001;
const int kReceiveTimeoutMs = 100;
const int kTalkQueueLimit = 0x40000;
const uint8_t kStart[4] = {0x55, 0xAA, 0x15, 0xA8};
// Sound records a pull-mode reader has not taken yet. The live worker takes them after every
// read, so one waits while it keeps up; after a picture held up on the link the sound behind it
// comes in a burst. Eight of the camera's voice records (40 to 80 ms each) hold more than the
// 300 ms the live output keeps ahead; a reader further behind than that has lost the sound's
// timing anyway. When full, the oldest goes.
const int kAsideRecords = 8;
// Pictures taken off the link ahead of a pull-mode reader (see app_source_live_pictures.h). A
// picture group of a 1080p camera fits; past it the reader's pictures go up to their stream's
// next key picture, while the link is read on for the recording. Queued pictures a second older
// than a new key picture are late: they go.
const uint64_t kQueuedPictureBytes = 4u << 20;
const uint32_t kLatePicturesMs = 1000;
// While pictures wait for the reader, a read of the link waits no longer than this for more.
const int kDrainTimeoutMs = 1;
// Records taken off the link in one read at most, so that the reader's turn always comes.
const int kDrainRecords = 256;

struct SensorState {
  bool key_seen;
  uint8_t last_resolution;
  uint32_t expected;
};

struct Live {
  uint64_t client;
  app_source_file *store;
  app_source_frame frame;  // the record being received; frame.received counts its bytes
  uint8_t head[APP_SOURCE_HEAD_SIZE];
  bool in_progress[3];  // [1] channel 1, [2] channel 2
  uint8_t last_resolution[4];
  uint8_t norm_last_resolution;
  int cancel;  // atomic
  bool ended;
  int32_t last_error;
  bool bad_header;
  bool first_logged;
  uint32_t expected[4];
  SensorState sensors[16];
  bool nvr_logged;
  int channel;                            // current receive channel
  int record_channel;                     // the channel the record in progress came from
  app_source_frame aside[kAsideRecords];  // a ring: aside_count records from aside_first on
  int aside_first;
  int aside_count;
  bool attached;
  bool prefer_video;
  uint32_t norm_expected;              // synthesised video: next frame number
  app_source_live_pictures *pictures;  // pull mode: taken off the link, not read yet
  int receive_timeout_ms;
  uint64_t late_dropped;  // pictures dropped for a newer key picture
};

PeerClient *peer(const Live *l) { return reinterpret_cast<PeerClient *>(static_cast<uintptr_t>(l->client)); }

bool cancelled(Live *l) { return __atomic_load_n(&l->cancel, __ATOMIC_ACQUIRE) != 0; }

void detach(Live *l) {
  if (l->attached) {
    app_source_channel_live_detach(l->client, l);
    l->attached = false;
  }
}

bool mustYield(Live *l) { return app_source_channel_live_must_yield(l->client, l) == 1; }

void backToVideo(Live *l) {
  detach(l);
  l->in_progress[1] = l->in_progress[2] = false;
  l->channel = 1;
  l->prefer_video = true;
}

int receiveError(Live *l, int channel, int r) {
  if (r != l->last_error)
    SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_recv_v1", "clientPtr:%ld channel:%d ret:%d error", (long)l->client,
                    channel, r);
  l->last_error = r;
  return -1;
}

// Up to n bytes of the selected channel; 0 nothing, -1 failure, kYield to leave channel 2.
int receive(Live *l, uint8_t *buf, int n) {
  if (cancelled(l)) return -1;
  PeerClient *c = peer(l);
  int got = 0;
  if (client_interface_version(c) == 3) {
    l->channel = 1;
    int r = client_read(c, 1, buf, n, l->receive_timeout_ms, &got);
    if (r == -3) return got;
    if (r < 0) return receiveError(l, 1, r);
    l->last_error = 0;
    if (got > 0 && !l->in_progress[1]) {
      l->in_progress[1] = true;
      l->record_channel = 1;
    }
    return got;
  }
  if (l->attached && mustYield(l)) return kYield;
  int writeSize = 0, readable1 = 0, readable2 = 0;
  if (client_check_buffer(c, 1, &writeSize, &readable1) < 0 || client_check_buffer(c, 2, &writeSize, &readable2) < 0)
    return -1;
  int channel = 1;
  if (l->in_progress[1]) {
    channel = 1;
  } else if (l->in_progress[2]) {
    channel = 2;
    if (!l->attached) return kYield;
  } else if (readable2 > 0 && (readable1 == 0 || !l->prefer_video)) {
    if (app_source_channel_live_attach(l->client, l)) {
      l->attached = true;
      l->in_progress[2] = true;
      l->record_channel = 2;
      channel = 2;
    }
  }
  if ((channel == 2 || l->attached) && mustYield(l)) return kYield;
  l->channel = channel;
  int r = client_read(c, channel, buf, n, l->receive_timeout_ms, &got);
  if (l->attached && mustYield(l)) return kYield;
  if (got == 0 && (r == 0 || r == -3) && channel == 2 && l->frame.received == 0) backToVideo(l);
  if (got > 0 && !l->in_progress[1] && !l->in_progress[2]) {
    l->in_progress[channel] = true;
    l->record_channel = channel;
  }
  if (r == -3) return got;
  if (r < 0) return receiveError(l, channel, r);
  l->last_error = 0;
  return got;
}

// Until 32 bytes that begin with the start code are held; answers the bytes received.
int receiveHeader(Live *l) {
  int total = 0;
  for (;;) {
    size_t held = size_t(l->frame.received);
    int r = receive(l, l->head + held, int(APP_SOURCE_HEAD_SIZE - held));
    if (r < 0) return r;
    if (r == 0) return total;
    held += size_t(r);
    total += r;
    l->frame.received = held;
    size_t from = 0;
    if (held < 4) {
      if (memcmp(l->head, kStart, held) == 0) continue;
    } else if (app_source_read_u32(l->head) == APP_SOURCE_START_CODE) {
      if (l->bad_header) {
        SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_recv_head", "source.rx.header_recovered client:%llu channel:%d",
                        (unsigned long long)l->client, l->channel);
        l->bad_header = false;
      }
      if (held < APP_SOURCE_HEAD_SIZE) continue;
      app_source_head_decode(l->head, &l->frame.head);
      if (l->frame.head.len <= APP_SOURCE_MAX_LEN) return total;
      from = 1;  // a header that claims more than any record may hold is garbage
    }
    if (!l->bad_header) {
      uint8_t code[4] = {};
      memcpy(code, l->head, held < 4 ? held : 4);
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_recv_head",
                      "source.rx.bad_header client:%llu channel:%d start_code:0x%08X", (unsigned long long)l->client,
                      l->channel, app_source_read_u32(code));
      l->bad_header = true;
    }
    size_t keep = from + app_source_sync_stream(l->head + from, held - from);
    held -= keep;
    memmove(l->head, l->head + keep, held);
    memset(l->head + held, 0, APP_SOURCE_HEAD_SIZE - held);
    l->frame.received = held;
    if (held == 0) {
      backToVideo(l);
      return total;
    }
  }
}

void rejectLine(const app_source_frame_head &h, int channel) {
  SOURCE_LOG(ZR_LOG_LEVEL_DEBUG, "PLAY", kUnit, "app_source_live_check_head",
             "source->channel:%ld head->frame_no:%d head->type:%d head->timestamp:%ld head->len:%d", long(channel),
             int(h.frame_no), int(h.type), long(h.timestamp), int(h.len));
}

bool checkHead(Live *l) {
  const app_source_frame_head &h = l->frame.head;
  int kind = app_source_frame_kind(&l->frame);
  bool video = kind == APP_SOURCE_KIND_VIDEO;
  bool *keySeen;
  uint8_t *lastResolution;
  uint32_t *expected;
  if (h.version == APP_SOURCE_VERSION_SENSOR) {
    if (h.channel > 15) return false;
    SensorState &s = l->sensors[h.channel];
    keySeen = &s.key_seen;
    lastResolution = &s.last_resolution;
    expected = &s.expected;
  } else {
    int c = app_source_frame_channel(&l->frame);
    int idx = (c >= 1 && c <= 3) ? c : 0;
    keySeen = &app_source_file_key_seen(l->store)[idx];
    lastResolution = &l->last_resolution[idx];
    expected = &l->expected[idx];
  }
  if (l->record_channel == 2 && (video || !*keySeen)) {
    rejectLine(h, l->record_channel);
    return false;
  }
  if (h.streamid == 4) {
    if (!video || h.version != APP_SOURCE_VERSION_SENSOR) {
      SOURCE_LOG(ZR_LOG_LEVEL_DEBUG, "PLAY", kUnit, "app_source_live_check_head", "source->streamid:%ld",
                 long(h.streamid));
      return false;
    }
    if (!l->nvr_logged) {
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_check_head",
                      "NVR accept streamid=4 video channel:%d frame_no:%d len:%d", int(h.channel), int(h.frame_no),
                      int(h.len));
      l->nvr_logged = true;
    }
  }
  if (video && h.resolution != *lastResolution) {
    *keySeen = false;
    *lastResolution = h.resolution;
  }
  if (!*keySeen) {
    if (!app_source_type_is_key(h.type)) return false;
    *keySeen = true;
    *expected = h.frame_no + 1;
    return true;
  }
  if (video) {
    if (*expected != 0 && *expected != h.frame_no)
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_check_head",
                      "source->frame_no:%ld != head->frame_no:%d head->type:%d head->timestamp:%d head->len:%d",
                      long(*expected), int(h.frame_no), int(h.type), int(h.timestamp * 1000u + h.timestamp_ms),
                      int(h.len));
    *expected = h.frame_no + 1;
  }
  return true;
}

int yieldAudio(Live *l) {
  detach(l);
  l->frame.received = 0;
  l->in_progress[1] = l->in_progress[2] = false;
  l->channel = 1;
  l->prefer_video = true;
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_yield_audio_packet", "source.rx.yield client:%llu owner:%p channel:2",
                  (unsigned long long)l->client, (void *)l);
  return 0;
}

int fail(Live *l, uint64_t *progress) {
  detach(l);
  l->ended = true;
  app_source_file_mark_ended(l->store);
  l->frame.received = 0;
  if (progress) *progress = 0;
  return -2;
}

int load(void *kind, uint64_t *progress, uint64_t *bytes, app_source_frame **out) {
  auto *l = static_cast<Live *>(kind);
  if (l->ended) return -1;
  if (l->frame.received < APP_SOURCE_HEAD_SIZE) {
    int r = receiveHeader(l);
    if (r == kYield) return yieldAudio(l);
    if (r < 0) return fail(l, progress);
    if (bytes) *bytes += uint64_t(r);
    if (l->frame.received < APP_SOURCE_HEAD_SIZE) return 0;
  }
  uint64_t len = l->frame.head.len;
  uint64_t payloadHeld = l->frame.received - APP_SOURCE_HEAD_SIZE;
  if (payloadHeld > len) return fail(l, progress);
  if (len > 0 && payloadHeld < len) {
    if (payloadHeld == 0 && l->frame.capacity < len + APP_SOURCE_PAD &&
        !app_source_frame_reserve(&l->frame, len + APP_SOURCE_PAD))
      return fail(l, progress);
    int r = receive(l, l->frame.data + payloadHeld, int(len - payloadHeld));
    if (r == kYield) return yieldAudio(l);
    if (r < 0) return fail(l, progress);
    if (r == 0) return 0;
    l->frame.received += uint64_t(r);
    if (bytes) *bytes += uint64_t(r);
    if (l->frame.received == APP_SOURCE_HEAD_SIZE + len) memset(l->frame.data + len, 0, APP_SOURCE_PAD);
  }
  if (progress) *progress = 0;
  if (l->frame.received < APP_SOURCE_HEAD_SIZE + len) return 0;
  l->frame.received = 0;
  l->frame.head.start_code = 0;
  l->in_progress[1] = l->in_progress[2] = false;
  l->prefer_video = l->record_channel == 2;
  detach(l);
  bool accepted = checkHead(l);
  if (!l->first_logged) {
    l->first_logged = true;
    const app_source_frame_head &h = l->frame.head;
    SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_loading",
                    "source.rx.first_packet_received client:%llu channel:%d media_channel:%u version:%u type:%u len:%u "
                    "accepted:%d",
                    (unsigned long long)l->client, l->record_channel, unsigned(app_source_frame_channel(&l->frame)),
                    unsigned(h.version), unsigned(h.type), unsigned(h.len), accepted ? 1 : 0);
  }
  if (!accepted) return 0;
  if (out) *out = &l->frame;
  return 1;
}

void normalize(Live *l, app_source_frame *f) {
  app_source_frame_head &h = f->head;
  app_source_time_state &t = *app_source_file_time(l->store);
  f->time_ms = int64_t(h.timestamp) * 1000 + h.timestamp_ms;
  bool video = app_source_frame_kind(f) == APP_SOURCE_KIND_VIDEO;
  if (h.time_flag == APP_SOURCE_TIME_FLAG_CAMERA) {
    app_source_file_normalize_time(l->store, f);
  } else if (h.time_flag != APP_SOURCE_TIME_FLAG_MS && h.time_flag != APP_SOURCE_TIME_FLAG_STORED) {
    if (video) {
      app_source_clock &clock = t.video[0];
      if (h.resolution != l->norm_last_resolution) {
        l->norm_last_resolution = h.resolution;
        l->norm_expected = h.frame_no;
      }
      if (l->norm_expected != 0 && l->norm_expected != h.frame_no)
        clock.total += double(int32_t(h.frame_no - l->norm_expected)) * clock.step;
      double step = app_source_video_step(&clock, f);
      h.timestamp_ms = uint16_t(step);
      h.timestamp = app_source_round_ms(clock.total);
      clock.count++;
      clock.total += step;
      if (t.audio.total < clock.total) t.audio.total = clock.total - step;
      l->norm_expected = h.frame_no + 1;
    } else {
      double step = app_source_audio_step(&t.audio, f);
      h.timestamp_ms = uint16_t(step);
      h.timestamp = app_source_round_ms(t.audio.total);
      t.audio.total += step;
      t.audio.next_frame_no = int32_t(h.frame_no + 1);
    }
  }
  h.time_flag = APP_SOURCE_TIME_FLAG_STORED;
}

int64_t write(void *kind, app_source_frame *f) {
  auto *l = static_cast<Live *>(kind);
  normalize(l, f);
  return app_source_file_append(l->store, f);
}

int64_t read(void *kind, app_source_frame *f) { return app_source_file_read(static_cast<Live *>(kind)->store, f); }
int seek(void *kind, uint64_t offset) { return app_source_file_seek(static_cast<Live *>(kind)->store, offset); }
int rewindTime(void *kind, app_source_frame *f) {
  return app_source_file_rewind_time(static_cast<Live *>(kind)->store, f);
}
void flush(void *kind) { app_source_file_flush(static_cast<Live *>(kind)->store); }
void cancel(void *kind) { __atomic_store_n(&static_cast<Live *>(kind)->cancel, 1, __ATOMIC_RELEASE); }

void destroy(void *kind) {
  auto *l = static_cast<Live *>(kind);
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_destroy", "source:%p", (void *)l);
  detach(l);
  client_release_for_traffic(peer(l));
  app_source_file_destroy(l->store);
  app_source_live_pictures_destroy(l->pictures);
  free(l->frame.data);
  for (app_source_frame &held : l->aside) free(held.data);
  free(l);
}

}  // namespace

void *app_source_live_create(uint64_t *client, app_source_ops *ops) {
  deck_player::PeerClientRef held = deck_player::PeerClientRef::Find(client ? int64_t(*client) : 0);
  if (!held) return nullptr;
  auto *l = static_cast<Live *>(calloc(1, sizeof(Live)));
  if (!l) return nullptr;
  l->store = app_source_file_create(nullptr);
  l->pictures = app_source_live_pictures_create(kQueuedPictureBytes, kLatePicturesMs);
  if (!l->store || !l->pictures) {
    app_source_file_destroy(l->store);
    app_source_live_pictures_destroy(l->pictures);
    free(l);
    return nullptr;
  }
  l->receive_timeout_ms = kReceiveTimeoutMs;
  l->client = *client;
  l->channel = 1;
  l->prefer_video = true;
  held.release();  // dropped by destroy
  *ops = app_source_ops{load, write, read, seek, rewindTime, cancel, destroy, flush, nullptr, nullptr};
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_create", "source:%p", (void *)l);
  return l;
}

void app_source_live_release_store(void *kind) { app_source_file_release_store(static_cast<Live *>(kind)->store); }

bool app_source_live_set_picture_bytes(void *kind, uint64_t bytes) {
  auto *l = static_cast<Live *>(kind);
  app_source_live_pictures *made = app_source_live_pictures_create(bytes, kLatePicturesMs);
  if (!made) return false;
  app_source_live_pictures_destroy(std::exchange(l->pictures, made));
  return true;
}

namespace {

void setAside(Live *l, const app_source_frame *f) {
  if (l->aside_count == kAsideRecords) {  // full: the oldest makes room
    l->aside_first = (l->aside_first + 1) % kAsideRecords;
    --l->aside_count;
  }
  app_source_frame &slot = l->aside[(l->aside_first + l->aside_count) % kAsideRecords];
  if (app_source_frame_copy(&slot, f, APP_SOURCE_PAD)) ++l->aside_count;
}

void noteDropped(Live *l, int dropped) {
  if (dropped <= 0) return;
  const uint64_t before = l->late_dropped;
  l->late_dropped += uint64_t(dropped);
  // The first drop of a receiver, then one line per thousand: a starved reader drops a picture
  // group every few seconds.
  if (before == 0 || before / 1000 != l->late_dropped / 1000)
    SOURCE_FILE_LOG("PLAY", kUnit, "app_source_live_video_read",
                    "source.rx.late_pictures_dropped client:%llu dropped:%d total:%llu", (unsigned long long)l->client,
                    dropped, (unsigned long long)l->late_dropped);
}

}  // namespace

int64_t app_source_live_video_read(void *kind, app_source_frame *out, app_source_frame_tap tap, void *context) {
  auto *l = static_cast<Live *>(kind);
  // Everything the link holds now comes off it first, however many pictures wait for the reader;
  // only a reader with nothing to show waits.
  for (int n = 0; n < kDrainRecords; ++n) {
    const bool queued = !app_source_live_pictures_empty(l->pictures);
    l->receive_timeout_ms = queued ? kDrainTimeoutMs : kReceiveTimeoutMs;
    uint64_t progress = 0, bytes = 0;
    app_source_frame *f = nullptr;
    int r = load(l, &progress, &bytes, &f);
    l->receive_timeout_ms = kReceiveTimeoutMs;
    if (r < 0) return r;
    if (r == 0) {
      if (queued) break;
      return 0;
    }
    normalize(l, f);
    if (f->head.len == 0) return -1;
    // Whatever comes off the link is handed on as it comes: a recording holds every record the
    // camera sent, in time, however far the reader is behind.
    if (tap) tap(context, f);
    if (app_source_frame_kind(f) != APP_SOURCE_KIND_VIDEO) {
      setAside(l, f);
      if (!queued) return 0;  // the sound's turn comes before the next wait
      continue;
    }
    const int dropped = app_source_live_pictures_push(l->pictures, f);
    if (dropped < 0) return -1;
    noteDropped(l, dropped);
  }
  if (!app_source_live_pictures_pop(l->pictures, out, APP_SOURCE_PAD))
    return app_source_live_pictures_empty(l->pictures) ? 0 : -1;
  return out->head.len;
}

int64_t app_source_live_voice_read(void *kind, app_source_frame *out) {
  auto *l = static_cast<Live *>(kind);
  if (l->aside_count == 0) return 0;
  const app_source_frame &oldest = l->aside[l->aside_first];
  l->aside_first = (l->aside_first + 1) % kAsideRecords;
  --l->aside_count;
  if (!app_source_frame_copy(out, &oldest, APP_SOURCE_PAD)) return 0;
  return out->head.len;
}

int app_source_live_send_frame(void *kind, int channel, const app_source_frame *frame) {
  auto *l = static_cast<Live *>(kind);
  if (!frame->data || frame->capacity == 0) return -1;
  PeerClient *c = peer(l);
  int waiting = 0, readable = 0;
  int8_t check = client_check_buffer(c, channel, &waiting, &readable);
  if (check != 0) return check;
  if (waiting >= kTalkQueueLimit) return 0;
  uint8_t head[APP_SOURCE_HEAD_SIZE];
  app_source_head_encode(&frame->head, head);
  int r = client_write(c, channel, head, APP_SOURCE_HEAD_SIZE, 20);
  if (r != APP_SOURCE_HEAD_SIZE) return r;
  int p = client_write(c, channel, frame->data, frame->head.len, 1000);
  if (p < 0) return p;  // a failed payload is a failure, whatever the header did
  return p + APP_SOURCE_HEAD_SIZE;
}
