// Playback starts: livePlay, recordPlay, cloudReplay, playFileByPath.
// Not built yet: each answers not-implemented.
#include "deck_player_plugin.h"
#include "method_handlers.h"

namespace deck_player::methods {

DECK_PLAYER_HANDLER(LivePlay) { result->notImplemented(); }

DECK_PLAYER_HANDLER(RecordPlay) { result->notImplemented(); }

DECK_PLAYER_HANDLER(CloudReplay) { result->notImplemented(); }

DECK_PLAYER_HANDLER(PlayFileByPath) { result->notImplemented(); }

}  // namespace deck_player::methods
