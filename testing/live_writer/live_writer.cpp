/*
 * Replays one clip for each camera on a thread of its own and writes the records to that camera's
 * files while it is switched on. The constructor loads the records once and they are only read
 * afterwards, so the threads share them. The mutex guards the cameras, their open files, the file
 * list and the clock; the condition variable both ends the threads and wakes waitForFrames. A
 * thread starts at a camera's first switchOn and runs on through switchOff until the destructor.
 */
#include "live_writer.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace {

constexpr size_t kHead = 40;

bool _isKey(uint8_t type) { return type == 0 || type == 16; }
bool _isVideo(uint8_t type) { return type == 0 || type == 1 || type == 3 || type == 16 || type == 17; }

uint32_t _le32(const std::string &bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
  return value;
}

int64_t _le64(const std::string &bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
  return int64_t(value);
}

// "YYYYMMDDhhmmss" of the local time.
std::string _stamp(int64_t ms) {
  const std::time_t seconds = std::time_t(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

struct LiveRecordingWriter::Camera {
  std::string serial;
  bool on = false;
  bool quit = false;
  int maxSeconds = 1800;
  std::FILE *file = nullptr;
  size_t fileIndex = 0;
  int64_t fileStartMs = 0;
  std::optional<int64_t> lastVideoMs;  // the camera's time of the last video frame it sent
  std::thread thread;
};

LiveRecordingWriter::LiveRecordingWriter(std::string folder, const std::string &clip) : _folder(std::move(folder)) {
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + clip);
  int64_t first = 0;
  for (size_t at = 0; at + kHead <= bytes.size();) {
    const size_t end = at + kHead + _le32(bytes, at + 16);
    // A record cut off at the end of the clip, or one without the mark, ends the reading; the
    // whole ones before it are kept. A payload of 100 bytes makes a record of 140.
    if (end > bytes.size() || uint8_t(bytes[at + 22]) != 0xFD) break;
    const int64_t time = _le64(bytes, at + 32);
    if (_records.empty()) first = time;
    _records.push_back(Record{uint8_t(bytes[at + 4]), time - first, bytes.substr(at, end - at)});
    at = end;
  }
  if (_records.empty() || !_isKey(_records.front().type))
    throw std::runtime_error(clip + " holds no recording that begins with a key frame");
  // The next pass begins 40 ms after the last record, so the two don't fall on the same moment: a
  // last offset of 9960 makes a loop of 10000.
  _loopMs = _records.back().offsetMs + 40;
}

LiveRecordingWriter::~LiveRecordingWriter() {
  std::map<std::string, std::shared_ptr<Camera>> cameras;
  {
    std::lock_guard lock(_mutex);
    for (auto &[serial, camera] : _cameras) camera->quit = true;
    cameras.swap(_cameras);
  }
  _wake.notify_all();
  for (auto &[serial, camera] : cameras) {
    // Joined without the mutex, which the thread must take again to leave its wait.
    camera->thread.join();
    if (camera->file) std::fclose(camera->file);
  }
}

void LiveRecordingWriter::setClock(std::function<int64_t()> nowMs) {
  std::lock_guard lock(_mutex);
  _clock = std::move(nowMs);
}

int64_t LiveRecordingWriter::_now() const {
  // The caller holds _mutex, so a clock given to setClock must not call back into the writer.
  if (_clock) return _clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LiveRecordingWriter::switchOn(const std::string &serial, int maxSeconds) {
  std::lock_guard lock(_mutex);
  auto &camera = _cameras[serial];
  if (!camera) {
    // The camera's live stream runs from now on; recording only decides what reaches a file.
    camera = std::make_shared<Camera>();
    camera->serial = serial;
    // The new thread first waits for _mutex, held here, so it sees on and maxSeconds already set.
    // Its own pointer keeps the Camera alive after the destructor empties the map.
    camera->thread = std::thread([this, camera = camera] { _run(camera); });
  }
  camera->on = true;
  camera->maxSeconds = maxSeconds < 1 ? 1800 : maxSeconds;
}

void LiveRecordingWriter::switchOff(const std::string &serial) {
  std::lock_guard lock(_mutex);
  const auto found = _cameras.find(serial);
  if (found == _cameras.end()) return;
  Camera &camera = *found->second;
  camera.on = false;
  if (camera.file) {
    std::fclose(camera.file);
    camera.file = nullptr;
    _files[camera.fileIndex].closed = true;
  }
  _wake.notify_all();
}

std::vector<LiveRecordingWriter::File> LiveRecordingWriter::files() const {
  std::lock_guard lock(_mutex);
  return _files;
}

bool LiveRecordingWriter::waitForFrames(const std::string &serial, int frames, int timeoutMs) {
  std::unique_lock lock(_mutex);
  return _wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    const auto found = _cameras.find(serial);
    return found != _cameras.end() && found->second->file && _files[found->second->fileIndex].videoFrames >= frames;
  });
}

