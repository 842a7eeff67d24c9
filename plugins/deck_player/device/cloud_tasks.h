#pragma once
// Helpers shared by the cloud replay and cache units of the device: pool tasks that hold the
// device while they run, waits that never wait for the calling task itself, and small readers.
#include <obs.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app_source.h"
#include "qel_device_state.h"
#include "threadkit/tovo_thread_pool.h"

namespace deck_player {

// The device whose task runs on this thread: its last reference may go there, and the quit that
// the destructor then runs must not wait for the task it runs in.
inline thread_local const QelDevice* t_deviceTaskOf = nullptr;

// Submits `body(stop)` as a named pool task that holds the device while it runs. The task must not
// keep the device in its callable: the future (kept by the device) keeps the callable. Throws
// what the pool throws when it is stopping.
template <typename F>
std::shared_future<void> SubmitDeviceTask(QelDevice& device, const std::string& name, TovoThreadPool::Priority priority,
                                          F body) {
  std::weak_ptr<QelDevice> weak = device.weak_from_this();
  const bool owned = !weak.expired();
  QelDevice* raw = &device;
  return TovoThreadPool::getInstance()
      .submit(priority, name,
              [raw, weak, owned, body = std::move(body)](std::atomic<bool>& stop) mutable {
                std::shared_ptr<QelDevice> self = weak.lock();
                if (owned && !self) return;
                const QelDevice* outer = t_deviceTaskOf;
                t_deviceTaskOf = raw;
                body(stop);
                self.reset();  // may destroy the device here; its quit then skips this task
                t_deviceTaskOf = outer;
              })
      .share();
}

inline bool TaskRunning(const std::shared_future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

inline void WaitTask(const QelDevice& device, const std::shared_future<void>& task) {
  if (t_deviceTaskOf == &device || !task.valid()) return;
  task.wait();
}

inline std::shared_future<void> TaskOf(CloudState& cloud, std::shared_future<void> CloudState::*which) {
  std::lock_guard lock(cloud.taskMutex);
  return cloud.*which;
}

// The pace of the cloud tasks while they watch a source or wait out a pause: a source tells
// nobody when its load state changes; a stop raises the cloud signal and ends the wait at once.
inline constexpr int64_t kCloudLoadPollMs = 100;

inline int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Interleaved stream count of cloud recordings from the device information: the decimal
// "cloud_interleaved_video_stream_count" (default 1), 2 for a binocular camera, at least 1.
inline int CloudInterleavedCount(const QelDevice& device) {
  const std::string text = device.GetDeviceParam("cloud_interleaved_video_stream_count", "1");
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  int n = value > 1000000 ? 1000000 : value < -1000000 ? -1000000 : int(value);
  if (n < 2 && ParseDeviceBool(device.GetDeviceParam("cloud_interleaved_binocular", ""))) n = 2;
  return n < 1 ? 1 : n;
}

inline void EmitCloud(QelDevice::State& s, const std::string& event, int64_t a, int64_t b, int32_t channel,
                      int32_t extra) {
  PlaybackEventCallback callback = s.cloudCallback;
  if (callback) callback(event, a, b, channel, extra);
}

inline std::string CloudLastFile(CloudState& cloud) {
  std::lock_guard lock(cloud.namesMutex);
  return cloud.lastFile;
}

inline void RemoveFileQuietly(const std::string& path) {
  if (!path.empty()) std::remove(path.c_str());
}

}  // namespace deck_player
