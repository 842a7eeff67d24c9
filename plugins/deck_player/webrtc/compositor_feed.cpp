// The compositor's page-share frames, as the publisher's default feed: the scene texture's
// renderer feeds an encoder in frame mode, which hands out tight I420 frames on its own thread.
#include "page_share_publisher.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

PageShareFrameFeed CompositorPageShareFeed() {
  PageShareFrameFeed feed;
  feed.start = [](int64_t textureId, const std::string& sessionId, int width, int height, int framesPerSecond,
                  PageShareI420FrameCallback callback) {
    return VideoLayoutManager::GetInstance()->StartPageShareFrames(textureId, sessionId, width, height, framesPerSecond,
                                                                   std::move(callback));
  };
  feed.stop = [](int64_t textureId, const std::string& sessionId) {
    VideoLayoutManager::GetInstance()->StopPageShareH264(textureId, sessionId);
  };
  return feed;
}

}  // namespace deck_player
