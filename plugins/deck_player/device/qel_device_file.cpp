// The record-replay player's play by path (record type 5): a standard media file is shown
// through one "ffmpeg_source" of the compositor per playable video stream; a recording file
// (".zr") plays through the record source and the record read loop.
#include <obs.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_source.h"
#include "cache_commit.h"
#include "dual_sensor.h"
#include "qel_device_state.h"
#include "qel_media_probe.h"
#include "record_replay_player.h"
#include "replay_helpers.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

// The signal context of a media-file source: the device (held weakly: a signal may come while
// the device goes) and the track.
struct MediaFileSignal {
  std::weak_ptr<QelDevice> weak;
  QelDevice* device = nullptr;  // a device that no shared reference owns (tests)
  bool owned = false;
  int32_t track = 0;
  obs_source* source = nullptr;
};

struct MediaFileLink {
  std::vector<SceneItemRef> items;
  std::unique_ptr<MediaFileSignal> signal;
};

namespace {

constexpr int kMaxMediaSources = 16;
constexpr uint32_t kRecorderScanRecords = 128;
constexpr uint32_t kRecorderScanMaxPayload = 64u * 1024 * 1024;
constexpr int64_t kFirstRecordsMs = 100;  // the loader's head start over the read loop

template <typename Call>
void WithDevice(void* data, Call call) {
  auto* signal = static_cast<MediaFileSignal*>(data);
  if (!signal->owned) {
    if (signal->device) call(*signal->device, signal->track);
    return;
  }
  if (std::shared_ptr<QelDevice> device = signal->weak.lock()) call(*device, signal->track);
}

void OnMediaVideoFrame(void* data, calldata_t*) {
  WithDevice(data, [](QelDevice& d, int track) { d.MediaFileFirstFrame(track); });
}

void OnMediaEnded(void* data, calldata_t*) {
  WithDevice(data, [](QelDevice& d, int track) { d.MediaFileTrackEnded(track); });
}

void Connect(obs_source* source, MediaFileSignal* signal) {
  signal_handler_t* sh = obs_source_get_signal_handler(source);
  signal_handler_connect(sh, "media_video_frame", OnMediaVideoFrame, signal);
  signal_handler_connect(sh, "media_ended", OnMediaEnded, signal);
}

// After it returns no handler of `signal` runs (libobs holds the signal's lock while calling).
void Disconnect(obs_source* source, MediaFileSignal* signal) {
  signal_handler_t* sh = obs_source_get_signal_handler(source);
  signal_handler_disconnect(sh, "media_video_frame", OnMediaVideoFrame, signal);
  signal_handler_disconnect(sh, "media_ended", OnMediaEnded, signal);
}

// The settings of track k's "ffmpeg_source": the file's video stream at record position k, the
// first track's sound only. The caller releases them.
obs_data_t* MediaFileSettings(const std::string& path, int32_t stream, int64_t client, int k) {
  obs_data_t* settings = obs_data_create();
  obs_data_set_bool(settings, "is_local_file", true);
  obs_data_set_string(settings, "local_file", path.c_str());
  obs_data_set_bool(settings, "looping", false);
  obs_data_set_bool(settings, "restart_on_activate", false);
  obs_data_set_bool(settings, "clear_on_media_end", false);
  obs_data_set_bool(settings, "seekable", true);
  obs_data_set_bool(settings, "hw_decode", false);
  obs_data_set_bool(settings, "auto_play", false);
  obs_data_set_int(settings, "speed_percent", 100);
  obs_data_set_int(settings, "video_stream_index", stream);
  obs_data_set_int(settings, "client_pid", client);
  obs_data_set_int(settings, "sensor_id", k);
  obs_data_set_int(settings, "play_type", 1);
  obs_data_set_int(settings, "position_id", k);
  obs_data_set_int(settings, "audio_stream_index", k == 0 ? -1 : -2);
  return settings;
}

// The first track carries the file's sound (heard only when asked for, at the replay gain).
void SetUpSoundTrack(obs_source* source, bool audio, float gain) {
  obs_source_set_async_unbuffered(source, true);
  obs_source_set_async_decoupled(source, true);
  obs_source_set_monitoring_type(source, audio ? OBS_MONITORING_TYPE_MONITOR_ONLY : OBS_MONITORING_TYPE_NONE);
  obs_source_set_volume(source, audio ? gain : 0.0f);
}

int64_t RegisterSlotTexture(QelRender& slot) {
  return VideoLayoutManager::GetInstance()->RegisterRetainedPixelBufferTexture(
      [](void* user, int* width, int* height) -> void* {
        uint32_t w = 0, h = 0;
        uint8_t* pixels = QelDevice::AcquireSlotPixels(static_cast<QelRender*>(user), &w, &h);
        if (width) *width = int(w);
        if (height) *height = int(h);
        return pixels;
      },
      &slot, [](void* user) { SlotTextureRelease(user); }, [](void* user) { return SlotTextureRetain(user); });
}

bool EndsWithZr(const std::string& path) { return path.size() >= 3 && path.compare(path.size() - 3, 3, ".zr") == 0; }

// A recorder's recording: among its first records a video record marked 0x90 (child channel in
// the header). Answers the sensor of the first such record, -1 when there is none.
int FindRecorderSensor(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return -1;
  int sensor = -1;
  uint8_t bytes[APP_SOURCE_HEAD_SIZE];
  for (uint32_t n = 0; n < kRecorderScanRecords; ++n) {
    if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes) break;
    app_source_frame frame{};
    app_source_head_decode(bytes, &frame.head);
    if (frame.head.start_code != APP_SOURCE_START_CODE || frame.head.len > kRecorderScanMaxPayload) break;
    if (app_source_frame_kind(&frame) == APP_SOURCE_KIND_VIDEO && frame.head.version == APP_SOURCE_VERSION_SENSOR) {
      sensor = app_source_frame_sensor(&frame);
      break;
    }
    const long skip =
        long(frame.head.len) + (frame.head.time_flag == APP_SOURCE_TIME_FLAG_STORED ? APP_SOURCE_TIME_SIZE : 0);
    if (std::fseek(file, skip, SEEK_CUR) != 0) break;
  }
  std::fclose(file);
  return sensor;
}

}  // namespace

