#pragma once
// One link of a simulated camera's engine side: the device end of a LAN or P2P link. Its datagrams
// carry the same channel transport the engine uses (qv_cgt), the alive probes and the close
// notice; channel 0 serves the camera's CGI, channels 1 and 2 its pushed frames.
#include "camera_service.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

struct EngineLinkParams {
  int connectionId = 0;
  int fd = -1;           // the device's UDP socket (shared by its links)
  sockaddr_in peer{};    // the app's address
  uint8_t linkKind = 2;  // 1 LAN, 2 P2P
  uint8_t sessionKey[16] = {};
  uint8_t iv[16] = {};
  uint32_t appVersion = 0;  // channel 0 is enciphered towards apps above 20240917
};

class EngineLink : public ChannelOut {
 public:
  EngineLink(const EngineLinkParams &params, const CameraAccount &account, const MediaSource &media, SimLog &log,
             nlohmann::json logExtra);
  ~EngineLink() override;  // stops the reader, the pushes and the transport
  EngineLink(const EngineLink &) = delete;
  EngineLink &operator=(const EngineLink &) = delete;

  bool start();
  // A datagram from the peer (kind byte first).
  void onDatagram(const uint8_t *data, size_t len);
  // The send thread's round (pacing for `roundMs`, then sends); true while the link has
  // something queued or in flight. The hub's once-a-second work (alive probe, rate report).
  bool sendRound(uint64_t now, uint32_t roundMs);
  void everySecond();
  // True once the peer closed, went silent for 10 s, or the transport failed.
  bool dead(uint64_t now) const;
  const char *deathReason(uint64_t now) const;
  void sendCloseNotice();
  void stop();

  const sockaddr_in &peer() const { return params_.peer; }
  int id() const { return params_.connectionId; }

  bool send(uint8_t channel, const std::string &bytes) override;
  bool offers() const override { return true; }
  Offer offer(uint8_t channel, const std::string &bytes) override;
  // Tells the app that the link is closed; the hub then takes it down.
  void drop() override;

  // Wakes the process's send thread (transports call it when they have data).
  static void setWaker(void (*wake)());

 private:
  class Host;
  void readLoop();
  void wakeReader();

  EngineLinkParams params_;
  // Rung by each datagram from the app that brings something to read, and by the transport's
  // close: the reader looks at its channels at once. Declared first, so that it outlives the
  // transport and the service, whose threads may still ring it while they go down.
  std::mutex arrivedMutex_;
  std::condition_variable arrivedCv_;
  uint64_t arrivals_ = 0;
  std::unique_ptr<Host> host_;
  std::unique_ptr<CameraService> service_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> peerClosed_{false};
  std::atomic<uint64_t> lastHeard_{0};
  // A reboot of the device after this link started ends it.
  std::shared_ptr<CameraState> state_;
  uint64_t rebootsAtStart_ = 0;
  bool talkRead_ = true;
  std::thread reader_;
};

uint64_t engineNowMs();
