// A FIFO of copied video records with the key-picture drop (see the header).
#include "app_source_live_pictures.h"

#include <iterator>
#include <list>
#include <new>
#include <set>

struct app_source_live_pictures {
  uint64_t limit = 0;
  uint32_t lateMs = 0;
  uint64_t bytes = 0;
  std::list<app_source_frame> pictures;  // each owns its payload; a list keeps `newest` valid
  std::set<int> broken;                  // streams that lost a picture: none queued until a key picture
};

namespace {

// The stream a picture belongs to, as the receiver keeps key-frame state: a sensor of a version
// 0x90 record, else the picture's channel.
int streamOf(const app_source_frame &frame) {
  if (frame.head.version == APP_SOURCE_VERSION_SENSOR) return 16 + frame.head.channel;
  return app_source_frame_channel(&frame);
}

}  // namespace

app_source_live_pictures *app_source_live_pictures_create(uint64_t byte_limit, uint32_t late_ms) {
  auto *queue = new (std::nothrow) app_source_live_pictures;
  if (!queue) return nullptr;
  queue->limit = byte_limit;
  queue->lateMs = late_ms;
  return queue;
}

void app_source_live_pictures_destroy(app_source_live_pictures *queue) {
  if (!queue) return;
  app_source_live_pictures_clear(queue);
  delete queue;
}

namespace {

// Drops the queued pictures of `stream` before `end`; answers how many.
int dropStream(app_source_live_pictures &queue, int stream, std::list<app_source_frame>::iterator end) {
  int dropped = 0;
  for (auto it = queue.pictures.begin(); it != end;) {
    if (streamOf(*it) != stream) {
      ++it;
      continue;
    }
    queue.bytes -= it->head.len;
    app_source_frame_free(&*it);
    it = queue.pictures.erase(it);
    ++dropped;
  }
  return dropped;
}

}  // namespace

int app_source_live_pictures_push(app_source_live_pictures *queue, const app_source_frame *frame) {
  if (!queue || !frame) return -1;
  const int stream = streamOf(*frame);
  const bool key = app_source_type_is_key(frame->head.type);
  const bool full = app_source_live_pictures_full(queue);
  // A picture after one that was not queued cannot be decoded: its stream waits for a key picture.
  if (!key && (full || queue->broken.count(stream))) {
    try {
      queue->broken.insert(stream);
    } catch (const std::bad_alloc &) {
      return -1;
    }
    return 1;
  }
  app_source_frame copy = {};
  if (!app_source_frame_copy(&copy, frame, 0)) return -1;
  try {
    queue->pictures.push_back(copy);
  } catch (const std::bad_alloc &) {
    app_source_frame_free(&copy);
    return -1;
  }
  queue->bytes += copy.head.len;
  if (!key) return 0;
  queue->broken.erase(stream);
  const auto newest = std::prev(queue->pictures.end());
  // Full: the reader goes on from this key picture, whatever the age of the queued ones.
  if (full) return dropStream(*queue, stream, newest);
  auto oldest = queue->pictures.begin();
  while (oldest != newest && streamOf(*oldest) != stream) ++oldest;
  // A stream clock that went back (a camera setting its time, a wrap) drops nothing.
  if (oldest == newest || int32_t(frame->head.timestamp - oldest->head.timestamp) < int32_t(queue->lateMs)) return 0;
  return dropStream(*queue, stream, newest);
}

bool app_source_live_pictures_pop(app_source_live_pictures *queue, app_source_frame *frame, uint32_t pad) {
  if (!queue || !frame || queue->pictures.empty()) return false;
  app_source_frame &oldest = queue->pictures.front();
  if (!app_source_frame_copy(frame, &oldest, pad)) return false;
  queue->bytes -= oldest.head.len;
  app_source_frame_free(&oldest);
  queue->pictures.pop_front();
  return true;
}

bool app_source_live_pictures_empty(const app_source_live_pictures *queue) { return !queue || queue->pictures.empty(); }

bool app_source_live_pictures_full(const app_source_live_pictures *queue) {
  return queue && queue->bytes >= queue->limit;
}

void app_source_live_pictures_clear(app_source_live_pictures *queue) {
  if (!queue) return;
  for (app_source_frame &picture : queue->pictures) app_source_frame_free(&picture);
  queue->pictures.clear();
  queue->bytes = 0;
  queue->broken.clear();
}