bool RecordReplayPlayer::ReleaseMediaFiles() {
  RecordReplayState& r = p_.replay;
  r.seekRequest = -1;
  std::vector<MediaFileTrack> tracks;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    r.mediaFilePlaying = false;
    ++r.mediaFileGeneration;
    tracks.swap(r.mediaTracks);
    r.mediaFileName.clear();
  }
  auto* manager = VideoLayoutManager::GetInstance();
  for (MediaFileTrack& t : tracks) {
    if (t.source && t.link && t.link->signal) Disconnect(t.source, t.link->signal.get());
    if (t.source) obs_source_media_stop(t.source);
    if (t.track >= 0 && t.track < kPlaybackChannels) {
      QelRender& slot = facade_.slots[1][t.track];
      int64_t texture;
      {
        std::lock_guard lock(slot.mutex);
        texture = slot.textureId;
      }
      if (texture > 0) {
        manager->UnregisterTexture(texture, nullptr);
        manager->UncacheTextureSource(texture);
      }
    }
    if (t.link) manager->RemoveSceneItems(&t.link->items);
    if (t.track >= 0 && t.track < kPlaybackChannels) {
      QelRender& slot = facade_.slots[1][t.track];
      ResetSlot(slot);
      // The removed item (and with it the source) must not outlive the playback in the slot;
      // it goes outside the slot mutex (a source's end joins its media thread).
      obs_scene_item* item;
      {
        std::lock_guard lock(slot.mutex);
        item = slot.sceneItem;
        slot.sceneItem = nullptr;
      }
      if (item) obs_sceneitem_release(item);
    }
    if (t.source) obs_source_release(t.source);
    t.link.reset();  // the signal context, no longer reachable from the source
  }
  return !tracks.empty();
}

