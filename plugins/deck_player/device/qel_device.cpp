// QelDevice construction, destruction, device information, mode activity, sensor positions and
// the hand-over of live frames to their sources.
#include "qel_device.h"

#include <obs.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <mutex>

#include "qel_device_state.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"
#include "threadkit/heap_trim.h"

namespace deck_player {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string Get(const DeviceInfo& info, const char* key) {
  auto it = info.find(key);
  return it == info.end() ? std::string() : it->second;
}

// Devices made and not yet destroyed in this process; a soak run reads the last log line, so the
// lines are written in the order of the changes.
std::mutex g_devicesMutex;
std::condition_variable g_devicesGone;
int64_t g_devices = 0;
int64_t g_retiredDevices = 0;

// Under g_devicesMutex.
void CountDevice(int64_t change) {
  g_devices += change;
  blog(LOG_INFO, "deck_player devices: %lld", (long long)g_devices);
  if (g_devices == 0) g_devicesGone.notify_all();
}

}  // namespace

bool ParseDeviceBool(const std::string& value) {
  if (value.empty()) return false;
  const std::string lower = Lower(value);
  return lower != "0" && lower != "false" && lower != "null";
}

QelDevice::QelDevice(int64_t clientHandle) : s_(std::make_unique<State>(*this, clientHandle)) {
  std::lock_guard lock(g_devicesMutex);
  CountDevice(+1);
}

int64_t QelDevice::LiveCount() {
  std::lock_guard lock(g_devicesMutex);
  return g_devices;
}

bool QelDevice::WaitUntilNone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_devicesMutex);
  return g_devicesGone.wait_for(lock, timeout, [] { return g_devices == 0; });
}

int64_t QelDevice::RetiredCount() {
  std::lock_guard lock(g_devicesMutex);
  return g_retiredDevices;
}

void QelDevice::Retire() {
  std::lock_guard lock(g_devicesMutex);
  if (s_->retiredAt) return;
  s_->retiredAt = std::chrono::steady_clock::now();
  ++g_retiredDevices;
}

QelDevice::~QelDevice() {
  // Stop everything first: workers hold no reference once they have ended. The stops' state
  // changes reach no observer: its owner may be gone already.
  SetPlaybackStateObserver(nullptr);
  QuitLivePlay(-1, 0);
  QuitRecordPlay(-1, false, 0);
  QuitCloudPlay(false, 0);
  // The compositor stops presenting into the slots before they go.
  {
    std::lock_guard lock(s_->sessionMutex);
    s_->replaySession.reset();
  }
  DestroyLiveRecordings();
  // The snapshot capture's objects go inside the graphics context.
  if (obs_initialized()) {
    obs_enter_graphics();
    s_->snapshots.DestroyGraphics();
    obs_leave_graphics();
  }
  s_->snapshots.Clear();
  for (auto& mode : s_->slots)
    for (auto& slot : mode) DestroySlot(slot);
  const int64_t client = s_->clientHandle;
  std::optional<std::chrono::steady_clock::time_point> retiredAt;
  {
    std::lock_guard lock(g_devicesMutex);
    retiredAt = s_->retiredAt;  // no Retire() can come now: no registry holds the device
  }
  s_.reset();
  {
    std::lock_guard lock(g_devicesMutex);  // both counts change at once
    if (retiredAt) {
      --g_retiredDevices;
      blog(LOG_INFO, "client=%lld device released %lld ms after its client", (long long)client,
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            *retiredAt)
               .count());
    }
    CountDevice(-1);
  }
  // What the camera's threads made (frames, decoders, buffers) sits freed in their arenas, which
  // glibc does not shrink by itself: give it back while the camera is away.
  threadkit::trimHeapSoon();
}

int64_t QelDevice::ClientHandle() const { return s_->clientHandle; }

QelRender& QelDevice::Slot(int mode, int channel) {
  return s_->slots[std::clamp(mode, 0, kPlaybackModes - 1)][std::clamp(channel, 0, kPlaybackChannels - 1)];
}

