// The source object: creation, the loader thread and its bookkeeping, start, stop and destroy.
#include "app_source_internal.h"

#include "app_source_log.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

const char *const kUnit = "app_source";

void lockState(app_source *s) { pthread_mutex_lock(&s->state_mutex); }
void unlockState(app_source *s) { pthread_mutex_unlock(&s->state_mutex); }

// The release store pairs with the acquire load below, so load_state and load_done can be polled
// without the state lock.
void setLoadState(app_source *s, uint32_t state) { __atomic_store_n(&s->load_state, state, __ATOMIC_RELEASE); }
uint32_t loadState(app_source *s) { return __atomic_load_n(&s->load_state, __ATOMIC_ACQUIRE); }
void setLoadDone(app_source *s, bool done) { __atomic_store_n(&s->load_done, done ? 1 : 0, __ATOMIC_RELEASE); }
bool loadDone(app_source *s) { return __atomic_load_n(&s->load_done, __ATOMIC_ACQUIRE) != 0; }

// The status fields (duration, progress, rates, key frame counts): the loader writes them under
// the data lock, app_source_info reads them without it (a loader may hold it through a receive).
template <class T>
T ld(const T &field) {
  // Relaxed access keeps each field whole but does not order the fields, so a reader may see
  // values from two different passes.
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T, class V>
void st(T &field, V value) {
  __atomic_store_n(&field, T(value), __ATOMIC_RELAXED);
}
void zeroKeyFrames(app_source *s) {
  for (uint64_t &count : s->key_frames) st(count, 0);
}

int64_t wallSecond() { return int64_t(time(nullptr)); }

// Duration and stream time of one written frame; the key-frame count and mark.
struct LoaderClock {
  bool have_first = false;
  int64_t first_ms = 0;
  // Stream time so far: the largest offset from the first stored time, or the sum of the frame
  // steps when frames carry no usable time.
  double e = 0;  // ms
  float step = 0;
};

// Runs under the data lock after a record was written; offset is where that record starts in the
// store. Sensor frames with a stored time use that time, other video is timed by its frame rate,
// and remaining frames leave the clock alone.
void account(app_source *s, LoaderClock &c, const app_source_frame *f, uint64_t offset) {
  const app_source_frame_head &h = f->head;
  bool haveT = false;
  uint32_t t = 0;
  if (h.version == APP_SOURCE_VERSION_SENSOR && h.time_flag == APP_SOURCE_TIME_FLAG_STORED && f->time_ms != 0) {
    if (!c.have_first) {
      c.have_first = true;
      c.first_ms = f->time_ms;
    }
    int64_t d = f->time_ms - c.first_ms;
    // The clock never runs back here: with a first time of 5000, a frame at 5040 gives 40 and a
    // later one at 5020 still gives 40.
    if (d >= 0 && double(d) > c.e) c.e = double(d);
    t = uint32_t(c.e);
    haveT = true;
  } else if (app_source_frame_kind(f) == APP_SOURCE_KIND_VIDEO &&
             (h.version == APP_SOURCE_VERSION_SENSOR || app_source_frame_channel(f) == 0)) {
    uint32_t rate = h.frame_rate ? h.frame_rate : 15;
    if (rate != ld(s->frame_rate)) {
      st(s->frame_rate, rate);
      c.step = 1000.0f / float(rate);
    }
    // Needed for a fresh clock when the published rate already equals this frame's, because the
    // branch above is then skipped and the step would stay 0.
    if (c.step == 0) c.step = 1000.0f / float(rate);
    // Read before the step is added, so the first frame is at 0 and a mark gets the frame's start.
    // At 15 frames per second the next one is at about 67 ms.
    t = app_source_round_ms(c.e);
    haveT = true;
    c.e += c.step;
  }
  if (haveT) {
    if (c.e <= 0) {
      st(s->duration, 0);
      t = 0;
    } else {
      // Rounds to whole seconds, with an exact half going down: 1500 ms gives 1 and 1501 ms gives
      // 2.
      st(s->duration, t / 1000 + (t % 1000 > 500 ? 1 : 0));
    }
  }
  if (app_source_type_is_key(h.type)) {
    int channel = app_source_frame_channel(f);
    // There are four counters; a channel outside 1 to 3 is counted in slot 0.
    uint64_t &count = s->key_frames[(channel >= 1 && channel <= 3) ? channel : 0];
    st(count, count + 1);
    int markChannel = 0;
    if (h.version == APP_SOURCE_VERSION_SENSOR)
      markChannel = h.channel & 3;
    else if (h.channel < 8 && h.version == APP_SOURCE_VERSION_CHANNEL0 + h.channel)
      markChannel = h.channel;
    // Channels 4 to 7 can come out of the version match above, and they get no mark.
    if (markChannel <= 3) app_source_mark_add(s->marks, t, offset, markChannel);
  }
}

// One pass waits out a pause, loads a frame under the data lock, publishes the rate, acts on the
// result, then writes, accounts for and taps the frame. Result 0 means nothing to store yet, a
// positive one brings a frame, -3, -4 and -5 change the state and go on, and the other negative
// ones end the thread.
void *loaderMain(void *arg) {
  auto *s = static_cast<app_source *>(arg);
  // Read before the semaphore is posted and kept in a local, because app_source_stop sets
  // s->loader to null while this thread may still be running.
  app_source_loader *loader = s->loader;
  pthread_setname_np(pthread_self(), "app_source");
  unsigned long long self = (unsigned long long)(uintptr_t)s;
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_thread_func", "source_ptr:%llu start", self);
  SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_thread_func", "[NVR_TRACE][SOURCE] loader_start source_ptr:%llu",
                  self);
  // app_source_start destroys the semaphore once this wakes it, so it must not be touched after
  // this line.
  sem_post(&loader->started);
  s->bytes_stored = 0;
  zeroKeyFrames(s);
  LoaderClock clock;
  uint64_t byteCounter = 0;
  bool firstPass = true;
  while (__atomic_load_n(&loader->run, __ATOMIC_ACQUIRE)) {
    // The pause is waited out before the data lock is taken, so a paused loader does not block
    // others who need that lock. Resume, stop and interrupt all broadcast the condition.
    lockState(s);
    while (s->paused && !s->stop_requested) pthread_cond_wait(&s->state_cond, &s->state_mutex);
    bool stop = s->stop_requested;
    unlockState(s);
    if (stop) break;
    if (pthread_mutex_lock(&s->data_mutex) != 0) {
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_thread_func", "source_ptr:%llu pthread_mutex_lock error", self);
      break;
    }
    // Checked again because a stop may have arrived while this thread waited for the data lock.
    if (!__atomic_load_n(&loader->run, __ATOMIC_ACQUIRE)) {
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_thread_func", "source_ptr:%llu thread_run:%d error", self, 0);
      pthread_mutex_unlock(&s->data_mutex);
      break;
    }
    // Someone asked for the clock to restart from the published duration: 12 s sets it to 12000
    // ms. The exchange clears the request in the same step, so it is honoured once.
    if (__atomic_exchange_n(&s->reset_time_base, 0, __ATOMIC_ACQ_REL)) clock.e = double(ld(s->duration)) * 1000.0;
    uint64_t progress = 0;
    app_source_frame *frame = nullptr;
    // This can block in a receive with the data lock held, which is why app_source_interrupt
    // cancels without taking that lock.
    int result = s->ops.load(s->kind_object, &progress, &byteCounter, &frame);
    st(s->progress, progress);
    int64_t second = wallSecond();
    // The first pass only opens the counting second. After that the bytes gathered are published
    // when the wall clock moves to another second, and counting starts again from 0.
    if (firstPass) {
      st(s->rate_second, second);
      st(s->rate, 0);
      firstPass = false;
    } else if (second != s->rate_second) {
      st(s->rate_second, second);
      st(s->rate, byteCounter);
      byteCounter = 0;
    }
    // Results below -5 also end the loader but leave load_state as it was, so load_done is what
    // tells readers that nothing more will come.
    if (result == -1 || result == -2 || result < -5) {
      if (result == -1)
        setLoadState(s, APP_SOURCE_INPUT_ENDED);
      else if (result == -2)
        setLoadState(s, APP_SOURCE_FAILED);
      usleep(10 * 1000);
      // Set after load_state, so whoever sees load_done also sees the final state.
      setLoadDone(s, true);
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_thread_func", "source_ptr:%llu loading:%d error", self, result);
      SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_thread_func",
                      "[NVR_TRACE][SOURCE] loader_end source_ptr:%llu ret:%d load_state:%u duration:%u progress:%zu",
                      self, result, loadState(s), ld(s->duration), size_t(ld(s->progress)));
      pthread_mutex_unlock(&s->data_mutex);
      break;
    }
    if (result == -3) {
      // A network source waiting to try again: failed until a try gets through.
      setLoadState(s, APP_SOURCE_FAILED);
      // Unlocked before the sleep, so others can get at the store between tries.
      pthread_mutex_unlock(&s->data_mutex);
      usleep(10 * 1000);
      continue;
    }
    if (result == -4) {
      // The loader keeps running, and this state stands until a later result replaces it.
      setLoadState(s, APP_SOURCE_SEGMENT_COMPLETE);
      pthread_mutex_unlock(&s->data_mutex);
      continue;
    }
    // Restarts the stream time at zero; the bytes already stored and their marks stay.
    if (result == -5) {
      setLoadState(s, APP_SOURCE_LOADING);
      st(s->duration, 0);
      clock.e = 0;
      pthread_mutex_unlock(&s->data_mutex);
      continue;
    }
    if (s->kind == APP_SOURCE_KIND_NETWORK && (result == 0 || result == 1) && loadState(s) == APP_SOURCE_FAILED)
      setLoadState(s, APP_SOURCE_LOADING);
    if (result == 0) {
      pthread_mutex_unlock(&s->data_mutex);
      if (s->kind == APP_SOURCE_KIND_NETWORK) usleep(10 * 1000);
      continue;
    }
    // A positive result without a frame is treated like a failed write.
    int64_t written = frame ? s->ops.write(s->kind_object, frame) : -1;
    if (written < 0) {
      setLoadState(s, APP_SOURCE_FAILED);
      setLoadDone(s, true);
      SOURCE_FILE_LOG("PLAY", kUnit, "app_source_thread_func", "source_ptr:%llu write:%d error", self, int(written));
      pthread_mutex_unlock(&s->data_mutex);
      break;
    }
    uint64_t offset = s->bytes_stored;
    s->bytes_stored += uint64_t(written);
    account(s, clock, frame, offset);
    if (app_source_frame_kind(frame) == APP_SOURCE_KIND_VIDEO && app_source_frame_channel(frame) == 0 &&
        app_source_type_is_key(frame->head.type))
      s->newest_main_key = offset + 1;
    pthread_mutex_unlock(&s->data_mutex);
    // The frame is the kind's own receive buffer: only this thread touches it until the next load.
    pthread_mutex_lock(&s->tap_mutex);
    if (s->tap) s->tap(s->tap_context, frame);
    pthread_mutex_unlock(&s->tap_mutex);
  }
  // Released before loader_alive is cleared, so app_source_stop and app_source_destroy, which test
  // that flag first, do not release it while this call is under way.
  if (s->kind == APP_SOURCE_KIND_TIME_LINE) app_source_time_line_release(s->kind_object);
  lockState(s);
  s->loader_alive = false;
  unlockState(s);
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_thread_func", "source_ptr:%llu exit", self);
  SOURCE_FILE_LOG("NVR_TRACE", kUnit, "app_source_thread_func",
                  "[NVR_TRACE][SOURCE] loader_exit source_ptr:%llu load_state:%u duration:%u frame_offs:%zu", self,
                  loadState(s), ld(s->duration), size_t(s->bytes_stored));
  return nullptr;
}