// Track k's source in the record slot k with its texture: 0 (`created` set), or -3 (source), -4
// (scenes), -5 (texture) with nothing of it left.
int RecordReplayPlayer::AddMediaFileSource(const std::string& path, int32_t stream, bool audio, int k,
                                           uint64_t generation, obs_source*& created) {
  auto* manager = VideoLayoutManager::GetInstance();
  const int64_t client = facade_.clientHandle;
  obs_data_t* settings = MediaFileSettings(path, stream, client, k);
  const std::string name =
      "file_ffmpeg_" + std::to_string(client) + "_" + std::to_string(k) + "_" + std::to_string(generation);
  obs_source* source = obs_source_create("ffmpeg_source", name.c_str(), settings, nullptr);
  obs_data_release(settings);
  if (!source) return -3;

  auto link = std::make_shared<MediaFileLink>();
  if (!manager->AddSourceToLayouts(source, 1, k, &link->items)) {
    manager->RemoveSceneItems(&link->items);
    obs_source_release(source);
    return -4;
  }
  std::weak_ptr<QelDevice> weak = device_.weak_from_this();
  link->signal = std::make_unique<MediaFileSignal>();
  link->signal->weak = weak;
  link->signal->device = &device_;
  link->signal->owned = !weak.expired();
  link->signal->track = k;
  link->signal->source = source;
  Connect(source, link->signal.get());

  if (k == 0) SetUpSoundTrack(source, audio, facade_.audioGain[1].load());

  QelRender& slot = facade_.slots[1][k];
  ResetSlot(slot);
  obs_scene_item* item = manager->FindSceneItemBySource(source, -1);
  {
    std::lock_guard lock(slot.mutex);
    slot.position = k;
    slot.source = source;
    AssignSceneItem(slot, item);
    slot.active = true;
  }
  const int64_t texture = RegisterSlotTexture(slot);
  if (texture < 1) {
    Disconnect(source, link->signal.get());
    manager->RemoveSceneItems(&link->items);
    ResetSlot(slot);
    obs_source_release(source);
    return -5;
  }
  manager->CacheTextureSource(texture, source);
  {
    std::lock_guard lock(slot.mutex);
    slot.textureId = texture;
  }
  {
    std::lock_guard lock(p_.mediaFileMutex);
    MediaFileTrack track;
    track.source = source;
    track.position = k;
    track.track = k;
    track.link = std::move(link);
    p_.replay.mediaTracks.push_back(std::move(track));
  }
  created = source;
  return 0;
}

int RecordReplayPlayer::CreateMediaFileSources(const std::string& path, const std::vector<int32_t>& streams, bool audio,
                                               int seekSeconds, uint64_t operation) {
  RecordReplayState& r = p_.replay;
  if (path.empty() || streams.empty()) return -1;
  ReleaseMediaFiles();
  device_.CommitPlaybackBinding(1, -1);
  uint64_t generation;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    r.mediaFileName = path;
    r.mediaEndedCount = 0;
    r.mediaFilePlaying = true;
    r.mediaFileAudio = audio;
    p_.mediaSpeed = 1.0;
    generation = ++r.mediaFileGeneration;
  }

  const int count = int(std::min<size_t>(streams.size(), kMaxMediaSources));
  std::vector<obs_source*> created;
  for (int k = 0; k < count; ++k) {
    obs_source* source = nullptr;
    const int code = AddMediaFileSource(path, streams[size_t(k)], audio, k, generation, source);
    if (code < 0) {
      ReleaseMediaFiles();
      const char* message = code == -3   ? "create ffmpeg source failed"
                            : code == -4 ? "attach ffmpeg source failed"
                                         : "register ffmpeg texture failed";
      device_.UpdatePlaybackState(operation, kLifecycleFailed, code, message, false, false, false, -1, -1);
      return code;
    }
    created.push_back(source);
  }

  device_.UpdatePlaybackState(operation, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  for (int k = 0; k < int(created.size()); ++k) {
    device_.ApplyPlaybackSourceAuthorization(created[size_t(k)], 1, k);
    if (k < kPlaybackChannels && device_.IsPlaybackBindingCurrent(1, k)) {
      obs_source_media_restart(created[size_t(k)]);
      if (seekSeconds > 0) obs_source_media_set_time(created[size_t(k)], int64_t(seekSeconds) * 1000);
    }
  }
  return 0;
}

