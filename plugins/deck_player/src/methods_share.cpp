// The H.264 page share: a rendered wall page's access units on the page-share video channel.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "deck_player_plugin.h"
#include "method_args.h"
#include "method_handlers.h"
#include "scene/video_layout_manager.h"

namespace deck_player::methods {

// A wall page as an H.264 stream: access units arrive on the page-share video channel.
DECK_PLAYER_HANDLER(StartPageShareH264) {
  const EncodableMap* map = AsMap(call.arguments);
  if (!map) return void(result->success(false));
  const std::optional<std::string> sessionId = MapOptionalStringAt(*map, "sessionId");
  const std::optional<int64_t> textureId = MapIntAt(*map, "textureId");
  const std::optional<int64_t> width = MapIntAt(*map, "width");
  const std::optional<int64_t> height = MapIntAt(*map, "height");
  const std::optional<int64_t> fps = MapIntAt(*map, "framesPerSecond");
  const std::optional<int64_t> bitrate = MapIntAt(*map, "bitrate");
  if (!sessionId || !textureId || !width || !height || !fps || !bitrate) return void(result->success(false));
  // Values beyond 32 bits are out of every limit; they must not wrap into one.
  auto narrow = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  result->success(VideoLayoutManager::GetInstance()->StartPageShareH264(*textureId, *sessionId, narrow(*width),
                                                                        narrow(*height), narrow(*fps), narrow(*bitrate),
                                                                        plugin.CreatePageShareFrameCallback()));
}

DECK_PLAYER_HANDLER(StopPageShareH264) {
  const EncodableMap* map = AsMap(call.arguments);
  if (!map) return void(result->success(false));
  const std::optional<std::string> sessionId = MapOptionalStringAt(*map, "sessionId");
  if (!sessionId) return void(result->success(false));
  const int64_t textureId = MapIntAt(*map, "textureId").value_or(-1);
  result->success(VideoLayoutManager::GetInstance()->StopPageShareH264(textureId, *sessionId));
}

}  // namespace deck_player::methods
