// The transport over Unix domain stream sockets in the abstract namespace: a listening socket
// per server, an accept thread, a receive thread per session. A peer of another user is dropped
// on both ends (abstract sockets carry no file permissions).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <obs.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ipc_transport.h"

namespace ipc {
namespace local {
namespace {

constexpr int kBufferBytes = 16 * 1024 * 1024;
constexpr int kEndOfStream = ECONNRESET;  // a read of 0 bytes: the peer closed
constexpr int kRefusedHeader = EPROTO;

bool MakeAddress(const std::string& name, sockaddr_un* address, socklen_t* length) {
  if (name.empty() || name.size() > sizeof(address->sun_path) - 1) return false;
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

bool SameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

void SizeBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
}

// All n bytes, waiting at most 500 ms whenever the peer does not drain.
bool WriteAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      bytes += r;
      n -= size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do ready = poll(&p, 1, kWriteWaitMs);
      while (ready < 0 && errno == EINTR);
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Exactly n bytes; false with the error code (kEndOfStream when the peer closed).
bool ReadAll(int fd, uint8_t* bytes, size_t n, int* error) {
  size_t total = 0;
  while (total < n) {
    const ssize_t r = recv(fd, bytes + total, n - total, 0);
    if (r > 0) {
      total += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      *error = kEndOfStream;
      return false;
    }
    *error = errno;
    blog(LOG_ERROR, "[read_all] ReadFile failed, gle=%lu, total=%lu, need=%lu", (unsigned long)errno,
         (unsigned long)total, (unsigned long)n);
    return false;
  }
  return true;
}

bool WritePacket(int fd, const Packet& packet) {
  if (fd < 0 || packet.payload.size() > kMaxPayload) return false;
  uint8_t header[kHeaderSize];
  EncodeHeader(packet, uint32_t(packet.payload.size()), header);
  if (!WriteAll(fd, header, sizeof header)) return false;
  return packet.payload.empty() || WriteAll(fd, packet.payload.data(), packet.payload.size());
}

bool ReadPacket(int fd, Packet* packet, int* error) {
  uint8_t header[kHeaderSize];
  if (!ReadAll(fd, header, sizeof header, error)) return false;
  if (!DecodeHeader(header, packet)) {
    *error = kRefusedHeader;
    return false;
  }
  packet->payload.resize(packet->length);
  return packet->length == 0 || ReadAll(fd, packet->payload.data(), packet->length, error);
}

}  // namespace

class LocalSession : public IpcSession {
 public:
  LocalSession(int fd, uint64_t sessionId, bool server) : fd_(fd), server_(server) { info_.sessionId = sessionId; }

  ~LocalSession() override {
    blog(LOG_ERROR, "---------------WinSession Release --------<<");
    StopRecv();
    {
      std::lock_guard lock(infoMutex_);
      bfree(frame_);
      frame_ = nullptr;
    }
    ReleaseDescriptor();
  }

  SessionInfo GetInfo() override {
    std::lock_guard lock(infoMutex_);
    return info_;
  }

  void SetLatestFrame(uint32_t width, uint32_t height, const uint8_t* pixels) override {
    std::lock_guard lock(infoMutex_);
    const uint64_t size = uint64_t(width) * height * 4;
    if (size != info_.latestFrameSize || !frame_) {
      bfree(frame_);
      frame_ = size ? static_cast<uint8_t*>(bzalloc(size_t(size))) : nullptr;
      info_.latestFrameSize = frame_ ? size : 0;
    }
    info_.width = width;
    info_.height = height;
    info_.latestFrame = frame_;
    if (frame_ && pixels) memcpy(frame_, pixels, size_t(size));
  }

  bool Send(const Packet& packet) override {
    std::lock_guard send(sendMutex_);
    return WriteOrEnd(packet);
  }

