/*
 * Queues frame records in a temporary file: append adds at the end, and read follows at its own
 * offset without waiting for data. An optional input file is parsed by load, one record at a time,
 * into a single reused frame that a caller can hand to write. Write gives the frame a running time
 * from the store's clocks, marks it as stored and appends it. The ended flag tells a reader
 * whether an empty queue means "not yet" or "no more". The clocks are advanced without a lock, so
 * frames must be written by one thread at a time.
 */
#include "app_source_file.h"

#include "app_source_log.h"
#include "app_voice_coder.h"

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// input_mutex covers reading the input and filling parse; store_mutex covers the temporary file,
// both its offsets and ended.
struct app_source_file {
  FILE *input;
  uint64_t input_size;
  // Input position for the progress figure; load sets it to input_size at the end or on an error.
  uint64_t consumed;
  FILE *store;
  // End of the last complete record, which can lie before the physical end of the file after a
  // failed append.
  uint64_t written;
  uint64_t read_offset;
  // Reused by each load, so a frame pointer handed out there holds its contents until the next
  // load.
  app_source_frame parse;
  pthread_mutex_t input_mutex;
  pthread_mutex_t store_mutex;
  bool ended;
  bool key_seen[4];
  app_source_time_state time;
};

namespace {

const char *const kUnit = "app_source_file";

// Zeroed memory and ready mutexes let app_source_file_destroy clean up a store that was only
// partly set up.
app_source_file *allocate() {
  auto *store = static_cast<app_source_file *>(calloc(1, sizeof(app_source_file)));
  if (!store) return nullptr;
  pthread_mutex_init(&store->input_mutex, nullptr);
  pthread_mutex_init(&store->store_mutex, nullptr);
  return store;
}

uint64_t fileSize(FILE *file) {
  off_t at = ftello(file);
  fseeko(file, 0, SEEK_END);
  off_t size = ftello(file);
  fseeko(file, at, SEEK_SET);
  return size < 0 ? 0 : uint64_t(size);
}

size_t inputRead(void *context, void *buffer, size_t size) {
  auto *store = static_cast<app_source_file *>(context);
  return fread(buffer, 1, size, store->input);
}

uint64_t inputRemaining(void *context) {
  auto *store = static_cast<app_source_file *>(context);
  off_t at = ftello(store->input);
  if (at < 0 || uint64_t(at) >= store->input_size) return 0;
  return store->input_size - uint64_t(at);
}

// An empty frame may have null data, so size 0 succeeds without touching the pointer.
bool writeAll(FILE *file, const void *data, size_t size) { return size == 0 || fwrite(data, 1, size, file) == size; }

bool readAll(FILE *file, void *data, size_t size) { return size == 0 || fread(data, 1, size, file) == size; }

}  // namespace

app_source_file *app_source_file_create(const char *path) {
  app_source_file *store = allocate();
  if (!store) return nullptr;
  store->store = tmpfile();
  if (!store->store) {
    SOURCE_LOG(ZR_LOG_LEVEL_ERROR, "SOURCE", kUnit, "app_source_file_create", "create tmpFile error:%s",
               strerror(errno));
    app_source_file_destroy(store);
    return nullptr;
  }
  if (path) {
    store->input = fopen(path, "rb");
    if (!store->input) {
      SOURCE_LOG(ZR_LOG_LEVEL_ERROR, "SOURCE", kUnit, "app_source_file_create", "open file:%s error:%s", path,
                 strerror(errno));
      app_source_file_destroy(store);
      return nullptr;
    }
    store->input_size = fileSize(store->input);
  }
  return store;
}

// On success the store owns input and closes it in destroy; when the allocation fails it stays
// with the caller. No temporary file is made, so append returns -1. Progress counts from the
// file's current position.
app_source_file *app_source_file_open_input(FILE *input) {
  if (!input) return nullptr;
  app_source_file *store = allocate();
  if (!store) return nullptr;
  store->input = input;
  store->input_size = fileSize(input);
  store->consumed = uint64_t(ftello(input) < 0 ? 0 : ftello(input));
  return store;
}

