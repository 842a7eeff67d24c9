// Live recording files: the per-frame writer, the close with its reason, the switch and the
// check of a cached recording cut short.
#include "live_recording.h"

#include <obs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app_source_frame.h"
#include "cache_commit.h"
#include "dual_sensor.h"
#include "file_attributes.h"
#include "file_naming.h"
#include "live_player.h"
#include "qel_device_state.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

namespace fs = std::filesystem;

namespace {

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t Now(const LiveRecordingFile& state) { return state.clock ? state.clock() : WallSeconds(); }

bool IsKeyType(int type) { return type == 0 || type == 16; }

// Resets the fields of an open file (the caller closes the handle first).
void ForgetFile(LiveRecordingFile& state) {
  state.file = nullptr;
  state.path.clear();
  state.startTime = 0;
  state.startedChannels = 0;
  state.videoFrames = state.keyFrames = state.otherVideoFrames = state.audioFrames = 0;
  state.wholeBytes = 0;
}

// A write that failed (a full disk, an I/O error): the file is cut back to its last whole record
// (or deleted when it holds none) and the state waits for the next key frame.
void AbandonFile(LiveRecordingFile& state, int error) {
  const std::string path = state.path;
  char text[256] = {};
  const char* message = strerror_r(error, text, sizeof text);
  blog(LOG_ERROR, "Failed to write record file %s error=%s, kept=%llu bytes", path.c_str(),
       message ? message : "unknown error", (unsigned long long)state.wholeBytes);
  std::fflush(state.file);
  const uint64_t whole = state.wholeBytes;
  if (whole > 0 && ::ftruncate(fileno(state.file), off_t(whole)) != 0)
    blog(LOG_ERROR, "Failed to cut record file %s back to %llu bytes", path.c_str(), (unsigned long long)whole);
  std::fclose(state.file);
  if (whole == 0) std::remove(path.c_str());
  ForgetFile(state);
}

// One record: header (and time), payload. Unbuffered, so a short write is seen at once.
bool WriteRecord(LiveRecordingFile& state, const app_source_frame* frame, bool flush) {
  uint8_t head[APP_SOURCE_HEAD_SIZE + APP_SOURCE_TIME_SIZE];
  const size_t headBytes = app_source_frame_encode_head(frame, head);
  errno = 0;
  bool ok = std::fwrite(head, 1, headBytes, state.file) == headBytes &&
            std::fwrite(frame->data, 1, frame->head.len, state.file) == frame->head.len;
  if (ok && flush) ok = std::fflush(state.file) == 0;
  if (!ok) {
    AbandonFile(state, errno ? errno : EIO);
    return false;
  }
  state.wholeBytes += headBytes + frame->head.len;
  return true;
}

bool OpenFile(LiveRecordingFile& state, const std::string& stem) {
  const std::string userFolder = VideoLayoutManager::GetInstance()->UserFolder();
  if (stem.empty() || userFolder.empty()) return false;
  const int64_t now = Now(state);
  const std::string name = TimestampFileName(now, "_000.mp4.zr");
  const std::string folder = userFolder + "/RecordPlayVideos/" + stem + "/" + name.substr(0, 8);
  std::error_code ec;
  if (!fs::is_directory(Utf8ToPath(folder), ec)) {
    fs::create_directories(Utf8ToPath(folder), ec);
    if (!fs::is_directory(Utf8ToPath(folder), ec)) {
      blog(LOG_ERROR, "Failed to create directory %s", folder.c_str());
      return false;
    }
  }
  // A file of the same second (a restart, a file ended by a full disk) is never overwritten: the
  // next sequence number is taken instead.
  std::string path = folder + "/" + name;
  FILE* file = nullptr;
  for (int sequence = 0; sequence < 1000 && !file; ++sequence) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "_%03d.mp4.zr", sequence);
    path = folder + "/" + TimestampFileName(now, tail);
    file = std::fopen(path.c_str(), "wb+x");
    if (!file && errno != EEXIST) break;
  }
  if (!file) {
    blog(LOG_ERROR, "Failed to create record file %s", path.c_str());
    return false;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  state.file = file;
  state.path = path;
  state.startTime = now;
  state.wholeBytes = 0;
  blog(LOG_WARNING, "Start record file:%s", path.c_str());
  return true;
}

}  // namespace

std::string TimestampFileName(int64_t seconds, const std::string& suffix) {
  const std::time_t t = std::time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return stamp + suffix;
}

std::string TimestampFileName(const std::string& suffix) { return TimestampFileName(WallSeconds(), suffix); }

