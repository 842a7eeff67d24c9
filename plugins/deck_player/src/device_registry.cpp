// One playback device per client handle, made on first use and kept until the plugin goes.
#include <new>

#include "deck_player_plugin.h"
#include "device/qel_device.h"

namespace deck_player {

// One lock spans lookup, construction and insertion, so two threads asking for the same new handle
// get the same device. Null means allocation failed; nothing was inserted, and a later call tries
// again.
std::shared_ptr<QelDevice> DeckPlayerPlugin::FindOrCreateDevice(int64_t clientPtr) {
  std::lock_guard lock(devicesMutex_);
  auto it = devices_.find(clientPtr);
  if (it != devices_.end()) return it->second;
  std::shared_ptr<QelDevice> device;
  try {
    device = std::make_shared<QelDevice>(clientPtr);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  devices_.emplace(clientPtr, device);
  return device;
}

// Never creates; null for an unknown handle.
std::shared_ptr<QelDevice> DeckPlayerPlugin::FindDevice(int64_t clientPtr) {
  std::lock_guard lock(devicesMutex_);
  auto it = devices_.find(clientPtr);
  return it == devices_.end() ? nullptr : it->second;
}

// Reaches only devices that exist now; later ones are not told.
void DeckPlayerPlugin::SetModeActiveOnAllDevices(int mode, bool active) {
  std::lock_guard lock(devicesMutex_);
  for (auto& [handle, device] : devices_) device->SetModeActive(mode, active);
}

}  // namespace deck_player
