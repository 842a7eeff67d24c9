#pragma once
/*
 * Software video decoders (H.264, H.265 over FFmpeg) and the decode slot that keeps one decoder
 * per stream, replaces it when the resolution code or codec changes, and strips the optional
 * info prefix of camera payloads. Pictures come in FFmpeg's decoded format (no conversion).
 * A slot and its decoder are used by one thread at a time.
 */
#include "app_source_frame.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_FRAME_INFO_ENTRIES 100

/* Filled by a decoder; the caller allocates and clears it. The plane pointers stay valid until the
 * filling decoder's next decode or its destruction. */
typedef struct app_video_picture {
  int32_t layout; /* 0: three separate planes */
  uint8_t *y;
  int32_t y_stride;
  uint8_t *u;
  int32_t u_stride;
  uint8_t *v;
  int32_t v_stride;
  int32_t width;
  int32_t height;
  uint8_t info_1004[20];
  uint8_t info_1002[16];
  uint8_t info_1001[12];
  uint8_t info_1005[32];
  uint32_t info_1003_count;
  uint8_t info_1003[APP_FRAME_INFO_ENTRIES][164];
} app_video_picture;

typedef struct app_h26x_decoder app_h26x_decoder;

app_h26x_decoder *app_h264_ffmpeg_decoder_create(uint32_t resolution);
app_h26x_decoder *app_h265_ffmpeg_decoder_create(uint32_t resolution);
bool app_h264_ffmpeg_decoder_frame(app_h26x_decoder *decoder, const uint8_t *data, int size,
                                   app_video_picture *picture);
bool app_h265_ffmpeg_decoder_frame(app_h26x_decoder *decoder, const uint8_t *data, int size,
                                   app_video_picture *picture);
void app_h264_ffmpeg_decoder_destroy(app_h26x_decoder *decoder);
void app_h265_ffmpeg_decoder_destroy(app_h26x_decoder *decoder);

typedef struct app_video_decoder app_video_decoder;

/* Full form (info prefix, JPEG placeholder, codec changes on key frames) and plain form. */
app_video_decoder *app_video_decoder_create(void);
app_video_decoder *app_video_decoder_create_plain(void);
bool app_video_decoder_decode(app_video_decoder *slot, const app_source_frame_head *head, const uint8_t *payload,
                              int size, app_video_picture *picture);
bool app_video_decoder_decode_plain(app_video_decoder *slot, const app_source_frame_head *head, const uint8_t *payload,
                                    int size, app_video_picture *picture);
void app_video_decoder_destroy(app_video_decoder *slot);

/* The coded video inside a payload with an info prefix (blocks copied into the picture), the
 * payload itself when it has none, or null for a broken prefix; *size becomes the video's size. */
const uint8_t *app_frame_info_parse(const app_source_frame_head *head, const uint8_t *payload, int *size,
                                    app_video_picture *picture);

#ifdef __cplusplus
}
#endif