// The same file still playing (a media file, or a recording whose read loop runs and has not
// reached its end): only the seek and the sound change. True when it is.
bool RecordReplayPlayer::KeepsCurrentFile(const std::string& path, const std::string& key, bool audio,
                                          int seekSeconds) {
  RecordReplayState& r = p_.replay;
  {
    std::lock_guard lock(p_.mediaFileMutex);
    if (r.mediaFilePlaying && !r.mediaTracks.empty() && NormalizePathKey(r.mediaFileName) == key) {
      r.seekRequest = -1;
      if (seekSeconds >= 0) {
        for (MediaFileTrack& t : r.mediaTracks) {
          t.ended = false;
          if (t.source) obs_source_media_set_time(t.source, int64_t(seekSeconds) * 1000);
        }
      }
      return true;
    }
  }
  std::string playing;
  {
    std::lock_guard names(r.namesMutex);
    playing = r.playPath;
  }
  bool sourceExists;
  {
    std::lock_guard lock(p_.sourceMutex);
    sourceExists = r.source != nullptr;
  }
  std::shared_future<void> readLoop;
  {
    std::lock_guard tasks(r.taskMutex);
    readLoop = r.readLoopTask;
  }
  const bool loopAlive = readLoop.valid() && readLoop.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  const bool sameRecording = sourceExists && !playing.empty() && playing == key && r.readLoopRunning.load() &&
                             !r.track.endReached.load() && loopAlive;
  if (sameRecording)
    blog(LOG_INFO, "PlayFileByPath update current source only, file=%s seek=%d audio=%d", path.c_str(), seekSeconds,
         audio ? 1 : 0);
  return sameRecording;
}

// A standard media file with video: its tracks' sources. 1 when it has no video stream (it may
// still be a recording), else PlayFile's result.
int RecordReplayPlayer::PlayMediaFile(const std::string& path, bool audio, int seekSeconds, uint64_t op) {
  RecordReplayState& r = p_.replay;
  std::vector<int32_t> streams;
  bool hasAudio = false;
  int32_t audioChannels = 0;
  const bool video = ProbeMediaStreams(
      path, &streams, &hasAudio, [](int codec) { return avcodec_find_decoder(AVCodecID(codec)) != nullptr; },
      &audioChannels);
  if (!video) return 1;
  p_.type = 5;
  r.track.multiTrack = true;
  r.track.recorderFile = false;
  r.track.standardMedia = true;
  r.track.trackCount = int32_t(std::clamp<size_t>(streams.size(), 1, 8));
  r.track.audioChannelCount = audioChannels == 2 ? 2 : 1;
  const int result = CreateMediaFileSources(path, streams, audio, seekSeconds, op);
  if (result < 0) {
    r.track.multiTrack = false;
    r.track.standardMedia = false;
    device_.UpdatePlaybackState(op, kLifecycleFailed, result, "create standard media session failed", false, false,
                                false, -1, -1);
    return result;
  }
  device_.UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  return 0;
}

int RecordReplayPlayer::PlayFile(const std::string& path, bool audio, int seekSeconds, PlaybackEventCallback callback,
                                 uint64_t operationId) {
  RecordReplayState& r = p_.replay;
  std::lock_guard replayLock(p_.mutex);
  const uint64_t op = device_.BeginPlaybackOperation(operationId, 1, 5, path);
  if (path.empty()) {
    device_.UpdatePlaybackState(op, kLifecycleFailed, -1, "empty file path", false, false, false, -1, -1);
    return -1;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) {
    device_.UpdatePlaybackState(op, kLifecycleFailed, -2, "file not found", false, false, false, -1, -1);
    return -2;
  }
  if (callback) SetCallback(std::move(callback));
  device_.SwitchAudio(1, audio, -1);
  if (seekSeconds >= 0) r.seekRequest = seekSeconds;
  const std::string key = NormalizePathKey(path);

  if (KeepsCurrentFile(path, key, audio, seekSeconds)) {
    device_.CommitPlaybackBinding(1, -1);
    device_.UpdatePlaybackState(op, kLifecyclePlaying, 0, std::string(), true, false, false, -1, -1);
    return 1;
  }

  Quit(-1, false, op);
  // The stop dropped a pending seek together with an earlier media file's sources.
  if (seekSeconds >= 0) r.seekRequest = seekSeconds;

  if (!EndsWithZr(path)) {
    const int result = PlayMediaFile(path, audio, seekSeconds, op);
    if (result <= 0) return result;
  }
  return PlayRecordingFile(path, key, op);
}

