// The scene pipe transport over real abstract Unix sockets in this process: a server of the
// transport against its own client or against a raw socket that reads and writes the wire itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "scene/ipc/ipc_transport.h"

namespace ipc {
namespace {

constexpr int kWaitMs = 20000;

std::string UniqueName(const char* what) {
  static int n = 0;
  return std::string("tvv-test-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// What callbacks saw, with a wait for it.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Packet> packets;
  std::vector<int> closedErrors;
  std::vector<std::pair<int, int>> states;
  std::vector<std::shared_ptr<IpcSession>> sessions;

  template <typename F>
  bool WaitFor(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done(); });
  }
  void Add(const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
  // A server-side session's closed callback belongs to its server (which reports through its own).
  void Watch(IpcSession& session, bool closed = true) {
    session.SetOnPacket([this](const SessionInfo&, const Packet& p) { Add([&] { packets.push_back(p); }); });
    if (closed)
      session.SetOnClosed([this](const SessionInfo&, int error) { Add([&] { closedErrors.push_back(error); }); });
    session.SetOnState([this](int state, int error) { Add([&] { states.emplace_back(state, error); }); });
  }
};

// A server whose sessions report into `inbox`.
std::unique_ptr<IpcServer> Serve(const std::string& name, Inbox& inbox) {
  auto server = CreateServer(name);
  server->SetOnSession([&inbox](std::shared_ptr<IpcSession> session) {
    inbox.Watch(*session, false);
    inbox.Add([&] { inbox.sessions.push_back(session); });
  });
  server->SetOnSessionClosed(
      [&inbox](const SessionInfo&, int error) { inbox.Add([&] { inbox.closedErrors.push_back(error); }); });
  EXPECT_TRUE(server->Start());
  return server;
}

// A raw peer on the wire.
int RawConnect(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    // The accept thread binds its name right after Start: until then nobody serves it.
    std::this_thread::yield();
  }
}

bool RawRead(int fd, void* out, size_t n) {
  auto* bytes = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = recv(fd, bytes, n, 0);
    if (r <= 0) return false;
    bytes += r;
    n -= size_t(r);
  }
  return true;
}

bool RawReadPacket(int fd, Packet* packet) {
  uint8_t header[kHeaderSize];
  if (!RawRead(fd, header, sizeof header) || !DecodeHeader(header, packet)) return false;
  packet->payload.resize(packet->length);
  return RawRead(fd, packet->payload.data(), packet->length);
}

void RawWrite(int fd, const Packet& packet, uint32_t length) {
  uint8_t header[kHeaderSize];
  EncodeHeader(packet, length, header);
  ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), ssize_t(sizeof header));
  if (!packet.payload.empty()) {
    ASSERT_EQ(send(fd, packet.payload.data(), packet.payload.size(), MSG_NOSIGNAL), ssize_t(packet.payload.size()));
  }
}

Packet Make(uint16_t type, std::vector<uint8_t> payload, uint32_t flags = 0, uint64_t session = 0) {
  Packet p;
  p.type = type;
  p.flags = flags;
  p.sessionId = session;
  p.length = uint32_t(payload.size());
  p.payload = std::move(payload);
  return p;
}

std::u16string U(const char* text) { return std::u16string(text, text + strlen(text)); }

