// Playback stops, intents, state and the playback owner.
// Not built yet: each answers not-implemented.
#include "deck_player_plugin.h"
#include "method_handlers.h"

namespace deck_player::methods {

DECK_PLAYER_HANDLER(QuitLivePlay) { result->notImplemented(); }

DECK_PLAYER_HANDLER(QuitRecordPlay) { result->notImplemented(); }

DECK_PLAYER_HANDLER(QuitCloudReplay) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetPlaybackIntent) { result->notImplemented(); }

DECK_PLAYER_HANDLER(QueryPlaybackIntent) { result->notImplemented(); }

DECK_PLAYER_HANDLER(RegisterPlaybackOperation) { result->notImplemented(); }

DECK_PLAYER_HANDLER(QueryPlaybackState) { result->notImplemented(); }

DECK_PLAYER_HANDLER(ObservePlaybackState) { result->notImplemented(); }

DECK_PLAYER_HANDLER(ReplacePlaybackOwner) { result->notImplemented(); }

}  // namespace deck_player::methods