bool loaderAlive(app_source *s) {
  lockState(s);
  bool alive = s->loader_alive;
  unlockState(s);
  return alive;
}

void zeroCursors(app_source *s) {
  pthread_mutex_lock(&s->read_mutex);
  s->video_cursor = s->audio_cursor = s->multi_cursor = 0;
  s->pending_set = false;
  pthread_mutex_unlock(&s->read_mutex);
}

}  // namespace

int64_t app_source_now_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The zeroed allocation gives every field its idle value. The kind's create function fills ops and
// returns the object that is handed back to each of those calls.
app_source *app_source_create(int kind, void **args, int count, const char *name) {
  auto *s = static_cast<app_source *>(calloc(1, sizeof(app_source)));
  if (!s) return nullptr;
  s->kind = kind;
  if (kind == APP_SOURCE_KIND_RECORD_FILE && args && count >= 1)
    s->kind_object = app_source_record_create(static_cast<const char *>(args[0]), &s->ops);
  else if (kind == APP_SOURCE_KIND_LIVE && args && count >= 1)
    s->kind_object = app_source_live_create(static_cast<uint64_t *>(args[0]), &s->ops);
  else if (kind == APP_SOURCE_KIND_CARD && args && count >= 3)
    s->kind_object = app_source_card_create(static_cast<uint64_t *>(args[0]), static_cast<uint64_t *>(args[1]),
                                            static_cast<int *>(args[2]), &s->ops);
  else if (kind == APP_SOURCE_KIND_NETWORK && args && count >= 1)
    s->kind_object = app_source_network_create(reinterpret_cast<const char *const *>(args), count, name, &s->ops);
  else if (kind == APP_SOURCE_KIND_TIME_LINE && args && count >= 1)
    s->kind_object = app_source_time_line_create(static_cast<uint64_t *>(args[0]), name, &s->ops);
  else if ((kind == APP_SOURCE_KIND_FFMPEG || kind == APP_SOURCE_KIND_FFMPEG_LEGACY) && args && count >= 1)
    s->kind_object = app_source_ffmpeg_create(reinterpret_cast<const char *const *>(args), count, name, &s->ops);
  // An unknown kind, too few arguments or a failed create all end here, before any mutex exists,
  // so freeing the struct is enough.
  if (!s->kind_object) {
    free(s);
    return nullptr;
  }
  s->interleaved_count = 1;
  s->marks = app_source_mark_index_create();
  pthread_mutex_init(&s->state_mutex, nullptr);
  pthread_cond_init(&s->state_cond, nullptr);
  pthread_mutex_init(&s->data_mutex, nullptr);
  pthread_mutex_init(&s->read_mutex, nullptr);
  pthread_mutex_init(&s->tap_mutex, nullptr);
  return s;
}

