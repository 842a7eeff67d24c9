/*
 * Declares the functions that answer the channel's method calls, all with one signature so that a
 * single table can hold them. A call arrives with the plugin, its arguments and the result object
 * to answer through. The table binds each function to one or more method names, so a handler added
 * here is reachable only once it has an entry there.
 */
#pragma once
// The handlers of "deck_player", by family; each family lives in its own file. The table
// (method_table.cpp) names every one of them.
#include <memory>

#include "toolkit/method_channel.h"

namespace deck_player {

// A forward declaration is enough, since the handlers take the plugin by reference; the families
// that use its members include the full header themselves.
class DeckPlayerPlugin;

namespace methods {

// Changing this signature changes every handler and has to stay in step with the table's handler
// type. The result comes as a unique_ptr, so the handler owns it and may keep it beyond its own
// return to answer later.
#define DECK_PLAYER_HANDLER(name) \
  void name(DeckPlayerPlugin& plugin, const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result)

// Playback starts (methods_start.cpp).
DECK_PLAYER_HANDLER(LivePlay);
DECK_PLAYER_HANDLER(RecordPlay);
DECK_PLAYER_HANDLER(CloudReplay);
DECK_PLAYER_HANDLER(PlayFileByPath);

// Playback stops, intents and state (methods_stop.cpp).
DECK_PLAYER_HANDLER(QuitLivePlay);
DECK_PLAYER_HANDLER(QuitRecordPlay);
DECK_PLAYER_HANDLER(QuitCloudReplay);
DECK_PLAYER_HANDLER(SetPlaybackIntent);
DECK_PLAYER_HANDLER(QueryPlaybackIntent);
DECK_PLAYER_HANDLER(RegisterPlaybackOperation);
DECK_PLAYER_HANDLER(QueryPlaybackState);
DECK_PLAYER_HANDLER(ObservePlaybackState);
DECK_PLAYER_HANDLER(ReplacePlaybackOwner);

// Device controls (methods_device.cpp).
DECK_PLAYER_HANDLER(SetPause);
DECK_PLAYER_HANDLER(SetReplaySpeed);
DECK_PLAYER_HANDLER(SetAudioVolume);
DECK_PLAYER_HANDLER(SwitchAudio);
DECK_PLAYER_HANDLER(SetAudioInputVolume);
DECK_PLAYER_HANDLER(SwitchInputAudio);
DECK_PLAYER_HANDLER(Snapshot);
DECK_PLAYER_HANDLER(DigitalZoom);
DECK_PLAYER_HANDLER(GetSensorPositionIds);
DECK_PLAYER_HANDLER(SwitchRecordLive);
DECK_PLAYER_HANDLER(UpdateDeviceInfo);
DECK_PLAYER_HANDLER(CacheRecordSource);
DECK_PLAYER_HANDLER(CancelCacheRecordSource);
// Serving two names, it must treat them alike or look at the call's method name.
DECK_PLAYER_HANDLER(SetModeActive);  // "setRenderModeActive" and "setModeActive"

// Scene, layout and texture (methods_scene.cpp).
DECK_PLAYER_HANDLER(InitialObs);
DECK_PLAYER_HANDLER(ReleaseScenes);
DECK_PLAYER_HANDLER(UpdateUserInfo);
DECK_PLAYER_HANDLER(UpdateCurrMode);
DECK_PLAYER_HANDLER(SetLayoutType);
DECK_PLAYER_HANDLER(SetPageId);
DECK_PLAYER_HANDLER(RenderScene);
DECK_PLAYER_HANDLER(RenderRegisterScene2);
DECK_PLAYER_HANDLER(RenderRegisterRangeScene);
DECK_PLAYER_HANDLER(UnRenderRegisterScene);
DECK_PLAYER_HANDLER(FindSceneTexture);
DECK_PLAYER_HANDLER(SetSceneTextureType);
DECK_PLAYER_HANDLER(SwitchPosition);
DECK_PLAYER_HANDLER(SwapPlaybackSlots);
DECK_PLAYER_HANDLER(ReleaseVideoSourceAtPosition);
DECK_PLAYER_HANDLER(ExpandLiveSourcePool);
DECK_PLAYER_HANDLER(ConfigureLogFile);
DECK_PLAYER_HANDLER(CreateIpcServer);
DECK_PLAYER_HANDLER(CreateIpcClient);
DECK_PLAYER_HANDLER(ProbeMediaDuration);
DECK_PLAYER_HANDLER(ProbeMediaStreams);

// Page share, file attributes and utilities (methods_share.cpp).
DECK_PLAYER_HANDLER(StartPageShareH264);
DECK_PLAYER_HANDLER(StopPageShareH264);
DECK_PLAYER_HANDLER(StartPageShareNativeWebRtc);
DECK_PLAYER_HANDLER(StopPageShareNativeWebRtc);
DECK_PLAYER_HANDLER(SetPageShareNativeWebRtcOffer);
DECK_PLAYER_HANDLER(SetPageShareNativeWebRtcAnswer);
DECK_PLAYER_HANDLER(AddPageShareNativeWebRtcCandidate);
DECK_PLAYER_HANDLER(SetPageShareNativeTarget);  // listening and talk targets, by method name
DECK_PLAYER_HANDLER(SetFileAttribute);
DECK_PLAYER_HANDLER(GetFileAttribute);
DECK_PLAYER_HANDLER(RemoveFileAttribute);
DECK_PLAYER_HANDLER(ListFileAttributes);
// Inside this namespace the name hides deck_player::UpdateRecordFileDuration, which takes a path,
// so a handler body that wants that function has to qualify the call.
DECK_PLAYER_HANDLER(UpdateRecordFileDuration);
DECK_PLAYER_HANDLER(ClaimExternalChannels);
DECK_PLAYER_HANDLER(ReleaseExternalChannels);
DECK_PLAYER_HANDLER(CheckAvailable);
DECK_PLAYER_HANDLER(GetPlatformVersion);

}  // namespace methods
}  // namespace deck_player
