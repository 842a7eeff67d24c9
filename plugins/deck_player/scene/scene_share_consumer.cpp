// Scene sharing, the consumer: connects to a producer's pipe, asks for one of its scene textures
// and shows the frames as a texture of its own. Descriptors of a shared GPU texture are tried
// first; the toolkit here takes no GPU textures, so the consumer asks for CPU frames and shows
// them as a pixel buffer ("pixel-copy"). Every callback of a connection carries the generation it
// was made with and does nothing once a newer CreateIpcClient moved the generation on.
#include <nlohmann/json.hpp>
#include <util/platform.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "manager_state.h"
#include "scene_share_wire.h"
#include "video_layout_manager.h"

namespace deck_player {

namespace {

using Json = nlohmann::json;

// Indent -1 keeps the document on one line. The replace handler puts U+FFFD in place of invalid
// UTF-8, where the default handler would throw out of the calling callback.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string TextureChanged(int64_t id) { return Dump(Json{{"message", "VideoTextureChanged"}, {"texture_id", id}}); }
std::string TextureOk(int64_t id, const char* transport) {
  return Dump(Json{{"message", "VideoTextureOK"}, {"texture_id", id}, {"transport", transport}});
}

// The CPU frames of a connection in buffers of their own: the view's copy keeps the frame it took
// alive until its release, so a size change never frees a buffer being copied and a new frame
// never tears one.
class ConsumerFrames {
 public:
  // The previous frame's size, then the new frame becomes the latest.
  void Store(const share::CpuFrame& f, uint32_t* oldWidth, uint32_t* oldHeight) {
    // The lock is held to pick a buffer and again to publish it, but not during the pixel copy, so
    // Provide and Release do not wait for a large frame.
    std::shared_ptr<Frame> frame;
    {
      std::lock_guard lock(mutex_);
      *oldWidth = width_;
      *oldHeight = height_;
      // The size is recorded per stored frame and starts at 0x0, so the first frame of a
      // connection reports an old size of 0x0 and counts as a size change in OnCpuFrame.
      width_ = f.width;
      height_ = f.height;
      // A count of 1 means only the pool holds the frame. latest_, lent_ or a pointer handed out
      // by Retain raises it, so a frame that may still be read is passed over.
      for (auto& candidate : pool_)
        if (candidate.use_count() == 1) {
          frame = candidate;
          break;
        }
      if (!frame) {
        frame = std::make_shared<Frame>();
        // With four pooled frames all in use, the new one stays outside the pool and is freed when
        // its last holder lets go.
        if (pool_.size() < 4) pool_.push_back(frame);
      }
    }
    frame->width = f.width;
    frame->height = f.height;
    frame->rgba.resize(size_t(f.width) * f.height * 4);
    share::CopyTightRows(f, frame->rgba.data());
    std::lock_guard lock(mutex_);
    // Publishing comes after the copy, so Provide can only find complete frames. The frame
    // replaced here becomes reusable once nobody else holds it.
    latest_ = std::move(frame);
  }
  void* Provide(int* width, int* height) {
    std::lock_guard lock(mutex_);
    if (!latest_) return nullptr;
    // lent_ pins the frame behind the raw pointer returned below. Later Store calls may move
    // latest_ on, but they cannot pick this buffer until the lending and any retained copies end.
    lent_ = latest_;
    *width = int(lent_->width);
    *height = int(lent_->height);
    return lent_->rgba.data();
  }
  // The returned pointer shares ownership with lent_, so the pixels outlive Release and the next
  // Provide for as long as the caller keeps it. It is empty when nothing is lent.
  std::shared_ptr<void> Retain() {
    std::lock_guard lock(mutex_);
    return lent_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    lent_.reset();
  }

 private:
  struct Frame {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
  };
  // Guards the size, the pool and the two pointers, not the pixels: those are written only while
  // no other holder can reach the frame.
  std::mutex mutex_;
  uint32_t width_ = 0, height_ = 0;
  std::vector<std::shared_ptr<Frame>> pool_;
  std::shared_ptr<Frame> latest_;
  std::shared_ptr<Frame> lent_;
};

int64_t NowNs() { return int64_t(os_gettime_ns()); }

}  // namespace

// One per CreateIpcClient: shared by the packet callback and the GPU texture's provider.
struct VideoLayoutManager::ConsumerConnection {
  VideoLayoutManager* manager = nullptr;
  uint64_t generation = 0;
  int64_t sceneTextureId = -1;
  // Weak because the session's packet callback owns this connection; a strong pointer back would
  // form a cycle. State::clientSession is what keeps the session alive.
  std::weak_ptr<ipc::IpcSession> session;
  std::shared_ptr<ConsumerFrames> frames = std::make_shared<ConsumerFrames>();

