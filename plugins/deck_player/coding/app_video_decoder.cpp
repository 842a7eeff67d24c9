// The decode slot: one decoder per stream, replaced when the resolution code or the codec changes;
// and the info prefix some cameras put in front of the coded video.
#include "app_video_decoder.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Both codecs and the placeholder share these signatures, so the slot can call whichever one
// filled it.
typedef bool (*DecodeFn)(app_h26x_decoder *, const uint8_t *, int, app_video_picture *);
typedef void (*DestroyFn)(app_h26x_decoder *);

// Reports success without touching the picture's planes; in the full form the info prefix has
// already been parsed by then.
bool decodeJpegPlaceholder(app_h26x_decoder *, const uint8_t *, int, app_video_picture *) { return true; }
void destroyJpegPlaceholder(app_h26x_decoder *) {}

// The placeholder needs a non-null decoder pointer to mark the slot as taken.
char g_jpegPlaceholder;

uint32_t u32(const uint8_t *p) { return app_source_read_u32(p); }

}  // namespace

// decoder, decode and destroy are set and cleared together. family and resolution describe the
// frame that filled the slot and mean something only while decoder is non-null.
struct app_video_decoder {
  app_h26x_decoder *decoder;
  uint32_t resolution;
  DecodeFn decode;
  DestroyFn destroy;
  uint32_t family;
  bool full;
};

namespace {

// Clearing the pointers makes a second call harmless and marks the slot as free for fill().
void empty(app_video_decoder *slot) {
  if (slot->decoder && slot->destroy) slot->destroy(slot->decoder);
  slot->decoder = nullptr;
  slot->decode = nullptr;
  slot->destroy = nullptr;
}

// Expects an empty slot. Type 0 selects H.264, 16 H.265 and 3 the placeholder where allowed; other
// types cannot start a decoder. If creation fails, empty() takes back the function pointers
// already set.
bool fill(app_video_decoder *slot, int type, uint32_t resolution, bool allowJpeg) {
  if (type == 0) {
    slot->decoder = app_h264_ffmpeg_decoder_create(resolution);
    slot->decode = app_h264_ffmpeg_decoder_frame;
    slot->destroy = app_h264_ffmpeg_decoder_destroy;
  } else if (type == 16) {
    slot->decoder = app_h265_ffmpeg_decoder_create(resolution);
    slot->decode = app_h265_ffmpeg_decoder_frame;
    slot->destroy = app_h265_ffmpeg_decoder_destroy;
  } else if (type == 3 && allowJpeg) {
    slot->decoder = reinterpret_cast<app_h26x_decoder *>(&g_jpegPlaceholder);
    slot->decode = decodeJpegPlaceholder;
    slot->destroy = destroyJpegPlaceholder;
  } else {
    return false;
  }
  if (!slot->decoder) {
    empty(slot);
    return false;
  }
  slot->family = uint32_t(type);
  slot->resolution = resolution;
  return true;
}

app_video_decoder *make(bool full) {
  auto *slot = static_cast<app_video_decoder *>(calloc(1, sizeof(app_video_decoder)));
  if (slot) slot->full = full;
  return slot;
}

}  // namespace

app_video_decoder *app_video_decoder_create(void) { return make(true); }
app_video_decoder *app_video_decoder_create_plain(void) { return make(false); }

void app_video_decoder_destroy(app_video_decoder *slot) {
  if (!slot) return;
  empty(slot);
  free(slot);
}

bool app_video_decoder_decode(app_video_decoder *slot, const app_source_frame_head *head, const uint8_t *payload,
                              int size, app_video_picture *picture) {
  if (!slot || !head) return false;
  if (slot->decoder) {
    // Only types 0 and 16 can switch the codec. A slot filled by type 0 is emptied by a type 16
    // frame, while type 1 at the same resolution goes to the present decoder.
    bool keyFrame = head->type == 0 || head->type == 16;
    if (head->resolution != slot->resolution || (keyFrame && head->type != slot->family)) empty(slot);
  }
  // After a resolution change, frames of a type that fill() does not know are refused until one
  // arrives that can start a decoder.
  if (!slot->decoder && !fill(slot, head->type, head->resolution, true)) return false;
  int remaining = size;
  const uint8_t *video = app_frame_info_parse(head, payload, &remaining, picture);
  if (!video || remaining <= 0) return false;
  return slot->decode(slot->decoder, video, remaining, picture);
}

bool app_video_decoder_decode_plain(app_video_decoder *slot, const app_source_frame_head *head, const uint8_t *payload,
                                    int size, app_video_picture *picture) {
  if (!slot || !head) return false;
  // Here the type is looked at only when the slot is filled; at an unchanged resolution every
  // frame goes to the present decoder.
  if (slot->decoder && head->resolution == slot->resolution) return slot->decode(slot->decoder, payload, size, picture);
  empty(slot);
  if (!fill(slot, head->type, head->resolution, false)) return false;
  return slot->decode(slot->decoder, payload, size, picture);
}

// Leaves *size alone unless a whole prefix was read. Blocks copied before a broken one is met stay
// in the picture.
const uint8_t *app_frame_info_parse(const app_source_frame_head *head, const uint8_t *payload, int *size,
                                    app_video_picture *picture) {
  if (picture) picture->info_1003_count = 0;
  if (!head || !payload || !size || !picture || head->info_flag != 0x64) return payload;
  int total = *size;
  static const uint8_t kLead[4] = {0, 0, 0, 1};
  // A prefix is recognised by the bytes 0 0 0 1 followed by the value 24 or 96; anything else is
  // passed on as plain video. The block count is at offset 12 and the first block at 16.
  if (total < 8 || memcmp(payload, kLead, 4) != 0 || (u32(payload + 4) != 24 && u32(payload + 4) != 96)) return payload;
  if (total < 16) return nullptr;
  uint32_t blocks = u32(payload + 12);
  // 64 bits wide, so adding a 32-bit block length cannot overflow.
  int64_t at = 16;
  for (uint32_t b = 0; b < blocks; ++b) {
    if (total - at < 12) return nullptr;
    uint32_t id = u32(payload + at);
    uint64_t length = u32(payload + at + 4);
    // With total 100 and a block at 16, 100 - 16 - 12 leaves at most 72 bytes of data. Each block
    // takes at least 12 bytes, so a huge block count ends at the check above.
    if (length > uint64_t(total - at - 12)) return nullptr;
    const uint8_t *data = payload + at + 12;
    // Fits a block to its field: 8 bytes in a 12-byte field leave the last 4 zero, and a longer
    // block is cut.
    auto copy = [&](uint8_t *slot, size_t slotSize) {
      memset(slot, 0, slotSize);
      memcpy(slot, data, length < slotSize ? size_t(length) : slotSize);
    };
    switch (id) {
      case 0x80001004:
        copy(picture->info_1004, sizeof picture->info_1004);
        break;
      case 0x80001001:
        copy(picture->info_1001, sizeof picture->info_1001);
        break;
      case 0x80001002:
        copy(picture->info_1002, sizeof picture->info_1002);
        break;
      case 0x80001005:
        copy(picture->info_1005, sizeof picture->info_1005);
        break;
      case 0x80001003:
        // Entries beyond the array are skipped, but `at` still moves past them.
        if (picture->info_1003_count < APP_FRAME_INFO_ENTRIES)
          copy(picture->info_1003[picture->info_1003_count++], 164);
        break;
      default:
        break;
    }
    at += 12 + int64_t(length);
  }
  // A prefix that fills the whole payload leaves no video to decode.
  if (at >= total) return nullptr;
  *size = int(total - at);
  return payload + at;
}
