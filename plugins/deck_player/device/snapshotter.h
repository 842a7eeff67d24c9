#pragma once
// Snapshotter: a device's pending snapshot (at most one; a new request replaces it) and the
// render target, staging surface and source reference of a stream-size capture, under a lock of
// its own. Requests come from any thread (the caller's, a live run's end); a request is served by
// the thread that draws its slot next: the compositor's render thread for live pictures and
// presented replay frames, the caller's for a replay snapshot taken at once. JPEG files are
// written through "<path>.part" with no lock held.
//
// Lock order: the graphics context, then a slot's mutex, then the snapshotter's.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct obs_source;
struct gs_texture_render;
struct gs_stage_surface;

namespace deck_player {

struct QelRender;

// A snapshot taken from a drawn slot, to be written once the locks are let go.
struct ServedSnapshot {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  std::string path;
  bool originSize = false;
};

// What a stream-size request captures: the source (a reference is taken), its size, and whether
// it is one half (by channel) of a stitched picture.
struct SourceCapture {
  obs_source* source = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  bool half = false;
};

class Snapshotter {
 public:
  Snapshotter() = default;
  ~Snapshotter();
  Snapshotter(const Snapshotter&) = delete;
  Snapshotter& operator=(const Snapshotter&) = delete;

  // The slot's next drawn picture goes to `path`, scaled by `scale` (kept when not positive).
  void Request(int mode, int channel, const std::string& path, double scale);
  // The next picture of `capture.source` at its stream's size goes to `path`. A capture without
  // source or size only drops what was pending; false then.
  bool RequestSourceSize(int mode, int channel, const std::string& path, double scale, const SourceCapture& capture);
  // True while a request for (mode, channel) waits.
  bool Pending(int mode, int channel) const;

  // Serves a pending stream-size request of this slot from the picture its source decoded last,
  // without the graphics context; true when it was served (the file written or its failure
  // logged). False leaves the request for the drawn path.
  bool ServeFromShownFrame(int mode, int channel);
  // Inside the graphics context, the slot's mutex held and its pixels just drawn: takes the
  // pending request of this slot into `out` (its capture drawn now when it is stream-size). A
  // served or undrawable request is cleared.
  void ServeFromSlot(const QelRender& slot, int mode, int channel, ServedSnapshot& out);
  // Writes a served snapshot and logs the outcome.
  static void Write(const ServedSnapshot& served, int mode, int channel);
  // Writes `path` + ".part" and renames it onto `path`; false leaves no file.
  static bool WriteJpeg(const uint8_t* rgba, int width, int height, const std::string& path, float scale, int quality);

  // As the device goes: DestroyGraphics inside the graphics context, then Clear.
  void DestroyGraphics();
  // Drops the pending request and its source reference.
  void Clear();

 private:
  struct PendingRequest {
    int32_t mode = -1;  // -1 = none
    int32_t channel = 0;
    std::string path;
    double scale = 1.0;
    bool sourceSize = false;
    bool half = false;
    uint32_t captureWidth = 0;
    uint32_t captureHeight = 0;
    obs_source* captureSource = nullptr;  // a reference, released with the request
    gs_texture_render* captureTarget = nullptr;
    gs_stage_surface* captureStaging = nullptr;
    std::vector<uint8_t> capturePixels;
  };

  void ClearLocked();
  bool EnsureCaptureTargetsLocked();
  void CaptureLocked(int channel, ServedSnapshot& out);

  mutable std::mutex mutex_;
  PendingRequest pending_;
};

}  // namespace deck_player
