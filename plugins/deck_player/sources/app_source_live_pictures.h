#pragma once
/*
 * The pictures a pull-mode live source has taken off the link and its reader has not shown yet.
 * The link is read as fast as records arrive, whatever the decoder manages: a reader that falls
 * behind would otherwise leave them in the link's buffers (megabytes, a minute of pictures at a
 * starved decoder's pace) and show each one that late. A key picture that comes while the queued
 * pictures of its stream reach back a while (`late_ms` of the stream's time or more) makes them
 * worthless: they go, the reader decodes from the key picture on, and live stays within about a
 * picture group of the camera. A reader only a little behind loses nothing. A full queue drops
 * what it cannot hold rather than leave it in the link: a recording takes every record as it
 * comes off the link, and must not wait for the reader's pictures.
 */
#include <stdbool.h>
#include <stdint.h>

#include "app_source_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_source_live_pictures app_source_live_pictures;

/* A queue that counts itself full once it holds `byte_limit` payload bytes and drops pictures
 * queued `late_ms` or more before a key picture; none without memory. */
app_source_live_pictures *app_source_live_pictures_create(uint64_t byte_limit, uint32_t late_ms);
void app_source_live_pictures_destroy(app_source_live_pictures *queue);
/* A copy of the video record (its `timestamp` the stream time in ms, as normalised) joins the
 * queue. A key picture drops the queued pictures of its stream (its channel, or its sensor for
 * version 0x90 records) when the oldest of them is `late_ms` or more older than it, or when the
 * queue is full. A full queue takes no other picture: it is dropped, and so are the later ones of
 * its stream up to its next key picture (they could not be decoded without it). Answers the
 * pictures dropped (a picture not taken counts), or -1 without memory (nothing changes then). */
int app_source_live_pictures_push(app_source_live_pictures *queue, const app_source_frame *frame);
/* The oldest picture into `frame` (its buffer grown to len + pad, the pad zeroed); false when the
 * queue is empty or out of memory (the picture stays then). */
bool app_source_live_pictures_pop(app_source_live_pictures *queue, app_source_frame *frame, uint32_t pad);
bool app_source_live_pictures_empty(const app_source_live_pictures *queue);
bool app_source_live_pictures_full(const app_source_live_pictures *queue);
/* Empties the queue (a stream that ended or moved on). */
void app_source_live_pictures_clear(app_source_live_pictures *queue);

#ifdef __cplusplus
}
#endif