  std::mutex mutex;  // the fields below
  uint32_t handle = 0, width = 0, height = 0;
  uint64_t frameNumber = 0;
  uint64_t sessionId = 0;
  // Arrival time of the first valid descriptor, 0 until then; the two-second fallback wait is
  // measured from it.
  int64_t firstSharedNs = 0;
  // The flags below latch: once set they stay set for the connection, so each stage they stand for
  // is reported at most once.
  bool frameReceivedReported = false;
  bool textureRegisteredReported = false;
  bool descriptorRequested = false;
  bool cpuFallbackRequested = false;
  bool cpuFrameReceivedReported = false;
  uint32_t previousHandle = 0;
  uint64_t handleChanges = 0;
  bool churnReported = false;

  bool Current() const { return manager->s_->consumerGeneration.load() == generation; }

  // A stage report to the producer, while the session exists; `uiTextureId` -1 leaves it out.
  void Report(const char* stage, uint64_t frameId, int64_t uiTextureId, bool askCpu) {
    // Takes no lock itself. Callers set their flag under the connection's mutex, release it, and
    // only then report, so a send never runs with that mutex held.
    auto s = session.lock();
    if (!s) return;
    Json doc{{"consumerStage", stage}, {"fromSceneTextureId", sceneTextureId}, {"frameId", frameId}};
    if (uiTextureId >= 0) doc["uiTextureId"] = uiTextureId;
    // "ready" together with supportsDxgiSharedTexture false asks for CPU frames; the first answer
    // in OnProducerPacket sends the same pair with true to ask for descriptors.
    if (askCpu) {
      doc["ready"] = true;
      doc["supportsDxgiSharedTexture"] = false;
    }
    ipc::Packet packet;
    packet.type = ipc::kClientText;
    packet.sessionId = s->GetInfo().sessionId;
    const std::string text = Dump(doc);
    packet.payload.assign(text.begin(), text.end());
    s->Send(packet);
  }
};

int64_t VideoLayoutManager::ConsumerTextureId() {
  std::lock_guard lock(s_->consumerTextureMutex);
  return s_->consumerTextureId;
}

// Frame number and time in milliseconds are read under one lock, so the pair belongs to the same
// frame.
std::pair<uint64_t, uint64_t> VideoLayoutManager::ConsumerLatestFrame() {
  std::lock_guard lock(s_->consumerFrameMutex);
  return {s_->consumerFrameNumber, s_->consumerFrameTimeMs};
}

// The previous connection is torn down before the arguments are parsed, so a call that fails still
// leaves the old one gone. True means connected; the texture is registered later, from the packet
// callbacks.
bool VideoLayoutManager::CreateIpcClient(const std::string& json, StatusCallback status) {
  State& s = *s_;
  std::lock_guard clientLock(s.clientMutex);
  // Moved on before anything is torn down, so the old connection's callbacks see a newer
  // generation and closing its session below sends no "closed" status.
  const uint64_t generation = ++s.consumerGeneration;
  auto connection = std::make_shared<ConsumerConnection>();
  connection->manager = this;
  connection->generation = generation;

  int64_t previousTexture;
  {
    std::lock_guard lock(s.consumerTextureMutex);
    previousTexture = s.consumerTextureId;
    s.consumerTextureId = -1;
    s.consumerTextureGpu = false;
  }
  std::shared_ptr<ipc::IpcSession> previousSession = std::move(s.clientSession);
  if (previousTexture >= 0) {
    SendStatus(TextureChanged(previousTexture));
    // The callback does nothing but hold a reference to the old session, which lives at least
    // until the callback is dropped.
    UnregisterTexture(previousTexture, [previousSession](bool) {});
  }
  if (previousSession) {
    previousSession->Close();
    previousSession.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the producer see it go
  }
  s.client.reset();

  std::string pipeName;
  int64_t sceneTextureId = -1;
  try {
    // Parsing does not throw here: malformed text gives a discarded document and falls through to
    // the check below with the defaults. value() does throw when the document is not an object or
    // a field has the wrong type, such as a number for "pipName".
    const Json doc = Json::parse(json, nullptr, false);
    if (!doc.is_discarded()) {
      pipeName = doc.value("pipName", std::string());
      sceneTextureId = doc.value("fromSceneTextureId", int64_t{-1});
    }
  } catch (const Json::exception& error) {
    std::fprintf(stderr, "json exception: %s\n", error.what());
    return false;
  }
  if (pipeName.empty() || sceneTextureId == -1) {
    SendStatus(Dump(Json{{"error", "创建pip客户端失败,参数解析错误"}}));  // the earlier caller's
    return false;
  }

  {
    std::lock_guard lock(s_->serverMutex);
    s.pipeName = pipeName;
  }
  s.client = ipc::CreateClient(pipeName);
  {
    std::lock_guard lock(s.statusMutex);
    // Statuses from here on go to the new caller.
    s.status = std::make_shared<const StatusCallback>(std::move(status));
  }
  if (!s.client) {
    SendStatus(Dump(Json{{"error", "创建pip客户端失败"}}));
    return false;
  }
  std::shared_ptr<ipc::IpcSession> session = s.client->Connect(10000);
  if (!session) {
    std::printf("[Client] connect failed\n");
    std::fflush(stdout);
    SendStatus(Dump(Json{{"error", "连接pip服务失败"}}));
    return false;
  }
  s.clientSession = session;
  {
    // Filled in before the packet callback is installed, because the first packet may arrive at
    // once and is answered through this session and scene id.
    std::lock_guard lock(connection->mutex);
    connection->session = session;
    connection->sceneTextureId = sceneTextureId;
    connection->sessionId = session->GetInfo().sessionId;
  }
  session->SetOnPacket([this, connection](const ipc::SessionInfo& info, const ipc::Packet& packet) {
    OnProducerPacket(connection, info, packet);
  });
  session->SetOnClosed([this, generation](const ipc::SessionInfo&, int error) {
    if (s_->consumerGeneration.load() != generation) return;
    std::printf("[Client] closed err=%d\n", error);
    std::fflush(stdout);
    SendStatus(Dump(Json{{"error", "client:pip服务连接已关闭"}}));
  });
  return true;
}

// The session's receive thread.
void VideoLayoutManager::OnProducerPacket(const std::shared_ptr<ConsumerConnection>& c, const ipc::SessionInfo& info,
                                          const ipc::Packet& packet) {
  if (!c->Current()) return;
  if (packet.type == ipc::kTextUtf8) {
    const std::string text(packet.payload.begin(), packet.payload.end());
    std::printf("[Client] recv(type=TextUtf8, sid=%llu): %s\n", (unsigned long long)info.sessionId, text.c_str());
    std::fflush(stdout);
    SendStatus(text);
    auto session = c->session.lock();
    if (!session) return;
    // Each text packet is passed on as a status and then answered with this ready message, which
    // names the wanted scene texture and offers to take descriptors.
    ipc::Packet ready;
    ready.type = ipc::kClientText;
    ready.sessionId = info.sessionId;
    const std::string doc =
        Dump(Json{{"fromSceneTextureId", c->sceneTextureId}, {"ready", true}, {"supportsDxgiSharedTexture", true}});
    ready.payload.assign(doc.begin(), doc.end());
    session->Send(ready);
    return;
  }
  // The four-byte minimum keeps the tag comparisons below inside the payload.
  if (packet.type != ipc::kBinary || packet.payload.size() < 4 || c->session.expired()) return;
  // A descriptor is exactly one header long, while a CPU frame is a header followed by pixels, so
  // the size and the tag together pick the handler.
  if (packet.payload.size() == share::kFrameHeaderSize && memcmp(packet.payload.data(), "PSTX", 4) == 0)
    OnDescriptor(c, packet.payload);
  else if (packet.payload.size() >= share::kFrameHeaderSize && memcmp(packet.payload.data(), "PFRM", 4) == 0)
    OnCpuFrame(c, packet.payload);
}

// Where both locks are needed, consumerTextureMutex is taken first and the connection's mutex
// inside it. Keep that order: the opposite nesting elsewhere could deadlock.
void VideoLayoutManager::OnDescriptor(const std::shared_ptr<ConsumerConnection>& c,
                                      const std::vector<uint8_t>& payload) {
  share::Descriptor d;
  share::ReadDescriptor(payload, &d);
  auto session = c->session.lock();
  if (!session) return;
  const long long sid = (long long)session->GetInfo().sessionId;
  // A refused descriptor changes no connection state, so it neither starts the fallback clock nor
  // counts as a handle change.
  if (d.version != 1 || d.kind != 1 || d.width == 0 || d.height == 0 || d.handle == 0 || d.handle == 0xFFFFFFFFu) {
    blog(LOG_WARNING, "[LiveExtensionD3D11][Consumer] invalid shared frame, sid=%lld handle=0x%08x size=%ux%u body=%zu",
         sid, d.handle, d.width, d.height, payload.size());
    return;
  }
  bool reportReceived = false, reportTimeout = false;
  const char* churn = nullptr;
  {
    std::lock_guard lock(c->mutex);
    const int64_t now = NowNs();
    if (!c->firstSharedNs) c->firstSharedNs = now;
    if (!c->frameReceivedReported) c->frameReceivedReported = reportReceived = true;
    // Checked only when a descriptor arrives. With the first at 10.0 s and no provider call yet,
    // one at 11.9 s does nothing and one at 12.0 s asks for CPU frames, once.
    if (!c->descriptorRequested && !c->cpuFallbackRequested && now - c->firstSharedNs >= 2'000'000'000LL)
      c->cpuFallbackRequested = reportTimeout = true;
    // A previous handle of 0 means none yet, so the first handle is not a change: handles 5, 5, 9
    // count one.
    if (c->previousHandle && c->previousHandle != d.handle) ++c->handleChanges;
    c->previousHandle = d.handle;
    // Judged once, at the first descriptor numbered 30 or higher; a single handle change by then
    // makes it churn.
    if (!c->churnReported && d.frameNumber >= 30) {
      c->churnReported = true;
      churn = c->handleChanges ? "handleChurnDetected" : "stableHandleConfirmed";
    }
  }
  const int64_t uiTexture = ConsumerTextureId();
  if (reportReceived) c->Report("frameReceived", d.frameNumber, -1, false);
  if (reportTimeout) {
    blog(LOG_WARNING, "[LiveExtensionD3D11][Consumer] UI engine descriptor timed out, CPU fallback requested, sid=%lld",
         sid);
    c->Report("descriptorTimeoutCpuFallback", d.frameNumber, uiTexture, true);
  }
  if (churn) c->Report(churn, d.frameNumber, uiTexture, false);

  std::lock_guard lock(s_->consumerTextureMutex);
  // Checked under the texture lock because CreateIpcClient moves the generation on before taking
  // that lock. Either the change is seen here, or CreateIpcClient waits and then finds and
  // unregisters the id stored below.
  if (!c->Current()) return;
  if (s_->consumerTextureId >= 0 && !s_->consumerTextureGpu) {
    SendStatus(TextureChanged(s_->consumerTextureId));
    UnregisterTexture(s_->consumerTextureId, nullptr);
    s_->consumerTextureId = -1;
  }
  {
    // Stored before registration, so the provider has a handle and size to return from its first
    // call.
    std::lock_guard state(c->mutex);
    c->handle = d.handle;
    c->width = d.width;
    c->height = d.height;
    c->frameNumber = d.frameNumber;
  }
  if (s_->consumerTextureId < 0) {
    ConsumerConnection* raw = c.get();
    const int64_t id = RegisterGpuSurfaceTexture(
        [](void* user, int* w, int* h) -> void* {
          auto* conn = static_cast<ConsumerConnection*>(user);
          uint64_t frame;
          void* handle;
          bool first = false;
          {
            std::lock_guard state(conn->mutex);
            if (!conn->handle || !conn->width || !conn->height) return nullptr;
            *w = int(conn->width);
            *h = int(conn->height);
            handle = reinterpret_cast<void*>(uintptr_t(conn->handle));
            frame = conn->frameNumber;
            // The first provider call that finds a handle proves the UI engine asks for
            // descriptors, which also stops the timeout in OnDescriptor from firing.
            if (!conn->descriptorRequested) conn->descriptorRequested = first = true;
          }
          if (first) conn->Report("descriptorRequested", frame, -1, false);
          // The user pointer given to the provider is raw; the `keep` capture in the next callback
          // holds the connection for as long as the registration keeps that callback.
          return handle;
        },
        raw, [keep = c](void*) {});
    if (id < 0) {
      blog(LOG_WARNING, "[LiveExtensionD3D11][Consumer] GPU texture registration failed, downgrade requested, sid=%lld",
           sid);
      {
        // Marks the fallback as requested so the timeout does not ask a second time. The texture
        // id stays -1, so a later descriptor tries to register again.
        std::lock_guard state(c->mutex);
        c->cpuFallbackRequested = true;
      }
      c->Report("registrationFailedCpuFallback", d.frameNumber, -1, true);
      s_->consumerTextureGpu = false;
      return;
    }
    s_->consumerTextureId = id;
    s_->consumerTextureGpu = true;
    SendStatus(TextureOk(id, "d3d11-shared"));
    bool first = false;
    {
      std::lock_guard state(c->mutex);
      if (!c->textureRegisteredReported) c->textureRegisteredReported = first = true;
    }
    if (first) c->Report("textureRegistered", d.frameNumber, id, false);
  }
  // With a texture already registered, a descriptor only updates the fields the provider reads and
  // marks a new frame, even if the handle or size changed.
  MarkTextureFrameAvailable(s_->consumerTextureId);
  if (d.frameNumber == 1 || d.frameNumber % 200 == 0)
    blog(LOG_INFO, "[LiveExtensionD3D11][Consumer] frame=%llu handle=0x%08x buffer=%u size=%ux%u textureId=%lld",
         (unsigned long long)d.frameNumber, d.handle, d.bufferIndex, d.width, d.height,
         (long long)s_->consumerTextureId);
}

void VideoLayoutManager::OnCpuFrame(const std::shared_ptr<ConsumerConnection>& c, const std::vector<uint8_t>& payload) {
  share::CpuFrame f;
  // Both checks come before Store, which sizes its buffer and copies rows by the width and height
  // in the header.
  if (!share::ReadCpuFrame(payload, &f) || !share::CpuFrameUsable(f, payload.size())) return;
  bool first = false;
  {
    std::lock_guard state(c->mutex);
    if (!c->cpuFrameReceivedReported) c->cpuFrameReceivedReported = first = true;
  }
  if (first) c->Report("cpuFrameReceived", f.frameNumber, ConsumerTextureId(), false);

  uint32_t oldWidth = 0, oldHeight = 0;
  // Stored before any registration below, so a new texture has pixels to provide from its first
  // call.
  c->frames->Store(f, &oldWidth, &oldHeight);
  {
    std::lock_guard lock(s_->consumerFrameMutex);
    s_->consumerFrameNumber = f.frameNumber;
    s_->consumerFrameTimeMs = f.timeMs;
  }
  const bool sizeChanged = oldWidth != f.width || oldHeight != f.height;

  int64_t giveUp = -1, texture = -1;
  bool needNew = false;
  {
    std::lock_guard lock(s_->consumerTextureMutex);
    if (!c->Current()) return;
    // A GPU texture or one of another size cannot be reused. Going from 1280x720 to 1920x1080 sets
    // the id to -1, so the old texture is retired and a new one registered in this same call.
    if (s_->consumerTextureId >= 0 && (s_->consumerTextureGpu || sizeChanged)) {
      giveUp = s_->consumerTextureId;
      s_->consumerTextureId = -1;
    }
    s_->consumerTextureGpu = false;
    needNew = s_->consumerTextureId < 0;
    texture = s_->consumerTextureId;
  }
  if (giveUp >= 0) {
    SendStatus(TextureChanged(giveUp));
    UnregisterTexture(giveUp, nullptr);
  }
  if (needNew) {
    // Captured by the release callback, so the buffers outlive the connection while the texture is
    // registered; the provider itself gets only the raw pointer.
    std::shared_ptr<ConsumerFrames> frames = c->frames;
    const int64_t id = RegisterRetainedPixelBufferTexture(
        [](void* user, int* w, int* h) { return static_cast<ConsumerFrames*>(user)->Provide(w, h); }, frames.get(),
        [frames](void* user) { static_cast<ConsumerFrames*>(user)->Release(); },
        [](void* user) { return static_cast<ConsumerFrames*>(user)->Retain(); });
    if (id >= 0) {  // a failed registration is tried again with the next frame
      bool adopted = false;
      {
        std::lock_guard lock(s_->consumerTextureMutex);
        // The lock was released while registering, so a newer CreateIpcClient may have taken over
        // or another id may have been set; only an id that still fits is adopted.
        if (c->Current() && s_->consumerTextureId < 0) {
          s_->consumerTextureId = id;
          adopted = true;
        }
      }
      if (!adopted) {
        // This id was never announced with VideoTextureOK, so it is dropped without a
        // VideoTextureChanged status.
        UnregisterTexture(id, nullptr);
        return;
      }
      texture = id;
      SendStatus(TextureOk(id, "pixel-copy"));
      MarkTextureFrameAvailable(id);
    }
  } else if (texture >= 0) {
    MarkTextureFrameAvailable(texture);
  }
  // Logs frames 1, 200, 400 and so on, which keeps a steady stream from flooding the log.
  if (f.frameNumber == 1 || f.frameNumber % 200 == 0)
    blog(LOG_INFO, "[LiveExtensionD3D11][Consumer] CPU fallback frame=%llu payload=%u size=%ux%u textureId=%lld",
         (unsigned long long)f.frameNumber, f.byteCount, f.width, f.height, (long long)texture);
}

}  // namespace deck_player
