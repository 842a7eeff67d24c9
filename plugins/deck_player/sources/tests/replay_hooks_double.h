/*
 * Builds a ReplayRenderSession whose hooks are lambdas over one shared object, so a test steers
 * the session with setters and reads back what it did. The hooks keep a bare pointer to that
 * object, and each takes its answer at call time, so a setter also affects a session already made.
 * Plain state and the logs sit behind one mutex, while the per-mode counters and the two yes/no
 * answers are atomics read without it. The log getters return copies, which stay stable while the
 * session goes on appending.
 */
#pragma once
// A stand-in for the playback device's side of a replay render session: its 3 x 16 render slots,
// wall positions, replay generations and operation ids, texture ids, intent ids, and a record of
// the ready events, presents, render facts and authorizations. Until the device supplies its own
// hooks, the session's tests drive it through this.
#include <obs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/qel_render.h"
#include "replay_render_hub.h"
#include "replay_render_session.h"
#include "scene/module/ppcs_user_call.h"
#include "scene/video_layout_manager.h"

namespace deck_player::replay_double {

struct HookEvent {
  int mode;
  std::string event;
  int64_t a, b;
  int32_t channel, extra;
};

struct HookPresent {
  int mode, channel;
  uint64_t operationId, sequence, time;
  std::thread::id thread;
};

struct HookFact {
  int mode, channel;
  uint64_t operationId, frameVersion;
  int64_t pts;
  uint64_t surfaceVersion;
  bool displayed, applies, outputRequested, notifyOnly;
};

class ReplayHooksDouble {
 public:
  static constexpr int kModes = 3;
  static constexpr int kChannels = 16;

  // Every position starts at -1 until SetPosition gives one; intent ids, generations and operation
  // ids start at 0.
  explicit ReplayHooksDouble(int64_t clientId) : clientId_(clientId) {
    for (auto& mode : positions_)
      for (auto& p : mode) p = -1;
  }
  ~ReplayHooksDouble() {
    for (auto& mode : slots_)
      for (auto& slot : mode) DestroySlot(slot);
  }

  // The session over these hooks (the double outlives it).
  std::unique_ptr<ReplayRenderSession> MakeSession() {
    return std::make_unique<ReplayRenderSession>(
        clientId_, kChannels, [this](int mode, int channel) -> QelRender& { return slots_[mode][channel]; },
        [this](int mode, int channel) {
          std::lock_guard lock(mutex_);
          return positions_[mode][channel];
        },
        [this](int mode) -> PlaybackEventCallback {
          // The callback captures the mode by value because it is called after the hook that made
          // it has returned.
          return [this, mode](const std::string& event, int64_t a, int64_t b, int32_t channel, int32_t extra) {
            std::lock_guard lock(mutex_);
            events_.push_back({mode, event, a, b, channel, extra});
            changed_.notify_all();
            return 0;
          };
        },
        [this](QelRender*) -> int64_t {
          std::lock_guard lock(mutex_);
          // Each failure uses up one of the count and records no texture: after
          // FailTextureRegistrations(2), two calls return -7 and the third gets an id.
          if (failTextures_ > 0) {
            --failTextures_;
            return -7;
          }
          const int64_t id = VideoLayoutManager::NextTextureId();
          textures_.push_back(id);
          return id;
        },
        [this](const ReplayRenderHubFramePacket& p) -> uint64_t {
          std::lock_guard lock(mutex_);
          // Stores the calling thread's id, so a test can tell which thread presented.
          presents_.push_back({p.mode, p.channel, p.operationId, p.sequence, p.time, std::this_thread::get_id()});
          changed_.notify_all();
          // One counter serves all modes and channels and is raised before it is returned: the
          // first present gets 1, the next 2, even on another channel.
          return ++surfaceVersion_;
        },
        [this](int, int) { return mayPresent_.load(); }, [this](int mode) { return generation_[mode].load(); },
        [this](int mode) { return operationId_[mode].load(); }, [] { return false; }, static_cast<void*>(this),
        [this](int mode, int channel, uint64_t operationId, uint64_t frameVersion, int64_t pts, uint64_t surfaceVersion,
               bool displayed, bool applies, bool outputRequested, bool notifyOnly) {
          // Unlike events and presents, a fact does not signal changed_, so a test waiting for one
          // has to poll Facts().
          std::lock_guard lock(mutex_);
          facts_.push_back({mode, channel, operationId, frameVersion, pts, surfaceVersion, displayed, applies,
                            outputRequested, notifyOnly});
        },
        [this](int, int) { return bindingCurrent_.load(); },
        [this](obs_source* source, int mode, int channel) {
          // As the device stamps its authorization: the intent id into the source's settings.
          uint64_t intent;
          {
            // The inner scope releases mutex_ before the manager mutex is taken, so this hook
            // never holds both and imposes no lock order between them.
            std::lock_guard lock(mutex_);
            intent = intentIds_[mode][channel];
            ++authorizations_;
          }
          std::lock_guard scene(VideoLayoutManager::GetInstance()->ManagerMutex());
          obs_data_t* changes = obs_data_create();
          // The settings store signed 64-bit integers; casting the value back to uint64_t restores
          // the same id.
          obs_data_set_int(changes, "playback_intent_id", int64_t(intent));
          PpcsUpdateSettings(source, changes);
          // obs_data_create gave this function a reference of its own, which it has to release.
          obs_data_release(changes);
        },
        [this](int mode, int channel) {
          std::lock_guard lock(mutex_);
          return intentIds_[mode][channel];
        });
  }

