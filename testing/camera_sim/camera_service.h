#pragma once
// What a camera offers on one connection, whatever carries it: channel 0 takes 8-byte-headed CGI
// requests and answers with 22-byte-headed replies; channels 1 and 2 carry pushed frames out.
// The direct socket and the engine link each give it a way to send bytes on a channel.
#include "cgi_responder.h"
#include "media_stream.h"
#include "sim_log.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct MediaSource {
  MediaConfig config;               // real media unless config.real is off
  std::vector<unsigned char> file;  // pattern mode: frames are cut from this file when set, else a pattern
  size_t frameBytes = 1024;
  int frameIntervalMs = 40;
};

// Sends one unit of bytes (a reply or a frame) on a channel; false when the connection is gone.
// Called from several threads at once (replies and pushes).
class ChannelOut {
 public:
  virtual ~ChannelOut() = default;
  virtual bool send(uint8_t channel, const std::string &bytes) = 0;
  // Sends without waiting, where the connection can tell that it would have to (`offers`):
  // Full when there is no room now (nothing is sent then).
  enum class Offer { Sent, Full, Gone };
  virtual bool offers() const { return false; }
  virtual Offer offer(uint8_t channel, const std::string &bytes) {
    return send(channel, bytes) ? Offer::Sent : Offer::Gone;
  }
  // The camera restarts: this connection goes down shortly (CameraState::kRebootDelayMs).
  virtual void dropLink() {}
  // Ends the connection from the camera's side (a replay cut short).
  virtual void drop() {}
};

// How a CGI reply is framed on channel 0: the direct socket's 22-byte header (reply number,
// 32-bit length, 16 zero bytes), or the P2P libraries' 8-byte command frame (magic 0x0A01, reply
// number, 16-bit length, 2 zero bytes) that the engine's links carry.
enum class ReplyFraming { Direct22, Command8 };

class CameraService {
 public:
  CameraService(int connectionId, const CameraAccount &account, const MediaSource &media, SimLog &log, ChannelOut &out,
                ReplyFraming framing, nlohmann::json logExtra = nlohmann::json::object());
  ~CameraService();  // stops the pushes
  CameraService(const CameraService &) = delete;
  CameraService &operator=(const CameraService &) = delete;

  // Bytes of channel 0 from the app; false once the stream breaks the command format.
  bool onCommandBytes(const uint8_t *data, size_t size);
  // Data the app sent on another channel (counted in the log only).
  void onData(int channel, size_t bytes);
  // Talk records the app sent on channel 3 (each one logged).
  void onTalkBytes(const uint8_t *data, size_t size);
  void stopPushes();

 private:
  static constexpr int kChannels = 3;
  struct Push {
    std::atomic<bool> run{false};
    std::thread thread;
  };

  void onRequest(uint16_t magic, uint16_t command, uint16_t length, uint16_t reserved, const std::string &text);
  void startPush(int channel, const CgiRequest &request);
  void stopPush(int channel);
  // Every link of the device goes down shortly after this reply (CameraState::kRebootDelayMs).
  void restart();
  // `soon`: a line of a steady stream, written with the log's next flush.
  void write(nlohmann::json entry, bool soon = false);

  int id_;
  const CameraAccount &account_;
  const MediaSource &media_;
  SimLog &log_;
  ChannelOut &out_;
  ReplyFraming framing_;
  nlohmann::json extra_;
  std::string commandStream_;
  std::string talkStream_;
  Push pushes_[kChannels];
  std::unique_ptr<MediaStreamer> streamer_;  // real media
};
