// Device controls: pause, speed, audio, talk, snapshots, zoom, recording, device info, caches
// and mode activity.
// Not built yet: each answers not-implemented.
#include "deck_player_plugin.h"
#include "method_handlers.h"

namespace deck_player::methods {

DECK_PLAYER_HANDLER(SetPause) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetReplaySpeed) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetAudioVolume) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SwitchAudio) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetAudioInputVolume) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SwitchInputAudio) { result->notImplemented(); }

DECK_PLAYER_HANDLER(Snapshot) { result->notImplemented(); }

DECK_PLAYER_HANDLER(DigitalZoom) { result->notImplemented(); }

DECK_PLAYER_HANDLER(GetSensorPositionIds) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SwitchRecordLive) { result->notImplemented(); }

DECK_PLAYER_HANDLER(UpdateDeviceInfo) { result->notImplemented(); }

DECK_PLAYER_HANDLER(CacheRecordSource) { result->notImplemented(); }

DECK_PLAYER_HANDLER(CancelCacheRecordSource) { result->notImplemented(); }

DECK_PLAYER_HANDLER(SetModeActive) { result->notImplemented(); }

}  // namespace deck_player::methods
