// Page share: a scene renderer's frames fed to a page-share encoder, H.264 access units for the
// page-share channel or I420 frames for the WebRTC publisher. At most one encoder per renderer;
// the renderer-map lock only finds renderers, encoders are made and replaced under the renderer's
// own mutex (never in the middle of a pass) and stopped outside it.
#include "manager_state.h"
#include "page_share/page_share_h264_encoder.h"
#include "scene_renderer.h"
#include "video_layout_manager.h"

namespace deck_player {

bool VideoLayoutManager::StartPageShare(int64_t textureId, const std::string& sessionId, int width, int height, int fps,
                                        int bitrate, PageShareFrameCallback packetCallback,
                                        PageShareI420FrameCallback frameCallback) {
  if (textureId < 0 || sessionId.empty() || sessionId.size() > 128 || width < 2 || width > 3840 || height < 2 ||
      height > 2160 || fps < 1 || fps > 30)
    return false;
  std::shared_ptr<SceneRenderer> renderer = RendererOf(textureId);
  if (!renderer) return false;
  std::lock_guard lock(renderer->mutex);
  // Not shown: another scene texture of the mode was selected.
  if (!renderer->scene || !renderer->shown) return false;
  if (renderer->pageShareEncoder && renderer->pageShareEncoder->sessionId() == sessionId) return true;
  renderer->pageShareEncoder.reset();
  renderer->pageShareEncoder = std::make_unique<PageShareH264Encoder>(
      sessionId, width, height, fps, bitrate, std::move(packetCallback), std::move(frameCallback));
  return true;
}

bool VideoLayoutManager::StartPageShareH264(int64_t textureId, const std::string& sessionId, int width, int height,
                                            int fps, int bitrate, PageShareFrameCallback packetCallback) {
  if (bitrate < 128000 || bitrate > 20000000 || !packetCallback) return false;
  return StartPageShare(textureId, sessionId, width, height, fps, bitrate, std::move(packetCallback), nullptr);
}

bool VideoLayoutManager::StartPageShareFrames(int64_t textureId, const std::string& sessionId, int width, int height,
                                              int fps, PageShareI420FrameCallback frameCallback) {
  if (!frameCallback) return false;
  return StartPageShare(textureId, sessionId, width, height, fps, 0, nullptr, std::move(frameCallback));
}

bool VideoLayoutManager::StopPageShareH264(int64_t textureId, const std::string& sessionId) {
  if (textureId < 0 || sessionId.empty()) return false;
  std::shared_ptr<SceneRenderer> renderer = RendererOf(textureId);
  if (!renderer) return false;
  std::unique_ptr<PageShareH264Encoder> encoder;
  {
    std::lock_guard lock(renderer->mutex);
    if (!renderer->pageShareEncoder || renderer->pageShareEncoder->sessionId() != sessionId) return false;
    encoder = std::move(renderer->pageShareEncoder);
  }
  encoder.reset();  // joins its thread, outside the renderer's mutex
  return true;
}

void VideoLayoutManager::StopAllPageShares() {
  std::vector<std::shared_ptr<SceneRenderer>> renderers;
  {
    std::lock_guard lock(s_->rendererMapMutex);
    if (s_->rendererMap)
      for (auto& [id, renderer] : *s_->rendererMap)
        if (renderer) renderers.push_back(renderer);
  }
  for (auto& renderer : renderers) {
    std::unique_ptr<PageShareH264Encoder> encoder;
    {
      std::lock_guard lock(renderer->mutex);
      encoder = std::move(renderer->pageShareEncoder);
    }
  }
}

}  // namespace deck_player
