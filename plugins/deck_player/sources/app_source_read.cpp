// Readers of a source's store (video, audio, multi-channel cursors) and seeking by marks.
#include "app_source_internal.h"

#include "app_source_log.h"

#include <string.h>
#include <time.h>

namespace {

const char *const kUnit = "app_source";

// Holds read_mutex for one scope. The store has a single read position that the video, audio and
// multi-channel cursors share, so a seek and the reads that follow it must stay inside one such
// scope.
struct ReadLock {
  explicit ReadLock(app_source *s) : s_(s) { pthread_mutex_lock(&s_->read_mutex); }
  ~ReadLock() { pthread_mutex_unlock(&s_->read_mutex); }
  app_source *s_;
};

// The monotonic clock is used so that a change of the wall clock can neither stretch nor cut short
// the time limit in app_source_voice_read.
int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void logVideoEnd(app_source *s, int64_t result, uint64_t offset) {
  int64_t now = app_source_now_ms();
  // A reader that polls at the end of the store gets the same result again and again; a repeat
  // within one second is not logged, while a different result is logged at once.
  if (result == s->last_end_result && now - s->last_end_ms < 1000) return;
  s->last_end_result = result;
  s->last_end_ms = now;
  SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_video_read",
                  "[NVR_TRACE][SOURCE] video_read_end source=%p ret:%lld offset:%zu load_done:%d load_state:%u",
                  (void *)s, (long long)result, size_t(offset), __atomic_load_n(&s->load_done, __ATOMIC_ACQUIRE),
                  __atomic_load_n(&s->load_state, __ATOMIC_ACQUIRE));
}

// Reads from the video cursor until a video record that `want` accepts.
int64_t readVideo(app_source *s, app_source_frame *frame, bool mainOnly) {
  if (!s || !frame || !s->ops.read || !s->ops.seek) return -1;
  ReadLock lock(s);
  // Other readers leave the store at their own positions, so the video cursor is restored before
  // the first read.
  s->ops.seek(s->kind_object, s->video_cursor);
  for (;;) {
    int64_t r = s->ops.read(s->kind_object, frame);
    if (r <= 0) {
      // Zero or a negative result goes back unchanged and the cursor stays behind the last whole
      // record, so a later call resumes there.
      logVideoEnd(s, r, s->video_cursor);
      return r;
    }
    // Skipped records count too, so the next call does not go over them again. From 1000, an audio
    // record of 200 bytes and a video record of 5000 leave the cursor at 6200, and 5000 is
    // returned.
    s->video_cursor += uint64_t(r);
    if (app_source_frame_kind(frame) == APP_SOURCE_KIND_VIDEO && (!mainOnly || app_source_frame_channel(frame) == 0))
      return r;
  }
}

// Sets all three cursors in one hold of read_mutex, so no reader finds sound and picture at
// different places. The caller must have checked ops.seek.
void moveCursors(app_source *s, uint64_t offset) {
  ReadLock lock(s);
  s->ops.seek(s->kind_object, offset);
  s->video_cursor = s->audio_cursor = s->multi_cursor = offset;
  // The held-back record belongs to the old position; left set, it would be the first one handed
  // out after the seek.
  s->pending_set = false;
}

}  // namespace

int64_t app_source_video_read(app_source *s, app_source_frame *frame) { return readVideo(s, frame, false); }

int64_t app_source_video_read_main(app_source *s, app_source_frame *frame) { return readVideo(s, frame, true); }

// Returns 1 when the cursor moved, 0 when there is no newer key frame to go to, -1 for a null
// source.
int app_source_video_skip_to_newest_key(app_source *s) {
  if (!s) return -1;
  pthread_mutex_lock(&s->data_mutex);
  // Copied out so that data_mutex is released before read_mutex is taken; the two are not nested
  // here.
  const uint64_t newest = s->newest_main_key;
  pthread_mutex_unlock(&s->data_mutex);
  // The field holds the offset plus one, which leaves 0 free to mean that no key frame is known: 1
  // stands for offset 0, 5001 for offset 5000.
  if (newest == 0) return 0;
  ReadLock lock(s);
  // The skip only goes forward. With 5001 stored and the cursor already at 5000 nothing moves.
  if (newest - 1 <= s->video_cursor) return 0;
  s->video_cursor = newest - 1;
  // The sound behind it goes too, so that it stays with the picture.
  if (s->audio_cursor < s->video_cursor) s->audio_cursor = s->video_cursor;
  return 1;
}

namespace {

// The source's tap, for the records a pull-mode live source takes off the link.
void tapArriving(void *context, const app_source_frame *frame) {
  auto *s = static_cast<app_source *>(context);
  // The tap runs with tap_mutex held, on the thread that is reading, so it should be quick and
  // must not call back into code that locks tap_mutex.
  pthread_mutex_lock(&s->tap_mutex);
  if (s->tap) s->tap(s->tap_context, frame);
  pthread_mutex_unlock(&s->tap_mutex);
}

}  // namespace

