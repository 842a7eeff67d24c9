/*
 * Scans the seed's device list for a serial and returns a pointer into that list, so changing the
 * list can leave it dangling.
 */
#include "device_rows.h"

#include "../world.h"

namespace fake_cloud {

const nlohmann::json *findDeviceBySerial(World &world, const std::string &serial) {
  const auto devices = world.data.find("devices");
  if (devices == world.data.end() || !devices->is_array()) return nullptr;
  for (const auto &device : *devices) {
    if (device.is_object() && device.value("serial", std::string()) == serial) return &device;
  }
  return nullptr;
}

}  // namespace fake_cloud
