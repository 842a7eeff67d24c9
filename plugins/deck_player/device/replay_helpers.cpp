// Shared replay helpers: first-frame waits, comma lists, lane bytes, error texts, source making.
#include "replay_helpers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace deck_player {

namespace {

// True once the source shows the first frames WaitForFirstFrames waits for (or cannot say).
bool FirstFramesIn(app_source* source, int n) {
  // For two tracks, both need a key frame, unless the input has ended: then track 0 alone is
  // enough, as no more will come. A failed status query counts as ready, so that the caller does
  // not wait for nothing.
  app_source_status status{};
  if (!app_source_info(source, &status)) return true;
  const bool k0 = status.key_frames[0] > 0;
  const bool ended = status.load_state == APP_SOURCE_INPUT_ENDED;
  if (n > 4 && ended && k0) return true;
  int ready = 0;
  for (int c = 0; c < std::min(n, 4); ++c)
    if (status.key_frames[c] > 0) ++ready;
  return ready >= n || (ended && k0);
}

}  // namespace

void WaitForFirstFrames(app_source* source, int32_t channels, int32_t timeoutMs, WorkerSignal& signal,
                        const std::function<bool()>& stopped) {
  if (!source) return;
  constexpr int64_t kStepMs = 20;  // the store tells nobody of a new key frame
  const int n = std::clamp(channels, 1, 8);
  // Rounded down to whole steps, but at least one: 50 ms becomes 40, and 5 ms becomes 20.
  const int64_t waitMs = std::max<int64_t>(1, timeoutMs / kStepMs) * kStepMs;
  const WorkerClock::time_point until = WorkerClock::now() + std::chrono::milliseconds(waitMs);
  // The source is checked before the deadline, so a source that is ready returns at once, and one
  // last check follows the final wait.
  while (!FirstFramesIn(source, n) && !stopped()) {
    const WorkerClock::time_point now = WorkerClock::now();
    if (now >= until) return;
    signal.WaitUntil(std::min(until, now + std::chrono::milliseconds(kStepMs)), stopped);
  }
}

// " a, ,b " gives "a" and "b"; an empty text gives an empty list.
std::vector<std::string> SplitCommaList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    size_t a = start, b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    if (b > a) out.push_back(text.substr(a, b - a));
    // After the last piece this is one past the text's size, which ends the loop.
    start = end + 1;
  }
  return out;
}

// Lane 0 is the lowest byte: for 0x0305, k = 0 gives 5 and k = 1 gives 3.
uint8_t GetLaneByte(uint64_t packed, int32_t k) {
  if (k < 0 || k > 7) throw std::out_of_range("Index must be between 0 and 7");
  return uint8_t((packed >> (8 * k)) & 0xFF);
}

void SetLaneByte(std::atomic<uint64_t>& packed, int32_t k, uint8_t value) {
  if (k < 0 || k > 7) throw std::out_of_range("Index must be between 0 and 7");
  // Lane 2 is bits 16 to 23. Both steps touch only those bits, so writes to other lanes at the
  // same time are not lost.
  const uint64_t shift = uint64_t(8 * k);
  packed.fetch_and(~(uint64_t{0xFF} << shift));
  packed.fetch_or(uint64_t(value) << shift);
}

std::string ErrnoText(int32_t error) {
  char buffer[256] = {};
  // The GNU form may answer a static text instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  // The return value copies the text into a string before the local buffer goes away.
  if (!text || !*text) return "unknown error";
  return text;
}

app_source* CreateCardSource(int64_t* clientHandle, uint64_t* cardSize, int* checkHead) {
  // The order of the entries is what the source kind expects, and the count passed below must
  // match it.
  void* args[] = {clientHandle, cardSize, checkHead};
  return app_source_create(APP_SOURCE_KIND_CARD, args, 3, nullptr);
}

app_source* CreateRecordFileSource(const std::string& path) {
  // The cast only fits the path into the untyped argument array.
  void* args[] = {const_cast<char*>(path.c_str())};
  return app_source_create(APP_SOURCE_KIND_RECORD_FILE, args, 1, nullptr);
}

// Once the holder is empty, no other thread can get the source from it, and the caller can take it
// down without holding the mutex.
app_source* TakeSourceUnderLock(std::mutex& mutex, app_source*& holder) {
  std::lock_guard lock(mutex);
  app_source* source = holder;
  holder = nullptr;
  return source;
}

// SetAt on {5} with index 3 and value 9 gives {5, 0, 0, 9}. A negative index changes nothing.
void SetAt(std::vector<int32_t>& values, int32_t index, int32_t value) {
  if (index < 0) return;
  if (values.size() < size_t(index) + 1) values.resize(size_t(index) + 1, 0);
  values[size_t(index)] = value;
}

// The pointer is invalid afterwards, so it must first be taken out of any shared holder, as
// TakeSourceUnderLock does.
void DestroyReplaySource(app_source* source) {
  if (!source) return;
  app_source_interrupt(source);
  app_source_stop(source);
  app_source_destroy(source);
}

}  // namespace deck_player