TEST(IpcTransport, PipePaths) {
  const struct {
    const char* endpoint;
    const char* path;
  } cases[] = {
      {"wall-share", "\\\\.\\pipe\\wall-share"},
      {"pipe:wall-share", "\\\\.\\pipe\\wall-share"},
      {"\\\\.\\pipe\\wall-share", "\\\\.\\pipe\\wall-share"},
      {"pipe:\\\\.\\pipe\\wall-share", "\\\\.\\pipe\\wall-share"},
      {"\\\\.\\PIPE\\wall", "\\\\.\\pipe\\\\\\.\\PIPE\\wall"},
      {"", "\\\\.\\pipe\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToPipePath(c.endpoint), U(c.path)) << c.endpoint;
  EXPECT_EQ(SocketNameOf(ToPipePath("pipe:wall-share")), "wall-share");
  EXPECT_EQ(SocketNameOf(ToPipePath("")), "");
  // An empty name never binds: nobody serves it, and a client fails at once.
  auto server = CreateServer("");
  EXPECT_TRUE(server->Start());
  EXPECT_EQ(CreateClient("")->Connect(10000), nullptr);
  server->Stop();
}

TEST(IpcTransport, HeaderFieldsAndRefusals) {
  Packet p = Make(kBinary, {1, 2, 3}, kChunk | kChunkFirst, 0x0102030405060708ull);
  p.tag = 9;
  p.magic = 0;  // the writer always writes its own magic and version
  p.version = 7;
  uint8_t header[kHeaderSize];
  EncodeHeader(p, 3, header);
  const uint8_t expected[kHeaderSize] = {'1', 'C', 'I', 'P', 1, 0, 3, 0, 5, 0, 0, 0, 8, 7, 6, 5,
                                         4,   3,   2,   1,   9, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(memcmp(header, expected, sizeof header), 0);
  Packet back;
  ASSERT_TRUE(DecodeHeader(header, &back));
  EXPECT_EQ(back.sessionId, p.sessionId);
  EXPECT_EQ(back.length, 3u);

  uint8_t bad[kHeaderSize];
  memcpy(bad, header, sizeof bad);
  bad[0] = 'X';
  EXPECT_FALSE(DecodeHeader(bad, &back)) << "magic";
  memcpy(bad, header, sizeof bad);
  bad[4] = 2;
  EXPECT_FALSE(DecodeHeader(bad, &back)) << "version";
  EncodeHeader(p, kMaxPayload + 1, bad);
  EXPECT_FALSE(DecodeHeader(bad, &back)) << "length";
  EncodeHeader(p, kMaxPayload, bad);
  EXPECT_TRUE(DecodeHeader(bad, &back));
}

TEST(IpcTransport, HelloIdsTextsAndTheClientsOwnId) {
  Inbox server;
  const std::string name = UniqueName("hello");
  auto host = Serve(name, server);
  // The hello on the wire: type 1, the id in the header and as 8 payload bytes.
  const int raw = RawConnect(name);
  ASSERT_GE(raw, 0);
  Packet hello;
  ASSERT_TRUE(RawReadPacket(raw, &hello));
  EXPECT_EQ(hello.type, kHello);
  EXPECT_EQ(hello.sessionId, 1u);
  EXPECT_EQ(hello.payload, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  // A client text with session 0 reaches the server carrying the session's own id.
  RawWrite(raw, Make(kClientText, {'{', '}'}), 2);
  ASSERT_TRUE(server.WaitFor([&] { return server.packets.size() == 1; }));
  EXPECT_EQ(server.packets[0].sessionId, 1u);
  EXPECT_EQ(server.packets[0].type, kClientText);

  // The transport's own client learns its id from the hello, which it does not pass on; a type-1
  // packet of 4 bytes is passed on and changes nothing.
  Inbox client;
  auto session = CreateClient("pipe:" + name)->Connect(10000);
  ASSERT_TRUE(session);
  client.Watch(*session);
  ASSERT_TRUE(server.WaitFor([&] { return server.sessions.size() == 2; }));
  // (The hello comes first on the stream: once these two are in, the id is known.)
  server.sessions[1]->Send(Make(kHello, {7, 0, 0, 0}));
  server.sessions[1]->Send(Make(kTextUtf8, {'o', 'k'}));
  ASSERT_TRUE(client.WaitFor([&] { return client.packets.size() == 2; }));
  EXPECT_EQ(client.packets[0].type, kHello);
  EXPECT_EQ(client.packets[1].payload, (std::vector<uint8_t>{'o', 'k'}));
  EXPECT_EQ(session->GetInfo().sessionId, 2u);
  close(raw);
}

TEST(IpcTransport, BinaryPayloadsInChunks) {
  Inbox server;
  const std::string name = UniqueName("chunks");
  auto host = Serve(name, server);
  const int raw = RawConnect(name);
  ASSERT_GE(raw, 0);
  Packet hello;
  ASSERT_TRUE(RawReadPacket(raw, &hello));
  ASSERT_TRUE(server.WaitFor([&] { return server.sessions.size() == 1; }));
  IpcSession& session = *server.sessions[0];
  const struct {
    size_t size;
    std::vector<uint32_t> flags;
  } cases[] = {
      {1, {0}},
      {kChunkSize, {0}},
      {kChunkSize + 1, {5, 6}},
      {3 * kChunkSize, {5, 4, 6}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    // The raw peer reads while the session writes: the socket buffer holds less than a chunk.
    std::vector<Packet> got;
    std::thread reader([&] {
      for (size_t n = 0; n < c.flags.size(); ++n) {
        Packet p;
        if (!RawReadPacket(raw, &p)) return;
        got.push_back(std::move(p));
      }
    });
    EXPECT_TRUE(session.SendBinary(payload, 42)) << c.size;
    reader.join();
    ASSERT_EQ(got.size(), c.flags.size()) << c.size;
    std::vector<uint8_t> joined;
    for (size_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n].flags, c.flags[n]) << c.size << " piece " << n;
      EXPECT_EQ(got[n].sessionId, 42u);
      joined.insert(joined.end(), got[n].payload.begin(), got[n].payload.end());
    }
    EXPECT_EQ(joined, payload) << c.size;
  }
  EXPECT_FALSE(session.SendBinary(std::vector<uint8_t>(kMaxPayload + 1), 42));

  // The receiving side: orphan pieces are dropped, a new first piece restarts the assembly, and
  // the whole payload arrives with flags 0.
  RawWrite(raw, Make(kBinary, {1}, kChunk), 1);
  RawWrite(raw, Make(kBinary, {2}, kChunk | kChunkLast), 1);
  RawWrite(raw, Make(kBinary, {3}, kChunk | kChunkFirst), 1);
  RawWrite(raw, Make(kBinary, {4}, kChunk | kChunkFirst), 1);
  RawWrite(raw, Make(kTextUtf8, {'x'}), 1);  // between pieces: delivered on its own
  RawWrite(raw, Make(kBinary, {5}, kChunk), 1);
  RawWrite(raw, Make(kBinary, {6}, kChunk | kChunkLast), 1);
  RawWrite(raw, Make(kBinary, {}), 0);  // an empty payload
  ASSERT_TRUE(server.WaitFor([&] { return server.packets.size() == 3; }));
  EXPECT_EQ(server.packets[0].payload, (std::vector<uint8_t>{'x'}));
  EXPECT_EQ(server.packets[1].payload, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(server.packets[1].flags, 0u);
  EXPECT_TRUE(server.packets[2].payload.empty());
  close(raw);
}

TEST(IpcTransport, SessionsEndOnBadHeadersEndOfStreamAndClose) {
  Inbox server;
  const std::string name = UniqueName("end");
  auto host = Serve(name, server);
  // A refused header ends the session (a byte stream cannot be framed again).
  int raw = RawConnect(name);
  ASSERT_GE(raw, 0);
  ASSERT_TRUE(server.WaitFor([&] { return server.sessions.size() == 1; }));
  const uint8_t junk[kHeaderSize] = {'J', 'U', 'N', 'K'};
  ASSERT_EQ(send(raw, junk, sizeof junk, MSG_NOSIGNAL), ssize_t(sizeof junk));
  ASSERT_TRUE(server.WaitFor([&] { return server.closedErrors.size() == 1; }));
  EXPECT_NE(server.closedErrors[0], 0);
  EXPECT_EQ(server.sessions[0]->GetState(), kFailed);
  close(raw);

  // End of stream ends the session and its thread.
  raw = RawConnect(name);
  ASSERT_TRUE(server.WaitFor([&] { return server.sessions.size() == 2; }));
  close(raw);
  ASSERT_TRUE(server.WaitFor([&] { return server.closedErrors.size() == 2; }));
  EXPECT_EQ(server.sessions[1]->GetState(), kFailed);

  // Close: state 0 at once and the state callback (0, 0); the closed callback once. The read
  // that Close ends (the reader is back waiting after a packet) is no failure: the state stays
  // 0, reported once, and the closed callback has no error.
  Inbox client;
  auto session = CreateClient(name)->Connect(10000);
  ASSERT_TRUE(session);
  client.Watch(*session);
  ASSERT_TRUE(server.WaitFor([&] { return server.sessions.size() == 3; }));
  ASSERT_TRUE(server.sessions[2]->Send(Make(kTextUtf8, {'x'})));
  ASSERT_TRUE(client.WaitFor([&] { return client.packets.size() == 1; }));
  session->Close();
  EXPECT_EQ(session->GetState(), kClosed);
  ASSERT_TRUE(client.WaitFor([&] { return client.closedErrors.size() == 1; }));
  EXPECT_EQ(session->GetState(), kClosed);
  EXPECT_EQ(client.states, (std::vector<std::pair<int, int>>{{kClosed, 0}}));
  EXPECT_EQ(client.closedErrors[0], 0);
  EXPECT_FALSE(session->Send(Make(kClientText, {'x'})));
  session.reset();
  EXPECT_EQ(client.closedErrors.size(), 1u);
}

TEST(IpcTransport, AStalledReaderFailsTheSend) {
  Inbox server;
  const std::string name = UniqueName("stall");
  auto host = Serve(name, server);
  const int raw = RawConnect(name);  // never reads
  ASSERT_TRUE(server.WaitFor([&] { return server.sessions.size() == 1; }));
  EXPECT_FALSE(server.sessions[0]->SendBinary(std::vector<uint8_t>(kMaxPayload), 1));
  close(raw);
}

TEST(IpcTransport, StartStopAndConnectFailures) {
  Inbox server;
  const std::string name = UniqueName("stop");
  auto host = Serve(name, server);
  EXPECT_FALSE(host->Start());
  auto a = CreateClient(name)->Connect(10000);
  auto b = CreateClient(name)->Connect(10000);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(server.WaitFor([&] { return server.sessions.size() == 2; }));
  host->Stop();
  EXPECT_EQ(server.closedErrors.size(), 2u);  // once per session
  host->Broadcast(Make(kTextUtf8, {'x'}));    // nobody left
  EXPECT_EQ(CreateClient(UniqueName("nobody"))->Connect(10000), nullptr);
  EXPECT_TRUE(host->Start());  // again after a stop
  host->Stop();
}

TEST(IpcTransport, AClientOfAnotherUserIsDropped) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Inbox server;
  const std::string name = UniqueName("user");
  auto host = Serve(name, server);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = RawConnect(name);
    uint8_t byte;
    // Dropped: end of stream, no hello.
    _exit(fd >= 0 && recv(fd, &byte, 1, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(server.sessions.empty());
}

}  // namespace
}  // namespace ipc
