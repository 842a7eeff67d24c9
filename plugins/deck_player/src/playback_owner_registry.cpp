#include "playback_owner_registry.h"

namespace deck_player {

bool PlaybackOwnerRegistry::OwnerScopePasses(const std::string& callerOwnerId) const {
  std::lock_guard lock(mutex_);
  return ownerId_ == callerOwnerId;
}

std::string PlaybackOwnerRegistry::OwnerId() const {
  std::lock_guard lock(mutex_);
  return ownerId_;
}

}  // namespace deck_player