void RecordLiveFrame(LiveRecordingFile& state, const app_source_frame* frame, int channel, const std::string& stem) {
  if (!frame || frame->head.len == 0 || !frame->data || channel < 0 || channel > 15) return;
  std::lock_guard lock(state.mutex);
  if (state.request.load() < 1) {
    if (state.file) {
      FinalizeLiveRecording(state, "reset");
      state.maxDuration = kRecordingResetMaxSeconds;
    }
    return;
  }
  const bool video = app_source_frame_media_type(frame) == APP_SOURCE_KIND_VIDEO;
  const bool key = video && IsKeyType(frame->head.type);
  if (video) {
    ++state.videoFrames;
    ++(key ? state.keyFrames : state.otherVideoFrames);
  } else {
    ++state.audioFrames;
  }
  const uint64_t bit = uint64_t{1} << channel;
  if ((state.startedChannels & bit) && key && state.startTime > 0 &&
      Now(state) - state.startTime >= state.maxDuration) {
    // The file is as long as it may be: it ends before this key frame, which begins the next one,
    // so that no picture falls between the two.
    FinalizeLiveRecording(state, "duration");
    state.request = 1;
  }
  if ((state.startedChannels & bit) && video && frame->head.resolution != state.resolutions[channel]) {
    // The camera changed its picture size. A file holds one size per channel (the parameter sets
    // of a channel's first key frame describe all its pictures), so the next file begins at the
    // key frame of the new size; pictures of that size before it are dropped.
    if (!key) return;
    FinalizeLiveRecording(state, "resolution");
    state.request = 1;
  }
  if (!(state.startedChannels & bit)) {
    if (!key) return;  // a channel's part of the file starts with its key frame
    state.startedChannels |= bit;
    state.resolutions[channel] = frame->head.resolution;
    if (!state.file && !OpenFile(state, stem)) return;
    WriteRecord(state, frame, true);
    return;
  }
  if (!state.file) return;  // the file could not be made: the channel's frames are dropped
  WriteRecord(state, frame, key);
}

void FinalizeLiveRecording(LiveRecordingFile& state, const char* reason) {
  if (!reason) reason = "unknown";
  std::lock_guard lock(state.mutex);
  const std::string path = state.path;
  const bool wasOpen = state.file && !path.empty();
  const bool split = wasOpen && state.multiSensor;
  const uint64_t video = state.videoFrames, key = state.keyFrames, other = state.otherVideoFrames,
                 audio = state.audioFrames;
  state.request = 0;
  if (state.file) {
    std::fflush(state.file);
    std::fclose(state.file);
  }
  ForgetFile(state);

  if (split && CacheFileExists(path)) {
    const std::string staging = path + ".split.part";
    std::remove(staging.c_str());
    std::string error;
    if (RepackDualSensorFrames(path, staging, error) && AtomicCacheCommit(staging, path)) {
      std::string probe;
      if (FileAttributes::ReadAttributeStream(path, kDualSensorFormatAttribute, probe) != FileAttributes::kNotSupported)
        FileAttributes::WriteAttributeStream(path, kDualSensorFormatAttribute, kDualSensorFormat);
      blog(LOG_INFO, "HX51 live recording converted to independent dual streams: %s", path.c_str());
    } else {
      std::remove(staging.c_str());
      blog(LOG_ERROR, "HX51 live recording split failed, reason=%s path=%s error=%s", reason, path.c_str(),
           error.c_str());
    }
    return;
  }
  if (wasOpen)
    blog(LOG_INFO, "Live recording finalized, reason=%s path=%s video=%llu key=%llu p=%llu audio=%llu", reason,
         path.c_str(), (unsigned long long)video, (unsigned long long)key, (unsigned long long)other,
         (unsigned long long)audio);
}

void LivePlayer::SwitchRecord(int64_t onOff, int maxSeconds) {
  LiveState& s = l_;
  const int64_t client = facade_.clientHandle;
  blog(LOG_INFO, "SwitchRecordLive request on_off=%lld max_duration=%d client=%lld", (long long)onOff, maxSeconds,
       (long long)client);
  const int32_t longest = maxSeconds < 1 ? kRecordingResetMaxSeconds : maxSeconds;
  {
    std::lock_guard lock(s.recording.mutex);
    s.recording.request = int32_t(onOff);
    s.recording.maxDuration = longest;
  }
  if (onOff == 0) FinalizeLiveRecording(s.recording, "manual_stop");
  if (!facade_.recorder.load()) return;
  if (onOff < 0) {
    blog(LOG_ERROR, "SwitchRecordLive refused client=%lld error:%s", (long long)client,
         "BitField value should be non-negative.");
    return;
  }
  s.childRecordBits = uint32_t(onOff);
  for (int n = 0; n < kPlaybackChannels; ++n) {
    LiveRecordingFile& child = s.childRecording[n];
    if (!(onOff & (int64_t{1} << n))) {
      child.request = 0;
      FinalizeLiveRecording(child, "manual_stop");
    } else {
      std::lock_guard lock(child.mutex);
      child.request = 1;
      child.maxDuration = longest;
    }
  }
}

