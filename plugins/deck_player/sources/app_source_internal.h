#pragma once
/* The source object's insides, shared by the source units and its kinds. */
#include "app_source.h"
#include "app_source_file.h"
#include "app_source_mark.h"

#include <pthread.h>
#include <semaphore.h>

/* A kind's operations, in slot order; a kind leaves a slot null where it has no such operation. */
typedef struct app_source_ops {
  int (*load)(void *kind, uint64_t *progress, uint64_t *bytes, app_source_frame **frame);
  int64_t (*write)(void *kind, app_source_frame *frame);
  int64_t (*read)(void *kind, app_source_frame *frame);
  int (*seek)(void *kind, uint64_t offset);
  int (*rewind_time)(void *kind, app_source_frame *frame);
  void (*cancel)(void *kind);
  void (*destroy)(void *kind);
  void (*flush)(void *kind);
  int (*save_as)(void *kind, FILE *file);
  int64_t (*scan)(void *kind, app_source_file_predicate predicate, void *value);
} app_source_ops;

typedef struct app_source_loader {
  pthread_t thread;
  int run; /* atomic */
  sem_t started;
} app_source_loader;

struct app_source {
  void *kind_object;
  app_source_ops ops;
  int32_t kind;
  int load_done;                                      /* atomic */
  uint32_t load_state;                                /* atomic */
  bool running, paused, stop_requested, loader_alive; /* state mutex */
  pthread_mutex_t state_mutex;
  pthread_cond_t state_cond;
  uint64_t video_cursor;
  int64_t last_end_ms;
  int64_t last_end_result;
  uint64_t audio_cursor;
  uint64_t multi_cursor;
  app_source_frame pending;
  bool pending_set;
  pthread_mutex_t data_mutex;
  /* One cursor's seek and the reads behind it stay together. */
  pthread_mutex_t read_mutex;
  app_source_loader *loader;
  app_source_mark_index *marks;
  uint32_t rate;
  uint32_t duration;
  int reset_time_base; /* atomic */
  uint32_t progress;
  uint8_t frame_rate;
  uint64_t key_frames[4];
  int32_t interleaved_count;
  uint64_t bytes_stored;
  int64_t rate_second;
  uint64_t newest_main_key; /* store offset + 1 of the newest channel-0 key frame, 0 none (data mutex) */
  pthread_mutex_t tap_mutex;
  app_source_frame_tap tap; /* tap mutex */
  void *tap_context;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Kind 0: the store parsing the recording file at `path`. */
void *app_source_record_create(const char *path, app_source_ops *ops);
/* Kind 1: the live receiver of the client (retained while it exists). */
void *app_source_live_create(uint64_t *client, app_source_ops *ops);
/* Pull mode: the oldest picture not read yet, after taking what the link holds off it; `tap` (may
 * be null) gets every record taken off, as it comes. */
int64_t app_source_live_video_read(void *live, app_source_frame *frame, app_source_frame_tap tap, void *context);
int64_t app_source_live_voice_read(void *live, app_source_frame *frame);
int app_source_live_send_frame(void *live, int channel, const app_source_frame *frame);
void app_source_live_release_store(void *live);
/* Tests: a new queue of pictures for the reader that counts itself full at `bytes` (before the
 * source is read). */
bool app_source_live_set_picture_bytes(void *live, uint64_t bytes);

/* Kind 2: the memory-card receiver (client retained while it exists). */
void *app_source_card_create(uint64_t *client, uint64_t *card_size, int *check_head, app_source_ops *ops);
/* Kind 3: the network receiver over `count` URLs; `name` an optional cache file (opened "ab+",
 * never written by the source). */
void *app_source_network_create(const char *const *urls, int count, const char *name, app_source_ops *ops);
int app_source_network_close_cache(void *network);
/* Kind 4: the time-line receiver; `name` "NVR" for a recorder's time line. */
void *app_source_time_line_create(uint64_t *client, const char *name, app_source_ops *ops);
/* Claims channels 2 and 3: 1 held, 0 wait (the loader keeps claiming), -1 refused. */
int app_source_time_line_prepare(void *time_line);
void app_source_time_line_release(void *time_line);
void app_source_time_line_channel(void *time_line, int channel, int key);
/* Selects (channel, key) and empties the store for a new segment. */
void app_source_time_line_change(void *time_line, int channel, int key);
int app_source_time_line_set_download_mode(void *time_line, int mode);
int app_source_time_line_start_download(void *time_line, FILE *file);
int app_source_time_line_finish_download(void *time_line);

/* Kinds 5 and 6: the FFmpeg receiver over 1 to 8 paths or URLs; `name` the cache path, used only
 * when an input is remote. */
void *app_source_ffmpeg_create(const char *const *paths, int count, const char *name, app_source_ops *ops);
int app_source_ffmpeg_close_cache(void *ffmpeg);
void app_source_ffmpeg_set_interleaved_count(void *ffmpeg, int count);
int app_source_ffmpeg_video_track_count(void *ffmpeg);

int64_t app_source_now_ms(void);

#ifdef __cplusplus
}
#endif