int app_source_kind(app_source *source) { return source ? source->kind : -1; }

void app_source_set_frame_tap(app_source *s, app_source_frame_tap tap, void *context) {
  if (!s) return;
  pthread_mutex_lock(&s->tap_mutex);
  s->tap = tap;
  s->tap_context = tap ? context : nullptr;
  pthread_mutex_unlock(&s->tap_mutex);
}

bool app_source_input_closed(app_source *s) { return s && (loadDone(s) || loadState(s) == APP_SOURCE_INPUT_ENDED); }

// Leaves the source looking like one whose loader failed, so readers polling
// app_source_input_closed do not wait for data. load_done stays set, so a later app_source_start
// rewinds but starts no thread.
void app_source_fail_loader_start(app_source *s, int error) {
  if (!s) return;
  s->loader = nullptr;
  setLoadDone(s, true);
  setLoadState(s, APP_SOURCE_FAILED);
  lockState(s);
  s->running = false;
  s->loader_alive = false;
  unlockState(s);
  if (s->kind == APP_SOURCE_KIND_TIME_LINE && s->kind_object) app_source_time_line_release(s->kind_object);
  SOURCE_FILE_LOG("PLAY", kUnit, "app_source_fail_loader_start", "source.rx.start_failed source:%p error:%d", (void *)s,
                  error);
}

