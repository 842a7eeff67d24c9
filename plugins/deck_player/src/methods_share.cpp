// Page share, file attributes and utilities.
// Not built yet: each answers not-implemented.
#include "deck_player_plugin.h"
#include "method_handlers.h"

namespace deck_player::methods {

DECK_PLAYER_HANDLER(StartPageShareH264) { result->notImplemented(); }

DECK_PLAYER_HANDLER(StopPageShareH264) { result->notImplemented(); }

DECK_PLAYER_HANDLER(StartPageShareNativeWebRtc) { result->notImplemented(); }

DECK_PLAYER_HANDLER(StopPageShareNativeWebRtc) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetPageShareNativeWebRtcOffer) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetPageShareNativeWebRtcAnswer) { result->notImplemented(); }

DECK_PLAYER_HANDLER(AddPageShareNativeWebRtcCandidate) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetPageShareNativeTarget) { result->notImplemented(); }

}  // namespace deck_player::methods