int64_t app_source_video_read_live(app_source *s, app_source_frame *frame) {
  if (!s || !frame) return -1;
  // A live source is read by its own reader, past the store's video cursor, with tapArriving and
  // the source as its context; other kinds take the cursor path.
  if (s->kind == APP_SOURCE_KIND_LIVE) return app_source_live_video_read(s->kind_object, frame, &tapArriving, s);
  return app_source_video_read(s, frame);
}

int64_t app_source_voice_read(app_source *s, app_source_frame *frame) {
  if (!s || !frame || !s->ops.read || !s->ops.seek) return -1;
  // Taken before the lock, so time spent waiting for another reader counts towards the limit
  // below.
  int64_t began = monotonicMs();
  ReadLock lock(s);
  s->ops.seek(s->kind_object, s->audio_cursor);
  for (;;) {
    int64_t r = s->ops.read(s->kind_object, frame);
    if (r <= 0) return r;
    s->audio_cursor += uint64_t(r);
    if (app_source_frame_kind(frame) == APP_SOURCE_KIND_AUDIO) return r;
    // Skipping records that are not audio ends after more than 9 ms with 0, the same answer as
    // having no data. The cursor has kept up, so the next call goes on from the record reached.
    if (monotonicMs() - began > 9) return 0;
  }
}

int64_t app_source_voice_read_live(app_source *s, app_source_frame *frame) {
  if (!s || !frame) return -1;
  if (s->kind == APP_SOURCE_KIND_LIVE) return app_source_live_voice_read(s->kind_object, frame);
  return app_source_voice_read(s, frame);
}

void app_source_video_read_channels(app_source *s, app_source_frame *frames, int64_t *results, int count) {
  if (!s || !frames || !results || count < 1 || count > 8) return;
  // Zero marks a channel as not yet filled; the end-of-data loop and the duplicate test below both
  // rely on it.
  for (int i = 0; i < count; ++i) results[i] = 0;
  ReadLock lock(s);
  if (!s->ops.read || !s->ops.seek || s->ops.seek(s->kind_object, s->multi_cursor) < 0) {
    for (int i = 0; i < count; ++i) results[i] = -1;
    return;
  }
  int filled = 0;
  // At most 256 records are looked at, so a channel that never sends cannot keep the read lock
  // through the whole store. Its result then stays 0.
  for (int n = 0; n < 256 && filled < count; ++n) {
    int64_t size;
    if (s->pending_set) {
      // A held-back record was added to multi_cursor when it was read, so here its size is only
      // worked out for the result and not added again.
      size = int64_t(app_source_frame_record_size(&s->pending));
    } else {
      size = s->ops.read(s->kind_object, &s->pending);
      if (size <= 0) {
        // Channels already filled keep their sizes. With three channels, 900 bytes found for
        // channel 0 and an end result of -1, the results are 900, -1, -1.
        for (int i = 0; i < count; ++i)
          if (results[i] == 0) results[i] = size;
        return;
      }
      s->multi_cursor += uint64_t(size);
    }
    s->pending_set = false;
    if (app_source_frame_kind(&s->pending) != APP_SOURCE_KIND_VIDEO) continue;
    int c = app_source_frame_channel(&s->pending);
    if (c >= count) continue;
    // A second record for a filled channel starts the next round and is kept for the next call.
    // For channels arriving as 0, 1, 0 with a count of 3, this call returns 0 and 1 and the next
    // one begins with the second 0.
    if (results[c] > 0) {
      s->pending_set = true;
      return;
    }
    // The two structures trade contents, so the caller's old frame becomes the one the next read
    // fills, and no record is held in both places.
    app_source_frame swap = frames[c];
    frames[c] = s->pending;
    s->pending = swap;
    results[c] = size;
    ++filled;
  }
}

int app_source_send_frame(app_source *s, int channel, const app_source_frame *frame) {
  if (!s || !frame || s->kind != APP_SOURCE_KIND_LIVE) return -1;
  return app_source_live_send_frame(s->kind_object, channel, frame);
}

int app_source_save_as(app_source *s, FILE *file) {
  if (s && file && s->ops.save_as) return s->ops.save_as(s->kind_object, file);
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_save_as", "save_as unsupported source:%lld type:%d",
                  s ? (long long)(intptr_t)s : -1LL, s ? s->kind : -1);
  return -1;
}

