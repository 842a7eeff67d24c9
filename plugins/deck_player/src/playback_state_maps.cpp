/*
 * Turns a playback snapshot into the maps sent to the application. Both builders read nothing but
 * their argument, so they can run off the UI thread, as the state observer does. The payload
 * embeds the native map, so a key added there also reaches the payload's readers.
 */
#include "playback_state_maps.h"

namespace deck_player {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

// The keys are what the receiving side looks up, so renaming one here changes the interface even
// if the snapshot field keeps its name.
EncodableMap BuildNativeStateMap(const PlaybackStateSnapshot& s) {
  return EncodableMap{
      {"operationId", int64_t(s.operationId)},
      {"mode", s.mode},
      {"recordType", s.recordType},
      {"lifecycle", s.lifecycle},
      {"channel", s.channel},
      {"position", s.position},
      {"sourceActive", s.sourceActive},
      {"hasVideoFrame", s.hasVideoFrame},
      {"paused", s.paused},
      {"audioEnabled", s.audioEnabled},
      {"audioVolume", s.audioVolume},
      {"speed", s.speed},
      {"errorCode", s.errorCode},
      {"fileName", s.fileName},
      {"errorMessage", s.errorMessage},
      {"sessionId", s.sessionId},
      {"generation", s.generation},
      {"deviceId", s.deviceId},
      {"sourceKey", s.sourceKey},
      {"eventSequence", s.eventSequence},
      {"mediaIdentityVerified", s.mediaIdentityVerified},
      {"renderFrameVersion", s.renderFrameVersion},
      {"renderFramePts", s.renderFramePts},
      {"renderOutputRequested", s.renderOutputRequested},
      {"renderFrameAccepted", s.renderFrameAccepted},
      {"renderSurfaceNotifiedVersion", s.renderSurfaceNotifiedVersion},
  };
}

EncodableMap BuildPlaybackStatePayload(const PlaybackStateSnapshot& s) {
  // Identity and render values appear twice, at the top level and under nativeState; both come
  // from the same snapshot, so they agree. Lifecycle, position, speed and the error fields are
  // found only in the nested map.
  return EncodableMap{
      {"schemaVersion", int32_t{1}},
      {"sessionId", s.sessionId},
      {"generation", s.generation},
      {"operationId", int64_t(s.operationId)},
      {"deviceId", s.deviceId},
      {"sourceKey", s.sourceKey},
      {"eventSequence", s.eventSequence},
      {"provenance", "nativeOperationState"},
      {"mediaIdentityVerified", s.mediaIdentityVerified},
      {"renderFrameVersion", s.renderFrameVersion},
      {"renderFramePts", s.renderFramePts},
      {"renderOutputRequested", s.renderOutputRequested},
      {"renderFrameAccepted", s.renderFrameAccepted},
      {"renderSurfaceNotifiedVersion", s.renderSurfaceNotifiedVersion},
      {"nativeState", BuildNativeStateMap(s)},
  };
}

}  // namespace deck_player
