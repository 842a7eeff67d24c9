#pragma once
// The playback owner of the process and what it holds. The owner id starts empty; until an owner
// is accepted, owner-scoped calls pass only without an owner id.
#include <cstdint>
#include <mutex>
#include <string>

namespace deck_player {

class PlaybackOwnerRegistry {
 public:
  PlaybackOwnerRegistry() = default;
  PlaybackOwnerRegistry(const PlaybackOwnerRegistry&) = delete;
  PlaybackOwnerRegistry& operator=(const PlaybackOwnerRegistry&) = delete;

  // Owner scope of a call: with no owner registered only an empty caller id passes; otherwise
  // only the owner's own id. Takes the registry mutex for the comparison only.
  bool OwnerScopePasses(const std::string& callerOwnerId) const;

  std::string OwnerId() const;

 private:
  mutable std::mutex mutex_;
  std::string ownerId_;
  uint64_t minimumRevision_ = 0;
};

}  // namespace deck_player
