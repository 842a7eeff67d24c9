/*
 * Turns camera records between bytes and memory, classifies them by type and version, and finds
 * record boundaries again after damaged bytes. A reader passes callbacks to the record reader,
 * which decodes a header, resynchronises if it is unusable, then takes the time and payload into a
 * buffer it reuses between calls. The key-frame gate then decides whether the result is handed on.
 * Nothing here locks, so a frame and its flag belong to one thread at a time.
 */
#include "app_source_frame.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The start code 0xA815AA55 in stream order, lowest byte first, so that memcmp can look for it at
// any offset.
const uint8_t kStart[4] = {0x55, 0xAA, 0x15, 0xA8};

uint16_t u16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Each byte is widened before the shift: 0xA8 << 24 would not fit a signed int.
uint32_t app_source_read_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Field by field rather than by copying the struct, so the result does not depend on host byte
// order. Nothing is validated; callers check the start code and len.
void app_source_head_decode(const uint8_t b[APP_SOURCE_HEAD_SIZE], app_source_frame_head *h) {
  h->start_code = app_source_read_u32(b);
  h->type = b[4];
  h->streamid = b[5];
  h->timestamp_ms = u16(b + 6);
  h->timestamp = app_source_read_u32(b + 8);
  h->frame_no = app_source_read_u32(b + 12);
  h->len = app_source_read_u32(b + 16);
  h->version = b[20];
  h->resolution = b[21];
  h->time_flag = b[22];
  h->info_flag = b[23];
  h->reserved24[0] = b[24];
  h->reserved24[1] = b[25];
  h->channel = b[26];
  h->reserved27 = b[27];
  h->frame_rate = u16(b + 28);
  h->reserved30 = u16(b + 30);
}

void app_source_head_encode(const app_source_frame_head *h, uint8_t b[APP_SOURCE_HEAD_SIZE]) {
  put32(b, h->start_code);
  b[4] = h->type;
  b[5] = h->streamid;
  put16(b + 6, h->timestamp_ms);
  put32(b + 8, h->timestamp);
  put32(b + 12, h->frame_no);
  put32(b + 16, h->len);
  b[20] = h->version;
  b[21] = h->resolution;
  b[22] = h->time_flag;
  b[23] = h->info_flag;
  b[24] = h->reserved24[0];
  b[25] = h->reserved24[1];
  b[26] = h->channel;
  b[27] = h->reserved27;
  put16(b + 28, h->frame_rate);
  put16(b + 30, h->reserved30);
}

int app_source_type_kind(int type) {
  switch (type) {
    case 0:
    case 1:
    case 3:
    case 16:
    case 17:
      return APP_SOURCE_KIND_VIDEO;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
      return APP_SOURCE_KIND_AUDIO;
    default:
      return APP_SOURCE_KIND_OTHER;
  }
}

// JPEG (3) counts as a key because each picture decodes on its own.
bool app_source_type_is_key(int type) { return type == 0 || type == 3 || type == 16; }

int app_source_frame_kind(const app_source_frame *frame) {
  return frame ? app_source_type_kind(frame->head.type) : APP_SOURCE_KIND_OTHER;
}

int app_source_frame_media_type(const app_source_frame *frame) { return app_source_frame_kind(frame); }

// Version 0x90 gives the channel byte as it stands, even above 3. Otherwise the version must agree
// with it: channel 2 needs 0x85, and a mismatch falls back to 0.
int app_source_frame_channel(const app_source_frame *frame) {
  if (!frame) return 0;
  const app_source_frame_head &h = frame->head;
  if (h.version == APP_SOURCE_VERSION_SENSOR) return h.channel;
  if (h.channel < 8 && h.version == APP_SOURCE_VERSION_CHANNEL0 + h.channel) return h.channel;
  return 0;
}

// The sensor version is folded into 0..3, so channel 5 becomes 1; other versions are not masked.
int app_source_frame_sensor(const app_source_frame *frame) {
  if (frame && frame->head.version == APP_SOURCE_VERSION_SENSOR) return frame->head.channel & 3;
  return app_source_frame_channel(frame);
}

int app_source_frame_sample_rate(const app_source_frame *frame) {
  if (!frame) return 8000;
  int t = frame->head.type;
  return (t == 12 || t == 13 || t == 15) ? 16000 : 8000;
}

uint64_t app_source_frame_record_size(const app_source_frame *frame) {
  if (!frame) return 0;
  // Summed in 64 bits, so a len near the 32-bit limit cannot wrap. With a stored time, len 1000
  // gives 1040.
  return APP_SOURCE_HEAD_SIZE + (frame->head.time_flag == APP_SOURCE_TIME_FLAG_STORED ? APP_SOURCE_TIME_SIZE : 0) +
         uint64_t(frame->head.len);
}

void app_source_frame_free(app_source_frame *frame) {
  if (!frame) return;
  free(frame->data);
  memset(frame, 0, sizeof *frame);
}

bool app_source_frame_reserve(app_source_frame *frame, uint64_t size) {
  if (frame->capacity >= size && frame->data) return true;
  // Allocated before the old buffer is freed, so a failure leaves the frame as it was. Size 0
  // still gets one byte, which keeps data non-null on success.
  uint8_t *grown = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!grown) return false;
  free(frame->data);
  frame->data = grown;
  frame->capacity = size;
  return true;
}