void LiveRecordingWriter::_run(std::shared_ptr<Camera> camera) {
  const auto start = std::chrono::steady_clock::now();
  size_t next = 0;
  int64_t loop = 0;
  std::unique_lock lock(_mutex);
  // The camera's own clock, which the records carry: steady, whatever the writer's pace.
  const int64_t cameraStartMs = _now();
  while (true) {
    const Record &record = _records[next];
    // Counted from the start and not from the last wait, so delays don't add up. In the third pass
    // (loop 2) of a 10000 ms clip, a record at 120 is due at 20120.
    const int64_t offsetMs = loop * _loopMs + record.offsetMs;
    const auto due = start + std::chrono::milliseconds(offsetMs);
    // The mutex is free only during this wait; the rest of the pass holds it, so switchOff can't
    // close a file in the middle of a write. The predicate keeps wake-ups meant for waitForFrames
    // from sending a record early.
    if (_wake.wait_until(lock, due, [&] { return camera->quit; })) return;
    if (++next == _records.size()) {
      next = 0;
      ++loop;
    }
    const int64_t cameraMs = cameraStartMs + offsetMs;
    // Taken before the update below, or a new file would name its own first frame as the one
    // before it. The update also runs while recording is off, so frames that reach no file count
    // too.
    const std::optional<int64_t> beforeMs = camera->lastVideoMs;
    if (_isVideo(record.type)) camera->lastVideoMs = cameraMs;
    if (!camera->on) continue;
    const int64_t now = _now();
    if (camera->file && _isKey(record.type) && now - camera->fileStartMs >= int64_t(camera->maxSeconds) * 1000) {
      // Long enough: this key frame begins the next file.
      std::fclose(camera->file);
      camera->file = nullptr;
      _files[camera->fileIndex].closed = true;
    }
    if (!camera->file) {
      // A file begins at a key frame; frames before it are dropped.
      if (!_isKey(record.type)) continue;
      const std::string stamp = _stamp(now);
      const std::filesystem::path folder = std::filesystem::path(_folder) / camera->serial / stamp.substr(0, 8);
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      // A piece begun within the second the last one began takes the next number.
      std::filesystem::path path;
      for (int sequence = 0; sequence < 1000 && !camera->file; ++sequence) {
        char tail[32];
        std::snprintf(tail, sizeof tail, "_%03d.mp4.zr", sequence);
        path = folder / (stamp + tail);
        // The x makes fopen fail when the name exists, so no earlier piece is overwritten. If no
        // name works the frame is dropped and the next key frame tries again.
        camera->file = std::fopen(path.c_str(), "wb+x");
      }
      if (!camera->file) continue;
      camera->fileStartMs = now;
      camera->fileIndex = _files.size();
      File made;
      made.path = path.string();
      made.firstMs = cameraMs;
      made.beforeMs = beforeMs;
      _files.push_back(made);
    }
    std::string bytes = record.bytes;
    // The record's time is replaced in the copy, low byte first: 0x0102 puts 02 at 32 and 01 at
    // 33.
    for (int i = 0; i < 8; ++i) bytes[32 + size_t(i)] = char(uint64_t(cameraMs) >> (8 * i));
    std::fwrite(bytes.data(), 1, bytes.size(), camera->file);
    if (_isKey(record.type)) std::fflush(camera->file);
    if (_isVideo(record.type)) {
      ++_files[camera->fileIndex].videoFrames;
      _files[camera->fileIndex].lastMs = cameraMs;
    }
    _wake.notify_all();
  }
}