bool QelDevice::CleanTruncatedRecordFile(const std::string& name, int type, int32_t targetSize) {
  if (!checkUsrCacheDir(name, type == 2, -1)) return false;
  const std::string path = (type == 2 ? CloudCacheFolder() : RecordCacheFolder()) + "/" + name;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && targetSize > 0) {
    int64_t size = -1;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
      std::fclose(file);
    }
    if (size >= 0 && size < targetSize) {
      std::remove(path.c_str());
      blog(LOG_WARNING, "Clean record file:%s targetSize:%d factSize:%d!", path.c_str(), targetSize, int(size));
      return false;
    }
  }
  return exists;
}

void LivePlayer::StartRecordingRun(bool multiSensor) {
  LiveRecordingFile& main = l_.recording;
  int32_t request, longest;
  {
    std::lock_guard lock(main.mutex);
    request = main.request.load();
    longest = main.maxDuration;
    FinalizeLiveRecording(main, "reset");
    main.maxDuration = kRecordingResetMaxSeconds;
    main.multiSensor = multiSensor;
    if (request > 0) {
      main.maxDuration = longest;
      main.request = 1;
      blog(LOG_INFO, "Restore pending live record request after source start, client=%lld",
           (long long)facade_.clientHandle);
    }
  }
}

void LivePlayer::EndRecordingRun() {
  LiveState& s = l_;
  {
    std::lock_guard lock(s.recording.mutex);
    FinalizeLiveRecording(s.recording, "reset");
    s.recording.maxDuration = kRecordingResetMaxSeconds;
  }
  if (!facade_.recorder.load()) return;
  s.childRecordBits = 0;
  for (auto& child : s.childRecording) {
    std::lock_guard lock(child.mutex);
    FinalizeLiveRecording(child, "reset");
    child.maxDuration = kRecordingResetMaxSeconds;
  }
}

void LivePlayer::RecordRunFrame(const app_source_frame* frame, int channel) {
  LiveState& s = l_;
  std::string id = device_.DeviceId();
  if (!IsPlainPathComponent(id)) id.clear();
  if (id.empty()) {
    RecordLiveFrame(s.recording, frame, channel, id);
    return;
  }
  if (facade_.recorder.load() && channel >= 0 && channel < 32 && (s.childRecordBits.load() >> channel) & 1u) {
    if (channel < kPlaybackChannels)
      RecordLiveFrame(s.childRecording[channel], frame, channel, id + "_" + std::to_string(channel));
    return;
  }
  RecordLiveFrame(s.recording, frame, channel, id);
}

void LivePlayer::RecordArrivingFrame(void* player, const app_source_frame* frame) {
  auto& self = *static_cast<LivePlayer*>(player);
  LiveState& s = self.l_;
  const QelDevice::State& f = self.facade_;
  const int kind = app_source_frame_kind(frame);
  if (kind == APP_SOURCE_KIND_VIDEO) {
    int channel = app_source_frame_channel(frame);
    if (!f.recorder.load()) {
      // A stitched camera: its one picture is channel 0's, the other channels are not read.
      if (f.supportStitch.load() && channel != 0) return;
    } else {
      const int64_t wanted = s.requestedMask.load();
      if (channel > 15 || (wanted >= 0 && !(wanted & (int64_t{1} << channel)))) return;
    }
    s.arrivalChannel = channel;
    self.RecordRunFrame(frame, channel);
    return;
  }
  // Voice is recorded while it is read: live sound on or a listener, channel 0 not paused.
  if (kind != APP_SOURCE_KIND_AUDIO) return;
  if (!(f.audioEnabled[0].load() || s.listenerCount.load() > 0) || (s.pauseMask.load() & 1)) return;
  self.RecordRunFrame(frame, s.arrivalChannel);
}

void LivePlayer::DestroyRecordings() {
  LiveState& s = l_;
  FinalizeLiveRecording(s.recording, "destroy");
  for (auto& child : s.childRecording) FinalizeLiveRecording(child, "destroy");
}

}  // namespace deck_player