// The two frames must differ, since growing `to` frees its buffer before the payload is copied.
// The receive count and the marker flags of `to` stay untouched.
bool app_source_frame_copy(app_source_frame *to, const app_source_frame *from, uint32_t pad) {
  uint64_t need = uint64_t(from->head.len) + pad;
  if (to->capacity < need && !app_source_frame_reserve(to, need)) return false;
  to->head = from->head;
  to->time_ms = from->time_ms;
  if (from->head.len) memcpy(to->data, from->data, from->head.len);
  if (pad) memset(to->data + from->head.len, 0, pad);
  return true;
}

size_t app_source_frame_encode_head(const app_source_frame *frame,
                                    uint8_t out[APP_SOURCE_HEAD_SIZE + APP_SOURCE_TIME_SIZE]) {
  // Works on a copy because the live receiver zeroes start_code in the frames it hands on; the
  // caller's header stays as it is.
  app_source_frame_head h = frame->head;
  h.start_code = APP_SOURCE_START_CODE;
  app_source_head_encode(&h, out);
  if (h.time_flag != APP_SOURCE_TIME_FLAG_STORED) return APP_SOURCE_HEAD_SIZE;
  uint64_t t = uint64_t(frame->time_ms);
  for (int i = 0; i < 8; ++i) out[APP_SOURCE_HEAD_SIZE + i] = uint8_t(t >> (8 * i));
  return APP_SOURCE_HEAD_SIZE + APP_SOURCE_TIME_SIZE;
}

namespace {

// The last three offsets compare only the first byte. A false hit costs just another pass, as the
// refilled block is checked again.
size_t syncBlockFrom(const uint8_t *block, size_t from) {
  for (size_t i = from; i <= APP_SOURCE_HEAD_SIZE - 4; ++i)
    if (memcmp(block + i, kStart, 4) == 0) return i;
  for (size_t i = APP_SOURCE_HEAD_SIZE - 3; i < APP_SOURCE_HEAD_SIZE; ++i)
    if (i >= from && block[i] == kStart[0]) return i;
  return APP_SOURCE_HEAD_SIZE;
}

}  // namespace

size_t app_source_sync_block(const uint8_t block[APP_SOURCE_HEAD_SIZE]) { return syncBlockFrom(block, 0); }

size_t app_source_sync_stream(const uint8_t *bytes, size_t size) {
  for (size_t i = 0; i + 4 <= size; ++i)
    if (memcmp(bytes + i, kStart, 4) == 0) return i;
  // Longest tail first, so no part of a split start code is lost: 00 55 AA answers 1, keeping two
  // bytes for the next read.
  for (size_t keep = size < 3 ? size : 3; keep > 0; --keep)
    if (memcmp(bytes + size - keep, kStart, keep) == 0) return size - keep;
  return size;
}

int app_source_record_read(const app_source_record_input *in, app_source_frame *frame, uint64_t *consumed) {
  uint8_t block[APP_SOURCE_HEAD_SIZE];
  size_t held = 0;
  uint64_t taken = 0;
  int result = -1;
  for (;;) {
    // Checked only for a fresh header; after a resynchronisation the short read below ends the
    // loop instead.
    if (held == 0 && in->remaining(in->context) < APP_SOURCE_HEAD_SIZE) break;
    size_t want = APP_SOURCE_HEAD_SIZE - held;
    size_t got = in->read(in->context, block + held, want);
    taken += got;
    if (got < want) break;
    // Decoded straight into the frame, so after -1 its header may hold garbage or a cut record.
    app_source_head_decode(block, &frame->head);
    size_t keep;
    if (frame->head.start_code != APP_SOURCE_START_CODE)
      keep = app_source_sync_block(block);
    else if (frame->head.len > APP_SOURCE_MAX_LEN)
      keep = syncBlockFrom(block, 1);  // a later start code, never this one
    else
      keep = 0;
    if (keep != 0) {
      // With a start code found at 5, 27 bytes move to the front and 5 more are read. With keep
      // 32, nothing is held and a fresh block follows.
      held = APP_SOURCE_HEAD_SIZE - keep;
      memmove(block, block + keep, held);
      continue;
    }
    uint64_t len = frame->head.len;
    uint64_t extra = frame->head.time_flag == APP_SOURCE_TIME_FLAG_STORED ? APP_SOURCE_TIME_SIZE : 0;
    // Tested before allocating, so a cut record costs no memory.
    if (in->remaining(in->context) < len + extra) break;
    if (extra) {
      uint8_t t[8];
      got = in->read(in->context, t, 8);
      taken += got;
      if (got < 8) break;
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= uint64_t(t[i]) << (8 * i);
      frame->time_ms = int64_t(v);
    }
    if (len > frame->capacity) {
      // Freed first, as the old payload is not needed; if malloc fails, capacity drops to 0 to
      // match the null data.
      free(frame->data);
      frame->data = static_cast<uint8_t *>(malloc(len));
      frame->capacity = frame->data ? len : 0;
      if (!frame->data) break;
    }
    got = len ? in->read(in->context, frame->data, len) : 0;
    taken += got;
    if (got < len) break;
    result = 1;
    break;
  }
  // Counted on failure too, including skipped garbage, so progress follows the input position.
  if (consumed) *consumed += taken;
  return result;
}

// Audio before the first key frame is skipped as well. The flag is never cleared here; a caller
// that starts over must reset it.
int app_source_record_gate(bool *key_seen, const app_source_frame *frame) {
  if (*key_seen) return 1;
  if (!app_source_type_is_key(frame->head.type)) return 0;
  *key_seen = true;
  return 1;
}
