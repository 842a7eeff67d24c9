#pragma once
// The playback device on the test's X display, for tests and benchmarks: the compositor with the
// live page texture, a P2P client of the units logged in to a camera, the media plugin front's
// start and stop protocol on a worker thread, the device's events with their times, and the
// pictures (the wall texture as the UI pulls it, a slot's pixels).
//
// Needs a QApplication (the toolkit engine that owns the texture) made by the caller; call the
// Wall and the pixel functions on its thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compositor_harness.h"
#include "device/playback_types.h"

struct PeerClient;

namespace deck_player {
class QelDevice;
}

namespace deck_harness {

using compositor_harness::Image;

// One device event as the live callback saw it; `tm` in ms since the epoch, `steadyMs` on the
// steady clock (for durations).
struct Event {
  std::string event;
  int64_t a = 0;
  int64_t b = 0;
  int32_t channel = 0;
  int32_t extra = 0;
  int64_t tm = 0;
  int64_t steadyMs = 0;
};

int64_t NowMs();     // since the epoch
int64_t SteadyMs();  // steady clock

class EventLog {
 public:
  // The callback to hand to the device (thread-safe; answers 0).
  deck_player::PlaybackEventCallback Callback();
  std::vector<Event> All() const;
  // Events named `name` (and of `channel` unless it is kAnyChannel).
  static constexpr int32_t kAnyChannel = -1000;
  std::vector<Event> Named(const std::string& name, int32_t channel = kAnyChannel) const;
  size_t Count(const std::string& name, int32_t channel = kAnyChannel) const;
  // Waits until `count` such events came; processes Qt events meanwhile when on the UI thread.
  bool WaitFor(const std::string& name, size_t count, int timeoutMs, int32_t channel = kAnyChannel) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// The compositor (mode 0) with the page texture of its first page registered with the toolkit.
class Wall {
 public:
  // Starts the compositor once per process (small canvas unless TVV_COMPOSITOR_CANVAS is set) and
  // shows `layout` (1: 2x2, 7: 4x4, 11: 8x8). The capacities count the first call only.
  bool Start(int layout = 1, int liveCapacity = 64, int recordCapacity = 1);
  int64_t PageTexture() const { return pageTexture_; }
  int Layout() const { return layout_; }
  // The texture as the UI copies it (UI thread); empty when no frame came.
  Image Pull() const;
  // The cell of a wall position on the first page, cut out of `wall`.
  Image Cell(const Image& wall, int position) const;
  // Pulls until the cell of `position` satisfies `check` (or `timeoutMs`); the last cell.
  Image WaitForCell(int position, const std::function<bool(const Image&)>& check, int timeoutMs) const;

 private:
  int layout_ = 1;
  int64_t pageTexture_ = -1;
};

// A P2P client of the units, connected and logged in.
class CameraLink {
 public:
  CameraLink() = default;
  ~CameraLink();
  CameraLink(const CameraLink&) = delete;
  CameraLink& operator=(const CameraLink&) = delete;

  // `param`: the camera's address for a direct-socket id, the engine init string for an engine
  // id. False with `error()` set.
  bool Connect(const std::string& id, const std::string& param, const std::string& password,
               const std::string& user = "admin&userId=0");
  // The same with the init string of an engine deployment file (it is also set as the engine's
  // configuration of this process).
  bool ConnectEngine(const std::string& id, const std::string& configFile, const std::string& password);
  // "livestream.cgi?streamid=10&substream=N&".
  bool RequestLive(int substream = 4);
  bool StopLive();
  // "camera_control.cgi?param=16&value=N&": the camera's picture takes the size of substream N.
  bool ChangeSize(int substream);
  // "audiostream.cgi?streamid=7&": the camera's sound on channel 2.
  bool RequestAudio();
  int64_t Handle() const;
  const std::string& error() const { return error_; }
  void Close();

 private:
  PeerClient* client_ = nullptr;
  std::string error_;
};

// The media plugin front's protocol for one client: the UI-thread part of a call runs at once,
// the task part on this object's worker thread (the front's per-client serial executor).
class Front {
 public:
  explicit Front(std::shared_ptr<deck_player::QelDevice> device);
  ~Front();  // runs what is queued, then stops the worker
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // The front's revision clock: larger than every earlier one.
  int64_t NextRevision();
  // "livePlay": begins the intent now, queues the start task. The future: -1 rejected, else
  // LivePlay's result (0 started, 1 already playing). `revision` 0 takes one from the clock.
  std::future<int> LivePlay(std::vector<int32_t> positions, int64_t channels,
                            deck_player::PlaybackEventCallback callback, int64_t revision = 0);
  // "quitLivePlay": records the stop now, queues the quit. The future: the quit's answer.
  std::future<bool> QuitLivePlay(int channel, int quitCode, int64_t revision = 0, bool preserve = false);
  // Runs `work` on the worker after what is queued.
  void Post(std::function<void()> work);
  deck_player::QelDevice& Device() { return *device_; }
  // Lines the front would log ("[PLAYBACK_CONTROL] start_rejected ...").
  std::vector<std::string> Log() const;

 private:
  void Run();
  std::shared_ptr<deck_player::QelDevice> device_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int64_t lastRevision_ = 0;
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
  std::thread worker_;
};

// The slot's picture through its pixel provider (as a per-slot texture would copy it).
Image SlotPixels(deck_player::QelDevice& device, int mode, int channel);

// The number camera_sim paints as 16 black and white blocks along the top edge of `image`'s
// region (x, y, width, height; the picture fills the region); -1 when the blocks are not clear.
int ReadFrameNumber(const Image& image, int x, int y, int width, int height);
inline int ReadFrameNumber(const Image& image) {
  return ReadFrameNumber(image, 0, 0, int(image.width), int(image.height));
}
// The mean colour of a region.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
Rgb MeanColour(const Image& image, int x, int y, int width, int height);
bool ColourNear(Rgb a, int r, int g, int b, int tolerance = 30);

// Reads a JPEG file (size and pixels); empty when it cannot be decoded.
Image ReadJpeg(const std::string& path);

}  // namespace deck_harness
