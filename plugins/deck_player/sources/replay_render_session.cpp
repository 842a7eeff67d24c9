// The replay render session: codec choice, channel binding and texture announcement, frame blocks
// to the position sources, and the cleanups of a stopping replay.
#include "replay_render_session.h"

#include <obs.h>

#include <string>
#include <vector>

#include "app_source_frame.h"
#include "device/qel_render.h"
#include "replay_render_hub.h"
#include "replay_render_ledger.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"

namespace deck_player {

namespace {

// Modes 0 to 2. The name tables below are indexed without a check, so callers test the mode
// against this first.
constexpr int kModes = 3;

const char* ReadyEvent(int mode) {
  static const char* names[] = {"LivePlayOK", "RecordPlayOK", "CloudRecordPlayOK"};
  return names[mode];
}

const char* TextureSizeEvent(int mode) {
  static const char* names[] = {"LiveModeTextureSizeChanged", "RecordModeTextureSizeChanged",
                                "CloudModeTextureSizeChanged"};
  return names[mode];
}

bool IsKeyFrameType(int type) { return type == APP_SOURCE_TYPE_H264_KEY || type == APP_SOURCE_TYPE_H265_KEY; }

}  // namespace

// getRenderSlot has to be set, as it is called without a test. The other hooks may be empty, and
// each use has a fallback, such as generation 0 or no event.
ReplayRenderSession::ReplayRenderSession(int64_t clientId, int32_t channelCount, GetRenderSlotFn getRenderSlot,
                                         GetChannelPositionFn getChannelPosition, GetEventCallbackFn getEventCallback,
                                         RegisterSlotTextureFn registerSlotTexture, PresentFrameFn presentFrame,
                                         MayPresentFn mayPresent, GetGenerationFn getGeneration,
                                         GetOperationIdFn getOperationId,
                                         SupportsDualSensorStitchFn supportsDualSensorStitch, void* device,
                                         ReportRenderFactFn reportRenderFact, IsBindingCurrentFn isBindingCurrent,
                                         AuthorizeSourceFn authorizeSource, GetIntentIdFn getIntentId)
    : clientId_(clientId),
      channelCount_(channelCount),
      getRenderSlot_(std::move(getRenderSlot)),
      getChannelPosition_(std::move(getChannelPosition)),
      getEventCallback_(std::move(getEventCallback)),
      registerSlotTexture_(std::move(registerSlotTexture)),
      presentFrame_(std::move(presentFrame)),
      mayPresent_(std::move(mayPresent)),
      getGeneration_(std::move(getGeneration)),
      getOperationId_(std::move(getOperationId)),
      supportsDualSensorStitch_(std::move(supportsDualSensorStitch)),
      device_(device),
      reportRenderFact_(std::move(reportRenderFact)),
      isBindingCurrent_(std::move(isBindingCurrent)),
      authorizeSource_(std::move(authorizeSource)),
      getIntentId_(std::move(getIntentId)),
      ledger_(std::make_unique<ReplayRenderLedger>()),
      hub_(std::make_unique<ReplayRenderHub>()) {
  // When the manager does not take the hub, no compositor drain is counted on: Submit then
  // presents each frame itself on the producer's thread.
  synchronous_ = !VideoLayoutManager::GetInstance()->RegisterRenderHub(hub_.get());
}

ReplayRenderSession::~ReplayRenderSession() {
  // The hub's callables capture this session, so running ones must end and queued ones be dropped
  // before any member goes. The hub object itself has to outlive the unregistering.
  hub_->Close();
  VideoLayoutManager::GetInstance()->UnregisterRenderHub(hub_.get());
}

void ReplayRenderSession::Emit(int mode, const char* event, int64_t a, int64_t b, int32_t channel) {
  // The callback is looked up anew for each event, so a replaced or removed one takes effect at
  // once.
  PlaybackEventCallback callback = getEventCallback_ ? getEventCallback_(mode) : nullptr;
  if (callback) callback(event, a, b, channel, 0);
}

// Turns one camera frame into a hub packet and submits it. RenderToSource, then OnRenderComplete,
// run inside this call; in compositor mode the present comes later. True means that the source
// accepted the frame, not that it has been shown.
bool ReplayRenderSession::RenderFrame(const app_source_frame* frame, int channel, int mode, bool display) {
  // The range is checked before any hook sees the channel: the device's tables have 3 x 16 slots.
  if (mode < 0 || mode >= kModes || channel < 0 || channel >= channelCount_ || !frame || !frame->data ||
      frame->head.len == 0) {
    blog(LOG_WARNING, "[NVR_TRACE][RENDER] RenderFrame reject mode=%d channel=%d frame=%p data=%p len=%u", mode,
         channel, static_cast<const void*>(frame), frame ? static_cast<const void*>(frame->data) : nullptr,
         frame ? frame->head.len : 0u);
    return false;
  }
  if (isBindingCurrent_ && !isBindingCurrent_(mode, channel)) return false;

  const int type = frame->head.type;
  const int codecId = PpcsDecodeIdForFrameType(type);
  if (codecId == 0) {
    blog(LOG_WARNING, "Skip unsupported record frame type, mode=%d channel=%d type=%d len=%u", mode, channel, type,
         frame->head.len);
    blog(LOG_WARNING, "[NVR_TRACE][RENDER] RenderFrame unsupported_codec mode=%d channel=%d type=%d", mode, channel,
         type);
    return false;
  }

  ReplayRenderHubFramePacket packet;
  packet.mode = mode;
  packet.channel = channel;
  packet.frameType = type;
  // Generation and operation are fixed here, so a frame that waits for its track can later be told
  // from those of a newer replay.
  packet.generation = getGeneration_ ? getGeneration_(mode) : 0;
  packet.operationId = getOperationId_ ? getOperationId_(mode) : 0;
  // Taken after the rejections above, so a frame refused there uses up no number.
  packet.sequence = ledger_->NextSequence(mode, channel);
  packet.time = frame->head.timestamp;
  packet.keyFrame = IsKeyFrameType(type);
  packet.display = display;
  // The bytes are copied, so the packet does not depend on the caller's buffer.
  packet.payload = std::make_shared<const std::vector<uint8_t>>(frame->data, frame->data + frame->head.len);

  ReplayRenderHub::GenerationCheckFn generationCheck;
  if (getGeneration_)
    generationCheck = [this, mode](uint64_t generation) { return generation == getGeneration_(mode); };
  // The hub may keep the present callables after this call returns. They hold this session by
  // pointer, which is why the destructor closes the hub first.
  const ReplayRenderHubSubmitResult result = hub_->Submit(
      std::move(packet),
      [this, mode, channel, codecId](const ReplayRenderHubFramePacket& p) {
        return RenderToSource(p, mode, channel, codecId);
      },
      [this, mode, channel] {
        // Asked by the drain just before presenting, since the binding can change while the packet
        // is queued.
        return (!isBindingCurrent_ || isBindingCurrent_(mode, channel)) && (!mayPresent_ || mayPresent_(mode, channel));
      },
      [this](const ReplayRenderHubFramePacket& p) { return presentFrame_ ? presentFrame_(p) : 0; },
      std::move(generationCheck),
      [this](const ReplayRenderHubFramePacket& p, const ReplayRenderHubSubmitResult& r) { OnRenderComplete(p, r); },
      !synchronous_,
      synchronous_ ? ReplayRenderHub::ReadyFn()
                   : [this](const ReplayRenderHubFramePacket& p) { return PresentReady(p); });
  // A drop is an ordinary outcome of a block or a replay change and is not logged, unlike the
  // source's refusal below.
  if (result.dropped) return false;
  if (result.renderResult < 0) {
    blog(LOG_WARNING, "[REPLAY_TRACE] source rejected frame mode=%d channel=%d type=%d result=%d", mode, channel, type,
         result.renderResult);
    return false;
  }
  return true;
}

// Runs on the producer's thread under the track mutex. Returns -5 when the binding is no longer
// current, -2 when no channel could be set up, -3 without a source or payload, and otherwise the
// source's own result. A negative value keeps the frame from being queued for presenting.
int32_t ReplayRenderSession::RenderToSource(const ReplayRenderHubFramePacket& packet, int mode, int channel,
                                            int codecId) {
  // RenderFrame asked this already, but the submit may have waited for the track since.
  if (isBindingCurrent_ && !isBindingCurrent_(mode, channel)) return -5;
  if (EnsureChannel(channel, codecId, mode) == 2) return -2;
  QelRender& slot = getRenderSlot_(mode, channel);
  obs_source* source;
  {
    // The slot lock covers just the pointer read; holding it across the source call below would
    // keep it for the whole render.
    std::lock_guard lock(slot.mutex);
    source = slot.source;
  }
  if (!source || !packet.payload || packet.payload->empty()) return -3;
  NoteStartBoundary(packet, source);

  ppcs_frame_block block{};
  // Only the low byte of the frame type goes into the block.
  block.type = uint32_t(packet.frameType) & 0xFF;
  block.length = uint32_t(packet.payload->size());
  block.flags = PPCS_BLOCK_VALID;
  if (packet.keyFrame) block.flags |= PPCS_BLOCK_KEY;
  if (!packet.display) block.flags |= PPCS_BLOCK_NO_SHOW;
  // The block carries a bare address into the payload, which the packet keeps alive for the length
  // of this call.
  block.data = uint64_t(reinterpret_cast<uintptr_t>(packet.payload->data()));
  // An intent of 0 means none: the identity flag stays off and the identity fields keep their
  // zeros.
  const uint64_t intentId = getIntentId_ ? getIntentId_(mode, channel) : 0;
  if (intentId != 0) {
    block.flags |= PPCS_BLOCK_IDENTITY;
    block.client_id = clientId_;
    block.mode = mode;
    block.channel = channel;
    block.intent_id = int64_t(intentId);
  }
  return obs_source_user_func(source, &block, block.length, 0, device_);
}

// Remembers, for the first frame of a generation on a source, the last picture stamp handed out
// before it. RenderToSource calls this before passing the frame on; afterwards the stamp could
// already include the new generation's picture. PresentReady compares against it.
void ReplayRenderSession::NoteStartBoundary(const ReplayRenderHubFramePacket& packet, obs_source* source) {
  // Frames without a generation or outside the table get no boundary, and PresentReady lets them
  // through by the same test.
  if (packet.generation == 0 || packet.mode >= kBoundaryModes || packet.channel >= kBoundaryChannels) return;
  StartBoundary& b = boundaries_[packet.mode][packet.channel];
  {
    std::lock_guard lock(boundariesMutex_);
    // Later frames of the same run keep the first stamp. Moving it with each frame would push the
    // boundary past pictures of this very generation.
    if (b.generation == packet.generation && b.source == source) return;
  }
  uint64_t handed = 0, shown = 0;
  // The stamps are read with boundariesMutex_ released, so the two locks are not nested. Without
  // stamps the boundary is 0, which any later picture passes.
  if (!PpcsPictureStamps(source, &handed, &shown)) handed = 0;
  std::lock_guard lock(boundariesMutex_);
  b = StartBoundary{packet.generation, source, handed};
}

// Asked by a drain before presenting; false puts the packet back in the queue. Where there is
// nothing to compare, the answer is true, so a frame does not wait for a stamp that may never
// come.
bool ReplayRenderSession::PresentReady(const ReplayRenderHubFramePacket& packet) {
  if (packet.generation == 0 || packet.mode >= kBoundaryModes || packet.channel >= kBoundaryChannels) return true;
  StartBoundary b;
  {
    std::lock_guard lock(boundariesMutex_);
    b = boundaries_[packet.mode][packet.channel];
  }
  // A boundary of another generation says nothing about this packet.
  if (b.generation != packet.generation || !b.source) return true;
  QelRender& slot = getRenderSlot_(packet.mode, packet.channel);
  {
    std::lock_guard lock(slot.mutex);
    // The slot has moved to another source, whose stamps cannot be measured against this boundary.
    if (slot.source != b.source) return true;
  }
  // With a boundary of 40, handed 41 and shown 40 waits, as the new picture is not in the texture
  // yet. Shown 41 is ready, and so is handed 40, since nothing new is on its way.
  uint64_t handed = 0, shown = 0;
  if (!PpcsPictureStamps(b.source, &handed, &shown)) return true;
  // Ready once the texture holds a picture of this generation, or when none was handed yet (the
  // texture's picture then is the one the source decided to keep showing).
  return shown > b.stamp || handed <= b.stamp;
}

// Brings slot.position in line with the source's own settings. A negative position_id leaves the
// slot as it was.
void ReplayRenderSession::RefreshPosition(QelRender& slot, obs_source* source) {
  int64_t position;
  {
    std::lock_guard scene(VideoLayoutManager::GetInstance()->ManagerMutex());
    // Scene lock first, then the settings lock: BindSourceSettings nests them the same way, and
    // the order must match.
    PpcsSettingsLock settingsLock(source);
    obs_data_t* settings = obs_source_get_settings(source);
    position = obs_data_get_int(settings, "position_id");
    // obs_source_get_settings adds a reference, which has to be given back here.
    obs_data_release(settings);
  }
  if (position >= 0) slot.position = int32_t(position);
}

// Makes sure the slot has a source, a texture and settings that fit this frame. Returns 0 when an
// existing source is reused, 1 when one was newly bound, and 2 on failure, which RenderToSource
// turns into -2. It runs for each frame, so the reuse path does no more than compare and refresh.
int ReplayRenderSession::EnsureChannel(int channel, int codecId, int mode) {
  if (mode < 0 || mode >= kModes || channel < 0 || channel >= channelCount_) return 2;
  QelRender& slot = getRenderSlot_(mode, channel);
  const uint64_t generation = getGeneration_ ? getGeneration_(mode) : 0;
  // Stitching applies to record and cloud replay, never to live (mode 0).
  const bool stitch = mode != 0 && supportsDualSensorStitch_ && supportsDualSensorStitch_();
  auto* manager = VideoLayoutManager::GetInstance();

  obs_source* source;
  {
    std::lock_guard lock(slot.mutex);
    source = slot.source;
  }
  if (source) {
    RefreshPosition(slot, source);
    const SlotBinding& b = slot.binding;
    const auto sessionId = int64_t(generation);
    // Settings are pushed again just when one of these values differs from the last binding, such
    // as a new generation or a change from H.264 to H.265.
    if (!b.bound || b.generation != generation || b.codecId != codecId || b.clientId != clientId_ ||
        b.channel != channel || b.mode != mode || b.dualSensorSessionId != sessionId || b.stitch != stitch || b.split)
      BindSourceSettings(slot, source, mode, channel, codecId, generation, stitch, false);
    const int64_t texture = slot.textureId;
    if ((mode == 1 || mode == 2) && texture < 1)
      blog(LOG_WARNING, "Record texture reuse has invalid texture, channel=%d texture=%lld", channel,
           (long long)texture);
    // Record and cloud announce a reused texture once per generation: after 5 was announced,
    // further frames of 5 stay silent and the first of 6 sends the event again. Live is announced
    // on its first binding alone.
    if ((mode == 1 || mode == 2) && generation != 0 && generation != slot.lastAnnouncedGeneration) {
      Emit(mode, ReadyEvent(mode), texture, slot.position, channel);
      blog(LOG_INFO, "Record texture ready reused, generation=%llu channel=%d texture=%lld",
           (unsigned long long)generation, channel, (long long)texture);
      slot.lastAnnouncedGeneration = generation;
    }
    return 0;
  }

  // The hook's position wins when it is not negative; otherwise the slot's last one is tried.
  const int32_t wanted = getChannelPosition_ ? getChannelPosition_(mode, channel) : -1;
  if (wanted >= 0) slot.position = wanted;
  int position = slot.position;
  // Client 12 and channel 3 give "-12-3".
  const std::string suffix = "-" + std::to_string(clientId_) + "-" + std::to_string(channel);
  obs_scene_item* item = manager->BindPositionSource(suffix, &position, mode);
  if (!item) {
    blog(LOG_WARNING, "[NVR_TRACE][RENDER] EnsureChannel no_empty_scene_item mode=%d channel=%d position=%d", mode,
         channel, slot.position);
    return 2;
  }
  source = obs_sceneitem_get_source(item);
  {
    std::lock_guard lock(slot.mutex);
    // Source and scene item go in before the texture is registered, because the register hook is
    // handed this slot.
    slot.source = source;
    AssignSceneItem(slot, item);
  }

  // Without a register hook the result is -1 and takes the failure path.
  const int64_t texture = registerSlotTexture_ ? registerSlotTexture_(&slot) : -1;
  if (texture < 0) {
    blog(LOG_ERROR, "[NVR_TRACE][RENDER] EnsureChannel texture_register_failed mode=%d channel=%d texture=%lld", mode,
         channel, (long long)texture);
    blog(LOG_ERROR, "initialRcordPlayRender failed to register texture, mode=%d channel=%d", mode, channel);
    // Client 0: the source is not bound to this client yet, so nothing would match its filter.
    manager->ResetPositionSource(source, mode, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 0, channel);
    std::lock_guard lock(slot.mutex);
    // Clearing the source sends the next frame down the first-bind path again; left set, it would
    // be taken for a reusable one.
    slot.source = nullptr;
    AssignSceneItem(slot, nullptr);
    slot.textureId = texture;  // the next frame tries again
    return 2;
  }

  // The cache entry and the scene record made here are taken back by CleanupTextures, so a new
  // registration step needs its counterpart there.
  manager->CacheTextureSource(texture, source);
  SceneTextureRecord record;
  record.textureId = texture;
  record.mode = mode;
  record.layout = -1;
  record.kind = kChannelTexture;
  record.active = true;
  manager->PutSceneTexture(record);
  {
    std::lock_guard lock(slot.mutex);
    slot.textureId = texture;
  }
  // True resets the picture to the loading frame, which is wanted on a first binding but not when
  // a playing source is rebound.
  BindSourceSettings(slot, source, mode, channel, codecId, generation, stitch, true);
  // Done before the event, so that it carries the position held in the source's settings.
  RefreshPosition(slot, source);

  Emit(mode, ReadyEvent(mode), texture, slot.position, channel);
  blog(
      LOG_INFO,
      "[NVR_TRACE][RENDER] EnsureChannel new_ready_callback mode=%d channel=%d texture=%lld position=%d generation=%llu",
      mode, channel, (long long)texture, slot.position, (unsigned long long)generation);
  // Keeps the reuse path from announcing the same generation again on the next frame.
  slot.lastAnnouncedGeneration = generation;
  return 1;
}

void ReplayRenderSession::BindSourceSettings(QelRender& slot, obs_source* source, int mode, int channel, int codecId,
                                             uint64_t generation, bool stitch, bool resetFrame) {
  {
    // The compositor reads and writes the same settings under its scene lock, and the graphics
    // thread reads them under the source's settings lock.
    std::lock_guard scene(VideoLayoutManager::GetInstance()->ManagerMutex());
    // The changes are gathered in an object of their own and applied by one PpcsUpdateSettings
    // call.
    obs_data_t* changes = obs_data_create();
    obs_data_set_int(changes, "decode_id", codecId);
    obs_data_set_int(changes, "sensor_id", channel);
    obs_data_set_int(changes, "client_pid", clientId_);
    obs_data_set_int(changes, "play_type", mode);
    obs_data_set_int(changes, "dual_sensor_session_id", int64_t(generation));
    obs_data_set_bool(changes, "support_dual_sensor_stitch", stitch);
    obs_data_set_bool(changes, "dual_sensor_split_output", false);
    if (resetFrame) {
      PpcsSettingsLock settingsLock(source);
      obs_data_t* settings = obs_source_get_settings(source);
      // obs_data_set_string copies the text, so it stays valid after settings is released. The
      // settings lock ends with this block, before PpcsUpdateSettings is called.
      obs_data_set_string(changes, "currentFrame", obs_data_get_string(settings, "loaddingFrame"));
      obs_data_release(settings);
    }
    PpcsUpdateSettings(source, changes);
    obs_data_release(changes);
  }
  // Called once the scene lock is released, so the hook does not run under it.
  if (authorizeSource_) authorizeSource_(source, mode, channel);
  // EnsureChannel compares against this record. A setting added above whose value can change needs
  // a field here and a test there, or the change would not reach a source already bound.
  slot.binding = SlotBinding{true, generation, codecId, clientId_, channel, mode, int64_t(generation), stitch, false};
}

// The hub calls this after a render (fromDrain false) and after a present (fromDrain true), with
// the track mutex held. The ledger decides whether the result still counts, and one it refuses is
// not reported.
void ReplayRenderSession::OnRenderComplete(const ReplayRenderHubFramePacket& packet,
                                           const ReplayRenderHubSubmitResult& result) {
  if (result.renderResult < 0 || result.dropped) return;
  uint64_t frameVersion;
  if (!result.fromDrain) {
    if (!result.rendered) return;
    frameVersion =
        ledger_->CommitRender(packet.mode, packet.channel, packet.generation, packet.operationId, packet.sequence);
    // The packet's sequence starts at 1, so 0 here can only mean a refused commit.
    if (frameVersion == 0) return;
    QelRender& slot = getRenderSlot_(packet.mode, packet.channel);
    // Held to the end of this branch only, so the report below runs without the slot lock.
    std::lock_guard lock(slot.mutex);
    slot.firstFrameRendered = true;
  } else {
    if (!ledger_->CommitPresent(packet.mode, packet.channel, packet.sequence, packet.generation, packet.operationId))
      return;
    frameVersion = packet.sequence;
  }
  // A render report has presented false and surface version 0; the present of a displayed frame
  // follows as a second report.
  if (reportRenderFact_)
    reportRenderFact_(packet.mode, packet.channel, packet.operationId, frameVersion, int64_t(packet.time),
                      result.surfaceVersion, packet.display, true, result.presented, result.fromDrain);
}

// Takes down the slots of one mode: block, withdraw each texture, reset its source, tell the
// listener, then clear the ledger and unblock. It must not be called from a hub callable of the
// same mode, because the block waits for that callable to finish.
void ReplayRenderSession::CleanupTextures(int mode) {
  if (mode < 0 || mode >= kModes) return;
  // Waits for the mode's running renders and presents; nothing new reaches its slots until Unblock.
  hub_->Block(mode, -1, true);
  auto* manager = VideoLayoutManager::GetInstance();
  for (int channel = 0; channel < channelCount_ && channel < kPlaybackChannels; ++channel) {
    QelRender& slot = getRenderSlot_(mode, channel);
    obs_source* source;
    obs_source* itemSource = nullptr;
    int64_t texture;
    {
      std::lock_guard lock(slot.mutex);
      source = slot.source;
      texture = slot.textureId;
      // A slot can have lost its source and still hold a scene item; the item then leads to the
      // source to reset.
      if (!source && slot.sceneItem) itemSource = obs_sceneitem_get_source(slot.sceneItem);
    }
    // Nothing was ever bound or registered here, so no event is sent either.
    if (!source && texture < 1) continue;
    // The slot lock is not held from here on: resetting a source takes the compositor's scene
    // lock and resetting the slot enters the graphics context before the slot lock.
    manager->UnregisterTexture(texture, nullptr);
    manager->EraseSceneTexture(texture);
    manager->UncacheTextureSource(texture);
    obs_source* reset = source ? source : itemSource;
    if (reset) manager->ResetPositionSource(reset, mode, kEmptyFrame, nullptr, nullptr, 0, 0, 0, 0, channel);
    // Sent after the texture was withdrawn, with its old id and -1 in place of the position.
    Emit(mode, TextureSizeEvent(mode), texture, -1, channel);
    ResetSlot(slot);
    if (source)
      blog(LOG_INFO, "Replay texture cleanup completed, mode=%d channel=%d texture=%lld", mode, channel,
           (long long)texture);
    else
      blog(LOG_WARNING, "Replay texture cleanup recovered source-less slot, mode=%d channel=%d texture=%lld", mode,
           channel, (long long)texture);
  }
  // Cleared while the mode is still blocked, so no render can commit in between. Numbering starts
  // at 1 again, and the newer generation still outranks older frames.
  ledger_->ClearMode(mode);
  // The mode does not open fully: the hub goes on refusing generations up to the floor that Block
  // recorded.
  hub_->Unblock(mode, -1);
}

void ReplayRenderSession::CleanupRecordTextures() { CleanupTextures(1); }

// Drops the channel's queued presents and waits for its running work. Nothing needs unblocking
// afterwards, but further frames of the same generation stay refused until a newer one arrives.
void ReplayRenderSession::FlushChannel(int mode, int channel) { hub_->Block(mode, channel, false); }

}  // namespace deck_player