  QelRender& Slot(int mode, int channel) { return slots_[mode][channel]; }
  void SetPosition(int mode, int channel, int position) {
    std::lock_guard lock(mutex_);
    positions_[mode][channel] = position;
  }
  void SetGeneration(int mode, uint64_t generation) { generation_[mode] = generation; }
  void SetOperationId(int mode, uint64_t id) { operationId_[mode] = id; }
  void SetIntentId(int mode, int channel, uint64_t id) {
    std::lock_guard lock(mutex_);
    intentIds_[mode][channel] = id;
  }
  // Sets the number of failures still to come rather than adding to it; 0 ends them.
  void FailTextureRegistrations(int count) {
    std::lock_guard lock(mutex_);
    failTextures_ = count;
  }
  void SetBindingCurrent(bool current) { bindingCurrent_ = current; }
  void SetMayPresent(bool may) { mayPresent_ = may; }

  std::vector<HookEvent> Events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<HookEvent> out;
    for (auto& e : events_)
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::vector<HookPresent> Presents() {
    std::lock_guard lock(mutex_);
    return presents_;
  }
  std::vector<HookFact> Facts() {
    std::lock_guard lock(mutex_);
    return facts_;
  }
  std::vector<int64_t> Textures() {
    std::lock_guard lock(mutex_);
    return textures_;
  }
  int Authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }
  // Waits until a present of (mode, channel) with a sequence of at least `sequence` came.
  bool WaitPresent(int mode, int channel, uint64_t sequence, int timeoutMs = 20000) {
    std::unique_lock lock(mutex_);
    // The predicate scans the whole log, so a present that came before the call counts too: with
    // sequence 5 logged, waiting for 3 returns true at once. An event also wakes the wait, which
    // then sleeps again if nothing matches. A timeout returns false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto& p : presents_)
        if (p.mode == mode && p.channel == channel && p.sequence >= sequence) return true;
      return false;
    });
  }

 private:
  int64_t clientId_;
  QelRender slots_[kModes][kChannels];
  std::atomic<uint64_t> generation_[kModes] = {};
  std::atomic<uint64_t> operationId_[kModes] = {};
  std::atomic<bool> bindingCurrent_{true};
  std::atomic<bool> mayPresent_{true};

  // Guards the non-atomic fields below it; slots_ is handed out by reference without it.
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t positions_[kModes][kChannels];
  uint64_t intentIds_[kModes][kChannels] = {};
  int failTextures_ = 0;
  int authorizations_ = 0;
  uint64_t surfaceVersion_ = 0;
  std::vector<int64_t> textures_;
  std::vector<HookEvent> events_;
  std::vector<HookPresent> presents_;
  std::vector<HookFact> facts_;
};

}  // namespace deck_player::replay_double