  bool SendBinary(const std::vector<uint8_t>& payload, uint64_t sessionId) override {
    if (payload.size() > kMaxPayload) return false;
    Packet packet;
    packet.type = kBinary;
    packet.sessionId = sessionId;
    if (payload.size() <= kChunkSize) {
      packet.payload = payload;
      return Send(packet);
    }
    for (size_t at = 0; at < payload.size(); at += kChunkSize) {
      const size_t n = std::min<size_t>(kChunkSize, payload.size() - at);
      packet.flags = uint32_t(kChunk) | (at == 0 ? uint32_t(kChunkFirst) : 0u) |
                     (at + n == payload.size() ? uint32_t(kChunkLast) : 0u);
      packet.payload.assign(payload.begin() + ptrdiff_t(at), payload.begin() + ptrdiff_t(at + n));
      std::lock_guard send(sendMutex_);
      if (!WriteOrEnd(packet)) return false;
    }
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(callbackMutex_);
      closing_ = true;
    }
    callbackSet_.notify_all();
    // Closed before the reader is woken: the read that the shutdown fails is the owner's doing,
    // not a failure of the session, so the state stays Closed and (0, 0) is the only report.
    SetState(kClosed, 0);
    {
      // The descriptor stays open until no thread reads it: a closed number is reused at once.
      std::lock_guard lock(handleMutex_);
      if (open_) {
        open_ = false;
        shutdown(fd_, SHUT_RDWR);
      }
    }
  }

  void SetOnPacket(PacketCallback callback) override {
    {
      std::lock_guard lock(callbackMutex_);
      onPacket_ = std::move(callback);
    }
    callbackSet_.notify_all();
  }
  void SetOnClosed(ClosedCallback callback) override {
    std::lock_guard lock(callbackMutex_);
    onClosed_ = std::move(callback);
  }
  void SetOnState(StateCallback callback) override {
    std::lock_guard lock(callbackMutex_);
    onState_ = std::move(callback);
  }

  int GetState() override {
    std::lock_guard lock(stateMutex_);
    return state_;
  }

  void StartRecv() {
    std::lock_guard lock(threadMutex_);
    if (started_) return;
    started_ = true;
    running_ = true;
    thread_ = std::thread([this] { RecvLoop(); });
  }

