#pragma once
// Playback state snapshots as the application receives them: the reply of "queryPlaybackState"
// and the payload of "PlaybackStateChanged".
#include "device/playback_types.h"
#include "toolkit/encodable_value.h"

namespace deck_player {

// Every snapshot field under its own name.
toolkit::EncodableMap BuildNativeStateMap(const PlaybackStateSnapshot& snapshot);
// The identity and render facts, with the native map under "nativeState".
toolkit::EncodableMap BuildPlaybackStatePayload(const PlaybackStateSnapshot& snapshot);

}  // namespace deck_player
