// Scene sharing, the producer: a pipe server inside the manager. Consumers connect, get the
// greeting, report ready for one of our scene textures and from then on receive that renderer's
// frames from its mailbox (scene_renderer.cpp). On this platform no shared GPU texture exists, so
// every consumer gets CPU frames.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "manager_state.h"
#include "scene_renderer.h"
#include "video_layout_manager.h"

namespace deck_player {

namespace {

using Json = nlohmann::json;

// Compact, keys sorted, UTF-8 as it is; bytes that are not UTF-8 (a peer's text) are replaced.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Message(const std::string& text) { return Dump(Json{{"message", text}}); }

// A key of the expected kind, else the default.
template <typename T>
T Read(const Json& doc, const char* key, T fallback) {
  if (!doc.is_object()) return fallback;
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    return it->is_number_integer() ? it->get<T>() : fallback;
  }
}

}  // namespace

void VideoLayoutManager::SendStatus(const std::string& text) {
  std::shared_ptr<const StatusCallback> status;
  {
    std::lock_guard lock(s_->statusMutex);
    status = s_->status;
  }
  if (status && *status) (*status)(text);
}

bool VideoLayoutManager::CreateIpcServer(const std::string& pipeName, StatusCallback status) {
  std::lock_guard lock(s_->serverMutex);
  if (s_->server) {
    s_->server->Stop();
    s_->server.reset();
  }
  s_->pipeName = pipeName;
  s_->server = ipc::CreateServer(pipeName);
  {
    std::lock_guard statusLock(s_->statusMutex);
    s_->status = std::make_shared<const StatusCallback>(std::move(status));
  }
  if (!s_->server) {
    SendStatus(Dump(Json{{"error", "创建pip服务失败"}}));
    return false;
  }
  s_->server->SetOnSession([this](std::shared_ptr<ipc::IpcSession> session) { OnConsumerConnected(session); });
  s_->server->SetOnSessionClosed([this](const ipc::SessionInfo& info, int error) { OnConsumerClosed(info, error); });
  const bool started = s_->server->Start();
  SendStatus(std::string("服务启动") + (started ? "成功" : "失败"));
  return started;
}

// The accept thread.
void VideoLayoutManager::OnConsumerConnected(const std::shared_ptr<ipc::IpcSession>& session) {
  const uint64_t id = session->GetInfo().sessionId;
  std::printf("[Server] client id=%llu\n", (unsigned long long)id);
  std::fflush(stdout);
  SendStatus(Message("已连接Client " + std::to_string(id)));
  // The callback holds the session weakly: the session owns the callback.
  std::weak_ptr<ipc::IpcSession> weak = session;
  session->SetOnPacket([this, weak](const ipc::SessionInfo&, const ipc::Packet& packet) {
    if (auto s = weak.lock()) OnConsumerPacket(s, packet);
  });
  ipc::Packet greeting;
  greeting.type = ipc::kTextUtf8;
  greeting.sessionId = id;
  const std::string text = Dump(Json{{"type", "init"}});
  greeting.payload.assign(text.begin(), text.end());
  session->Send(greeting);
}

// The session's receive thread.
void VideoLayoutManager::OnConsumerPacket(const std::shared_ptr<ipc::IpcSession>& session, const ipc::Packet& packet) {
  const uint64_t sid = packet.sessionId;
  if (packet.type != ipc::kClientText) {
    std::printf("[Server] recv from %llu type=%u len=%zu\n", (unsigned long long)sid, unsigned(packet.type),
                packet.payload.size());
    std::fflush(stdout);
    return;
  }
  const std::string text(packet.payload.begin(), packet.payload.end());
  std::printf("[Server] recv from %llu: %s\n", (unsigned long long)sid, text.c_str());
  std::fflush(stdout);
  const Json doc = Json::parse(text, nullptr, false);  // not JSON: a document without keys
  const int64_t sceneTextureId = Read<int64_t>(doc, "fromSceneTextureId", -1);
  const bool ready = Read<bool>(doc, "ready", false);
  const bool shared = Read<bool>(doc, "supportsDxgiSharedTexture", false);
  const std::string stage = Read<std::string>(doc, "consumerStage", "");
  const uint64_t frameId = Read<uint64_t>(doc, "frameId", 0);
  const int64_t uiTextureId = Read<int64_t>(doc, "uiTextureId", -1);
  if (!stage.empty())
    blog(LOG_INFO,
         "[LiveExtensionD3D11][Producer] consumer stage=%s sid=%lld sceneTextureId=%lld frame=%llu "
         "uiTextureId=%lld",
         stage.c_str(), (long long)sid, (long long)sceneTextureId, (unsigned long long)frameId, (long long)uiTextureId);
  SendStatus(Message("收到Client " + std::to_string(sid) + " 消息: " + text));
  // Ids up to 2026 are never served.
  if (!ready || sceneTextureId <= 2026) return;
  std::lock_guard lock(s_->rendererMapMutex);
  if (!s_->rendererMap) return;
  auto it = s_->rendererMap->find(sceneTextureId);
  if (it == s_->rendererMap->end() || !it->second) return;
  it->second->AddConsumer(session, shared);
  blog(LOG_INFO, "[LiveExtensionD3D11][Producer] client ready, sid=%lld sceneTextureId=%lld shared=%s", (long long)sid,
       (long long)sceneTextureId, shared ? "true" : "false");
}

// The session's receive thread, as it ends.
void VideoLayoutManager::OnConsumerClosed(const ipc::SessionInfo& info, int error) {
  std::vector<std::shared_ptr<ipc::IpcSession>> gone;  // let go after the locks
  {
    std::lock_guard lock(s_->rendererMapMutex);
    if (s_->rendererMap)
      for (auto& [id, renderer] : *s_->rendererMap) {
        if (!renderer) continue;
        std::lock_guard rendererLock(renderer->mutex);
        auto it = renderer->consumers.find(info.sessionId);
        if (it != renderer->consumers.end()) {
          gone.push_back(std::move(it->second));
          renderer->consumers.erase(it);
        }
        renderer->sharedConsumers.erase(info.sessionId);
        renderer->dirty = true;
      }
  }
  SendStatus(Message("[Server] 已断开连接 si=" + std::to_string(info.sessionId) + " err=" + std::to_string(error)));
}

}  // namespace deck_player
