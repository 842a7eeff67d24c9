// Bytes a peer writes into a scene pipe, as the server's session reads them: headers, payloads
// and chunked binaries. Whatever they are, every packet handed on must carry the payload its
// header announced (chunks joined to at most 16 MiB), and the session must end exactly once when
// the peer closes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "ipc_transport.h"

namespace {

struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  int closed = 0;
};

Watch& TheWatch() {
  static Watch watch;
  return watch;
}

// The server, made once; its socket name.
const std::string& Server() {
  static std::unique_ptr<ipc::IpcServer> server;
  static std::string name;
  if (!server) {
    name = "tvv-fuzz-ipc-" + std::to_string(getpid());
    server = ipc::CreateServer(name);
    server->SetOnSession([](std::shared_ptr<ipc::IpcSession> session) {
      session->SetOnPacket([](const ipc::SessionInfo&, const ipc::Packet& packet) {
        if (packet.payload.size() != packet.length || packet.length > ipc::kMaxPayload) std::abort();
      });
    });
    server->SetOnSessionClosed([](const ipc::SessionInfo&, int) {
      Watch& watch = TheWatch();
      std::lock_guard lock(watch.mutex);
      ++watch.closed;
      watch.changed.notify_all();
    });
    if (!server->Start()) std::abort();
  }
  return name;
}

bool SendAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, bytes, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    bytes += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Within what the socket holds unread while the session reads.
  if (size > 65536) return 0;
  const std::string& name = Server();
  Watch& watch = TheWatch();
  int before;
  {
    std::lock_guard lock(watch.mutex);
    before = watch.closed;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), name.size());  // abstract namespace
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) std::abort();
  SendAll(fd, data, size);
  shutdown(fd, SHUT_WR);

  // The session ends by itself: at a refused header, or at the end of what was sent.
  std::unique_lock lock(watch.mutex);
  watch.changed.wait(lock, [&] { return watch.closed > before; });
  if (watch.closed != before + 1) std::abort();
  lock.unlock();
  close(fd);
  return 0;
}