void app_source_start(app_source *s) {
  if (!s) return;
  lockState(s);
  if (s->running) {
    unlockState(s);
    return;
  }
  unlockState(s);
  // Done without the state lock and before running is set; a failure here therefore leaves no
  // loader to clean up.
  if (s->kind == APP_SOURCE_KIND_TIME_LINE && !loadDone(s) && app_source_time_line_prepare(s->kind_object) < 0) {
    app_source_fail_loader_start(s, -3);
    return;
  }
  lockState(s);
  s->running = true;
  s->paused = false;
  s->stop_requested = false;
  unlockState(s);
  if (s->ops.seek) s->ops.seek(s->kind_object, 0);
  zeroCursors(s);
  SOURCE_LOG(ZR_LOG_LEVEL_DEBUG, "PLAY", kUnit, "app_source_start", "source:%lld", (long long)(intptr_t)s);
  if (s->kind == APP_SOURCE_KIND_TIME_LINE) setLoadState(s, APP_SOURCE_LOADING);
  // A finished load is not repeated: the cursors were rewound above, and the stored records can be
  // read again without a thread.
  if (loadDone(s)) return;
  st(s->duration, 0);
  st(s->progress, 0);
  st(s->frame_rate, 0);
  app_source_mark_clear(s->marks);
  pthread_mutex_lock(&s->data_mutex);
  s->newest_main_key = 0;
  pthread_mutex_unlock(&s->data_mutex);
  auto *loader = static_cast<app_source_loader *>(calloc(1, sizeof(app_source_loader)));
  if (!loader) {
    app_source_fail_loader_start(s, -1);
    return;
  }
  if (sem_init(&loader->started, 0, 0) != 0) {
    free(loader);
    app_source_fail_loader_start(s, -2);
    return;
  }
  loader->run = 1;
  s->loader = loader;
  // Must come before the thread is created; set afterwards, it could overwrite the false written
  // by a loader that ended at once.
  lockState(s);
  s->loader_alive = true;
  unlockState(s);
  int rc = pthread_create(&loader->thread, nullptr, loaderMain, s);
  if (rc != 0) {
    sem_destroy(&loader->started);
    free(loader);
    app_source_fail_loader_start(s, rc);
    return;
  }
  // A signal can interrupt the wait, so it is repeated. Returning earlier would destroy the
  // semaphore before the loader has posted it.
  while (sem_wait(&loader->started) != 0 && errno == EINTR) {
  }
  sem_destroy(&loader->started);
}

