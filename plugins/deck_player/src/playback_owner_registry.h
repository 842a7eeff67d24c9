#pragma once
// Who owns playback: one owner id at a time, and per (client, mode, channel) slot the newest
// intent that was bound or stopped there. A new owner retires every remembered binding: each is
// marked stopped on its device and a quit is queued on the client's executor key. Retired
// bindings stay listed until their device confirms the stop, the device is gone or a newer binding
// takes the slot; bindings of a device that is gone are dropped at the next binding (each camera
// that comes back has a new client, and the old one's slots would never be taken again). An owner id is accepted at most once per process.
//
// Lock order: the registry mutex, then a device's own locks (pruning asks devices while holding
// it). Nothing is revoked or quit under the registry mutex.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace deck_player {

class QelDevice;
struct PlaybackIntentToken;

struct PlaybackRetiredBinding {
  int64_t clientPtr = 0;
  int32_t mode = 0;     // 0 live, 1 record, 2 cloud
  int32_t channel = 0;  // 0..15, -1 all
  uint64_t revision = 0;
  bool operator==(const PlaybackRetiredBinding&) const = default;
};

// Every owner id ever accepted as a new owner; process-wide, never emptied.
class SeenOwnerIds {
 public:
  // True when the id was not seen before (it is now).
  static bool Insert(const std::string& ownerId);
};

class PlaybackOwnerRegistry {
 public:
  struct Replacement {
    bool accepted = false;
    std::vector<PlaybackRetiredBinding> retired;  // in slot, then revision order
  };
  // Queues work under a client key; runs it later, in posting order per key.
  using Scheduler = std::function<void(uint64_t key, std::function<void()> task)>;

  PlaybackOwnerRegistry();  // quits go to the plugin's keyed serial executor
  explicit PlaybackOwnerRegistry(Scheduler scheduler);
  // Takes every binding and retired entry and revokes each on its device.
  ~PlaybackOwnerRegistry();
  PlaybackOwnerRegistry(const PlaybackOwnerRegistry&) = delete;
  PlaybackOwnerRegistry& operator=(const PlaybackOwnerRegistry&) = delete;

  Replacement ReplaceOwner(const std::string& ownerId);
  uint64_t MinimumRevision() const;
  // Owner scope of a call: with no owner registered only an empty caller id passes; otherwise
  // only the owner's own id. Takes the registry mutex for the comparison only.
  bool OwnerScopePasses(const std::string& callerOwnerId) const;
  std::string OwnerId() const;

  // Bindings of a start: every channel of the mask with a revision in the token.
  void BindIntent(int64_t clientPtr, const std::shared_ptr<QelDevice>& device, const PlaybackIntentToken& token,
                  uint64_t channelMask);
  // A stop or a set intent on the channel (-1: all 16).
  void RecordStop(int64_t clientPtr, const std::shared_ptr<QelDevice>& device, int mode, uint64_t revision,
                  int channel);
  // Bindings and retired bindings listed now.
  size_t Listed() const;

 private:
  using SlotKey = std::tuple<int64_t, int32_t, int32_t>;               // client, mode, channel
  using RetiredKey = std::tuple<int64_t, int32_t, int32_t, uint64_t>;  // ... and revision
  struct Entry {
    PlaybackRetiredBinding binding;
    std::weak_ptr<QelDevice> device;
  };

  void RecordBinding(const PlaybackRetiredBinding& binding, const std::shared_ptr<QelDevice>& device);
  void PruneRetired();
  void ForgetGoneDevices();
  void RevokeBindings(const std::vector<Entry>& entries);
  void RevokeAndSchedule(const std::shared_ptr<QelDevice>& device, const PlaybackRetiredBinding& binding);

  Scheduler schedule_;
  mutable std::mutex mutex_;
  std::string ownerId_;
  uint64_t minimumRevision_ = 0;
  std::map<SlotKey, Entry> bindings_;
  std::map<RetiredKey, Entry> retired_;
};

}  // namespace deck_player
