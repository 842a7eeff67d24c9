// Play by path (record mode, record type 5): a standard media file is shown through one
// "ffmpeg_source" of the compositor per playable video stream; a recording file (".zr") plays
// through the record source and the record read loop.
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

int PlayRecordingFile(QelDevice& device, const std::string& path, const std::string& key, uint64_t op);

}  // namespace

bool QelDevice::ReleaseMediaFilePlayback() {
  State& s = *s_;
  RecordReplayState& r = s.record;
  r.seekRequest = -1;
  std::vector<MediaFileTrack> tracks;
  {
    std::lock_guard lock(s.mediaFileMutex);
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
      QelRender& slot = s.slots[1][t.track];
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
      QelRender& slot = s.slots[1][t.track];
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

int QelDevice::CreateMediaFileSources(const std::string& path, const std::vector<int32_t>& streams, bool audio,
                                      int seekSeconds, uint64_t operation) {
  State& s = *s_;
  RecordReplayState& r = s.record;
  if (path.empty() || streams.empty()) return -1;
  ReleaseMediaFilePlayback();
  CommitPlaybackBinding(1, -1);
  uint64_t generation;
  {
    std::lock_guard lock(s.mediaFileMutex);
    r.mediaFileName = path;
    r.mediaEndedCount = 0;
    r.mediaFilePlaying = true;
    r.mediaFileAudio = audio;
    s.mediaSpeed = 1.0;
    generation = ++r.mediaFileGeneration;
  }
  auto* manager = VideoLayoutManager::GetInstance();
  const std::string client = std::to_string(s.clientHandle);
  std::weak_ptr<QelDevice> weak = weak_from_this();
  const bool owned = !weak.expired();
  auto fail = [&](int code, const char* message) {
    ReleaseMediaFilePlayback();
    UpdatePlaybackState(operation, kLifecycleFailed, code, message, false, false, false, -1, -1);
    return code;
  };

  const int count = int(std::min<size_t>(streams.size(), kMaxMediaSources));
  std::vector<obs_source*> created;
  for (int k = 0; k < count; ++k) {
    obs_data_t* settings = MediaFileSettings(path, streams[size_t(k)], s.clientHandle, k);
    const std::string name = "file_ffmpeg_" + client + "_" + std::to_string(k) + "_" + std::to_string(generation);
    obs_source* source = obs_source_create("ffmpeg_source", name.c_str(), settings, nullptr);
    obs_data_release(settings);
    if (!source) return fail(-3, "create ffmpeg source failed");

    auto link = std::make_shared<MediaFileLink>();
    if (!manager->AddSourceToLayouts(source, 1, k, &link->items)) {
      manager->RemoveSceneItems(&link->items);
      obs_source_release(source);
      return fail(-4, "attach ffmpeg source failed");
    }
    link->signal = std::make_unique<MediaFileSignal>();
    link->signal->weak = weak;
    link->signal->device = this;
    link->signal->owned = owned;
    link->signal->track = k;
    link->signal->source = source;
    Connect(source, link->signal.get());

    if (k == 0) SetUpSoundTrack(source, audio, s.audioGain[1].load());

    QelRender& slot = s.slots[1][k];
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
      return fail(-5, "register ffmpeg texture failed");
    }
    manager->CacheTextureSource(texture, source);
    {
      std::lock_guard lock(slot.mutex);
      slot.textureId = texture;
    }
    {
      std::lock_guard lock(s.mediaFileMutex);
      MediaFileTrack track;
      track.source = source;
      track.position = k;
      track.track = k;
      track.link = std::move(link);
      r.mediaTracks.push_back(std::move(track));
    }
    created.push_back(source);
  }

  UpdatePlaybackState(operation, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
  for (int k = 0; k < int(created.size()); ++k) {
    ApplyPlaybackSourceAuthorization(created[size_t(k)], 1, k);
    if (k < kPlaybackChannels && IsPlaybackBindingCurrent(1, k)) {
      obs_source_media_restart(created[size_t(k)]);
      if (seekSeconds > 0) obs_source_media_set_time(created[size_t(k)], int64_t(seekSeconds) * 1000);
    }
  }
  return 0;
}

int QelDevice::PlayFileByPath(const std::string& path, bool audio, int seekSeconds, PlaybackEventCallback callback,
                              uint64_t operationId) {
  State& s = *s_;
  RecordReplayState& r = s.record;
  std::lock_guard replayLock(s.recordMutex);
  const uint64_t op = BeginPlaybackOperation(operationId, 1, 5, path);
  if (path.empty()) {
    UpdatePlaybackState(op, kLifecycleFailed, -1, "empty file path", false, false, false, -1, -1);
    return -1;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::u8path(path), ec)) {
    UpdatePlaybackState(op, kLifecycleFailed, -2, "file not found", false, false, false, -1, -1);
    return -2;
  }
  if (callback) SetRecordEventCallback(std::move(callback));
  SwitchAudio(1, audio, -1);
  if (seekSeconds >= 0) r.seekRequest = seekSeconds;
  const std::string key = NormalizePathKey(path);

  // The same file still playing: only the seek and the sound change.
  bool sameMedia = false;
  {
    std::lock_guard lock(s.mediaFileMutex);
    if (r.mediaFilePlaying && !r.mediaTracks.empty() && NormalizePathKey(r.mediaFileName) == key) {
      sameMedia = true;
      r.seekRequest = -1;
      if (seekSeconds >= 0) {
        for (MediaFileTrack& t : r.mediaTracks) {
          t.ended = false;
          if (t.source) obs_source_media_set_time(t.source, int64_t(seekSeconds) * 1000);
        }
      }
    }
  }
  bool sameRecording = false;
  if (!sameMedia) {
    std::string playing;
    {
      std::lock_guard names(r.namesMutex);
      playing = r.playPath;
    }
    bool sourceExists;
    {
      std::lock_guard lock(s.recordSourceMutex);
      sourceExists = r.source != nullptr;
    }
    std::shared_future<void> readLoop;
    {
      std::lock_guard tasks(r.taskMutex);
      readLoop = r.readLoopTask;
    }
    const bool loopAlive =
        readLoop.valid() && readLoop.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    sameRecording = sourceExists && !playing.empty() && playing == key && r.readLoopRunning.load() &&
                    !r.track.endReached.load() && loopAlive;
    if (sameRecording)
      blog(LOG_INFO, "PlayFileByPath update current source only, file=%s seek=%d audio=%d", path.c_str(), seekSeconds,
           audio ? 1 : 0);
  }
  if (sameMedia || sameRecording) {
    CommitPlaybackBinding(1, -1);
    UpdatePlaybackState(op, kLifecyclePlaying, 0, std::string(), true, false, false, -1, -1);
    return 1;
  }

  QuitRecordPlay(-1, false, op);
  // The stop dropped a pending seek together with an earlier media file's sources.
  if (seekSeconds >= 0) r.seekRequest = seekSeconds;

  if (!EndsWithZr(path)) {
    std::vector<int32_t> streams;
    bool hasAudio = false;
    int32_t audioChannels = 0;
    const bool video = ProbeMediaStreams(
        path, &streams, &hasAudio, [](int codec) { return avcodec_find_decoder(AVCodecID(codec)) != nullptr; },
        &audioChannels);
    if (video) {
      s.recordType = 5;
      r.track.multiTrack = true;
      r.track.recorderFile = false;
      r.track.standardMedia = true;
      r.track.trackCount = int32_t(std::clamp<size_t>(streams.size(), 1, 8));
      r.track.audioChannelCount = audioChannels == 2 ? 2 : 1;
      const int result = CreateMediaFileSources(path, streams, audio, seekSeconds, op);
      if (result < 0) {
        r.track.multiTrack = false;
        r.track.standardMedia = false;
        UpdatePlaybackState(op, kLifecycleFailed, result, "create standard media session failed", false, false, false,
                            -1, -1);
        return result;
      }
      UpdatePlaybackState(op, kLifecycleStarting, 0, std::string(), true, false, false, -1, -1);
      return 0;
    }
  }
  return PlayRecordingFile(*this, path, key, op);
}

namespace {

// A recording file by path, under the record replay mutex: the record source of the file and the
// record read loop. A recorder's recording plays its one child channel; a two-sensor camera's
// packed recording is converted first.
int PlayRecordingFile(QelDevice& device, const std::string& path, const std::string& key, uint64_t op) {
  QelDevice::State& s = device.state();
  RecordReplayState& r = s.record;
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
    device.UpdatePlaybackState(op, kLifecycleFailed, -3, "create source failed", false, false, false, -1, -1);
    return -3;
  }
  app_source* source = CreateRecordFileSource(path);
  if (!source) {
    blog(LOG_ERROR, "PlayFileByPath failed: create source failed, file=%s", path.c_str());
    LogFileAccessDiagnostic(path, "PlayFileByPath create source failed");
    device.UpdatePlaybackState(op, kLifecycleFailed, -3, "create source failed", false, false, false, -1, -1);
    return -3;
  }
  device.CommitPlaybackBinding(1, -1);
  s.recordType = 5;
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
  s.recordRunning = true;
  s.recordLoading = true;
  r.resync = true;
  {
    std::lock_guard lock(s.recordSourceMutex);
    r.source = source;
  }
  {
    std::lock_guard names(r.namesMutex);
    r.loadingFile = path;
    r.currentFile = path;
    r.playPath = key;
  }
  app_source_start(source);
  // The loader reads the first records before the loop's first pass (a stop ends the wait).
  s.stopSignal.WaitFor(kFirstRecordsMs, [&s] { return !s.recordRunning.load(); });
  device.playRecordFileSource(15);
  device.UpdatePlaybackState(op, kLifecyclePlaying, 0, std::string(), true, false, false, -1, -1);
  return 0;
}

}  // namespace

}  // namespace deck_player
