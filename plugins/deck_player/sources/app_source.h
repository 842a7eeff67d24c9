#pragma once
/*
 * app_source: the one handle through which the playback engine reads camera media, whatever its
 * origin. Kinds: 0 recording file (args[0] path); 1 live P2P channels (args[0] pointer to the
 * client handle); 2 memory-card replay (args[0] pointer to the client handle, args[1] pointer to
 * the card size in bytes (uint64_t), args[2] pointer to the check-head flag (int, non-zero: wait
 * for the start marker)); 3 HTTP/HTTPS URLs (args: `count` URL texts; name: an optional cache
 * file, created when missing and closed by app_source_close_cache); 4 time line on channels 2 and 3 (args[0] pointer to the client handle;
 * name "NVR" for a recorder's); 6 media files, playlists or URLs read through FFmpeg (args:
 * `count` (1 to 8) paths or URLs; name: the MP4 cache path, written only when an input is remote;
 * kind 5 makes the same source, left alone by the calls meant for kind 6). Other kinds give no
 * source.
 *
 * A started source (app_source_start) runs a loader thread that appends records to the source's
 * store; readers walk the store with their own cursors (video, audio, multi-channel), one reader
 * per cursor at a time. A live source may instead run in pull mode (app_source_start_live): the
 * reader's app_source_video_read_live receives directly: it takes what the link holds off it and
 * answers the oldest picture from the newest key picture on.
 *
 * Results: a missing source or argument gives -1 (false, nothing). Frames passed in are zeroed by
 * the caller at first and keep their buffer between calls; the caller frees it
 * (app_source_frame_free).
 */
#include "app_source_frame.h"

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_source app_source;

enum {
  APP_SOURCE_KIND_RECORD_FILE = 0,
  APP_SOURCE_KIND_LIVE = 1,
  APP_SOURCE_KIND_CARD = 2,
  APP_SOURCE_KIND_NETWORK = 3,
  APP_SOURCE_KIND_TIME_LINE = 4,
  APP_SOURCE_KIND_FFMPEG_LEGACY = 5,
  APP_SOURCE_KIND_FFMPEG = 6,
};

enum {
  APP_SOURCE_LOADING = 0,
  APP_SOURCE_INPUT_ENDED = 1,
  APP_SOURCE_FAILED = 2,
  APP_SOURCE_SEGMENT_COMPLETE = 3,
};

typedef struct app_source_status {
  uint32_t duration;   /* s */
  uint32_t progress;   /* percent for record files, 0 for live */
  uint32_t load_state; /* APP_SOURCE_LOADING ... */
  uint32_t rate;       /* bytes per second */
  uint8_t frame_rate;  /* 15 when none was seen */
  uint64_t key_frames[4];
} app_source_status;

app_source *app_source_create(int kind, void **args, int count, const char *name);
/* Stops the loader, cancels and destroys the kind; the source is gone afterwards. */
void app_source_destroy(app_source *source);
void app_source_start(app_source *source);
void app_source_start_live(app_source *source);
void app_source_stop(app_source *source);
/* Makes a loader blocked in a receive return (any thread). */
void app_source_interrupt(app_source *source);
void app_source_pause(app_source *source, bool paused);
bool app_source_info(app_source *source, app_source_status *status);
int app_source_kind(app_source *source);

int64_t app_source_video_read(app_source *source, app_source_frame *frame);
int64_t app_source_video_read_live(app_source *source, app_source_frame *frame);
int64_t app_source_video_read_main(app_source *source, app_source_frame *frame);
/* Started sources: moves the video cursor (and a voice cursor behind it) to the newest channel-0
 * key frame stored past it, so a reader that fell behind drops what it has not read yet. 1 moved,
 * 0 not, -1 no source. */
int app_source_video_skip_to_newest_key(app_source *source);
/* Started sources: true once the loader stopped receiving (the input ended or failed), whatever
 * the readers have not read yet. */
bool app_source_input_closed(app_source *source);
/* Called by the loader thread with each frame it has stored, as stored (normalised), outside the
 * source's locks; for a live source in pull mode, by its reader with each record (normalised) as
 * it comes off the link, pictures the reader will never see included. Setting (or clearing with
 * a null tap) waits for a call in progress, so once a clear returns the tap's context is no
 * longer used. */
typedef void (*app_source_frame_tap)(void *context, const app_source_frame *frame);
void app_source_set_frame_tap(app_source *source, app_source_frame_tap tap, void *context);
/* At most one video frame per channel 0..count-1 (count 1..8); results[c] the record size, 0
 * none, negative at the end. */
void app_source_video_read_channels(app_source *source, app_source_frame *frames, int64_t *results, int count);
int64_t app_source_voice_read(app_source *source, app_source_frame *frame);
int64_t app_source_voice_read_live(app_source *source, app_source_frame *frame);
/* Live sources only: sends a record to the camera on `channel` (talk: 3). len + 32, 0 when
 * dropped because 256 KiB already wait, negative on failure. */
int app_source_send_frame(app_source *source, int channel, const app_source_frame *frame);
/* Copies the whole store into `file` and closes it: kinds with a cache copy only, else -1. */
int app_source_save_as(app_source *source, FILE *file);
/* Network kind: closes its cache file. FFmpeg kind: hands the unfinished MP4 cache over (closed
 * without its trailer; destroy then keeps it). Others 0. */
int app_source_close_cache(app_source *source);
/* FFmpeg kind: the number of lenses interleaved in a cloud recording's one video track (0 or less
 * means 1). 0, or -1 for another kind. */
int app_source_set_interleaved_count(app_source *source, int count);
/* FFmpeg kind: the video streams of all inputs, at most 8; 0 for another kind. */
int app_source_video_track_count(app_source *source);
/* To the key frame for `second`: the mark's time in ms, or -1. */
int64_t app_source_seek(app_source *source, uint32_t second, int channel, int key);
int64_t app_source_seek_2(app_source *source, uint32_t second, int channel);
void app_source_fail_loader_start(app_source *source, int error);

/* Time line: selects channel 2 or 3 and the expected key (the request's; its low 16 bits are
 * compared with a start marker's). 0, or -1 for another kind. */
int app_source_set_time_line_channel(app_source *source, int channel, int key);
/* Time-line downloads of the recording on channel 4: mode 2 copies the camera's records, any other
 * value renumbers their times. The file is taken over and closed by finish (or destroy). Download
 * calls must not overlap a running load on another thread. */
int app_source_set_download_mode(app_source *source, int mode);
int app_source_start_download(app_source *source, FILE *file);
int app_source_finish_download(app_source *source);

#ifdef __cplusplus
}
#endif
