// What the camera check asks the cloud: a device's record, whether the cloud can route a
// connection to it, and a 4G camera's answer to a wake-up.
#include "routes.h"
#include "device_rows.h"

#include "../router.h"
#include "../world.h"

namespace fake_cloud {

namespace {

// The seed's answer for `key` in the map `name`, or nothing.
const nlohmann::json *_seeded(World &world, const char *name, const std::string &key) {
  const auto map = world.data.find(name);
  if (map == world.data.end() || !map->is_object() || !map->contains(key)) return nullptr;
  return &(*map)[key];
}

Reply _record(Context &context) {
  const nlohmann::json *device = findDevice(context.world, context.request.params.at("id"));
  if (!device) return Reply::error(404, "Device not found.");
  return Reply::ok(deviceRow(context.world, *device));
}

// "connectTargets": {device id: answer}; a device without one resolves.
Reply _connectTarget(Context &context) {
  const std::string id = context.request.params.at("id");
  const nlohmann::json *device = findDevice(context.world, id);
  if (!device) return Reply::error(404, "Device not found.");
  if (const nlohmann::json *answer = _seeded(context.world, "connectTargets", id)) return Reply::ok(*answer);
  return Reply::ok({{"vuid_resolved", true}, {"inactivated", false}});
}

// "wakeReplies": {serial: answer}; otherwise an online camera is awake and an offline one silent.
Reply _wake(Context &context) {
  const std::string serial = context.request.params.at("serial");
  const nlohmann::json *device = findDeviceBySerial(context.world, serial);
  if (!device) return Reply::error(404, "Device not found.");
  if (const nlohmann::json *answer = _seeded(context.world, "wakeReplies", serial)) return Reply::ok(*answer);
  return Reply::ok({{"status", device->value("online", false) == true ? "activation" : ""}});
}

}  // namespace

void addCameraCheckRoutes(Router &router) {
  router.add("GET", "/v2/devices/{id}", Access::account, _record);
  router.add("GET", "/v2/devices/{id}/connect-target", Access::account, _connectTarget);
  router.add("POST", "/v2/streams/{serial}/wake", Access::account, _wake);
}

}  // namespace fake_cloud