void app_source_file_destroy(app_source_file *store) {
  if (!store) return;
  if (store->input) fclose(store->input);
  if (store->store) fclose(store->store);
  free(store->parse.data);
  pthread_mutex_destroy(&store->input_mutex);
  pthread_mutex_destroy(&store->store_mutex);
  free(store);
}

// Returns 1 with a frame, 0 when the gate holds the record back, and -1 at the end or on an error.
// A held record is already consumed, so the next call moves on. bytes is added to, not set.
int app_source_file_load(app_source_file *store, uint64_t *progress, uint64_t *bytes, app_source_frame **frame) {
  if (!store || !store->input || app_source_file_ended(store)) return -1;
  pthread_mutex_lock(&store->input_mutex);
  app_source_record_input in = {inputRead, inputRemaining, store};
  uint64_t taken = 0;
  int result = app_source_record_read(&in, &store->parse, &taken);
  store->consumed += taken;
  if (bytes) *bytes += taken;
  if (result < 0) {
    store->consumed = store->input_size;
    // Takes store_mutex while input_mutex is held. Code that needs both must keep this order, or
    // two threads can block each other.
    app_source_file_mark_ended(store);
    memset(&store->parse.head, 0, sizeof store->parse.head);
    if (progress) *progress = 100;
    if (frame) *frame = nullptr;
    pthread_mutex_unlock(&store->input_mutex);
    return -1;
  }
  // 50 of 200 bytes give 25; an empty input reports 100 and avoids a division by zero.
  if (progress) *progress = store->input_size ? store->consumed * 100 / store->input_size : 100;
  pthread_mutex_unlock(&store->input_mutex);
  if (!app_source_record_gate(&store->key_seen[0], &store->parse)) return 0;
  if (frame) *frame = &store->parse;
  return 1;
}

// Leaves the ended flag set, so after load has reached the end a reset must come first. Reset also
// zeroes consumed, which is another reason to call it before this.
int app_source_file_set_input_offset(app_source_file *store, uint64_t offset) {
  if (!store || !store->input) return -1;
  pthread_mutex_lock(&store->input_mutex);
  fseeko(store->input, off_t(offset), SEEK_SET);
  store->consumed = offset;
  pthread_mutex_unlock(&store->input_mutex);
  return 1;
}

// A fraction of exactly one half rounds down: 66.5 gives 66 and 66.67 gives 67.
uint32_t app_source_round_ms(double ms) {
  double whole = floor(ms);
  return uint32_t(int64_t(ms - whole > 0.5 ? whole + 1 : whole));
}

// Gives the milliseconds of sound in one frame and keeps the result while the key stays the same.
// A factor of 16 or more is the decoded size in bytes, a smaller one multiplies the frame length.
// With factor 2, 160 bytes and 8000 Hz, 320 bytes at 16000 bytes per second last 20 ms.
double app_source_audio_step(app_source_audio_clock *clock, const app_source_frame *frame) {
  int32_t key = int32_t(frame->head.type) + int32_t(frame->head.len);
  if (key == clock->key && clock->key != 0) return clock->step;
  clock->key = key;
  int rate = app_source_frame_sample_rate(frame);
  int factor = app_voice_coder_pcm_factor(frame->head.type);
  if (factor == 0) {
    clock->step = 0;
    return 0;
  }
  double decoded = factor >= 16 ? double(factor) : double(factor) * frame->head.len;
  clock->step = decoded > 0 ? 1000.0 / ((2.0 * rate) / decoded) : 0;
  return clock->step;
}

double app_source_video_step(app_source_clock *clock, const app_source_frame *frame) {
  uint32_t rate = frame->head.frame_rate ? frame->head.frame_rate : 15;
  if (rate != clock->rate) {
    clock->rate = rate;
    clock->step = double(1000.0f / float(rate));
  }
  return clock->step;
}

