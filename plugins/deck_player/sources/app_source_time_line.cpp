// Kind 4: replay segments that a camera or recorder streams on data channels 2 and 3 after the
// engine asked for a time range, each framed by a start marker carrying the request's key and an
// end marker; the records of the selected channel are delivered, the other's dropped. It can also
// download a recording arriving on channel 4 into a file. Channels 2 and 3 are held under the
// time-line lease from the start until the loader ends.
#include "app_source_channel_lease.h"
#include "app_source_internal.h"
#include "app_source_log.h"
#include "app_source_stream.h"

#include "client/client_io.h"
#include "client/peer_client.h"
#include "peer_client_ref.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const char *const kUnit = "app_source_time_line";
// These two values replace the record count or timestamp in the progress once a download has
// ended.
const uint64_t kDownloadDone = 0x0FFFFFFF;
const uint64_t kDownloadWriteFailed = 0x1FFFFFFF;

struct Slot {
  app_source_rx rx;
  int channel;
  bool open;  // inside a segment: after its start marker ("NVR": its first record) and before its end
};

// Owns the store, the download file, the slot buffers and one reference on the client; destroy
// gives them all back.
struct TimeLine {
  uint64_t client;
  app_source_file *store;
  FILE *download;
  Slot slots[3];  // channels 2, 3 and 4
  bool downloading;
  int32_t selected;
  int32_t key;
  // Set for the name "NVR": records are delivered without a start marker, and a start marker is
  // accepted whatever its key.
  bool nvr;
  uint64_t downloaded;
  int cancel;  // atomic
  // Clocks for rewriting the times of downloaded records, zeroed when a download starts.
  app_source_time_state renumber;
  // 2 stores the records with their received times; any other value renumbers them.
  int32_t download_mode;
  int lease_held;  // atomic: the loader takes it, stop and destroy give it back
  // Kept between calls so that a step which completes no record still reports the last value.
  uint64_t download_progress;
  bool download_failed;
};

PeerClient *peer(const TimeLine *t) { return reinterpret_cast<PeerClient *>(static_cast<uintptr_t>(t->client)); }
bool cancelled(TimeLine *t) { return __atomic_load_n(&t->cancel, __ATOMIC_ACQUIRE) != 0; }

struct Receive {
  TimeLine *t;
  int channel;
};

// Never blocks on an idle channel: the buffer check comes first.
int receive(void *context, uint8_t *buf, int n) {
  auto *r = static_cast<Receive *>(context);
  // Cancelling looks like a failed link to the callers, so they take the same cleanup path.
  if (cancelled(r->t)) return -1;
  PeerClient *p = peer(r->t);
  int writeSize = 0, readSize = 0;
  if (client_check_buffer(p, r->channel, &writeSize, &readSize) < 0) return -1;
  if (readSize <= 0) return 0;
  int got = 0;
  int rc = client_read(p, r->channel, buf, n, 100, &got);
  // An answer of -3 is no failure here: whatever arrived is returned, possibly 0 bytes, and the
  // record continues on the next call.
  if (rc >= 0 || rc == -3) return got;
  return -1;
}

// Afterwards records are dropped until a new start marker (not needed for "NVR") and then a key
// record arrive. Slot.open is left alone, because it describes the link and not the delivery.
void clearSlotFlags(Slot &s) {
  s.rx.frame.segment_started = 0;
  s.rx.frame.key_seen = 0;
}

Slot &slotOf(TimeLine *t, int channel) { return t->slots[channel == 2 ? 0 : 1]; }

// Leaves the record in progress untouched: dropping it halfway through a payload would make the
// remaining bytes be parsed as a header.
void select(TimeLine *t, int channel, int key, const char *fn) {
  t->selected = channel;
  t->key = key;
  SOURCE_LOG(ZR_LOG_LEVEL_DEBUG, "TL", kUnit, fn, "change ch:%d key:%d", channel, key);
  clearSlotFlags(slotOf(t, channel));
}

// A receive failure: inside a segment the replay was cut (2), outside it the link just ended (1).
int endSegments(TimeLine *t, Slot &s) {
  // Taken before open is cleared below, as it decides the answer.
  bool cut = s.open;
  app_source_file_mark_ended(t->store);
  app_source_rx_clear(&s.rx);
  clearSlotFlags(s);
  s.open = false;
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_load", "clientPtr:%ld channel:%d done", (long)t->client,
                  s.channel);
  return cut ? -2 : -1;
}

