// Staging, commit and the attributes of cache files.
#include "cache_commit.h"

#include <obs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app_source.h"
#include "dual_sensor.h"
#include "file_attributes.h"
#include "qel_device_state.h"

namespace deck_player {

namespace {

// Answers a copy, because the text may lie in the local buffer.
std::string ErrorText(int error) {
  char buffer[256] = {};
  // The GNU form answers a pointer that may or may not be the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text && *text ? text : "unknown error";
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The length check comes first, as the subtraction would wrap around for a text shorter than the
  // tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool CacheFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool AtomicCacheCommit(const std::string& partial, const std::string& final) {
  if (partial.empty() || final.empty()) return false;
  // No delete first: rename replaces the final file in one step, so a failure keeps it.
  if (std::rename(partial.c_str(), final.c_str()) != 0) {
    // The error is turned into text before logging, which may itself change errno.
    const std::string error = ErrorText(errno);
    blog(LOG_ERROR, "Atomic cache commit failed partial=%s final=%s error=%s", partial.c_str(), final.c_str(),
         error.c_str());
    return false;
  }
  return true;
}

bool StageAndCommitCache(QelDevice& device, app_source* source, const std::string& fileName, int durationSeconds,
                         bool cloudScope, const std::string& suffix) {
  if (!source) return false;
  const std::string final =
      (cloudScope ? device.CloudCacheFolder() : device.RecordCacheFolder()) + "/" + fileName + suffix;
  return StageAndCommitCacheAt(device, source, final, durationSeconds);
}

// Saves the source into a staging file beside the final one, repacks it if needed, renames it into
// place and then sets the attributes. Any failure before the rename leaves an existing final file
// as it was.
bool StageAndCommitCacheAt(QelDevice& device, app_source* source, const std::string& final, int durationSeconds) {
  if (!source || final.empty()) return false;
  app_source_close_cache(source);
  // With repacking, "a.zr" is first saved as "a.zr.packed.part", then rewritten into
  // "a.zr.commit.part", which is renamed to "a.zr". Without it the save goes straight to the
  // commit part and both names are the same.
  const bool repack = device.SupportsStitch() && !device.IsRecorder() && EndsWith(final, ".zr");
  const std::string commitPart = final + ".commit.part";
  const std::string target = repack ? final + ".packed.part" : commitPart;
  // Leftovers of an interrupted run go first; removing a name that doesn't exist does no harm.
  std::remove(target.c_str());
  std::remove(commitPart.c_str());

  auto fail = [&] {
    std::remove(target.c_str());
    std::remove(commitPart.c_str());
    blog(LOG_ERROR, "Failed atomic cache commit file:%s", final.c_str());
    return false;
  };

  FILE* file = std::fopen(target.c_str(), "wb+");
  blog(LOG_WARNING, "Open cache staging file:%s", target.c_str());
  if (!file) {
    blog(LOG_ERROR, "Failed to open file:%s", target.c_str());
    return false;
  }
  if (app_source_save_as(source, file) < 0) return fail();  // the copy closes the file

  if (repack) {
    std::string error;
    if (!RepackDualSensorFrames(target, commitPart, error)) {
      blog(LOG_ERROR, "HX51 ZR cache repack failed, source=%s error=%s", target.c_str(), error.c_str());
      return fail();
    }
  }
  if (!AtomicCacheCommit(commitPart, final)) return fail();
  if (repack) {
    // Only the repacked path still has a second staging file here; otherwise the target itself was
    // renamed away.
    std::remove(target.c_str());
    if (CacheFileExists(final))
      FileAttributes::WriteAttributeStream(final, kDualSensorFormatAttribute, kDualSensorFormat);
  }
  // Attributes belong to the file, and the rename brought in a new one, so they are written after
  // it. Their results don't affect the answer: true means that the data is in place.
  if (CacheFileExists(final)) {
    FileAttributes::WriteAttributeStream(final, kDurationAttribute, std::to_string(durationSeconds));
    blog(LOG_WARNING, "SetAttribute 'duration: %d '", durationSeconds);
  }
  return true;
}

// Needs both a non-empty duration and the exact format value. StageAndCommitCacheAt sets only the
// duration, so its file doesn't qualify until MarkStandardCloudCache has run.
bool IsStandardCloudCache(const std::string& path) {
  if (!CacheFileExists(path)) return false;
  std::string duration;
  if (FileAttributes::ReadAttributeStream(path, kDurationAttribute, duration) != 0 || duration.empty()) return false;
  std::string format;
  return FileAttributes::ReadAttributeStream(path, kCloudCacheFormatAttribute, format) == 0 &&
         format == kCloudCacheFormat;
}

bool MarkStandardCloudCache(const std::string& path, int durationSeconds) {
  auto write = [&](const char* name, const std::string& value) {
    // This result stands only when there is no file to write to, so the log can tell an empty path
    // from a missing file.
    int result = path.empty() ? FileAttributes::kInvalidParameter : FileAttributes::kFileNotFound;
    if (CacheFileExists(path)) result = FileAttributes::WriteAttributeStream(path, name, value);
    LogFileAttributeFailure("SetAttribute", path, name, result);
    return result == 0;
  };
  // Both writes finish before the results are combined, so a failed duration doesn't skip the
  // format.
  const bool duration = write(kDurationAttribute, std::to_string(durationSeconds));
  const bool format = write(kCloudCacheFormatAttribute, kCloudCacheFormat);
  return duration && format;
}

void LogFileAttributeFailure(const char* operation, const std::string& path, const char* attribute, int result) {
  if (result == 0) return;
  blog(LOG_WARNING, "FileAttributes %s failed path=%s attr=%s result=%d(%s)", operation, path.c_str(), attribute,
       result, FileAttributes::ResultName(result));
  LogFileAccessDiagnostic(path, "FileAttributes access diagnostic");
}

void LogFileAccessDiagnostic(const std::string& path, const char* context) {
  struct stat st {};
  // Each call's errno is cleared before and saved right after, because the next call would
  // overwrite it. A check that succeeds is logged with errno 0.
  errno = 0;
  const int statResult = ::stat(path.c_str(), &st);
  const int statErrno = statResult == 0 ? 0 : errno;
  errno = 0;
  const int readResult = ::access(path.c_str(), R_OK);
  const int readErrno = readResult == 0 ? 0 : errno;
  errno = 0;
  const int writeResult = ::access(path.c_str(), W_OK);
  const int writeErrno = writeResult == 0 ? 0 : errno;
  blog(LOG_WARNING,
       "%s path=%s stat_ret=%d stat_errno=%d(%s) read_ret=%d read_errno=%d(%s) write_ret=%d "
       "write_errno=%d(%s)",
       context, path.c_str(), statResult, statErrno, ErrorText(statErrno).c_str(), readResult, readErrno,
       ErrorText(readErrno).c_str(), writeResult, writeErrno, ErrorText(writeErrno).c_str());
}

}  // namespace deck_player
