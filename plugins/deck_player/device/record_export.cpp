// Export of cached recordings (the last step of a cache request with a target).
#include "record_export.h"

#include <obs.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app_source_save_mp4.h"
#include "file_naming.h"
#include "qel_device.h"
#include "qel_media_probe.h"

namespace deck_player {

namespace fs = std::filesystem;

namespace {

// Turns a finished cache file into the file at the record's target path. ExportCachedRecord is the
// entry and catches whatever ExportOrFail throws; ExportOrFail creates the target's directory,
// then either copies the cache through a temporary name or has app_source_save_mp4 convert it. A
// failure is logged first and then sent through Fail as an event carrying the record's scope,
// target and channel. Without a device, Fail sends nothing and the log alone tells of it.
void Fail(const CachedRecordExport& record, const char* event) {
  if (record.device) record.device->EmitCacheEvent(record.scope, event, record.target, 0, record.channel);
}

// Copies `from` onto `to` through `to` + ".part"; a failed copy leaves neither.
bool CopyThroughPart(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::path part = to;
  part += ".part";
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  // Both names share a directory, and `to` is replaced only once the whole copy has succeeded.
  if (!ec) fs::rename(part, to, ec);
  if (ec) {
    // Its own error code, so that the clean-up does not overwrite the copy or rename error the
    // caller logs.
    std::error_code ignored;
    fs::remove(part, ignored);
    return false;
  }
  return true;
}

bool ExportOrFail(const CachedRecordExport& record, const std::string& cachePath) {
  const fs::path target = Utf8ToPath(record.target);
  const fs::path parent = target.parent_path();
  // A bare name such as "a.mp4" has an empty parent, so there is no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      blog(LOG_ERROR, "CacheRecordSource failed: create export dir failed, path=%s err=%s", PathToUtf8(parent).c_str(),
           ec.message().c_str());
      Fail(record, "CacheRecordSourceFailedCreateExportDir");
      return false;
    }
  }
  std::string extension = PathToUtf8(Utf8ToPath(cachePath).extension());
  // ".ZR" must match too; the unsigned char parameter keeps negative char values out of tolower,
  // where they are undefined.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  // Other extensions are copied only if the probe succeeds; otherwise they fall through to the
  // conversion, like ".zr".
  if (extension != ".zr") {
    std::vector<int32_t> streams;
    if (ProbeMediaStreams(cachePath, &streams, nullptr, nullptr)) {
      std::error_code ec;
      if (!CopyThroughPart(Utf8ToPath(cachePath), target, ec)) {
        blog(LOG_ERROR, "CacheRecordSource failed: copy standard media failed, src=%s dst=%s err=%s", cachePath.c_str(),
             record.target.c_str(), ec.message().c_str());
        Fail(record, "CacheRecordSourceFailedExport");
        return false;
      }
      return true;
    }
  }
  std::error_code ec;
  // A non-negative result is not enough: the target must also exist.
  if (app_source_save_mp4(cachePath.c_str(), record.target.c_str(), 255, 0, 0) >= 0 && fs::exists(target, ec))
    return true;
  blog(LOG_ERROR, "CacheRecordSource failed: zr all-stream export failed, src=%s dst=%s err=%s", cachePath.c_str(),
       record.target.c_str(), "app_source_save_mp4(all streams) failed");
  Fail(record, "CacheRecordSourceFailedMergeExport");
  return false;
}

}  // namespace

bool ExportCachedRecord(const CachedRecordExport& record, const std::string& cachePath) {
  // Whatever an export throws (out of memory above all) ends here as its failure, never in the
  // cache worker or a channel handler.
  try {
    return ExportOrFail(record, cachePath);
  } catch (const std::exception& error) {
    blog(LOG_ERROR, "CacheRecordSource failed: export threw, src=%s err=%s", cachePath.c_str(), error.what());
  } catch (...) {
    blog(LOG_ERROR, "CacheRecordSource failed: export threw, src=%s", cachePath.c_str());
  }
  // Sending the event may throw as well, for instance when memory is still short; the caller still
  // gets false.
  try {
    Fail(record, "CacheRecordSourceFailedExport");
  } catch (...) {
  }
  return false;
}

}  // namespace deck_player
