/*
 * Remembers which revision last claimed each playback slot and turns a change of owner into stops
 * on the devices. Starts and stops fill bindings_; ReplaceOwner moves that table into retired_,
 * prunes it, and revokes copies of what is left after the mutex is released. Entries refer to
 * their devices weakly, so being listed here does not keep a device alive. RecordBinding,
 * ForgetGoneDevices and PruneRetired take no lock themselves and rely on the caller holding
 * mutex_.
 */
#include "playback_owner_registry.h"

#include <set>
#include <utility>

#include "device/playback_types.h"
#include "device/qel_device.h"
#include "keyed_serial_executor.h"
#include "playback_revision.h"

namespace deck_player {

// The set has its own mutex because all registries in the process share it, while a registry's
// mutex_ covers one instance. ReplaceOwner calls this with mutex_ held, so this lock comes second.
bool SeenOwnerIds::Insert(const std::string& ownerId) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mutex);
  return seen.insert(ownerId).second;
}

PlaybackOwnerRegistry::PlaybackOwnerRegistry()
    : PlaybackOwnerRegistry(
          [](uint64_t key, std::function<void()> task) { KeyedSerialExecutor::Post(key, std::move(task)); }) {}

PlaybackOwnerRegistry::PlaybackOwnerRegistry(Scheduler scheduler) : schedule_(std::move(scheduler)) {}

PlaybackOwnerRegistry::~PlaybackOwnerRegistry() {
  // Entries are copied out under the lock and revoked after it. The queued quits capture the
  // device and the binding, not the registry, so they may run after it is destroyed.
  std::vector<Entry> everything;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, entry] : bindings_) everything.push_back(entry);
    for (auto& [key, entry] : retired_) everything.push_back(entry);
    bindings_.clear();
    retired_.clear();
  }
  RevokeBindings(everything);
}

uint64_t PlaybackOwnerRegistry::MinimumRevision() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return minimumRevision_;
}

bool PlaybackOwnerRegistry::OwnerScopePasses(const std::string& callerOwnerId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ownerId_ == callerOwnerId;
}

std::string PlaybackOwnerRegistry::OwnerId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ownerId_;
}

void PlaybackOwnerRegistry::RecordBinding(const PlaybackRetiredBinding& binding,
                                          const std::shared_ptr<QelDevice>& device) {
  const SlotKey key{binding.clientPtr, binding.mode, binding.channel};
  auto found = bindings_.find(key);
  // An older revision never displaces a newer one: with 500 in the slot, a late 400 is ignored,
  // while 500 again or 600 replaces the entry together with its device.
  if (found == bindings_.end() || found->second.binding.revision <= binding.revision)
    bindings_[key] = Entry{binding, device};
}

void PlaybackOwnerRegistry::ForgetGoneDevices() {
  for (auto it = bindings_.begin(); it != bindings_.end();)
    it = it->second.device.expired() ? bindings_.erase(it) : std::next(it);
  for (auto it = retired_.begin(); it != retired_.end();)
    it = it->second.device.expired() ? retired_.erase(it) : std::next(it);
}

size_t PlaybackOwnerRegistry::Listed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bindings_.size() + retired_.size();
}

void PlaybackOwnerRegistry::BindIntent(int64_t clientPtr, const std::shared_ptr<QelDevice>& device,
                                       const PlaybackIntentToken& token, uint64_t channelMask) {
  if (!device || clientPtr <= 0 || token.mode < 0 || token.mode >= kPlaybackModes) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetGoneDevices();
  for (int channel = 0; channel < kPlaybackChannels; ++channel) {
    // A channel needs both its mask bit and a nonzero revision: mask 0b101 with revisions 7 for
    // channel 0 and 0 for channel 2 records channel 0 alone.
    if (!(channelMask & (uint64_t{1} << channel)) || token.revisions[channel] == 0) continue;
    RecordBinding({clientPtr, token.mode, channel, uint64_t(token.revisions[channel])}, device);
  }
}

void PlaybackOwnerRegistry::RecordStop(int64_t clientPtr, const std::shared_ptr<QelDevice>& device, int mode,
                                       uint64_t revision, int channel) {
  if (!device || clientPtr <= 0 || mode < 0 || mode >= kPlaybackModes || revision == 0) return;
  const uint64_t mask = ChannelSelection(channel);
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetGoneDevices();
  // A stop takes the slot just as a start does, so a start with a lower revision that is recorded
  // later cannot claim it back.
  for (int n = 0; n < kPlaybackChannels; ++n)
    if (mask & (uint64_t{1} << n)) RecordBinding({clientPtr, mode, n, revision}, device);
}

