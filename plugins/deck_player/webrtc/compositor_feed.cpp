// The compositor's page-share frames, as the publisher's default feed.
#include "page_share_publisher.h"

namespace deck_player {

PageShareFrameFeed CompositorPageShareFeed() {
  PageShareFrameFeed feed;
  // The compositor has no frame mode yet: every start is refused.
  feed.start = [](int64_t, const std::string&, int, int, int, PageShareI420FrameCallback) { return false; };
  feed.stop = [](int64_t, const std::string&) {};
  return feed;
}

}  // namespace deck_player
