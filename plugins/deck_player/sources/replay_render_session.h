#pragma once
// ReplayRenderSession: shows replayed camera frames in the wall scene, one per playback device.
// Per frame it picks the codec, makes sure the channel has a bound position source and a UI
// texture (announcing the texture), hands the coded frame to the source and lets the compositor
// present it through the session's ReplayRenderHub. It knows the device only through thirteen
// hooks and an opaque device pointer.
//
// Threads: RenderFrame on the replay loops (the render, and hooks 1, 2, 3, 4, 9, 12, 13, run
// there); presents on the compositor's render thread inside its graphics context (hooks 5, 6, 7,
// 10, 11), or on the submitting thread when the compositor does not drain the hub; cleanups on
// the device's stop paths. A present hook must not wait for a lock that another thread holds
// while it enters the graphics context.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "device/playback_types.h"

struct app_source_frame;
struct obs_source;

namespace deck_player {

struct QelRender;
class ReplayRenderHub;
class ReplayRenderLedger;
struct ReplayRenderHubFramePacket;
struct ReplayRenderHubSubmitResult;

class ReplayRenderSession {
 public:
  // Hooks, in the order the constructor takes them.
  using GetRenderSlotFn = std::function<QelRender&(int mode, int channel)>;                  // 1
  using GetChannelPositionFn = std::function<int32_t(int mode, int channel)>;                // 2
  using GetEventCallbackFn = std::function<PlaybackEventCallback(int mode)>;                 // 3
  using RegisterSlotTextureFn = std::function<int64_t(QelRender* slot)>;                     // 4
  using PresentFrameFn = std::function<uint64_t(const ReplayRenderHubFramePacket& packet)>;  // 5
  using MayPresentFn = std::function<bool(int mode, int channel)>;                           // 6
  using GetGenerationFn = std::function<uint64_t(int mode)>;                                 // 7
  using GetOperationIdFn = std::function<uint64_t(int mode)>;                                // 8
  using SupportsDualSensorStitchFn = std::function<bool()>;                                  // 9
  using ReportRenderFactFn =                                                                 // 10
      std::function<void(int mode, int channel, uint64_t operationId, uint64_t frameVersion, int64_t pts,
                         uint64_t surfaceVersion, bool displayed, bool applies, bool outputRequested, bool notifyOnly)>;
  using IsBindingCurrentFn = std::function<bool(int mode, int channel)>;                     // 11
  using AuthorizeSourceFn = std::function<void(obs_source* source, int mode, int channel)>;  // 12
  using GetIntentIdFn = std::function<uint64_t(int mode, int channel)>;                      // 13

  // Registers the session's hub with the compositor; when it will not drain it, the session
  // presents each frame itself right after rendering it.
  ReplayRenderSession(int64_t clientId, int32_t channelCount, GetRenderSlotFn getRenderSlot,
                      GetChannelPositionFn getChannelPosition, GetEventCallbackFn getEventCallback,
                      RegisterSlotTextureFn registerSlotTexture, PresentFrameFn presentFrame, MayPresentFn mayPresent,
                      GetGenerationFn getGeneration, GetOperationIdFn getOperationId,
                      SupportsDualSensorStitchFn supportsDualSensorStitch, void* device,
                      ReportRenderFactFn reportRenderFact, IsBindingCurrentFn isBindingCurrent,
                      AuthorizeSourceFn authorizeSource, GetIntentIdFn getIntentId);
  ~ReplayRenderSession();  // closes the hub, then the compositor forgets it
  ReplayRenderSession(const ReplayRenderSession&) = delete;
  ReplayRenderSession& operator=(const ReplayRenderSession&) = delete;

  // True when the frame was handed to the channel's source without error.
  bool RenderFrame(const app_source_frame* frame, int channel, int mode, bool display);
  // 0 the channel was bound already, 1 newly bound and announced, 2 failed.
  int EnsureChannel(int channel, int codecId, int mode);
  // Unbinds every channel of the mode (textures, sources, slots), announcing each.
  void CleanupTextures(int mode);
  void CleanupRecordTextures();
  // Drops the channel's pending presents (channel < 0: the whole mode) and waits for its running
  // render; afterwards only frames of a newer generation get through.
  void FlushChannel(int mode, int channel);

  bool Synchronous() const { return synchronous_; }

 private:
  int32_t RenderToSource(const ReplayRenderHubFramePacket& packet, int mode, int channel, int codecId);
  void BindSourceSettings(QelRender& slot, obs_source* source, int mode, int channel, int codecId, uint64_t generation,
                          bool stitch, bool resetFrame);
  void OnRenderComplete(const ReplayRenderHubFramePacket& packet, const ReplayRenderHubSubmitResult& result);
  void NoteStartBoundary(const ReplayRenderHubFramePacket& packet, obs_source* source);
  bool PresentReady(const ReplayRenderHubFramePacket& packet);
  void RefreshPosition(QelRender& slot, obs_source* source);
  void Emit(int mode, const char* event, int64_t a, int64_t b, int32_t channel);

  int64_t clientId_;
  int32_t channelCount_;
  GetRenderSlotFn getRenderSlot_;
  GetChannelPositionFn getChannelPosition_;
  GetEventCallbackFn getEventCallback_;
  RegisterSlotTextureFn registerSlotTexture_;
  PresentFrameFn presentFrame_;
  MayPresentFn mayPresent_;
  GetGenerationFn getGeneration_;
  GetOperationIdFn getOperationId_;
  SupportsDualSensorStitchFn supportsDualSensorStitch_;
  void* device_;
  ReportRenderFactFn reportRenderFact_;
  IsBindingCurrentFn isBindingCurrent_;
  AuthorizeSourceFn authorizeSource_;
  GetIntentIdFn getIntentId_;
  bool synchronous_ = false;
  // Per track, the newest picture its source had handed over before the track's first frame of a
  // replay generation: a present of that generation waits until the source's texture is past it,
  // so a picture of an earlier replay (or from before a seek) is never drawn as the new one's.
  struct StartBoundary {
    uint64_t generation = 0;
    obs_source* source = nullptr;
    uint64_t stamp = 0;
  };
  static constexpr int kBoundaryModes = 3, kBoundaryChannels = 16;
  std::mutex boundariesMutex_;
  StartBoundary boundaries_[kBoundaryModes][kBoundaryChannels];
  std::unique_ptr<ReplayRenderLedger> ledger_;
  std::unique_ptr<ReplayRenderHub> hub_;
};

}  // namespace deck_player