// Advances one channel by at most one record. Answers 1 with *out set, 0 when there is nothing to
// deliver, -1 or -2 when the link ended, -4 at a segment's end and -5 at its start. A partly
// received record is resumed by the next call.
int segmentStep(TimeLine *t, Slot &s, app_source_frame **out) {
  app_source_rx &rx = s.rx;
  Receive ctx{t, s.channel};
  if (rx.frame.received < APP_SOURCE_HEAD_SIZE) {
    int r = app_source_rx_head(&rx, receive, &ctx, t->client, kUnit, "app_source_time_line_process_head");
    if (r < 0) return endSegments(t, s);
    if (rx.frame.received < APP_SOURCE_HEAD_SIZE) return 0;
    const app_source_frame_head &h = rx.frame.head;
    if (h.type == APP_SOURCE_TYPE_SEGMENT_END) {
      bool started = rx.frame.segment_started != 0;
      // Copied first because h refers to the header that the clear below zeroes. A marker is used
      // up as a bare header; no payload is read for it.
      uint32_t timestamp = h.timestamp;
      app_source_rx_clear(&rx);
      // An end without an accepted start, for instance after select cleared the flag, is not
      // reported.
      if (!started) return 0;
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_load", "clientPtr:%ld channle:%d timestamp:%ld 0x64 done",
                      (long)t->client, s.channel, (long)timestamp);
      rx.frame.segment_started = 0;
      s.open = false;
      return -4;
    }
    if (h.type == APP_SOURCE_TYPE_SEGMENT_START) {
      // The camera writes the request's key as its low 16 bits.
      int16_t key = int16_t(h.reserved30);
      app_source_rx_clear(&rx);
      // Both keys are compared as signed 16-bit values: a request key of 70000 becomes 4464 and
      // matches a marker carrying 4464. A marker key of 0 fits every request.
      if (key != 0 && key != int16_t(uint16_t(t->key & 0xFFFF)) && !t->nvr) return 0;  // a marker of another request
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_load", "clientPtr:%ld channle:%d key:%d,%d 0x63 start",
                      (long)t->client, s.channel, int(key), int(t->key));
      rx.frame.segment_started = 1;
      s.open = true;
      return -5;
    }
  }
  int r = app_source_rx_payload(&rx, receive, &ctx);
  // A payload buffer that cannot be allocated (-100) ends the segment just like a failed receive.
  if (r < 0) return endSegments(t, s);
  if (!app_source_rx_complete(&rx)) return 0;
  // Makes room for the next header while the decoded header and payload stay in place. *out points
  // into this slot, so the frame holds only until the next load.
  rx.frame.received = 0;
  rx.frame.head.start_code = 0;
  // Tested only after the whole payload was read, so that dropped records do not put the byte
  // stream out of step.
  if (!rx.frame.segment_started && !t->nvr) return 0;
  if (t->nvr) s.open = true;
  // Records ahead of the first key record are dropped, whatever they carry.
  if (!rx.frame.key_seen) {
    if (!app_source_type_is_key(rx.frame.head.type)) return 0;
    rx.frame.key_seen = 1;
  }
  *out = &rx.frame;
  return 1;
}

// A downloaded record's new times: counted from the download's start, no 8-byte time.
void renumber(TimeLine *t, app_source_frame_head &h, const app_source_frame &f) {
  h.time_flag = 0;
  app_source_time_state &st = t->renumber;
  int kind = app_source_frame_kind(&f);
  if (kind == APP_SOURCE_KIND_VIDEO) {
    int channel = app_source_frame_channel(&f);
    // Channels 0, 1 and 3 have their own clocks; all other numbers share index 2.
    int index = channel == 0 ? 0 : channel == 1 ? 1 : channel == 3 ? 3 : 2;
    app_source_clock &clock = st.video[index];
    double step = app_source_video_step(&clock, &f);
    h.timestamp_ms = uint16_t(step);
    // The record gets the clock's value before its own step is added: with total 80, count 2 and a
    // step of 40 it is stored at 80 as number 2, and the clock moves on to 120 and 3. The total
    // keeps the step's fraction, which timestamp_ms loses.
    h.timestamp = app_source_round_ms(clock.total);
    h.frame_no = uint32_t(clock.count);
    clock.count++;
    clock.total += step;
    // Only index 0 pulls the audio clock along. If audio stands at 70 when a picture covering 80
    // to 120 is stored, audio is set to 80, that picture's time.
    if (index == 0 && st.audio.total < clock.total) st.audio.total = clock.total - step;
  } else if (kind == APP_SOURCE_KIND_AUDIO) {
    double step = app_source_audio_step(&st.audio, &f);
    h.timestamp_ms = uint16_t(step);
    h.timestamp = app_source_round_ms(st.audio.total);
    h.frame_no = uint32_t(st.audio.next_frame_no);
    st.audio.total += step;
    st.audio.next_frame_no++;
  }
}