// Leaves timestamp in milliseconds and timestamp_ms as the frame's step for audio and video.
// Camera times are converted, stored and millisecond times are left alone, and other frames are
// timed by the clocks.
void app_source_file_normalize_time(app_source_file *store, app_source_frame *frame) {
  app_source_frame_head &h = frame->head;
  app_source_time_state &t = store->time;
  // Must come first, because the branches below overwrite both head fields.
  if (h.time_flag != APP_SOURCE_TIME_FLAG_STORED) frame->time_ms = int64_t(h.timestamp) * 1000 + h.timestamp_ms;
  int kind = app_source_frame_kind(frame);
  if (h.time_flag == APP_SOURCE_TIME_FLAG_CAMERA) {
    h.time_flag = APP_SOURCE_TIME_FLAG_MS;
    // Keeps the product with 1000 within 32 bits. A time of 5000123 s and 250 ms becomes 123 s,
    // then 123250 ms.
    if (h.timestamp > 1000000) h.timestamp %= 1000000;
    if (kind == APP_SOURCE_KIND_VIDEO) {
      double step = app_source_video_step(&t.video[0], frame);
      h.timestamp = h.timestamp * 1000u + h.timestamp_ms;
      h.timestamp_ms = uint16_t(step);
    } else if (kind == APP_SOURCE_KIND_AUDIO) {
      double step = app_source_audio_step(&t.audio, frame);
      h.timestamp = h.timestamp * 1000u + h.timestamp_ms;
      h.timestamp_ms = uint16_t(step);
    }
    return;
  }
  if (h.time_flag == APP_SOURCE_TIME_FLAG_MS || h.time_flag == APP_SOURCE_TIME_FLAG_STORED) return;
  if (kind == APP_SOURCE_KIND_VIDEO) {
    int channel = app_source_frame_channel(frame);
    app_source_clock &clock = t.video[channel > 3 ? 3 : channel];
    double step = app_source_video_step(&clock, frame);
    h.timestamp_ms = uint16_t(step);
    // Uses the total before it advances, so the first frame is at 0. The total keeps its fraction,
    // so rounding does not build up: 15 frames per second give 0, 67, 133, 200.
    h.timestamp = app_source_round_ms(clock.total);
    clock.count++;
    clock.total += step;
    // An audio clock behind the end of this channel 0 frame is set to the frame's start. With a
    // step of 40 and a new total of 80, audio at 10 moves to 40.
    if (&clock == &t.video[0] && t.audio.total < clock.total) t.audio.total = clock.total - step;
  } else if (kind == APP_SOURCE_KIND_AUDIO) {
    double step = app_source_audio_step(&t.audio, frame);
    h.timestamp_ms = uint16_t(step);
    h.timestamp = app_source_round_ms(t.audio.total);
    t.audio.total += step;
    t.audio.next_frame_no = int32_t(h.frame_no + 1);
  }
}

// Takes back the clock step of a frame that was timed but is not kept. It must run before another
// frame changes that clock's step, and before write sets the stored flag, which makes this return
// early.
int app_source_file_rewind_time(app_source_file *store, app_source_frame *frame) {
  if (!store || !frame) return -1;
  uint8_t flag = frame->head.time_flag;
  if (flag == APP_SOURCE_TIME_FLAG_STORED || flag == APP_SOURCE_TIME_FLAG_MS || flag == APP_SOURCE_TIME_FLAG_CAMERA)
    return 1;
  int kind = app_source_frame_kind(frame);
  if (kind == APP_SOURCE_KIND_VIDEO) {
    int channel = app_source_frame_channel(frame);
    app_source_clock &clock = store->time.video[channel > 3 ? 3 : channel];
    clock.total -= clock.step;
    clock.count--;
  } else if (kind == APP_SOURCE_KIND_AUDIO) {
    store->time.audio.total -= store->time.audio.step;
    store->time.audio.next_frame_no = int32_t(frame->head.frame_no - 1);
  }
  return 1;
}

