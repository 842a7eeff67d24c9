#pragma once
// Writes live recording files as the device does while live view runs: per camera, a file opened
// at the first key frame after the switch-on, "<serial>/<YYYYMMDD>/<YYYYMMDDhhmmss>_000.mp4.zr"
// under the folder (the local time at the file's creation), written in place with the 40-byte
// record head, flushed after every key frame, closed at the switch-off or at the first key frame
// past the longest file (which begins the next file, "_001" and on within the same second). The
// frames come from a recording that
// camera_sim --make-clip wrote with "--time-flag fd", replayed in a loop at their real pace; the
// records carry the camera's own steady clock, which starts at the writer clock's time when the
// camera's stream starts (its first switch-on). Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class LiveRecordingWriter {
 public:
  // `clip`: the recording whose frames the cameras send. Fails with std::runtime_error when it
  // cannot be read or holds no key frame.
  LiveRecordingWriter(std::string folder, const std::string &clip);
  ~LiveRecordingWriter();
  LiveRecordingWriter(const LiveRecordingWriter &) = delete;
  LiveRecordingWriter &operator=(const LiveRecordingWriter &) = delete;

  // The clock of the time stamps and the file names, ms since 1970 UTC; the system clock unless set.
  void setClock(std::function<int64_t()> nowMs);
  // A camera's recording switch. On while on keeps the open file; off closes it before answering.
  void switchOn(const std::string &serial, int maxSeconds);
  void switchOff(const std::string &serial);

  // Every file opened so far, in order, with the number of video frames written to it.
  struct File {
    std::string path;
    int videoFrames = 0;
    bool closed = false;
    // The camera's times of the first and last video frames written, and of the video frame the
    // camera sent before the first one (none: the camera's first).
    int64_t firstMs = 0, lastMs = 0;
    std::optional<int64_t> beforeMs;
  };
  std::vector<File> files() const;
  // Waits until `serial` has written at least `frames` video frames into its open file.
  bool waitForFrames(const std::string &serial, int frames, int timeoutMs);

 private:
  struct Record {
    uint8_t type;
    int64_t offsetMs;   // from the clip's first record
    std::string bytes;  // the 40-byte head and the payload
  };
  struct Camera;

  void _run(std::shared_ptr<Camera> camera);
  int64_t _now() const;

  const std::string _folder;
  std::vector<Record> _records;
  int64_t _loopMs = 0;
  mutable std::mutex _mutex;
  std::condition_variable _wake;
  std::function<int64_t()> _clock;
  std::map<std::string, std::shared_ptr<Camera>> _cameras;
  std::vector<File> _files;
};
