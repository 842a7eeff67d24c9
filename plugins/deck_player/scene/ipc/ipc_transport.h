#pragma once
// The scene pipe transport: a server that accepts any number of clients, a session per
// connection, packets framed by a 32-byte little-endian header that begins "1CIP". Byte payloads
// up to 16 MiB travel in 1 MiB chunks. The transport knows nothing of scenes or JSON.
//
// Here a pipe is a Unix domain stream socket in the abstract namespace, named by the pipe path's
// NAME (the part after "\\.\pipe\"). Only processes of the same user are served or connected to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ipc {

constexpr uint32_t kMagic = 0x50494331;  // "1CIP"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;
constexpr uint32_t kChunkSize = 1024 * 1024;
constexpr int kWriteWaitMs = 500;

enum PacketType : uint16_t { kHello = 1, kTextUtf8 = 2, kBinary = 3, kClientText = 5 };
enum ChunkFlags : uint32_t { kChunkFirst = 1, kChunkLast = 2, kChunk = 4 };
enum SessionState : int { kClosed = 0, kOpen = 2, kFailed = 3 };

struct Packet {
  uint32_t magic = kMagic;
  uint16_t version = kVersion;
  uint16_t type = 0;
  uint32_t flags = 0;
  uint64_t sessionId = 0;
  uint64_t tag = 0;
  uint32_t length = 0;
  std::vector<uint8_t> payload;
};

struct SessionInfo {
  uint64_t sessionId = 0;
  const uint8_t* latestFrame = nullptr;  // owned by the session; null until one is stored
  uint64_t latestFrameSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class IpcSession {
 public:
  using PacketCallback = std::function<void(const SessionInfo&, const Packet&)>;
  using ClosedCallback = std::function<void(const SessionInfo&, int error)>;
  using StateCallback = std::function<void(int state, int error)>;

  virtual ~IpcSession() = default;
  virtual SessionInfo GetInfo() = 0;
  // Keeps a copy of width x height x 4 bytes (tight rows) as the latest CPU frame.
  virtual void SetLatestFrame(uint32_t width, uint32_t height, const uint8_t* pixels) = 0;
  virtual bool Send(const Packet& packet) = 0;
  // Type 3, in 1 MiB pieces (flags 5, 4 ... 6) when larger than 1 MiB; over 16 MiB: false.
  virtual bool SendBinary(const std::vector<uint8_t>& payload, uint64_t sessionId) = 0;
  virtual void Close() = 0;
  virtual void SetOnPacket(PacketCallback callback) = 0;
  virtual void SetOnClosed(ClosedCallback callback) = 0;
  virtual int GetState() = 0;
  virtual void SetOnState(StateCallback callback) = 0;
};

class IpcServer {
 public:
  using SessionCallback = std::function<void(std::shared_ptr<IpcSession>)>;
  using SessionClosedCallback = std::function<void(const SessionInfo&, int error)>;

  virtual ~IpcServer() = default;
  virtual bool Start() = 0;  // false when already running
  virtual void Stop() = 0;
  virtual void SetOnSession(SessionCallback callback) = 0;
  virtual void SetOnSessionClosed(SessionClosedCallback callback) = 0;
  virtual void Broadcast(const Packet& packet) = 0;
  virtual void BroadcastBinary(const std::vector<uint8_t>& payload, uint64_t sessionId) = 0;
};

class IpcClient {
 public:
  virtual ~IpcClient() = default;
  // A session, or null when nobody serves the name or no connection came within the time-out.
  virtual std::shared_ptr<IpcSession> Connect(int timeoutMs) = 0;
};

// "pipe:" dropped; "\\.\pipe\" put in front unless already there (case-sensitive).
std::u16string ToPipePath(const std::string& endpoint);
// The socket name of a pipe path: what follows "\\.\pipe\" (UTF-8).
std::string SocketNameOf(const std::u16string& pipePath);

std::unique_ptr<IpcServer> CreateServer(const std::string& endpoint);
std::unique_ptr<IpcClient> CreateClient(const std::string& endpoint);

// The 32-byte header (little-endian) and its reading: false for a wrong magic, a version other
// than 1 or a length over 16 MiB.
void EncodeHeader(const Packet& packet, uint32_t length, uint8_t out[kHeaderSize]);
bool DecodeHeader(const uint8_t in[kHeaderSize], Packet* packet);

}  // namespace ipc
