/*
 * Keeps one growing array of key-frame marks per channel and answers time lookups by scanning it
 * from the front. The scans stop at the first later mark, so they count on marks being added in
 * ascending time. Lookups return pointers into the arrays: an add that grows that channel's array,
 * or destroying the index, leaves them dangling.
 */
#include "app_source_mark.h"

#include "app_source_log.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char *const kUnit = "app_source_mark";
const uint32_t kGrow = 512;

struct MarkList {
  app_source_mark *marks;
  uint32_t capacity;
  uint32_t count;
};

// Capacity and pointer change only once the new block exists, so a failed allocation leaves the
// list as it was.
bool grow(MarkList &list) {
  uint32_t capacity = list.capacity + kGrow;
  auto *marks = static_cast<app_source_mark *>(calloc(capacity, sizeof(app_source_mark)));
  if (!marks) return false;
  if (list.count) memcpy(marks, list.marks, list.count * sizeof(app_source_mark));
  free(list.marks);
  list.marks = marks;
  list.capacity = capacity;
  return true;
}

// The mark at t, else the one before the first later mark (or that first mark), else the last.
const app_source_mark *itemAt(const MarkList &list, uint32_t t) {
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.marks[i].time == t) return &list.marks[i];
    if (list.marks[i].time > t) return i == 0 ? &list.marks[0] : &list.marks[i - 1];
  }
  return list.count ? &list.marks[list.count - 1] : nullptr;
}

}  // namespace

struct app_source_mark_index {
  MarkList lists[4];
};

app_source_mark_index *app_source_mark_index_create(void) {
  auto *index = static_cast<app_source_mark_index *>(calloc(1, sizeof(app_source_mark_index)));
  if (!index) return nullptr;
  // Channels 2 and 3 get their first block in the first add, where count and capacity are both 0.
  if (!grow(index->lists[0]) || !grow(index->lists[1])) {
    app_source_mark_index_destroy(index);
    return nullptr;
  }
  return index;
}

void app_source_mark_index_destroy(app_source_mark_index *index) {
  if (!index) return;
  for (auto &list : index->lists) free(list.marks);
  free(index);
}

bool app_source_mark_add(app_source_mark_index *index, uint32_t time, uint64_t offset, int channel) {
  if (!index || channel < 0 || channel > 3) return false;
  MarkList &list = index->lists[channel];
  if (list.count == list.capacity && !grow(list)) return false;
  list.marks[list.count++] = {time, offset};
  return true;
}

void app_source_mark_clear(app_source_mark_index *index) {
  if (!index) return;
  // The blocks stay allocated, so refilling up to the old capacity needs no memory.
  for (auto &list : index->lists) list.count = 0;
}

uint32_t app_source_mark_count(const app_source_mark_index *index, int channel) {
  return index && channel >= 0 && channel < 4 ? index->lists[channel].count : 0;
}

const app_source_mark *app_source_mark_find(app_source_mark_index *index, uint32_t t) {
  if (!index || index->lists[0].count == 0) return nullptr;
  const app_source_mark *item = itemAt(index->lists[0], t);
  const MarkList &sub = index->lists[1];
  if (sub.count == 0) {
    SOURCE_LOG(ZR_LOG_LEVEL_DEBUG, "MARK", kUnit, "app_source_mark_find",
               "timestamp:%d item offset:%d item timestamp:%d sub_min:NULL sub_max:NULL", int(t), int(item->offset),
               int(item->time));
    return item;
  }
  // Channel 1 is matched against the time of the channel 0 mark found, not against t.
  uint32_t b = item->time;
  const app_source_mark *min = nullptr, *max = nullptr;
  for (uint32_t i = 0; i < sub.count && !min; ++i) {
    if (sub.marks[i].time == b) {
      min = &sub.marks[i];
      max = i + 1 < sub.count ? &sub.marks[i + 1] : min;
    } else if (sub.marks[i].time > b) {
      max = &sub.marks[i];
      min = i == 0 ? max : &sub.marks[i - 1];
    }
  }
  // Every channel 1 mark is earlier than b, so the last two become the candidates.
  if (!min) {
    max = &sub.marks[sub.count - 1];
    min = sub.count > 1 ? &sub.marks[sub.count - 2] : max;
  }
  auto distance = [b](const app_source_mark *m) { return m->time > b ? m->time - b : b - m->time; };
  // The nearer neighbour wins, a tie going to max: with b 2000 and marks at 1900 and 2300, the
  // distances 100 and 300 pick 1900.
  const app_source_mark *subItem = distance(min) < distance(max) ? min : max;
  SOURCE_LOG(ZR_LOG_LEVEL_DEBUG, "MARK", kUnit, "app_source_mark_find",
             "%d item:%d %d sub_item:%d %d min:%d %d max:%d %d", int(t), int(item->offset), int(item->time),
             int(subItem->offset), int(subItem->time), int(min->offset), int(min->time), int(max->offset),
             int(max->time));
  // The lower offset wins, so reading forward from it meets both key frames.
  return subItem->offset < item->offset ? subItem : item;
}

const app_source_mark *app_source_mark_find_channel(app_source_mark_index *index, uint32_t t, int channel) {
  if (!index) return nullptr;
  const MarkList &list = index->lists[channel >= 1 && channel <= 3 ? channel : 0];
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.marks[i].time == t) return &list.marks[i];
    if (list.marks[i].time > t) return i == 0 ? &list.marks[0] : &list.marks[i - 1];
  }
  // Unlike itemAt, a time past the last mark gives null here, not the last mark.
  return nullptr;
}