int app_source_close_cache(app_source *s) {
  if (!s) return -1;
  if (s->kind == APP_SOURCE_KIND_NETWORK) return app_source_network_close_cache(s->kind_object);
  if (s->kind == APP_SOURCE_KIND_FFMPEG) {
    // The loader writes the cache inside its load step, holding the data mutex, and that step
    // may be blocked in the demuxer on a stalled server for its whole time-out and reconnects:
    // the read is interrupted rather than waited for (a cache handed over unfinished ends the
    // download; what was read so far stays readable).
    pthread_mutex_lock(&s->state_mutex);
    const bool loading = s->loader_alive;
    pthread_mutex_unlock(&s->state_mutex);
    // The cancel must come before data_mutex is locked: the loader holds that mutex during its
    // step, and locking first would wait for the very read that is to be interrupted.
    if (loading && s->ops.cancel) s->ops.cancel(s->kind_object);
    pthread_mutex_lock(&s->data_mutex);
    int r = app_source_ffmpeg_close_cache(s->kind_object);
    pthread_mutex_unlock(&s->data_mutex);
    return r;
  }
  return 0;
}

int app_source_set_interleaved_count(app_source *s, int count) {
  if (!s || s->kind != APP_SOURCE_KIND_FFMPEG) return -1;
  pthread_mutex_lock(&s->data_mutex);
  s->interleaved_count = count <= 0 ? 1 : count;
  app_source_ffmpeg_set_interleaved_count(s->kind_object, count);
  pthread_mutex_unlock(&s->data_mutex);
  return 0;
}

int app_source_video_track_count(app_source *s) {
  if (!s || s->kind != APP_SOURCE_KIND_FFMPEG) return 0;
  return app_source_ffmpeg_video_track_count(s->kind_object);
}

// Returns the time of the mark it moved to, 0 for a time-line source, or -1 when no mark is found.
// The channel and key matter only to a time-line source.
int64_t app_source_seek(app_source *s, uint32_t second, int channel, int key) {
  if (!s || !s->ops.seek) return -1;
  if (s->kind == APP_SOURCE_KIND_TIME_LINE) {
    // The camera serves the new segment; the store starts again empty, time again at 0.
    pthread_mutex_lock(&s->data_mutex);
    s->duration = 0;
    s->ops.seek(s->kind_object, 0);
    app_source_time_line_change(s->kind_object, channel, key);
    // Here read_mutex is taken inside data_mutex; code that needs both must keep this order, or
    // two threads can block each other.
    pthread_mutex_lock(&s->read_mutex);
    s->video_cursor = s->audio_cursor = s->multi_cursor = 0;
    s->pending_set = false;
    pthread_mutex_unlock(&s->read_mutex);
    // Raised after the cursors are back at 0, with release order, so a thread that sees the flag
    // with an acquire load also sees the reset.
    __atomic_store_n(&s->reset_time_base, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&s->data_mutex);
    return 0;
  }
  app_source_mark found;
  {
    // The loader grows the mark lists under the data mutex.
    pthread_mutex_lock(&s->data_mutex);
    // Marks are looked up in milliseconds, so second 12 becomes 12000. A second at or past the
    // duration finds nothing.
    const app_source_mark *mark = second < s->duration ? app_source_mark_find(s->marks, second * 1000u) : nullptr;
    // Copied under the lock, because the list may grow afterwards and the pointer may then no
    // longer lead to the mark. After the unlock the pointer is only compared with null.
    if (mark) found = *mark;
    pthread_mutex_unlock(&s->data_mutex);
    if (!mark) return -1;
  }
  moveCursors(s, found.offset);
  return found.time;
}

// Unlike app_source_seek, this looks for a mark of the given channel, and for a time-line source
// it returns 0 without moving anything.
int64_t app_source_seek_2(app_source *s, uint32_t second, int channel) {
  if (!s) {
    SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_seek_2",
                    "[NVR_TRACE][SOURCE] seek reject null timestamp:%u channel:%u", second, unsigned(channel));
    return -1;
  }
  if (s->kind == APP_SOURCE_KIND_TIME_LINE) return 0;
  if (second >= s->duration) {
    SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_seek_2",
                    "[NVR_TRACE][SOURCE] seek reject range source=%p timestamp:%u duration:%u channel:%u", (void *)s,
                    second, s->duration, unsigned(channel));
    return -1;
  }
  app_source_mark found = {};
  pthread_mutex_lock(&s->data_mutex);
  const app_source_mark *mark = app_source_mark_find_channel(s->marks, second * 1000u, channel);
  if (mark) found = *mark;
  pthread_mutex_unlock(&s->data_mutex);
  if (!mark || !s->ops.seek) {
    SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_seek_2",
                    "[NVR_TRACE][SOURCE] seek reject mark_missing source=%p timestamp:%u channel:%u", (void *)s, second,
                    unsigned(channel));
    return -1;
  }
  moveCursors(s, found.offset);
  SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_seek_2",
                  "[NVR_TRACE][SOURCE] seek success source=%p timestamp:%u channel:%u mark_timestamp:%u offset:%llu",
                  (void *)s, second, unsigned(channel), found.time, (unsigned long long)found.offset);
  return found.time;
}