int64_t app_source_file_append(app_source_file *store, const app_source_frame *frame) {
  if (!store || !frame || !store->store || (frame->head.len && !frame->data)) return -1;
  uint8_t head[APP_SOURCE_HEAD_SIZE + APP_SOURCE_TIME_SIZE];
  size_t headSize = app_source_frame_encode_head(frame, head);
  int64_t size = int64_t(headSize) + frame->head.len;
  pthread_mutex_lock(&store->store_mutex);
  // Read and append share one file position, so each seeks first. written moves only after the
  // flush succeeds; bytes of a failed append lie beyond it and the next append overwrites them.
  bool ok = fseeko(store->store, off_t(store->written), SEEK_SET) == 0 && writeAll(store->store, head, headSize) &&
            writeAll(store->store, frame->data, frame->head.len) && fflush(store->store) == 0;
  if (ok) store->written += uint64_t(size);
  clearerr(store->store);
  pthread_mutex_unlock(&store->store_mutex);
  return ok ? size : -1;
}

int64_t app_source_file_write(app_source_file *store, app_source_frame *frame) {
  if (!store || !frame || !frame->data) return -1;
  app_source_file_normalize_time(store, frame);
  frame->head.time_flag = APP_SOURCE_TIME_FLAG_STORED;
  return app_source_file_append(store, frame);
}

// Returns the record's size, 0 when nothing is there yet, and -1 at the end or on a failure.
// read_offset moves after the whole record is in, so a failed read starts again at the same
// record. The frame's buffer is replaced when too small.
int64_t app_source_file_read(app_source_file *store, app_source_frame *frame) {
  if (!store || !frame) return -1;
  pthread_mutex_lock(&store->store_mutex);
  if (!store->store || store->written < store->read_offset + APP_SOURCE_HEAD_SIZE) {
    // Read directly, because app_source_file_ended would lock the mutex already held here.
    bool ended = store->ended;
    pthread_mutex_unlock(&store->store_mutex);
    return ended ? -1 : 0;
  }
  int64_t result = -1;
  uint8_t head[APP_SOURCE_HEAD_SIZE];
  if (fseeko(store->store, off_t(store->read_offset), SEEK_SET) == 0 && readAll(store->store, head, sizeof head)) {
    app_source_head_decode(head, &frame->head);
    bool ok = true;
    if (frame->head.time_flag == APP_SOURCE_TIME_FLAG_STORED) {
      uint8_t t[8];
      ok = readAll(store->store, t, 8);
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= uint64_t(t[i]) << (8 * i);
      frame->time_ms = int64_t(v);
    }
    if (ok && frame->capacity < frame->head.len) {
      free(frame->data);
      frame->data = static_cast<uint8_t *>(malloc(frame->head.len));
      frame->capacity = frame->data ? frame->head.len : 0;
      ok = frame->data != nullptr;
    }
    if (ok && readAll(store->store, frame->data, frame->head.len)) {
      result = int64_t(app_source_frame_record_size(frame));
      store->read_offset += uint64_t(result);
    }
  }
  clearerr(store->store);
  pthread_mutex_unlock(&store->store_mutex);
  return result;
}

// The offset must be the start of a record, as read decodes a head there without checking.
int app_source_file_seek(app_source_file *store, uint64_t offset) {
  if (!store) return -1;
  pthread_mutex_lock(&store->store_mutex);
  store->read_offset = offset;
  pthread_mutex_unlock(&store->store_mutex);
  return 1;
}

// Empties the queue and clears ended, but does not move the input file;
// app_source_file_set_input_offset does that.
int app_source_file_reset(app_source_file *store) {
  if (!store) return -1;
  pthread_mutex_lock(&store->store_mutex);
  if (store->store && ftruncate(fileno(store->store), 0) != 0)
    SOURCE_FILE_LOG("SOURCE", kUnit, "app_source_file_reset", "truncate error:%s", strerror(errno));
  store->read_offset = 0;
  store->written = 0;
  store->consumed = 0;
  store->ended = false;
  store->key_seen[0] = false;
  store->time.video[0] = app_source_clock{};
  store->time.audio = app_source_audio_clock{};
  store->parse.head.start_code = 0;
  pthread_mutex_unlock(&store->store_mutex);
  return 1;
}

