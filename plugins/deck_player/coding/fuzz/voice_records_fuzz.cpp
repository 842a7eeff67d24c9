// A camera's voice as the station hears it live or in a replay: a stream of frame records, each
// audio record decoded by the coder of its type into a buffer of the live path's size (or, picked
// by the input's last byte, a smaller one, so that short inputs reach the cut too). Whatever
// the records say, a decode writes inside the buffer and answers no more than it holds. Every
// decoder type runs: A-law, mu-law, ADPCM, raw and ADTS AAC, at the rates the records name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "app_source_frame.h"
#include "app_voice_coder.h"

#include <zr_log/zr_log.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The live and replay paths decode into 64000 bytes.
constexpr int kOutputSizes[] = {64000, 64000, 16000, 2048, 641, 320, 2, 1};

struct Cursor {
  const uint8_t *data;
  size_t size;
  size_t at;
};

size_t readBytes(void *context, void *buffer, size_t size) {
  auto *c = static_cast<Cursor *>(context);
  size_t n = size < c->size - c->at ? size : c->size - c->at;
  std::memcpy(buffer, c->data + c->at, n);
  c->at += n;
  return n;
}

uint64_t remainingBytes(void *context) {
  auto *c = static_cast<Cursor *>(context);
  return c->size - c->at;
}

// A coder kept while the records keep their type, made anew when it changes (as the paths do).
struct Path {
  app_voice_coder *coder = nullptr;
  int type = -1;
  ~Path() { app_voice_coder_destroy(coder); }
  app_voice_coder *For(int recordType, app_voice_coder *(*make)(int, const app_source_frame_head &),
                       const app_source_frame_head &head) {
    if (recordType != type) {
      app_voice_coder_destroy(coder);
      coder = make(recordType, head);
      type = recordType;
    }
    return coder;
  }
};

app_voice_coder *liveCoder(int type, const app_source_frame_head &) {
  return app_voice_coder_create_for_codec(type, 1);
}

// Replay: the record's own rate when it names one.
app_voice_coder *replayCoder(int type, const app_source_frame_head &head) {
  int rate = head.frame_rate != 0 ? int(head.frame_rate) : 8000;
  return app_voice_coder_create_for_codec_rate(type, rate, 1);
}

void decode(app_voice_coder *coder, app_source_frame &frame, uint8_t *out, int outBytes) {
  if (!coder) return;
  int n = app_voice_coder_process(coder, &frame.head, frame.data, int(frame.head.len), out, outBytes);
  if (n < 0 || n > outBytes || app_voice_coder_last_cut(coder) < 0) std::abort();
}

}  // namespace

// Quiet: FFmpeg's and the coders' own lines would cost more than the decoding.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  av_log_set_level(AV_LOG_QUIET);
  zr_print_set_level(ZR_LOG_LEVEL_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Cursor cursor{data, size, 0};
  app_source_record_input input{readBytes, remainingBytes, &cursor};
  app_source_frame frame;
  std::memset(&frame, 0, sizeof frame);
  // Exactly the buffer's size, so that a write past it is caught.
  const int outBytes = size ? kOutputSizes[data[size - 1] % std::size(kOutputSizes)] : kOutputSizes[0];
  std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(outBytes)]);
  Path live, replay;
  uint64_t consumed = 0;
  int records = 0;
  // A handful of records say all a stream can: each change of type makes new decoders, whose
  // contexts cost far more to make than the records to decode.
  while (records++ < 16 && app_source_record_read(&input, &frame, &consumed) == 1) {
    if (app_source_frame_kind(&frame) != APP_SOURCE_KIND_AUDIO) continue;
    int type = frame.head.type;
    decode(live.For(type, liveCoder, frame.head), frame, out.get(), outBytes);
    decode(replay.For(type, replayCoder, frame.head), frame, out.get(), outBytes);
  }
  app_source_frame_free(&frame);
  return 0;
}