// The counterpart of segmentStep for channel 4, with the same answers except that a start marker
// gives 0 and its key is not compared. *bytes grows by everything received, including dropped
// records.
int downloadStep(TimeLine *t, uint64_t *progress, uint64_t *bytes, app_source_frame **out) {
  Slot &s = t->slots[2];
  app_source_rx &rx = s.rx;
  Receive ctx{t, 4};
  *progress = t->download_progress;
  if (rx.frame.received < APP_SOURCE_HEAD_SIZE) {
    int r = app_source_rx_head(&rx, receive, &ctx, t->client, kUnit, "app_source_time_line_process_head");
    if (r < 0) {
      // segment_started is enough to tell a cut here, because select never touches this slot.
      bool cut = rx.frame.segment_started != 0;
      app_source_rx_clear(&rx);
      clearSlotFlags(s);
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_download", "clientPtr:%ld channel:%d done", (long)t->client,
                      4);
      return cut ? -2 : -1;
    }
    if (bytes) *bytes += uint64_t(r);
    if (rx.frame.received < APP_SOURCE_HEAD_SIZE) return 0;
    const app_source_frame_head &h = rx.frame.head;
    if (h.type == APP_SOURCE_TYPE_SEGMENT_END) {
      bool started = rx.frame.segment_started != 0;
      uint32_t timestamp = h.timestamp;
      app_source_rx_clear(&rx);
      if (!started) return 0;
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_download",
                      "clientPtr:%ld channle:%d timestamp:%ld 0x64 done", (long)t->client, 4, (long)timestamp);
      // Stored as well as reported, so later calls keep answering "done" until another start
      // marker resets it.
      t->download_progress = *progress = kDownloadDone;
      clearSlotFlags(s);
      return -4;
    }
    if (h.type == APP_SOURCE_TYPE_SEGMENT_START) {
      app_source_rx_clear(&rx);
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_download", "clientPtr:%ld channle:%d 0x63 start",
                      (long)t->client, 4);
      // Only the count restarts. The renumbering clocks run on, so a further segment in the same
      // download continues the file's time line.
      t->downloaded = 0;
      t->download_progress = *progress = 0;
      rx.frame.segment_started = 1;
      return 0;
    }
  }
  int r = app_source_rx_payload(&rx, receive, &ctx);
  if (r < 0) {
    bool cut = rx.frame.segment_started != 0;
    app_source_rx_clear(&rx);
    clearSlotFlags(s);
    SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_download", "clientPtr:%ld channel:%d done", (long)t->client,
                    4);
    return cut ? -2 : -1;
  }
  if (bytes) *bytes += uint64_t(r);
  if (!app_source_rx_complete(&rx)) return 0;
  rx.frame.received = 0;
  rx.frame.head.start_code = 0;
  if (!rx.frame.segment_started) return 0;
  if (!rx.frame.key_seen) {
    if (!app_source_type_is_key(rx.frame.head.type)) return 0;
    rx.frame.key_seen = 1;
  }
  if (t->download) {
    // A copy is changed, so the frame handed out through *out keeps its received times.
    app_source_frame_head h = rx.frame.head;
    h.start_code = APP_SOURCE_START_CODE;  // every stored header carries it
    // In mode 2 the progress is the timestamp of the record being stored; otherwise it is the
    // number of records, 3 for the third.
    if (t->download_mode == 2) {
      t->download_progress = h.timestamp;
    } else {
      renumber(t, h, rx.frame);
      t->download_progress = ++t->downloaded;
    }
    uint8_t head[APP_SOURCE_HEAD_SIZE];
    app_source_head_encode(&h, head);
    size_t len = rx.frame.head.len;
    if (fwrite(head, 1, sizeof head, t->download) != sizeof head ||
        (len > 0 && fwrite(rx.frame.data, 1, len, t->download) != len)) {
      // A download with a hole is of no use: it ends as failed.
      t->download_failed = true;
      t->download_progress = *progress = kDownloadWriteFailed;
      return -2;
    }
    *progress = t->download_progress;
  }
  *out = &rx.frame;
  return 1;
}

