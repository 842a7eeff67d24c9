#pragma once
/* Key-frame marks of a source: per channel 0..3 the stream time and store offset of every key
 * frame, in loading order. Offsets are 64-bit, so a store past 4 GiB still seeks to a record. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct app_source_mark {
  uint32_t time;   /* stream time, ms */
  uint64_t offset; /* store offset of the key frame's record */
} app_source_mark;

typedef struct app_source_mark_index app_source_mark_index;

app_source_mark_index *app_source_mark_index_create(void);
void app_source_mark_index_destroy(app_source_mark_index *index);
bool app_source_mark_add(app_source_mark_index *index, uint32_t time, uint64_t offset, int channel);
void app_source_mark_clear(app_source_mark_index *index);
uint32_t app_source_mark_count(const app_source_mark_index *index, int channel);
/* Channel 0's mark for `time`, or an earlier channel-1 neighbour so that both channels' key
 * frames are met; null when channel 0 has no mark. The result points into the index. */
const app_source_mark *app_source_mark_find(app_source_mark_index *index, uint32_t time);
/* The mark of one channel (1..3; anything else is channel 0); null when none is at or after. */
const app_source_mark *app_source_mark_find_channel(app_source_mark_index *index, uint32_t time, int channel);

#ifdef __cplusplus
}
#endif