void PlaybackOwnerRegistry::PruneRetired() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    const PlaybackRetiredBinding& retired = it->second.binding;
    const std::shared_ptr<QelDevice> device = it->second.device.lock();
    auto binding = bindings_.find(SlotKey{retired.clientPtr, retired.mode, retired.channel});
    // The test for a missing device must come first, since the next operand dereferences it. The
    // slot lookup ignores the revision, so a binding at 600 drops a retired 500, but one at 500
    // does not.
    const bool drop =
        !device ||
        device->QueryPlaybackIntent(retired.mode, retired.channel, int64_t(retired.revision)).resourcesStopped ||
        (binding != bindings_.end() && binding->second.binding.revision > retired.revision);
    it = drop ? retired_.erase(it) : std::next(it);
  }
}

// An empty id is refused. The current owner's id is accepted again and returns the pruned list
// without revoking anything. Any other id must be new to the process: after A and then B, a second
// A is refused and changes nothing.
PlaybackOwnerRegistry::Replacement PlaybackOwnerRegistry::ReplaceOwner(const std::string& ownerId) {
  Replacement result;
  if (ownerId.empty()) return result;
  std::vector<Entry> revoke;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ownerId == ownerId_) {
      PruneRetired();
      result.accepted = true;
      for (auto& [key, entry] : retired_) result.retired.push_back(entry.binding);
      return result;
    }
    if (!SeenOwnerIds::Insert(ownerId)) return result;
    ownerId_ = ownerId;
    // Drawn from the shared clock, so it is larger than any value the clock had reached before
    // this change of owner.
    minimumRevision_ = NextPlaybackRevision(0);
    for (auto& [slot, entry] : bindings_) {
      const auto& b = entry.binding;
      // The revision is part of the key, so a slot's 500 that is still stopping and its 600
      // retired now are both kept.
      retired_[RetiredKey{b.clientPtr, b.mode, b.channel, b.revision}] = entry;
    }
    // Emptied before pruning: otherwise a slot's newer binding would drop an older retired entry
    // whose stop is not yet confirmed.
    bindings_.clear();
    PruneRetired();
    result.accepted = true;
    for (auto& [key, entry] : retired_) {
      result.retired.push_back(entry.binding);
      revoke.push_back(entry);
    }
  }
  RevokeBindings(revoke);
  return result;
}

void PlaybackOwnerRegistry::RevokeBindings(const std::vector<Entry>& entries) {
  // One group per (client, mode, revision, device): a whole mode is quit once, otherwise each
  // channel alone.
  struct Group {
    std::shared_ptr<QelDevice> device;
    PlaybackRetiredBinding binding;
    uint64_t mask = 0;
  };
  // The raw pointer in the key separates two devices recorded under one client handle. It stays
  // valid because the group holds a shared reference.
  std::map<std::tuple<int64_t, int32_t, uint64_t, QelDevice*>, Group> groups;
  for (const Entry& entry : entries) {
    std::shared_ptr<QelDevice> device = entry.device.lock();
    if (!device) continue;
    const auto& b = entry.binding;
    Group& group = groups[{b.clientPtr, b.mode, b.revision, device.get()}];
    if (!group.device) {
      group.device = device;
      group.binding = b;
    }
    group.mask |= ChannelSelection(b.channel);
  }
  for (auto& [key, group] : groups) {
    PlaybackRetiredBinding binding = group.binding;
    // Channels 0 and 3 give mask 0b1001 and two single quits; channels 0 to 15 give 0xffff and one
    // quit with channel -1.
    if (group.mask == 0xffffu) {
      binding.channel = -1;
      RevokeAndSchedule(group.device, binding);
      continue;
    }
    for (int channel = 0; channel < kPlaybackChannels; ++channel) {
      if (!(group.mask & (uint64_t{1} << channel))) continue;
      binding.channel = channel;
      RevokeAndSchedule(group.device, binding);
    }
  }
}

void PlaybackOwnerRegistry::RevokeAndSchedule(const std::shared_ptr<QelDevice>& device,
                                              const PlaybackRetiredBinding& binding) {
  // The intent is withdrawn at once on the calling thread, while the quit waits behind the
  // client's earlier tasks. The task's shared reference keeps the device alive until the quit has
  // run.
  device->SetPlaybackIntent(binding.mode, int64_t(binding.revision), false, binding.channel);
  schedule_(uint64_t(binding.clientPtr), [device, binding] {
    try {
      device->QuitPlaybackForIntent(binding.mode, int64_t(binding.revision), binding.channel, -1, false, 0, 0);
    } catch (...) {
      // The stop is tried again by the next owner change while the entry stays retired.
    }
  });
}

}  // namespace deck_player
