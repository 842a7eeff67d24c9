#pragma once
/*
 * The camera frame record: a 32-byte little-endian header, an optional 8-byte time (time_flag
 * 0xFD) and the payload. Cameras send records on their data channels, the station sends talk
 * records, and stores and recording files (".zr") hold them back to back.
 *
 * The reading rules every reader follows (resynchronisation after garbage, a cut last record
 * ends the input, nothing before the first key frame) live here, in app_source_record_read and
 * app_source_record_gate.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_SOURCE_START_CODE 0xA815AA55u
#define APP_SOURCE_HEAD_SIZE 32
#define APP_SOURCE_TIME_SIZE 8
/* Records longer than this are never allocated: a header that claims more is garbage. */
#define APP_SOURCE_MAX_LEN (16u * 1024u * 1024u)
/* Zero bytes behind a received payload, so that a decoder may read past it. */
#define APP_SOURCE_PAD 64

enum {
  APP_SOURCE_TIME_FLAG_STORED = 0xFD, /* the 8-byte time follows the header */
  APP_SOURCE_TIME_FLAG_MS = 0xFE,     /* timestamp in ms, timestamp_ms the duration */
  APP_SOURCE_TIME_FLAG_CAMERA = 0xFF, /* the camera's seconds and milliseconds */
};

enum {
  APP_SOURCE_TYPE_H264_KEY = 0,
  APP_SOURCE_TYPE_H264 = 1,
  APP_SOURCE_TYPE_JPEG = 3,
  APP_SOURCE_TYPE_ADPCM = 6,
  APP_SOURCE_TYPE_ALAW = 7,
  APP_SOURCE_TYPE_PCM = 8,
  APP_SOURCE_TYPE_AAC = 9,
  APP_SOURCE_TYPE_AAC_ADTS = 10,
  APP_SOURCE_TYPE_ALAW_16K = 12,
  APP_SOURCE_TYPE_AAC_16K = 13,
  APP_SOURCE_TYPE_ULAW = 14,
  APP_SOURCE_TYPE_ULAW_16K = 15,
  APP_SOURCE_TYPE_H265_KEY = 16,
  APP_SOURCE_TYPE_H265 = 17,
  APP_SOURCE_TYPE_SEGMENT_START = 99,
  APP_SOURCE_TYPE_SEGMENT_END = 100,
};

enum { APP_SOURCE_KIND_VIDEO = 0, APP_SOURCE_KIND_AUDIO = 1, APP_SOURCE_KIND_OTHER = 255 };

enum { APP_SOURCE_VERSION_CHANNEL0 = 0x83, APP_SOURCE_VERSION_SENSOR = 0x90 };

/* The header, field for field (offsets in the comments). */
typedef struct app_source_frame_head {
  uint32_t start_code;   /* 0 */
  uint8_t type;          /* 4 */
  uint8_t streamid;      /* 5 */
  uint16_t timestamp_ms; /* 6 */
  uint32_t timestamp;    /* 8 */
  uint32_t frame_no;     /* 12 */
  uint32_t len;          /* 16 */
  uint8_t version;       /* 20 */
  uint8_t resolution;    /* 21 */
  uint8_t time_flag;     /* 22 */
  uint8_t info_flag;     /* 23 */
  uint8_t reserved24[2]; /* 24 */
  uint8_t channel;       /* 26 */
  uint8_t reserved27;    /* 27: talk codec on talk records */
  uint16_t frame_rate;   /* 28 */
  uint16_t reserved30;   /* 30 */
} app_source_frame_head;

/* A record in memory. Callers pass a zeroed frame; `data` is owned by the frame and freed with
 * app_source_frame_free. */
typedef struct app_source_frame {
  app_source_frame_head head;
  uint8_t *data;
  uint64_t capacity;
  uint64_t received;       /* bytes of the record received so far (pieces of a stream) */
  uint8_t segment_started; /* time-line source: a start marker was seen */
  uint8_t key_seen;        /* time-line source: a key frame was seen */
  int64_t time_ms;
} app_source_frame;

void app_source_head_decode(const uint8_t bytes[APP_SOURCE_HEAD_SIZE], app_source_frame_head *head);
void app_source_head_encode(const app_source_frame_head *head, uint8_t bytes[APP_SOURCE_HEAD_SIZE]);
uint32_t app_source_read_u32(const uint8_t *bytes);

/* Classification; every one tolerates a null frame. */
int app_source_frame_kind(const app_source_frame *frame);
int app_source_frame_media_type(const app_source_frame *frame);
int app_source_frame_channel(const app_source_frame *frame);
int app_source_frame_sensor(const app_source_frame *frame);
int app_source_frame_sample_rate(const app_source_frame *frame);
int app_source_type_kind(int type);
bool app_source_type_is_key(int type);
/* 32 (+ 8 with time_flag 0xFD) + len. */
uint64_t app_source_frame_record_size(const app_source_frame *frame);
/* Frees the payload buffer and zeroes the frame. */
void app_source_frame_free(app_source_frame *frame);
/* Makes `capacity` at least `size` (the old contents are dropped). False when out of memory. */
bool app_source_frame_reserve(app_source_frame *frame, uint64_t size);
/* Header, time and payload of `from` into `to`, whose buffer grows to len + pad when smaller
 * (the pad bytes zeroed). False when out of memory. */
bool app_source_frame_copy(app_source_frame *to, const app_source_frame *from, uint32_t pad);
/* The 32 (or 40) bytes of the record's header and time; answers their count. The start code is
 * always written as APP_SOURCE_START_CODE. */
size_t app_source_frame_encode_head(const app_source_frame *frame,
                                    uint8_t out[APP_SOURCE_HEAD_SIZE + APP_SOURCE_TIME_SIZE]);

/* Resynchronisation of a 32-byte header whose start code is wrong: the offset of a full start
 * code at 0..28, else of a byte 0x55 at 29..31, else 32 (nothing worth keeping). */
size_t app_source_sync_block(const uint8_t block[APP_SOURCE_HEAD_SIZE]);
/* For a byte stream: the offset of the first full start code in `bytes`, else of the longest
 * tail of at most 3 bytes that begins the start code, else `size`. */
size_t app_source_sync_stream(const uint8_t *bytes, size_t size);

/* An input of records: `read` answers the bytes it read (fewer at the end), `remaining` the bytes
 * still to come. */
typedef struct app_source_record_input {
  size_t (*read)(void *context, void *buffer, size_t size);
  uint64_t (*remaining)(void *context);
  void *context;
} app_source_record_input;

/* Reads the next whole record into `frame` (payload buffer grown to exactly len), skipping
 * garbage and headers that claim more than APP_SOURCE_MAX_LEN. 1 with a record; -1 at the end
 * of the input or at a record cut short. `consumed` grows by every byte taken from the input. */
int app_source_record_read(const app_source_record_input *input, app_source_frame *frame, uint64_t *consumed);
/* The key-frame gate: 1 when the record may be handed on (a key frame opens the gate), 0 to skip. */
int app_source_record_gate(bool *key_seen, const app_source_frame *frame);

#ifdef __cplusplus
}
#endif