// A recording file by path, under the player's mutex: the record source of the file and the
// record read loop. A recorder's recording plays its one child channel; a two-sensor camera's
// packed recording is converted first.
int RecordReplayPlayer::PlayRecordingFile(const std::string& path, const std::string& key, uint64_t op) {
  QelDevice::State& s = facade_;
  RecordReplayState& r = p_.replay;
  DualSensorFormat format;
  bool recorderFile = false;
  int sensor = -1;
  if (EndsWithZr(path)) sensor = FindRecorderSensor(path);
  if (sensor >= 0) {
    recorderFile = true;  // one child channel, nothing to convert
  } else {
    format = DetectDualSensorFormat(path);
  }
  if ((format.duplicate || format.marked) && !UpgradeDualSensorCache(path)) {
    blog(LOG_ERROR, "PlayFileByPath failed: HX51 ZR normalization failed, file=%s", path.c_str());
    device_.UpdatePlaybackState(op, kLifecycleFailed, -3, "create source failed", false, false, false, -1, -1);
    return -3;
  }
  app_source* source = CreateRecordFileSource(path);
  if (!source) {
    blog(LOG_ERROR, "PlayFileByPath failed: create source failed, file=%s", path.c_str());
    LogFileAccessDiagnostic(path, "PlayFileByPath create source failed");
    device_.UpdatePlaybackState(op, kLifecycleFailed, -3, "create source failed", false, false, false, -1, -1);
    return -3;
  }
  device_.CommitPlaybackBinding(1, -1);
  p_.type = 5;
  r.track.multiTrack = true;
  r.track.recorderFile = recorderFile;
  r.track.seekChannel = recorderFile ? std::clamp(sensor, 0, 3) : 0;
  if (!recorderFile) format = DetectDualSensorFormat(path);
  if (format.independent || recorderFile) {
    s.splitStream = true;
    s.stitchCrop = false;
  } else {
    s.splitStream = false;
    s.stitchCrop = format.duplicate || (s.supportStitch.load() && !s.recorder.load() && format.channels >= 2);
  }
  blog(LOG_INFO, "ZR playback format file=%s nvr=%d seek_channel=%d marked=%d decoded_split=%d streams=%d",
       path.c_str(), recorderFile ? 1 : 0, r.track.seekChannel.load(), format.marked ? 1 : 0,
       format.independent ? 1 : 0, format.channels);
  r.track.standardMedia = false;
  r.track.endReached = false;
  r.track.trackCount = recorderFile ? 1 : std::clamp<int32_t>(CountRecordingFileChannels(path), 1, 4);
  r.track.audioChannelCount = 1;
  for (int n = 0; n < kPlaybackChannels; ++n) {
    QelRender& slot = s.slots[1][n];
    std::lock_guard lock(slot.mutex);
    slot.position = n < r.track.trackCount.load() ? n : 0;
  }
  p_.running = true;
  p_.loading = true;
  r.resync = true;
  {
    // A load of its own: a card source lent to a cache task before is never taken for this one,
    // even where the new source reuses the old one's address.
    std::lock_guard lock(p_.sourceMutex);
    r.source = source;
    ++p_.loads;
  }
  {
    std::lock_guard names(r.namesMutex);
    r.loadingFile = path;
    r.currentFile = path;
    r.playPath = key;
  }
  app_source_start(source);
  // The loader reads the first records before the loop's first pass (a stop ends the wait).
  p_.pace.WaitFor(kFirstRecordsMs, [this] { return !p_.running.load(); });
  PlayReadLoop(15);
  device_.UpdatePlaybackState(op, kLifecyclePlaying, 0, std::string(), true, false, false, -1, -1);
  return 0;
}

// --- The facade's play by path methods ---

bool QelDevice::ReleaseMediaFilePlayback() { return s_->record.ReleaseMediaFiles(); }

int QelDevice::CreateMediaFileSources(const std::string& path, const std::vector<int32_t>& streams, bool audio,
                                      int seekSeconds, uint64_t operation) {
  return s_->record.CreateMediaFileSources(path, streams, audio, seekSeconds, operation);
}

int QelDevice::PlayFileByPath(const std::string& path, bool audio, int seekSeconds, PlaybackEventCallback callback,
                              uint64_t operationId) {
  return s_->record.PlayFile(path, audio, seekSeconds, std::move(callback), operationId);
}

}  // namespace deck_player
