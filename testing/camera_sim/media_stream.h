#pragma once
// The camera's live streams on one connection: video records on channel 1 and audio records on
// channel 2 (channel 1 too over the direct socket), each a 32-byte frame-record header and one
// coded frame, paced in real time. Test commands (injected bytes, a record sent in two halves)
// reach a stream through the process's command registry.
#include "media_encoder.h"
#include "sim_log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChannelOut;

// A recording file replayed on a data channel (test commands "card" and "timeline"): optional
// records of an earlier replay's tail, a start marker (type 99), the file's records with 32-byte
// heads, an end marker (type 100); `cut` stops after that many bytes and drops the link.
struct ReplayOrder {
  bool timeline = false;
  int channel = 4;
  int key = 0;    // time line: written as its low 16 bits in bytes 30-31 of the start marker
  int early = 0;  // card: the file's last N records before the start marker
  bool start = true;
  bool end = true;
  long long cut = -1;
  std::string file;
};

struct MediaConfig {
  bool real = true;  // false: the byte pattern of the transport tests
  VideoCodec codec = VideoCodec::H264;
  bool forceSize = false;
  VideoSize size;  // with forceSize
  int fps = 15;
  bool startMidGop = false;
  bool timeFlagNone = false;  // time_flag 0 instead of the camera clock (0xFF)
  int audioType = 7;
  int voiceRecordMs = 0;              // > 0: frames joined into records of at least this much sound
  bool talkRead = true;               // engine form: read and log talk records on channel 3
  bool stitched = false;              // two sensors in one 1280x1440 picture, halves in two colours
  bool still = false;                 // a still scene: every picture the same
  bool natural = false;               // the natural street picture, tinted with the device's colours
  bool stamp = false;                 // natural too shows the frame number blocks (flat always does)
  std::vector<int> recorderChildren;  // a recorder: one record per child channel (version 0x90)
};

// What the camera was last told about its picture (camera_control.cgi, set_misc.cgi).
struct PictureSettings {
  int flip = 0;        // 1 mirrored, 2 upside down, 3 both
  bool grey = false;   // infrared night vision forced on
  bool clock = false;  // the time on the picture (a natural one without number blocks)
  bool operator==(const PictureSettings &) const = default;
};

// The picture of a device (its colour from the id); `child` >= 0 a recorder's child channel.
PictureStyle pictureStyle(const MediaConfig &config, const std::string &deviceId, int child = -1);
// What the "listening" line says of a device's colours: "color=#RRGGBB" [" lower=..."] [" child0=..."].
std::string colourWords(const MediaConfig &config, const std::string &deviceId);

// The 32-byte header of a live record.
std::string recordHeader(uint8_t type, uint32_t frameNo, uint32_t len, uint8_t resolution, uint16_t frameRate,
                         bool timeFlagNone);

class MediaStreamer {
 public:
  using Log = std::function<void(nlohmann::json)>;
  using Settings = std::function<PictureSettings()>;
  // `audioChannel` is 2, or 1 over the direct socket. `pictureLog` takes the line of each
  // picture sent (a steady stream of them: it may write them in batches). `settings` is read at
  // each key frame: the picture changes there, as a camera's does a moment after the command.
  MediaStreamer(const MediaConfig &config, ChannelOut &out, Log log, Log pictureLog, std::string deviceId,
                uint8_t audioChannel, Settings settings = {});
  ~MediaStreamer();
  MediaStreamer(const MediaStreamer &) = delete;
  MediaStreamer &operator=(const MediaStreamer &) = delete;

  void startVideo(int substream);
  // `audioType` 0 streams the configured type.
  void startAudio(int audioType = 0);
  void stopVideo();
  void stopAudio();
  void changeSize(int substream);
  // Bytes sent before the next record on `channel`.
  void inject(int channel, std::string bytes);
  // The next record on `channel` goes out in two halves `ms` apart.
  void hold(int channel, int ms);
  // The live audio type from the next audio record on (a running stream switches in place).
  void setAudioType(int type);
  // Card replays use channel 4 (2 over the direct socket); time lines 2 or 3 (2 only there).
  bool direct() const { return audioChannel_ == 1; }
  void replay(ReplayOrder order);
  void stopReplay();
  const std::string &deviceId() const { return deviceId_; }

 private:
  struct Stream {
    std::atomic<bool> run{false};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
  };
  // The video stream's pictures: on the process's picture clock where the connection sends
  // without waiting, else on the stream's own thread; that thread also takes over from the
  // clock what would wait (see videoTick) and gives it back after.
  enum class Step { Sent, Wait, Gone };
  void videoThread();
  void videoTick(std::chrono::steady_clock::time_point now);
  Step sendPicture(bool canWait);
  void nextPicture();
  void lookUpLoops();
  // At a key frame: the loops again when the settings or the clock's minute changed.
  void followSettings();
  void audioLoop();
  bool sendRecord(uint8_t channel, const std::string &record);
  // The record at once, or Wait when that would wait (the link is full, a command is pending).
  Step offerRecord(uint8_t channel, const std::string &record);
  bool waitUntil(Stream &stream, std::chrono::steady_clock::time_point when);
  void stop(Stream &stream);
  void replayLoop(ReplayOrder order);

  MediaConfig config_;
  ChannelOut &out_;
  Log log_;
  Log pictureLog_;
  std::string deviceId_;
  uint8_t audioChannel_;
  Settings settings_;
  Stream video_, audio_, replay_;
  // The picture stream's state, used by the clock's tick or the stream's thread, whichever has
  // it: `handed_` (under video_.mutex) gives it to the thread, the thread's `at` back to the clock.
  struct Video {
    VideoSize size;
    std::vector<int> children;         // a recorder sends a record per child channel, else {-1}
    std::vector<PictureStyle> styles;  // without the settings
    PictureSettings settings;
    int64_t minute = -1;  // of the clock shown
    int64_t ahead = -1;   // the minute whose loops were asked for ahead
    std::vector<std::shared_ptr<VideoLoop>> loops;
    size_t index = 0;
    uint32_t frameNo = 0;
    size_t part = 0;  // records of the current picture already sent
    std::chrono::steady_clock::time_point next;
  } pic_;
  int clockId_ = 0;  // 0: not on the clock
  bool handed_ = false;
  int streamAudioType_ = 7;
  std::atomic<int> switchAudioType_{0};  // 0: keep
  std::mutex sizeMutex_;
  VideoSize size_;
  bool sizeChanged_ = false;
  std::mutex channelMutex_[5];  // one record at a time per channel
  std::mutex commandMutex_;
  std::deque<std::string> injects_[4];
  int holdMs_[4] = {};
};

// Streams by device id, for the commands read from standard input.
void registerStreamer(MediaStreamer *streamer);
void unregisterStreamer(MediaStreamer *streamer);
// Reads "inject ID CHANNEL HEX", "hold ID CHANNEL MS", "card ID FILE [early N] [nostart] [noend]
// [cut BYTES]" and "timeline ID CHANNEL KEY FILE [nostart] [noend] [cut BYTES]" lines until
// standard input ends.
void startCommandReader(SimLog &log);
