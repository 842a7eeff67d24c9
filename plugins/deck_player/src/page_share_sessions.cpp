// The plugin's WebRTC page-share sessions and their peer-connection factory. The mutex guards the
// table and the factory only: publishers are called, and stopped, outside it.
#include <utility>
#include <vector>

#include "deck_player_plugin.h"
#include "libwebrtc.h"
#include "page_share_publisher.h"

namespace deck_player {

bool DeckPlayerPlugin::EnsureWebRtcFactory() {
  std::lock_guard lock(webRtcMutex_);
  if (webRtcFactory_) return true;
  if (!libwebrtc::LibWebRTC::Initialize()) return false;
  auto factory = libwebrtc::LibWebRTC::CreateRTCPeerConnectionFactory();
  if (!factory) return false;
  if (!factory->Initialize()) return false;  // released here: the next call tries again
  webRtcFactory_ = std::move(factory);
  return true;
}

std::shared_ptr<libwebrtc::RTCPeerConnectionFactory> DeckPlayerPlugin::WebRtcFactory() {
  std::lock_guard lock(webRtcMutex_);
  return webRtcFactory_;
}

void DeckPlayerPlugin::StoreWebRtcSession(const std::string& sessionId,
                                          std::shared_ptr<PageShareNativeWebRtcPublisher> publisher) {
  std::lock_guard lock(webRtcMutex_);
  webRtcSessions_[sessionId] = std::move(publisher);
}

std::shared_ptr<PageShareNativeWebRtcPublisher> DeckPlayerPlugin::FindWebRtcSession(const std::string& sessionId) {
  std::lock_guard lock(webRtcMutex_);
  auto it = webRtcSessions_.find(sessionId);
  return it == webRtcSessions_.end() ? nullptr : it->second;
}

bool DeckPlayerPlugin::StopPageShareNativeWebRtc(const std::string& sessionId) {
  std::vector<std::shared_ptr<PageShareNativeWebRtcPublisher>> taken;
  {
    std::lock_guard lock(webRtcMutex_);
    if (sessionId.empty()) {
      for (auto& [id, publisher] : webRtcSessions_) taken.push_back(std::move(publisher));
      webRtcSessions_.clear();
    } else {
      auto it = webRtcSessions_.find(sessionId);
      if (it == webRtcSessions_.end()) return false;
      taken.push_back(std::move(it->second));
      webRtcSessions_.erase(it);
    }
  }
  for (const auto& publisher : taken) {
    if (!publisher) continue;
    DropPendingWebRtcEvents(publisher->sessionId());  // an empty id clears the whole queue
    publisher->Stop();
  }
  return !taken.empty();
}

}  // namespace deck_player
