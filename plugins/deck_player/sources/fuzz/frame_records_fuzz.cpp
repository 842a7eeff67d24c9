// Recording files and live streams are read record by record: any bytes must either give whole
// records or end the input, never read past what they hold.
#include <cstdint>
#include <cstring>

#include "app_source_frame.h"

namespace {
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t at;
};
size_t readBytes(void* context, void* buffer, size_t size) {
  auto* c = static_cast<Cursor*>(context);
  size_t n = size < c->size - c->at ? size : c->size - c->at;
  std::memcpy(buffer, c->data + c->at, n);
  c->at += n;
  return n;
}
uint64_t remainingBytes(void* context) {
  auto* c = static_cast<Cursor*>(context);
  return c->size - c->at;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor cursor{data, size, 0};
  app_source_record_input input{readBytes, remainingBytes, &cursor};
  app_source_frame frame;
  std::memset(&frame, 0, sizeof frame);
  bool keySeen = false;
  uint64_t consumed = 0;
  while (app_source_record_read(&input, &frame, &consumed) == 1) app_source_record_gate(&keySeen, &frame);
  app_source_frame_free(&frame);
  if (size >= APP_SOURCE_HEAD_SIZE) app_source_sync_block(data);
  app_source_sync_stream(data, size);
  return 0;
}