// The exchange lets only the caller that finds 1 release the lease, so repeated calls do not
// release it twice.
void giveLeaseBack(TimeLine *t) {
  if (__atomic_exchange_n(&t->lease_held, 0, __ATOMIC_ACQ_REL)) app_source_channel_timeline_release(t->client, t);
}

// One pass of the loader: cancel check, lease, then one step on the download or on both replay
// channels. An answer of 0 means call again.
int load(void *kind, uint64_t *progress, uint64_t *bytes, app_source_frame **out) {
  auto *t = static_cast<TimeLine *>(kind);
  if (cancelled(t)) return -1;
  // A download reads channel 4, which the lease does not cover, so it goes ahead without one.
  if (!t->downloading && !__atomic_load_n(&t->lease_held, __ATOMIC_ACQUIRE)) {
    // 1 means granted and a negative answer refused; 0 means still waiting, and the claim is
    // repeated on the next pass.
    int c = app_source_channel_timeline_claim(t->client, t);
    if (c == 1) {
      __atomic_store_n(&t->lease_held, 1, __ATOMIC_RELEASE);
    } else if (c < 0) {
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_load", "source.rx.reject client:%llu owner:%p channels:2,3",
                      (unsigned long long)t->client, (void *)t);
      return -1;
    } else {
      usleep(10 * 1000);
      return 0;
    }
  }
  int result;
  if (t->downloading) {
    result = downloadStep(t, progress, bytes, out);
  } else {
    app_source_frame *f2 = nullptr, *f3 = nullptr;
    // Both channels are read whichever is selected, so the other one is drained and its markers
    // are followed too.
    int r2 = segmentStep(t, t->slots[0], &f2);
    // Over interface version 3 the link carries channels 0 to 2 only.
    int r3 = client_interface_version(peer(t)) == 3 ? 0 : segmentStep(t, t->slots[1], &f3);
    // With channel 3 selected on interface version 3, r3 stays 0 and f3 null, so nothing is
    // delivered.
    result = t->selected == 2 ? r2 : r3;
    *out = t->selected == 2 ? f2 : f3;
  }
  // Each pass handles at most one record per channel, so this pause limits delivery to about 100
  // records a second.
  usleep(10 * 1000);
  return result;
}

// These operations work on the store alone and never touch the link.
int64_t write(void *k, app_source_frame *f) { return app_source_file_write(static_cast<TimeLine *>(k)->store, f); }
int64_t read(void *k, app_source_frame *f) { return app_source_file_read(static_cast<TimeLine *>(k)->store, f); }
int seek(void *k, uint64_t offset) { return app_source_file_seek(static_cast<TimeLine *>(k)->store, offset); }
int rewindTime(void *k, app_source_frame *f) {
  return app_source_file_rewind_time(static_cast<TimeLine *>(k)->store, f);
}
void flush(void *k) { app_source_file_flush(static_cast<TimeLine *>(k)->store); }
int saveAs(void *k, FILE *file) { return app_source_file_save_as(static_cast<TimeLine *>(k)->store, file); }
// Nothing here sets the flag back, so a cancelled source cannot load again.
void cancel(void *k) { __atomic_store_n(&static_cast<TimeLine *>(k)->cancel, 1, __ATOMIC_RELEASE); }

// Frames handed out by load point into the slots freed here and must no longer be in use. The
// lease goes back while the client reference is still held.
void destroy(void *k) {
  auto *t = static_cast<TimeLine *>(k);
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_destroy", "source:%p", (void *)t);
  giveLeaseBack(t);
  // Closes a download that was never finished; finishing one sets the pointer to null, so it is
  // not closed twice.
  if (t->download) {
    fflush(t->download);
    fclose(t->download);
  }
  client_release_for_traffic(peer(t));
  app_source_file_destroy(t->store);
  for (Slot &s : t->slots) free(s.rx.frame.data);
  free(t);
}

}  // namespace