  void StopRecv() {
    blog(LOG_ERROR, "---------------WinSession stop_recv --------<<");
    running_ = false;
    Close();
    std::thread thread;
    {
      std::lock_guard lock(threadMutex_);
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }

 private:
  int Descriptor() {
    std::lock_guard lock(handleMutex_);
    return open_ ? fd_ : -1;
  }

  // Under sendMutex_. A packet that could not be written whole leaves the stream mid-packet, and a
  // byte stream cannot be re-framed: the socket is shut, so both ends see the session end (the
  // receive thread reports it) instead of the peer reading garbage as the next header.
  bool WriteOrEnd(const Packet& packet) {
    const int fd = Descriptor();
    if (fd < 0 || packet.payload.size() > kMaxPayload) return false;  // nothing written
    if (WritePacket(fd, packet)) return true;
    std::lock_guard lock(handleMutex_);
    if (open_) shutdown(fd_, SHUT_RDWR);
    return false;
  }

  // Closes the descriptor once no sender or reader uses it.
  void ReleaseDescriptor() {
    std::lock_guard send(sendMutex_);
    std::lock_guard lock(handleMutex_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    open_ = false;
  }

  // Closed is for good: a read failure after Close is the owner's doing and changes nothing
  // (false then). Otherwise the state and the state callback with it.
  bool SetState(int state, int error) {
    {
      std::lock_guard lock(stateMutex_);
      if (state == kFailed && closedByOwner_) return false;
      if (state == kClosed) closedByOwner_ = true;
      state_ = state;
    }
    StateCallback callback;
    {
      std::lock_guard lock(callbackMutex_);
      callback = onState_;
    }
    if (callback) callback(state, error);
    return true;
  }

  void Deliver(const Packet& packet) {
    PacketCallback callback;
    {
      std::unique_lock lock(callbackMutex_);
      // A client's receive thread runs from Connect on, before its owner could install the
      // packet callback: the first packets (the greeting) wait for it rather than being lost.
      if (!server_) callbackSet_.wait(lock, [this] { return onPacket_ || closing_; });
      callback = onPacket_;
    }
    if (callback) callback(GetInfo(), packet);
  }

  void RecvLoop() {
    int lastError = 0;
    // The socket itself: Close only shuts it, so a read here wakes with end of stream.
    int fd;
    {
      std::lock_guard lock(handleMutex_);
      fd = fd_;
    }
    while (running_) {
      if (Descriptor() < 0) {
        blog(LOG_ERROR, server_ ? "---------------ServerSession INVALID_HANDLE_VALUE --------<<"
                                : "---------------ClientSession INVALID_HANDLE_VALUE --------<<");
        break;
      }
      Packet packet;
      int error = 0;
      if (!ReadPacket(fd, &packet, &error)) {
        if (!SetState(kFailed, error)) {  // closed by its owner: as if the handle were found invalid
          blog(LOG_ERROR, server_ ? "---------------ServerSession INVALID_HANDLE_VALUE --------<<"
                                  : "---------------ClientSession INVALID_HANDLE_VALUE --------<<");
          break;
        }
        blog(LOG_ERROR, "---------------ClientSession Read Err=%d--------<<", error);
        lastError = error;
        break;
      }
      if (packet.type == kBinary && (packet.flags & kChunk)) {
        if (packet.flags & kChunkFirst) {
          assembly_.clear();
          assembling_ = true;
        }
        if (!assembling_) continue;
        if (assembly_.size() + packet.payload.size() > kMaxPayload) {
          assembly_.clear();
          assembling_ = false;
          continue;
        }
        assembly_.insert(assembly_.end(), packet.payload.begin(), packet.payload.end());
        if (!(packet.flags & kChunkLast)) continue;
        packet.flags = 0;
        packet.payload = std::move(assembly_);
        packet.length = uint32_t(packet.payload.size());
        assembly_.clear();
        assembling_ = false;
        Deliver(packet);
        continue;
      }
      if (server_) {
        if (packet.sessionId == 0) packet.sessionId = GetInfo().sessionId;
        Deliver(packet);
        continue;
      }
      if (packet.type == kHello && packet.payload.size() == 8) {
        uint64_t id = 0;
        for (int i = 0; i < 8; ++i) id |= uint64_t(packet.payload[size_t(i)]) << (8 * i);
        std::lock_guard lock(infoMutex_);
        info_.sessionId = id;
        continue;
      }
      Deliver(packet);
    }
    {
      std::lock_guard lock(handleMutex_);
      if (open_) shutdown(fd_, SHUT_RDWR);
      open_ = false;
    }
    ClosedCallback callback;
    {
      std::lock_guard lock(callbackMutex_);
      callback = onClosed_;
    }
    // The callback may drop the last reference (the session then goes on this thread): nothing
    // of the session is touched after it.
    const SessionInfo info = GetInfo();
    if (callback) callback(info, lastError);
  }

  int fd_;
  bool open_ = true;
  const bool server_;
  std::mutex handleMutex_;
  std::mutex infoMutex_;
  SessionInfo info_;
  uint8_t* frame_ = nullptr;
  std::atomic<bool> running_{false};
  std::mutex threadMutex_;
  std::thread thread_;
  bool started_ = false;
  std::vector<uint8_t> assembly_;
  bool assembling_ = false;
  std::mutex sendMutex_;
  std::mutex callbackMutex_;
  std::condition_variable callbackSet_;
  bool closing_ = false;
  PacketCallback onPacket_;
  ClosedCallback onClosed_;
  StateCallback onState_;
  std::mutex stateMutex_;
  int state_ = kOpen;
  bool closedByOwner_ = false;
};

class LocalServer : public IpcServer {
 public:
  explicit LocalServer(std::u16string pipePath) : name_(SocketNameOf(pipePath)) {}

  ~LocalServer() override {
    blog(LOG_ERROR, "---------------WinServer Release --------<<");
    Stop();
  }

  bool Start() override {
    if (running_.exchange(true)) return false;
    // Bound before Start returns, so a client may connect at once; a name that cannot be bound
    // now is tried again by the accept thread every 100 ms.
    const int listener = Listen();
    accept_ = std::thread([this, listener] { AcceptLoop(listener); });
    return true;
  }

  void Stop() override {
    const bool wasRunning = running_.exchange(false);
    if (wasRunning) blog(LOG_ERROR, "---------------WinServer stop --------<<");
    // The accept thread first (it sees the flag within 100 ms): no session joins the map after.
    if (accept_.joinable()) accept_.join();
    std::unordered_map<uint64_t, std::shared_ptr<LocalSession>> sessions;
    {
      std::lock_guard lock(mapMutex_);
      sessions.swap(sessions_);
    }
    for (auto& [id, session] : sessions) session->StopRecv();
  }

  void SetOnSession(SessionCallback callback) override {
    std::lock_guard lock(mapMutex_);
    onSession_ = std::move(callback);
  }
  void SetOnSessionClosed(SessionClosedCallback callback) override {
    std::lock_guard lock(mapMutex_);
    onSessionClosed_ = std::move(callback);
  }

  void Broadcast(const Packet& packet) override {
    for (auto& session : Sessions()) session->Send(packet);
  }

  void BroadcastBinary(const std::vector<uint8_t>& payload, uint64_t sessionId) override {
    for (auto& session : Sessions()) session->SendBinary(payload, sessionId ? sessionId : session->GetInfo().sessionId);
  }

 private:
  std::vector<std::shared_ptr<LocalSession>> Sessions() {
    std::vector<std::shared_ptr<LocalSession>> out;
    std::lock_guard lock(mapMutex_);
    for (auto& [id, session] : sessions_) out.push_back(session);
    return out;
  }

  int Listen() {
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(name_, &address, &length)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void AcceptLoop(int listener) {
    while (running_) {
      if (listener < 0 && (listener = Listen()) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      pollfd p{listener, POLLIN, 0};
      const int ready = poll(&p, 1, 100);  // the stop flag is looked at every 100 ms
      if (ready <= 0 || !running_) continue;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!SameUser(fd)) {
        blog(LOG_WARNING, "scene pipe: a client of another user was dropped");
        close(fd);
        continue;
      }
      SizeBuffers(fd);
      Accepted(fd);
    }
    if (listener >= 0) close(listener);
  }

  void Accepted(int fd) {
    const uint64_t id = nextId_.fetch_add(1);
    auto session = std::make_shared<LocalSession>(fd, id, true);
    session->SetOnClosed([this, id](const SessionInfo& info, int error) {
      SessionClosedCallback callback;
      {
        std::lock_guard lock(mapMutex_);
        sessions_.erase(id);
        callback = onSessionClosed_;
      }
      if (callback) callback(info, error);
    });
    SessionCallback onSession;
    {
      std::lock_guard lock(mapMutex_);
      sessions_.emplace(id, session);
      onSession = onSession_;
    }
    Packet hello;
    hello.type = kHello;
    hello.sessionId = id;
    for (int i = 0; i < 8; ++i) hello.payload.push_back(uint8_t(id >> (8 * i)));
    session->Send(hello);
    if (onSession) onSession(session);
    session->StartRecv();
  }

  const std::string name_;
  std::atomic<bool> running_{false};
  std::thread accept_;
  std::atomic<uint64_t> nextId_{1};
  std::mutex mapMutex_;
  std::unordered_map<uint64_t, std::shared_ptr<LocalSession>> sessions_;
  SessionCallback onSession_;
  SessionClosedCallback onSessionClosed_;
};

class LocalClient : public IpcClient {
 public:
  explicit LocalClient(std::u16string pipePath) : name_(SocketNameOf(pipePath)) {}

  std::shared_ptr<IpcSession> Connect(int timeoutMs) override {
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(name_, &address, &length)) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return nullptr;
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        // Back to blocking reads; writes wait by poll.
        const int flags = fcntl(fd, F_GETFL, 0);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (!SameUser(fd)) {
          blog(LOG_WARNING, "scene pipe: a server of another user was refused");
          close(fd);
          return nullptr;
        }
        SizeBuffers(fd);
        auto session = std::make_shared<LocalSession>(fd, 0, false);
        session->StartRecv();
        return session;
      }
      const int error = errno;
      close(fd);
      // A full backlog is a busy server: wait for a free place until the time-out. Nobody
      // serving the name fails at once.
      if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  const std::string name_;
};

}  // namespace local

std::unique_ptr<IpcServer> CreateServer(const std::string& endpoint) {
  return std::make_unique<local::LocalServer>(ToPipePath(endpoint));
}

std::unique_ptr<IpcClient> CreateClient(const std::string& endpoint) {
  return std::make_unique<local::LocalClient>(ToPipePath(endpoint));
}

}  // namespace ipc