// Pull mode creates no loader thread, so the reader does the receiving and a later app_source_stop
// finds no loader to join. Kinds other than live get the normal start.
void app_source_start_live(app_source *s) {
  if (!s) return;
  if (s->kind != APP_SOURCE_KIND_LIVE) {
    app_source_start(s);
    return;
  }
  lockState(s);
  s->running = true;
  s->paused = false;
  s->stop_requested = false;
  unlockState(s);
  setLoadDone(s, false);
  setLoadState(s, APP_SOURCE_LOADING);
  st(s->rate, 0);
  st(s->duration, 0);
  st(s->progress, 0);
  st(s->frame_rate, 0);
  zeroKeyFrames(s);
  s->bytes_stored = 0;
  zeroCursors(s);
  app_source_live_release_store(s->kind_object);
}

// Only the call that finds running set goes on to end the loader, so a repeated stop returns
// early. The join lasts until the current load returns, as nothing here cancels a receive;
// app_source_interrupt does that.
void app_source_stop(app_source *s) {
  if (!s) return;
  lockState(s);
  bool wasRunning = s->running;
  s->running = false;
  if (wasRunning) {
    s->stop_requested = true;
    pthread_cond_broadcast(&s->state_cond);
  }
  unlockState(s);
  if (!wasRunning) return;
  app_source_loader *loader = s->loader;
  s->loader = nullptr;
  if (loader) {
    __atomic_store_n(&loader->run, 0, __ATOMIC_RELEASE);
    if (!pthread_equal(loader->thread, pthread_self()))
      pthread_join(loader->thread, nullptr);
    else
      pthread_detach(loader->thread);
    free(loader);
  }
  // The loader has normally released the time line already on its way out, so this call may be a
  // second one for the same run.
  if (s->kind == APP_SOURCE_KIND_TIME_LINE && !loaderAlive(s)) app_source_time_line_release(s->kind_object);
}