void *app_source_time_line_create(uint64_t *client, const char *name, app_source_ops *ops) {
  deck_player::PeerClientRef held = deck_player::PeerClientRef::Find(client ? int64_t(*client) : 0);
  if (!held) return nullptr;
  // The zeroed memory matters: no lease, no cancel, and null slot buffers of capacity 0, so the
  // first payload allocates one.
  auto *t = static_cast<TimeLine *>(calloc(1, sizeof(TimeLine)));
  if (!t) return nullptr;
  t->store = app_source_file_create(nullptr);
  if (!t->store) {
    free(t);
    return nullptr;
  }
  t->client = *client;
  t->selected = 2;
  t->nvr = name && strcmp(name, "NVR") == 0;
  t->slots[0].channel = 2;
  t->slots[1].channel = 3;
  t->slots[2].channel = 4;
  held.release();  // dropped by destroy
  *ops = app_source_ops{load, write, read, seek, rewindTime, cancel, destroy, flush, saveAs, nullptr};
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_create", "source:%p", (void *)t);
  return t;
}

// Claims the lease ahead of the first load without waiting: 1 when it is held or not needed, 0
// while the claim is pending, negative when refused. Repeated calls are harmless.
int app_source_time_line_prepare(void *kind) {
  auto *t = static_cast<TimeLine *>(kind);
  if (cancelled(t)) return -1;
  if (t->downloading || __atomic_load_n(&t->lease_held, __ATOMIC_ACQUIRE)) return 1;
  int c = app_source_channel_timeline_claim(t->client, t);
  if (c == 1) {
    __atomic_store_n(&t->lease_held, 1, __ATOMIC_RELEASE);
  } else if (c < 0) {
    SOURCE_FILE_LOG("PLAY", kUnit, "app_source_time_line_prepare_receiver",
                    "source.rx.reject client:%llu owner:%p channels:2,3", (unsigned long long)t->client, (void *)t);
  }
  return c;
}

// Releases even when lease_held is 0, unlike giveLeaseBack, because a pending claim has not set
// it. A later load claims again unless the source was cancelled.
void app_source_time_line_release(void *kind) {
  auto *t = static_cast<TimeLine *>(kind);
  // A claim still waiting for the live source's yield is withdrawn too.
  __atomic_store_n(&t->lease_held, 0, __ATOMIC_RELEASE);
  app_source_channel_timeline_release(t->client, t);
}

void app_source_time_line_channel(void *kind, int channel, int key) {
  select(static_cast<TimeLine *>(kind), channel, key, "app_source_time_line_channel");
}

// Resets the store in addition to switching, whereas app_source_time_line_channel keeps what it
// holds.
void app_source_time_line_change(void *kind, int channel, int key) {
  auto *t = static_cast<TimeLine *>(kind);
  select(t, channel, key, "app_source_time_line_change");
  app_source_file_reset(t->store);
}

// The mode is read for every stored record, so set it before the records arrive; changing it
// midway mixes received and renumbered times in one file.
int app_source_time_line_set_download_mode(void *kind, int mode) {
  auto *t = static_cast<TimeLine *>(kind);
  if (!t->store) return -1;
  t->download_mode = mode;
  return 0;
}

// Takes ownership of the file only when it answers 0; after -1 the caller still has to close it.
int app_source_time_line_start_download(void *kind, FILE *file) {
  auto *t = static_cast<TimeLine *>(kind);
  if (!file || t->downloading) return -1;
  t->download = file;
  t->downloaded = 0;
  t->download_progress = 0;
  t->download_failed = false;
  memset(&t->renumber, 0, sizeof t->renumber);
  // Set last, since it turns load towards channel 4, which uses the file and clocks prepared
  // above.
  t->downloading = true;
  return 0;
}

// Closes the file and turns load back to channels 2 and 3, for which it needs the lease. The last
// progress value is kept.
int app_source_time_line_finish_download(void *kind) {
  auto *t = static_cast<TimeLine *>(kind);
  if (!t->downloading) return -1;
  t->downloading = false;
  t->downloaded = 0;
  if (t->download) {
    fflush(t->download);
    fclose(t->download);
    t->download = nullptr;
  }
  return 0;
}