void QelDevice::UpdateDeviceInfo(const DeviceInfo& update) {
  static const char* const kKept[] = {"isNvr", "cloud_interleaved_video_stream_count", "cloud_interleaved_binocular",
                                      "support_dual_sensor_stitch"};
  std::lock_guard lock(s_->infoMutex);
  const std::string keptId = Get(s_->info, "id");
  DeviceInfo kept;
  for (const char* key : kKept) kept[key] = Get(s_->info, key);
  auto idIt = update.find("id");
  const bool sameDevice = idIt == update.end() || keptId.empty() || idIt->second == keptId;
  s_->info = update;
  if (sameDevice) {
    for (const auto& [key, value] : kept)
      if (!value.empty() && !s_->info.count(key)) s_->info[key] = value;
  }
  const DeviceInfo& info = s_->info;
  s_->deviceId = Get(info, "id");
  const bool recorder = Get(info, "isNvr") == "1";
  s_->recorder = recorder;
  s_->supportStitch = ParseDeviceBool(Get(info, "support_dual_sensor_stitch"));
  std::string rate16k = Get(info, "audio_16k");
  if (rate16k.empty()) rate16k = Get(info, "support_audio16k");
  std::string g711 = Get(info, "support_g711a");
  if (g711.empty()) g711 = Get(info, "support_audio_g711a");
  if (g711.empty()) g711 = Get(info, "supportG711");
  std::optional<bool> alaw;
  if (recorder)
    alaw = true;
  else if (!g711.empty())
    alaw = ParseDeviceBool(g711);
  s_->live.SetTalkCoding(ParseDeviceBool(rate16k) ? 16000 : 8000, alaw);
  // The recorder's 16 live recording files come with live recording.
}

std::string QelDevice::GetDeviceParam(const std::string& key, const std::string& fallback) const {
  std::lock_guard lock(s_->infoMutex);
  auto it = s_->info.find(key);
  return it == s_->info.end() ? fallback : it->second;
}

DeviceInfo QelDevice::DeviceInfoCopy() const {
  std::lock_guard lock(s_->infoMutex);
  return s_->info;
}

std::string QelDevice::DeviceId() const {
  std::lock_guard lock(s_->infoMutex);
  return s_->deviceId;
}

bool QelDevice::IsRecorder() const { return s_->recorder; }
bool QelDevice::SupportsStitch() const { return s_->supportStitch; }
int32_t QelDevice::DeviceTalkRate() const { return s_->live.DeviceTalkRate(); }
bool QelDevice::UsesG711ALaw() const { return s_->live.UsesG711ALaw(); }

void QelDevice::SetModeActive(int mode, bool active) {
  if (mode < 0 || mode >= kPlaybackModes) return;
  s_->suspended[mode] = !active;
}

bool QelDevice::IsModeSuspended(int mode) const { return mode >= 0 && mode < kPlaybackModes && s_->suspended[mode]; }

std::vector<int32_t> QelDevice::GetSensorPositionIds() {
  std::vector<int32_t> ids(kPlaybackChannels, -1);
  auto* manager = VideoLayoutManager::GetInstance();
  auto sources = manager->FindPlaybackSources(s_->clientHandle, 0);
  {
    std::lock_guard scene(manager->ManagerMutex());
    for (auto& [source, channel] : sources) {
      if (channel < 0 || channel >= kPlaybackChannels) continue;
      PpcsSettingsLock settingsLock(source);
      obs_data_t* settings = obs_source_get_settings(source);
      if (obs_data_get_int(settings, "client_pid") == s_->clientHandle &&
          obs_data_get_int(settings, "sensor_id") == channel)
        ids[channel] = int32_t(obs_data_get_int(settings, "position_id"));
      obs_data_release(settings);
    }
  }
  for (auto& [source, channel] : sources) obs_source_release(source);
  while (!ids.empty() && ids.back() == -1) ids.pop_back();
  std::lock_guard lock(s_->sensorMutex);
  s_->sensorPositions = ids;
  return ids;
}

int32_t QelDevice::SubmitFrameToSource(obs_source* source, ppcs_frame_block* block, int32_t length, int32_t channel) {
  if (!source || !block || channel < 0 || channel >= kPlaybackChannels) return PPCS_USER_STALE;
  if (!IsPlaybackBindingCurrent(0, channel)) return PPCS_USER_STALE;
  block->flags &= ~uint32_t(PPCS_BLOCK_IDENTITY);
  const int64_t intent = s_->appliedIntentId[0][channel].load();
  if (intent != 0) {
    block->flags |= PPCS_BLOCK_IDENTITY;
    block->client_id = s_->clientHandle;
    block->mode = 0;
    block->channel = channel;
    block->intent_id = intent;
  }
  return obs_source_user_func(source, block, uint32_t(length), 0, this);
}

}  // namespace deck_player