// Leaves running set and joins nothing, so app_source_stop is still needed. The stop request stays
// until the next start clears it.
void app_source_interrupt(app_source *s) {
  if (!s) return;
  lockState(s);
  s->stop_requested = true;
  pthread_cond_broadcast(&s->state_cond);
  unlockState(s);
  if (s->ops.cancel) s->ops.cancel(s->kind_object);
}

// Takes effect between passes: a load already under way still finishes and stores its frame.
void app_source_pause(app_source *s, bool paused) {
  if (!s) return;
  lockState(s);
  s->paused = paused;
  pthread_cond_broadcast(&s->state_cond);
  unlockState(s);
}

// Takes no lock, so it answers even while the loader is blocked. With a last rate second of 100,
// the rate is still reported at 101 and becomes 0 at 102.
bool app_source_info(app_source *s, app_source_status *status) {
  if (!s || !status) return false;
  status->duration = ld(s->duration);
  status->progress = ld(s->progress);
  status->load_state = loadState(s);
  // A loader blocked in a receive updates no rate: a second without a pass received nothing.
  status->rate = wallSecond() - ld(s->rate_second) > 1 ? 0 : ld(s->rate);
  const uint8_t frameRate = ld(s->frame_rate);
  status->frame_rate = frameRate ? frameRate : 15;
  for (int i = 0; i < 4; ++i) status->key_frames[i] = ld(s->key_frames[i]);
  return true;
}

void app_source_destroy(app_source *s) {
  if (!s) return;
  app_source_stop(s);
  if (s->kind == APP_SOURCE_KIND_TIME_LINE && !loaderAlive(s)) app_source_time_line_release(s->kind_object);
  // Taken after the stop, so the kind and the marks are not torn down while another holder of this
  // lock is using them. No call on the source may be running or follow once the mutexes are
  // destroyed.
  pthread_mutex_lock(&s->data_mutex);
  if (s->ops.cancel) s->ops.cancel(s->kind_object);
  if (s->ops.destroy) s->ops.destroy(s->kind_object);
  s->kind_object = nullptr;
  app_source_mark_index_destroy(s->marks);
  pthread_mutex_unlock(&s->data_mutex);
  pthread_mutex_destroy(&s->data_mutex);
  pthread_mutex_destroy(&s->read_mutex);
  pthread_mutex_destroy(&s->state_mutex);
  pthread_mutex_destroy(&s->tap_mutex);
  pthread_cond_destroy(&s->state_cond);
  free(s->pending.data);
  free(s);
}

namespace {

// Gives null for a missing source as well as for another kind, so the callers below need one test
// for their -1.
void *timeLineOf(app_source *s) { return s && s->kind == APP_SOURCE_KIND_TIME_LINE ? s->kind_object : nullptr; }

}  // namespace

int app_source_set_time_line_channel(app_source *s, int channel, int key) {
  void *t = timeLineOf(s);
  if (!t) return -1;
  // Holding the data lock places the change between two loads, never in the middle of one.
  pthread_mutex_lock(&s->data_mutex);
  app_source_time_line_channel(t, channel, key);
  pthread_mutex_unlock(&s->data_mutex);
  return 0;
}

int app_source_set_download_mode(app_source *s, int mode) {
  void *t = timeLineOf(s);
  return t ? app_source_time_line_set_download_mode(t, mode) : -1;
}

// For another kind the file is not touched, so on that -1 it still belongs to the caller.
int app_source_start_download(app_source *s, FILE *file) {
  void *t = timeLineOf(s);
  return t ? app_source_time_line_start_download(t, file) : -1;
}

int app_source_finish_download(app_source *s) {
  void *t = timeLineOf(s);
  return t ? app_source_time_line_finish_download(t) : -1;
}
