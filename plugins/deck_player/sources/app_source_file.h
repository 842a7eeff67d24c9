#pragma once
/*
 * The temporary frame store of a source: an anonymous temporary file to which the loader appends
 * normalised records and from which readers read them back by offset. With an input path it is
 * also the parser of a recording file.
 *
 * Locks: the input mutex guards the input file, the store mutex the store file, its counters and
 * the read offset. The normalisation clocks are touched only by the writer (the loader).
 */
#include "app_source_frame.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_source_file app_source_file;

/* Time-normalisation clocks: four video clocks (channels 0, 1, 2, 3 and above) and the audio one. */
typedef struct app_source_clock {
  uint32_t rate;
  double step;
  int32_t count;
  double total;
} app_source_clock;

typedef struct app_source_audio_clock {
  int32_t key; /* type + len of the last step computation */
  double step;
  int32_t next_frame_no;
  double total;
} app_source_audio_clock;

typedef struct app_source_time_state {
  app_source_clock video[4];
  app_source_audio_clock audio;
} app_source_time_state;

/* With a path the input is opened "rb"; none on failure (logged). */
app_source_file *app_source_file_create(const char *path);
/* A parser over an already open input, without store file; takes the file over. */
app_source_file *app_source_file_open_input(FILE *input);
void app_source_file_destroy(app_source_file *store);

/* 1 with *frame naming the parse record, 0 a record was skipped (before the first key frame),
 * -1 end of input. */
int app_source_file_load(app_source_file *store, uint64_t *progress, uint64_t *bytes, app_source_frame **frame);
int app_source_file_set_input_offset(app_source_file *store, uint64_t offset);
/* Normalises and appends (40 + len), or -1. */
int64_t app_source_file_write(app_source_file *store, app_source_frame *frame);
/* Appends unchanged (32 or 40 + len), or -1. */
int64_t app_source_file_append(app_source_file *store, const app_source_frame *frame);
/* Record size, 0 nothing yet, -1 end or failure. */
int64_t app_source_file_read(app_source_file *store, app_source_frame *frame);
int app_source_file_seek(app_source_file *store, uint64_t offset);
int app_source_file_reset(app_source_file *store);
int app_source_file_release_store(app_source_file *store);
int app_source_file_mark_ended(app_source_file *store);
int app_source_file_save_as(app_source_file *store, FILE *file);
typedef bool (*app_source_file_predicate)(const app_source_frame *frame, void *value);
int64_t app_source_file_scan(app_source_file *store, app_source_file_predicate predicate, void *value);
void app_source_file_flush(app_source_file *store);
int app_source_file_rewind_time(app_source_file *store, app_source_frame *frame);
void app_source_file_normalize_time(app_source_file *store, app_source_frame *frame);

uint64_t app_source_file_written(app_source_file *store);
bool app_source_file_ended(app_source_file *store);
/* Key-frame-seen flags of channels 0..3 (the live source keeps its gate there). */
bool *app_source_file_key_seen(app_source_file *store);
app_source_time_state *app_source_file_time(app_source_file *store);

/* Pieces of the normalisation that the live source shares. */
double app_source_audio_step(app_source_audio_clock *clock, const app_source_frame *frame);
/* Video step of a clock for the frame's rate (0 means 15), recomputed on a change. */
double app_source_video_step(app_source_clock *clock, const app_source_frame *frame);
/* Rounds with a fraction above 0.5 up and exactly 0.5 down. */
uint32_t app_source_round_ms(double ms);

#ifdef __cplusplus
}
#endif
