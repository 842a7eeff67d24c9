/*
 * Maps method names to their handlers in a table built at compile time and searched by hash. Each
 * entry holds the name, its hash, the handler and an owner index. Callers look up one method by
 * the hash of its name or walk the whole table, and compile-time checks guard the entry count and
 * the hashes. Nothing here changes at run time, so the table needs no lock.
 */
#include "method_table.h"

#include <array>

#include "method_handlers.h"
#include "plugin_common/method_table.h"

namespace deck_player {
namespace {

namespace m = methods;

// Computes the hash from the same literal that is stored as the name, so the two cannot drift
// apart. An entry that gives no owner index gets -1, which no list position can equal.
constexpr MethodEntry method(const char* name, MethodHandler handler, int ownerIndex = -1) {
  return MethodEntry{name, methodHash(name), handler, ownerIndex};
}

// The array's length is deduced from its entries. Names and handlers are not one to one: 67 names
// share 65 handlers, because SetModeActive and SetPageShareNativeTarget each serve two. The owner
// index differs even between related methods, 5, 6 and 4 for the three quit calls, so it has to be
// set for each entry and moved whenever that method's argument list changes.
constexpr plugin_common::MethodTable kMethods{std::array{
    // Playback starts.
    method("livePlay", m::LivePlay, 5),
    method("recordPlay", m::RecordPlay, 7),
    method("cloudReplay", m::CloudReplay, 7),
    method("playFileByPath", m::PlayFileByPath, 5),
    // Stops, intents and state.
    method("quitLivePlay", m::QuitLivePlay, 5),
    method("quitRecordPlay", m::QuitRecordPlay, 6),
    method("quitCloudReplay", m::QuitCloudReplay, 4),
    method("setPlaybackIntent", m::SetPlaybackIntent, 5),
    method("queryPlaybackIntent", m::QueryPlaybackIntent),
    method("registerPlaybackOperation", m::RegisterPlaybackOperation),
    method("queryPlaybackState", m::QueryPlaybackState),
    method("observePlaybackState", m::ObservePlaybackState),
    method("replacePlaybackOwner", m::ReplacePlaybackOwner),
    // Device controls.
    method("setPause", m::SetPause, 4),
    method("setReplaySpeed", m::SetReplaySpeed, 3),
    method("setAudioVolume", m::SetAudioVolume, 4),
    method("switchAudio", m::SwitchAudio, 4),
    method("setAudioInputVolume", m::SetAudioInputVolume),
    method("switchInputAudio", m::SwitchInputAudio),
    method("snapshot", m::Snapshot),
    method("digitalZoom", m::DigitalZoom),
    method("getSensorPositionIds", m::GetSensorPositionIds),
    method("switchRecordLive", m::SwitchRecordLive),
    method("updateDeviceInfo", m::UpdateDeviceInfo),
    method("cacheRecordSource", m::CacheRecordSource),
    method("cancelCacheRecordSource", m::CancelCacheRecordSource),
    method("setRenderModeActive", m::SetModeActive),
    method("setModeActive", m::SetModeActive),
    // Scene, layout and texture.
    method("initialOBS", m::InitialObs),
    method("releaseScenes", m::ReleaseScenes),
    method("updateUserInfo", m::UpdateUserInfo),
    method("updateCurrMode", m::UpdateCurrMode),
    method("setLayoutType", m::SetLayoutType),
    method("setPageId", m::SetPageId),
    method("renderScene", m::RenderScene),
    method("renderRegisterScene2", m::RenderRegisterScene2),
    method("renderRegisterRangeScene", m::RenderRegisterRangeScene),
    method("unRenderRegisterScene", m::UnRenderRegisterScene),
    method("findSceneTexture", m::FindSceneTexture),
    method("setSceneTextureType", m::SetSceneTextureType),
    method("switchPosition", m::SwitchPosition),
    method("swapPlaybackSlots", m::SwapPlaybackSlots),
    method("releaseVideoSourceAtPosition", m::ReleaseVideoSourceAtPosition, 4),
    method("expandLiveSourcePool", m::ExpandLiveSourcePool),
    method("configureLogFile", m::ConfigureLogFile),
    method("createIpcServer", m::CreateIpcServer),
    method("createIpcClient", m::CreateIpcClient),
    method("probeMediaDuration", m::ProbeMediaDuration),
    method("probeMediaStreams", m::ProbeMediaStreams),
    // Page share, file attributes and utilities.
    method("startPageShareH264", m::StartPageShareH264),
    method("stopPageShareH264", m::StopPageShareH264),
    method("startPageShareNativeWebRtc", m::StartPageShareNativeWebRtc),
    method("stopPageShareNativeWebRtc", m::StopPageShareNativeWebRtc),
    method("setPageShareNativeWebRtcOffer", m::SetPageShareNativeWebRtcOffer),
    method("setPageShareNativeWebRtcAnswer", m::SetPageShareNativeWebRtcAnswer),
    method("addPageShareNativeWebRtcCandidate", m::AddPageShareNativeWebRtcCandidate),
    method("setPageShareNativeListeningTarget", m::SetPageShareNativeTarget),
    method("setPageShareNativeTalkTarget", m::SetPageShareNativeTarget),
    method("setFileAttribute", m::SetFileAttribute),
    method("getFileAttribute", m::GetFileAttribute),
    method("removeFileAttribute", m::RemoveFileAttribute),
    method("listFileAttributes", m::ListFileAttributes),
    method("updateRecordFileDuration", m::UpdateRecordFileDuration),
    method("claimExternalChannels", m::ClaimExternalChannels),
    method("releaseExternalChannels", m::ReleaseExternalChannels),
    method("checkAvailable", m::CheckAvailable),
    method("getPlatformVersion", m::GetPlatformVersion),
}};

// Catches an entry lost or added by accident; a deliberate change to the table has to change this
// number too.
static_assert(kMethods.size() == 67);
// The lookup is given only a hash, so two names sharing one could not be told apart. A clash stops
// the build, and one of the names or the hash function has to change.
static_assert(kMethods.hashesDistinct(), "two method names of deck_player share a hash");

}  // namespace

// A hit proves equal hashes, not equal names: a name outside the table may share a hash with one
// inside. The entry carries its name for a caller that has to be sure.
const MethodEntry* FindMethod(uint32_t hash) { return kMethods.find(hash); }

// The view refers to the constant table and copies no entries.
std::span<const MethodEntry> AllMethods() { return kMethods.all(); }

}  // namespace deck_player
