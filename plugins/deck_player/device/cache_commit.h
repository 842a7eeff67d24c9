#pragma once
// Cache files reach their final names only by renaming a complete staging file over them, and
// carry their facts ("duration", the cloud and two-sensor formats) as file attributes.
#include <string>

struct app_source;

namespace deck_player {

class QelDevice;

inline constexpr char kDurationAttribute[] = "duration";
inline constexpr char kCloudCacheFormatAttribute[] = "cloud_cache_format";
inline constexpr char kCloudCacheFormat[] = "standard_multi_track_v2";
inline constexpr char kDualSensorFormatAttribute[] = "dual_sensor_zr_format";
inline constexpr char kDualSensorFormat[] = "split_v3";

// Renames `partial` over `final` (the rename replaces it atomically, so a failed commit keeps the
// old file). False, with one error line naming both paths, when it cannot.
bool AtomicCacheCommit(const std::string& partial, const std::string& final);

// Writes the source's loaded data into <cache folder>/<fileName><suffix> through a staging file
// (repacked into two sensor streams for a stitched camera's ".zr"), then sets "duration".
bool StageAndCommitCache(QelDevice& device, app_source* source, const std::string& fileName, int durationSeconds,
                         bool cloudScope, const std::string& suffix);
// The same onto a final path fixed by the caller: a task that outlives other replay starts and
// cache requests (each of which moves the device's cache folders) keeps the folder of its request.
bool StageAndCommitCacheAt(QelDevice& device, app_source* source, const std::string& final, int durationSeconds);

bool IsStandardCloudCache(const std::string& path);
bool MarkStandardCloudCache(const std::string& path, int durationSeconds);

// Diagnostics of a failed attribute call (nothing for result 0).
void LogFileAttributeFailure(const char* operation, const std::string& path, const char* attribute, int result);
void LogFileAccessDiagnostic(const std::string& path, const char* context);

// True when the file exists (stat succeeds).
bool CacheFileExists(const std::string& path);

}  // namespace deck_player
