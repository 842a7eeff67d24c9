#pragma once
// Small operations that the replay, cache and two-sensor paths of the device share.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app_source.h"
#include "worker_signal.h"

namespace deck_player {

// Waits on `signal` (20 ms steps, at least one check) until the source has key frames for
// `channels` tracks (clamped to 1..8; tracks above 3 are not tracked by the store), or its input
// ended with a key frame on track 0, or `stopped()` holds (its changer raises the signal).
void WaitForFirstFrames(app_source* source, int32_t channels, int32_t timeoutMs, WorkerSignal& signal,
                        const std::function<bool()>& stopped);
// Cut at ",", trimmed, empty pieces dropped.
std::vector<std::string> SplitCommaList(const std::string& text);
// Byte k (0..7) of a packed 8-lane value; std::out_of_range("Index must be between 0 and 7")
// above 7.
uint8_t GetLaneByte(uint64_t packed, int32_t k);
// Two atomic steps (clear, then set): a reader may see the byte cleared in between.
void SetLaneByte(std::atomic<uint64_t>& packed, int32_t k, uint8_t value);
// The C library's message for an error number, "unknown error" when it has none.
std::string ErrnoText(int32_t error);
// Memory-card replay source over the client (kind 2).
app_source* CreateCardSource(int64_t* clientHandle, uint64_t* cardSize, int* checkHead);
// Recording-file source (kind 0).
app_source* CreateRecordFileSource(const std::string& path);
// Takes the source out of the holder under the mutex.
app_source* TakeSourceUnderLock(std::mutex& mutex, app_source*& holder);
// Grows the vector with zeros to index + 1 entries when shorter, then stores the value.
void SetAt(std::vector<int32_t>& values, int32_t index, int32_t value);
// Interrupts, stops and destroys a source (nothing for none).
void DestroyReplaySource(app_source* source);

}  // namespace deck_player