// Closing the temporary file also deletes it. From then on append returns -1, and read finds
// nothing.
int app_source_file_release_store(app_source_file *store) {
  if (!store) return -1;
  pthread_mutex_lock(&store->store_mutex);
  if (store->store) fclose(store->store);
  store->store = nullptr;
  store->written = 0;
  store->read_offset = 0;
  pthread_mutex_unlock(&store->store_mutex);
  return 0;
}

// Records already written can still be read; read reports the end after them. Load stops at once.
int app_source_file_mark_ended(app_source_file *store) {
  if (!store) return -1;
  pthread_mutex_lock(&store->store_mutex);
  store->ended = true;
  pthread_mutex_unlock(&store->store_mutex);
  return 1;
}

int app_source_file_save_as(app_source_file *store, FILE *file) {
  if (!store || !file) return -1;
  int result = 0;
  pthread_mutex_lock(&store->store_mutex);
  if (!store->store) {
    result = -1;
  } else {
    rewind(store->store);
    char chunk[4096];
    for (;;) {
      size_t n = fread(chunk, 1, sizeof chunk, store->store);
      if (n == 0) break;
      if (fwrite(chunk, 1, n, file) != n) {
        result = -1;
        break;
      }
    }
    clearerr(store->store);
  }
  pthread_mutex_unlock(&store->store_mutex);
  // Buffered bytes may be written out only here, so a failed close counts as a failed save.
  if (fclose(file) != 0) result = -1;
  return result;
}

// Walks the records from the start and stops at the first one the predicate accepts, leaving
// read_offset just behind it; without a match the offset stays. The predicate runs under
// store_mutex, so it must not call functions that lock this store, and its frame is overwritten by
// the next record.
int64_t app_source_file_scan(app_source_file *store, app_source_file_predicate predicate, void *value) {
  if (!store || !predicate) return -1;
  int64_t result = -1;
  pthread_mutex_lock(&store->store_mutex);
  if (store->store && store->written >= APP_SOURCE_HEAD_SIZE) {
    app_source_frame scratch = {};
    uint64_t at = 0;
    fseeko(store->store, 0, SEEK_SET);
    while (at + APP_SOURCE_HEAD_SIZE <= store->written) {
      uint8_t head[APP_SOURCE_HEAD_SIZE];
      if (!readAll(store->store, head, sizeof head)) break;
      app_source_head_decode(head, &scratch.head);
      if (scratch.head.time_flag == APP_SOURCE_TIME_FLAG_STORED) {
        uint8_t t[8];
        if (!readAll(store->store, t, 8)) break;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(t[i]) << (8 * i);
        scratch.time_ms = int64_t(v);
      }
      if (!app_source_frame_reserve(&scratch, scratch.head.len) ||
          !readAll(store->store, scratch.data, scratch.head.len))
        break;
      at += app_source_frame_record_size(&scratch);
      if (predicate(&scratch, value)) {
        store->read_offset = at;
        result = int64_t(app_source_frame_record_size(&scratch));
        break;
      }
    }
    clearerr(store->store);
    free(scratch.data);
  }
  pthread_mutex_unlock(&store->store_mutex);
  return result;
}

void app_source_file_flush(app_source_file *store) {
  if (!store) return;
  pthread_mutex_lock(&store->store_mutex);
  if (store->store) fflush(store->store);
  pthread_mutex_unlock(&store->store_mutex);
}

uint64_t app_source_file_written(app_source_file *store) {
  if (!store) return 0;
  pthread_mutex_lock(&store->store_mutex);
  uint64_t written = store->written;
  pthread_mutex_unlock(&store->store_mutex);
  return written;
}

bool app_source_file_ended(app_source_file *store) {
  if (!store) return true;
  pthread_mutex_lock(&store->store_mutex);
  bool ended = store->ended;
  pthread_mutex_unlock(&store->store_mutex);
  return ended;
}

// Points into the store, so it is valid until destroy; access through it takes no lock.
bool *app_source_file_key_seen(app_source_file *store) { return store ? store->key_seen : nullptr; }

app_source_time_state *app_source_file_time(app_source_file *store) { return store ? &store->time : nullptr; }
